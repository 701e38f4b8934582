// Finding devices: the start-up scan of /sys/bus/usb/devices, the examination of one device that
// the scan and hotplug share (addDevice), and the registration that builds a device record,
// publishes it and has the engine start its threads. Each device costs a handful of small sysfs reads,
// one 64 KB descriptor read and, for hubs, a BOS request; nothing here holds the list lock
// across a file, device or script operation.
#include "usb/enumeration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "config/config_store.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"
#include "usb/device_description.hpp"
#include "usb/device_list.hpp"
#include "usb/filters.hpp"
#include "usb/hub_ports.hpp"
#include "usb/kernel_handover.hpp"
#include "usb/nicknames.hpp"
#include "usb/sharing_hooks.hpp"
#include "usb/sysfs.hpp"
#include "usb/usb_constants.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

constexpr const char* kDevicesDir = "/sys/bus/usb/devices";

// The errno of a KernelFile::read result: 0 when it read (perhaps nothing).
int readError(int result) { return result < 0 ? -result : 0; }

// The text up to the first line feed or NUL, at most `max` characters.
std::string firstLine(std::string_view bytes, std::size_t max) {
  bytes = bytes.substr(0, bytes.find_first_of(std::string_view("\n\0", 2)));
  return std::string(bytes.substr(0, max));
}

bool beginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "vid/pid/bcd" in hexadecimal without leading zeros; missing parts give 0.
void splitProduct(std::string_view product, std::uint16_t* vendorId, std::uint16_t* productId) {
  unsigned values[2] = {0, 0};
  for (unsigned& v : values) {
    const auto slash = product.find('/');
    const std::string_view part = product.substr(0, slash);
    std::from_chars(part.data(), part.data() + part.size(), v, 16);
    product = slash == std::string_view::npos ? std::string_view() : product.substr(slash + 1);
  }
  *vendorId = std::uint16_t(values[0]);
  *productId = std::uint16_t(values[1]);
}

std::optional<unsigned> parseDecimal(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::string hexId(std::uint16_t id) {
  char text[8];
  snprintf(text, sizeof text, "0x%04x", id);
  return text;
}

// Devices behind a USB/IP virtual host controller are never shared, however they were found: the
// root hub of the device's bus is read under /sys/bus/usb/devices, which holds every root hub,
// so the scan form and the hotplug form of a path are examined alike.
bool onVirtualHostController(const std::string& path) {
  auto busnum = readDeviceFile(sysfsDirectory(path), "busnum", false);
  if (!busnum) return false;
  auto bus = parseDecimal(firstLine(*busnum, 32));
  if (!bus) return false;
  auto manufacturer = readDeviceFile(std::string(kDevicesDir) + "/usb" + std::to_string(*bus), "manufacturer", false);
  return manufacturer && firstLine(*manufacturer, 1024).find("vhci_hcd") != std::string::npos;
}

// True (logged) when a record with `address` is listed; the node this examination created then
// goes to that record when it uses the same node (its removal deletes it), else it is deleted.
// Otherwise `record`, when given, is appended under the same lock.
bool adoptIfListed(std::uint32_t address, const std::string& nodePath, bool nodeCreated,
                   std::unique_ptr<DeviceRecord>* record = nullptr) {
  bool unlinkNode = false;
  const bool listed = deviceList().withLock([&](auto& chain) {
    auto* found = chain.find([address](const std::unique_ptr<DeviceRecord>& d) { return d->address == address; });
    if (!found) {
      if (record) chain.append(std::move(*record));
      return false;
    }
    if (nodeCreated) {
      if ((*found)->devicePath == nodePath)
        (*found)->nodeCreated = true;
      else
        unlinkNode = true;
    }
    return true;
  });
  if (!listed) return false;
  logInfo("Device at address %u is already listed", address);
  if (unlinkNode) unlink(hostPath(nodePath).c_str());
  return true;
}

void closeIfOpen(int fd) {
  if (fd >= 0) usbfs().close(fd);
}

// A decimal attribute of a device directory (busnum, devnum); 0 when it cannot be read.
unsigned decimalAttribute(const std::string& dir, const char* name) {
  auto text = readDeviceFile(dir, name, false);
  return text ? parseDecimal(firstLine(*text, 32)).value_or(0) : 0;
}

}  // namespace

void enumerateDevices() {
  DIR* dir = opendir(hostPath(kDevicesDir).c_str());
  if (!dir) {
    const int err = errno;
    logError("Failed to open /sys/bus/usb/devices, %d (%s)", err, strerror(err));
    return;
  }
  while (dirent* entry = readdir(dir)) {
    if (!isUsbDeviceName(entry->d_name)) continue;
    const std::string path = std::string(kDevicesDir) + "/" + entry->d_name;
    if (path.size() > 299) continue;
    if (deviceRegistered(deviceAddressOf(path))) continue;
    auto uevent = readDeviceFile(path, "uevent", true);
    if (!uevent) {
      logError("Error loading uevent for enumeration");
      continue;
    }
    addDevice(*uevent, path, false);
  }
  closedir(dir);
}

void passToKernel(const std::string& product, const std::string& path, bool hotplug) {
  if (autoAttachToKernel()) return;
  // With autoprobe off the kernel leaves a newly plugged device alone; the scan finds devices the
  // kernel has already probed.
  if (!hotplug) return;
  std::uint16_t vendorId, productId;
  splitProduct(product, &vendorId, &productId);
  const HookResult hook =
      sharingHooks().runDeviceHook("onPassToKernel", vendorId, productId, "", path.c_str(), 0, nullptr, {}, nullptr);
  if (hook == HookResult::Handled || hook == HookResult::Failed) return;
  reattachToKernel(deviceAddressOf(path), path);
}

void addDevice(const std::string& uevent, const std::string& path, bool hotplug) {
  auto devtype = ueventValue(uevent, "DEVTYPE");
  if (!devtype || !beginsWith(*devtype, "usb_device")) return;

  auto nodePath = deviceNodePath(uevent);
  if (!nodePath) {
    logError("Error determining the device path for %s. This device will be unavailable for sharing", path.c_str());
    return;
  }

  // The kernel always supplies both; without them the device is examined with empty values
  // (no hub rules, no filters, hexadecimal zero names).
  const std::string product = ueventValue(uevent, "PRODUCT").value_or("");
  const std::string type = ueventValue(uevent, "TYPE").value_or("");
  const bool hub = beginsWith(type, "9");

  if (hub && claimHubPorts(uevent, path, hotplug, *nodePath)) return;

  std::string serial;
  readKernelFile(sysfsDirectory(path) + "/serial", 128, &serial);  // no serial file: an empty serial
  serial = firstLine(serial, 127);

  if (!type.empty() &&
      (isBusIgnored(path) || isDeviceIgnored(product, serial) || !isDeviceAllowed(product))) {
    passToKernel(product, path, hotplug);
    return;
  }

  if (onVirtualHostController(path)) {
    passToKernel(product, path, hotplug);
    return;
  }

  // A hub is shared and still handed to the kernel, so that the devices behind it are found.
  if (hub) passToKernel(product, path, hotplug);

  std::uint32_t parentAddress = 0;
  std::string parentCanonical;
  auto parentNode = findParentHub(path, &parentAddress, &parentCanonical);
  if (!parentNode) return;

  bool created = false;
  if (access(hostPath(*nodePath).c_str(), F_OK) != 0) {
    auto major = parseDecimal(ueventValue(uevent, "MAJOR").value_or(""));
    auto minor = parseDecimal(ueventValue(uevent, "MINOR").value_or(""));
    std::optional<std::string> node;
    if (major && minor) node = createDeviceNode(*nodePath, *major, *minor, &created);
    if (!node) {
      logError("Error making device node at %s", nodePath->c_str());
      return;
    }
    nodePath = std::move(node);
  }

  registerDevice(deviceAddressOf(path), path, product, serial, *nodePath, parentAddress, *parentNode, created);
}

void registerDevice(std::uint32_t address, const std::string& path, const std::string& product,
                    const std::string& serial, const std::string& nodePath, std::uint32_t parentAddress,
                    const std::string& parentNodePath, bool nodeCreated) {
  // Checked first so that a listed device (perhaps bound and busy) gets no second descriptor and
  // no control requests; the check at the append below is the one that decides.
  if (adoptIfListed(address, nodePath, nodeCreated)) return;
  const std::string dir = sysfsDirectory(path);

  const std::string descriptorsFile = dir + "/descriptors";
  std::string descriptors;
  {
    KernelFile file;
    if (const int rc = file.open(descriptorsFile, O_RDONLY); rc < 0) {
      logError("Error %d opening device descriptors (%s), %s", -rc, descriptorsFile.c_str(), strerror(-rc));
      return;
    }
    // A read that fails after some bytes keeps them, like one that ends early.
    const int err = readError(file.read(&descriptors, kDescriptorsLength));
    if (descriptors.empty()) {
      logError("Error %d reading device descriptors (%s), %s", err, descriptorsFile.c_str(), strerror(err));
      return;
    }
  }
  auto blob = std::make_unique<DescriptorBlob>();  // zeroed
  std::copy(descriptors.begin(), descriptors.end(), blob->begin());

  const std::string speedFile = dir + "/speed";
  std::string speedText;
  {
    KernelFile file;
    if (const int rc = file.open(speedFile, O_RDONLY); rc < 0) {
      logError("Error %d opening device speed %s, %s", -rc, speedFile.c_str(), strerror(-rc));
      return;
    }
    const int err = readError(file.read(&speedText, 8));
    if (speedText.empty()) {
      logError("Error %d reading device speed at %s", err, speedFile.c_str());
      return;
    }
  }
  const std::uint8_t speed = speedCode(speedText);

  const int fd = usbfs().open(nodePath, O_RDWR);
  if (fd < 0) {
    logError("Error %d opening device (%s) file descriptor, %s", -fd, nodePath.c_str(), strerror(-fd));
    return;
  }
  int parentFd = usbfs().open(parentNodePath, O_WRONLY);
  if (parentFd < 0) parentFd = -1;

  std::uint16_t productNumber = 0, vendorNumber = 0;
  splitProduct(product, &vendorNumber, &productNumber);

  const std::string productFile = dir + "/product";
  std::string productRead;
  {
    KernelFile file;
    if (const int rc = file.open(productFile, O_RDONLY); rc < 0) {
      logAt(kLogDebug, "Warning, could not open device product file %s, error %d (%s)", productFile.c_str(), -rc,
            strerror(-rc));
    } else {
      const int err = readError(file.read(&productRead, 128));
      if (productRead.empty())
        logAt(kLogDebug, "Warning, could not read read device product file %s, error %d (%s)", productFile.c_str(),
              err, strerror(err));
    }
  }
  std::string productText = firstLine(productRead, 63);
  if (productText.empty()) productText = hexId(productNumber);

  std::string sysfsPath = dir;
  if (char* canonical = realpath(hostPath(dir).c_str(), nullptr)) {
    sysfsPath = fromHostPath(canonical);
    free(canonical);
  }
  std::string manufacturer = hexId(vendorNumber);
  if (auto text = readDeviceFile(sysfsPath, "manufacturer", false)) {
    manufacturer = firstLine(*text, 63);
    std::replace(manufacturer.begin(), manufacturer.end(), '_', ' ');
  }

  const std::uint8_t port = portFromPath(path);

  std::uint8_t portCount = 0;
  std::uint8_t containerId[16] = {};
  std::uint8_t parentContainerId[16] = {};
  const DescriptorBlob& b = *blob;
  if (b[4] == kUsbClassHub) {
    if (auto maxchild = readDeviceFile(sysfsPath, "maxchild", false))
      portCount = std::uint8_t(parseDecimal(firstLine(*maxchild, 32)).value_or(0));
    if ((b[2] | b[3] << 8) > 0x0200 && !readContainerId(fd, containerId)) std::fill_n(containerId, 16, 0);
  }
  if (parentFd >= 0 && !readContainerId(parentFd, parentContainerId)) std::fill_n(parentContainerId, 16, 0);

  auto record = std::make_unique<DeviceRecord>();
  DeviceRecord& r = *record;
  r.address = address;
  r.vendorId = std::uint16_t(b[8] | b[9] << 8);
  r.productId = std::uint16_t(b[10] | b[11] << 8);
  r.descriptors = b;
  serial.copy(r.serial, sizeof r.serial - 1);
  manufacturer.copy(r.manufacturer, sizeof r.manufacturer - 1);
  productText.copy(r.product, sizeof r.product - 1);
  r.sysfsPath = sysfsPath;
  r.parentAddress = parentAddress;
  r.speed = speed;
  r.port = port;
  std::copy_n(parentContainerId, 16, r.parentContainerId);
  std::copy_n(containerId, 16, r.containerId);
  r.portCount = portCount;
  r.configuration = 255;
  r.state = kDeviceAvailable;
  r.nodeCreated = nodeCreated;
  r.fd = fd;
  r.parentFd = parentFd;
  r.devicePath = nodePath;
  r.busnum = decimalAttribute(sysfsPath, "busnum");
  r.devnum = decimalAttribute(sysfsPath, "devnum");

  // What the announcement and the hook need, kept before the record is handed to the list.
  DeviceSnapshot announced;
  copyDeviceFields(r, announced);
  announced.descriptors.assign(b.begin(), b.end());

  // The address test and the append are one step, so a scan and a hotplug add of the same device
  // (or two sysfs names with the same digits) cannot both register it.
  if (adoptIfListed(address, nodePath, nodeCreated, &record)) {
    closeIfOpen(fd);
    closeIfOpen(parentFd);
    return;
  }
  logInfo("Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(speed), announced.vendorId,
          announced.productId, announced.manufacturer.c_str(), announced.product.c_str(), address);

  // The engine's operation worker is there before the hook runs (it may queue operations); a
  // record removed meanwhile gets no engine at all.
  if (const auto registered = deviceEngineHooks().registered) registered(address);

  const std::string nickname = findNickname(address, announced.vendorId, announced.productId, announced.serial);
  sharingHooks().runDeviceHook("onEnumeration", announced.vendorId, announced.productId, announced.product.c_str(),
                               sysfsPath.c_str(), address, announced.descriptors.data(),
                               {{"$NICKNAME$", nickname, true},
                                {"$SERIAL$", announced.serial, true},
                                {"$PRODUCT$", announced.product, true}},
                               nullptr);

  broadcastDescription(buildDeviceDescription(announced, nullptr, nullptr), announced.descriptors);

  if (const auto announced = deviceEngineHooks().announced) announced(address);
}

bool usbfsHandleStale(std::uint32_t address) {
  int fd = -1;
  unsigned busnum = 0, devnum = 0;
  std::string sysfsPath;
  if (!withDevice(address, [&](DeviceRecord& r) {
        fd = r.fd;
        busnum = r.busnum;
        devnum = r.devnum;
        sysfsPath = r.sysfsPath;
      }))
    return false;
  if (fd < 0 || busnum == 0 || devnum == 0) return false;
  // usbfs reports a descriptor whose device left the generic driver as hung up, at once.
  short revents = 0;
  if (usbfs().poll(fd, POLLOUT, 0, &revents) <= 0 || !(revents & (POLLHUP | POLLERR))) return false;
  return decimalAttribute(sysfsPath, "busnum") == busnum && decimalAttribute(sysfsPath, "devnum") == devnum;
}

}  // namespace qv
