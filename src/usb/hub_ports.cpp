// Hub port claims and port power.
//
// Static claims hold one write-only descriptor per claimed hub for the life of the server; the
// kernel drops the claims when that descriptor closes. Port power goes to the parent hub of a
// device and, for USB 3 hubs, to the other half with the same Container ID, found by a walk of
// /sys/bus/usb/devices that opens each hub candidate (a handful of nodes, once per request).
#include "usb/hub_ports.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "config/config_store.hpp"
#include "runtime/locked_list.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "usb/device_list.hpp"
#include "usb/sysfs.hpp"
#include "usb/usb_constants.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

constexpr unsigned kHubRequestTimeoutMs = 2000;

struct ClaimedHub {
  int fd = -1;
  std::string sysfsPath;  // as addDevice was given it
};

struct PortMemory {
  std::uint32_t address = 0;
  std::uint32_t parentAddress = 0;
  std::uint8_t port = 0;
};

// Both lists live as long as the process and are never destroyed: the hotplug consumer may still
// examine a hub while shutdown releases the claims, and detached threads may still use them while
// the process exits.
LockedList<std::unique_ptr<ClaimedHub>>& claimedHubs() {
  static auto* list = new LockedList<std::unique_ptr<ClaimedHub>>;
  return *list;
}

LockedList<std::unique_ptr<PortMemory>>& portMemory() {
  static auto* list = new LockedList<std::unique_ptr<PortMemory>>;
  return *list;
}

// ClaimPort entries already reported as unusable, so that each is reported once per run.
std::mutex reportedEntriesLock;
std::set<std::string>& reportedEntries() {
  static auto* entries = new std::set<std::string>;  // never destroyed, like the lists
  return *entries;
}

bool hubClaimed(const std::string& sysfsPath) {
  return claimedHubs().withLock([&](auto& chain) {
    return chain.find([&](const std::unique_ptr<ClaimedHub>& h) { return h->sysfsPath == sysfsPath; }) != nullptr;
  });
}

void rememberClaimedHub(int fd, const std::string& sysfsPath) {
  claimedHubs().append(std::make_unique<ClaimedHub>(ClaimedHub{fd, sysfsPath}));
}

// The hub's node (created when missing) opened write-only; -1 when that fails (logged).
int openHub(const std::string& hubUevent, std::string* nodePath) {
  auto node = hubNodePath(hubUevent);
  if (!node) return -1;
  int fd = usbfs().open(*node, O_WRONLY);
  if (fd < 0) {
    logError("Error %d opening hub %s, %s", -fd, node->c_str(), strerror(-fd));
    return -1;
  }
  if (nodePath) *nodePath = *node;
  return fd;
}

void claimPort(int fd, unsigned port) {
  int rc = usbfs().claimPort(fd, port);
  if (rc < 0) logWarning("Warning, error %d claiming port %d, %s", -rc, int(port), strerror(-rc));
}

// The port count of a hub from PATH/maxchild; nullopt when it cannot be had (logged).
std::optional<unsigned> readMaxChild(const std::string& hubPath) {
  KernelFile file;
  if (const int rc = file.open(sysfsDirectory(hubPath) + "/maxchild", O_RDONLY); rc < 0) {
    logError("Error %d determining ports for hub %s, %s", -rc, hubPath.c_str(), strerror(-rc));
    return std::nullopt;
  }
  std::string text;
  const int got = file.read(&text, 15);
  if (got <= 0) {
    // An empty attribute is no error of the read; say so rather than report "Success".
    const int err = got < 0 ? -got : ENODATA;
    logError("Error %d reading num ports for hub %s, %s", err, hubPath.c_str(), strerror(err));
    return std::nullopt;
  }
  // The first line only: "\n5" is no port count.
  const std::size_t eol = text.find('\n');
  const std::string line = eol == std::string::npos ? text : text.substr(0, eol + 1);
  char* end = nullptr;
  errno = 0;
  unsigned long count = strtoul(line.c_str(), &end, 10);
  int err = errno;
  // Ports are numbered in 8 bits; anything beyond is not a port count.
  if (!err && (end == line.c_str() || count > 255)) err = end == line.c_str() ? EINVAL : ERANGE;
  if (err) {
    logError("Error %d parsing num ports for hub %s, %s", err, hubPath.c_str(), strerror(err));
    return std::nullopt;
  }
  return unsigned(count);
}

bool claimAllPorts(const std::string& hubUevent, const std::string& hubPath, bool hotplug) {
  if (hotplug) {
    auto parent = findParentHub(hubPath, nullptr, nullptr);
    logAt(kLogDebug, "Hub %s just plugged into claimed port for %s, this is not supported!", hubPath.c_str(),
          parent ? parent->c_str() : "an unknown hub");
    return true;
  }
  if (hubClaimed(hubPath)) return true;
  std::string node;
  int fd = openHub(hubUevent, &node);
  if (fd < 0) return true;
  if (auto count = readMaxChild(hubPath)) {
    logInfo("Claiming %u ports on hub %s", *count, node.c_str());
    for (unsigned port = 1; port <= *count; ++port) claimPort(fd, port);
  }
  rememberClaimedHub(fd, hubPath);
  return true;
}

// An entry that cannot be read as a hub address followed by one port digit from 1 to 9, such
// as 1110 meant as port 10 of hub 11, is reported once and never matches any hub.
bool usableClaimEntry(const std::string& entry) {
  bool usable = entry.size() >= 2 && entry.back() != '0' &&
                entry.find_first_not_of("0123456789") == std::string::npos;
  if (usable) return true;
  bool first;
  {
    std::lock_guard<std::mutex> guard(reportedEntriesLock);
    first = reportedEntries().insert(entry).second;
  }
  if (first)
    logWarning("Warning, ClaimPort entry '%s' ignored, each entry is a hub address followed by one port digit 1 to 9",
               entry.c_str());
  return false;
}

// The ports ClaimPort lists for the hub with `address`, in the order given.
std::vector<unsigned> listedPorts(const std::string& setting, std::uint32_t address) {
  const std::string hub = std::to_string(address);
  std::vector<unsigned> ports;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    if (comma == std::string::npos) comma = setting.size();
    std::string entry = setting.substr(start, comma - start);
    start = comma + 1;
    const auto first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    if (!usableClaimEntry(entry)) continue;
    if (entry.size() == hub.size() + 1 && entry.compare(0, hub.size(), hub) == 0)
      ports.push_back(unsigned(entry.back() - '0'));
  }
  return ports;
}

bool claimListedPorts(const std::string& setting, const std::string& hubUevent, const std::string& hubPath) {
  const auto ports = listedPorts(setting, deviceAddressOf(hubPath));
  if (ports.empty()) return false;
  if (hubClaimed(hubPath)) return true;
  int fd = openHub(hubUevent, nullptr);
  if (fd < 0) return true;
  for (unsigned port : ports) {
    logInfo("Claiming port %u on hub %s", port, hubPath.c_str());
    claimPort(fd, port);
  }
  rememberClaimedHub(fd, hubPath);
  return true;
}

// Types 83 and 84: the claim belongs to the parent hub descriptor of the device record.
void dynamicPortRequest(std::uint32_t address, bool claim) {
  const char* verb = claim ? "CLAIM" : "RELEASE";
  const char* done = claim ? "CLAIMed" : "RELEASEd";
  int parentFd = -1;
  std::uint8_t port = 0;
  if (!withDevice(address, [&](DeviceRecord& d) {
        parentFd = d.parentFd;
        port = d.port;
      })) {
    logWarning("Warning, error %d dynamically %sing port for device %u, %s", ENODEV, verb, address, strerror(ENODEV));
    return;
  }
  if (parentFd < 0) return;
  int rc = claim ? usbfs().claimPort(parentFd, port) : usbfs().releasePort(parentFd, port);
  if (rc < 0)
    logWarning("Warning, error %d dynamically %sing port %d for device %u, %s", -rc, verb, int(port), address,
               strerror(-rc));
  else
    logInfo("Dynamically %s port %d for device %u", done, int(port), address);
}

}  // namespace

bool claimPortHandler(std::uint16_t, MessagePtr& message) {
  dynamicPortRequest(message->address(), true);
  return true;
}

bool releasePortHandler(std::uint16_t, MessagePtr& message) {
  dynamicPortRequest(message->address(), false);
  return true;
}

namespace {

UsbControlRequest portPowerRequest(std::uint8_t port, bool on) {
  UsbControlRequest r;
  r.requestType = kUsbTypeClass | kUsbRecipientOther;
  r.request = on ? kUsbSetFeature : kUsbClearFeature;
  r.value = kUsbPortPower;
  r.index = port;
  r.length = 0;
  r.timeoutMs = kHubRequestTimeoutMs;
  return r;
}

}  // namespace

void createClaimedHubList() {
  // A list left over from an earlier start of hotplug would hold descriptors nobody releases.
  releaseClaimedHubs();
  std::lock_guard<std::mutex> guard(reportedEntriesLock);
  reportedEntries().clear();
}

void createPortMemory() { portMemory().clearFree(); }

bool claimHubPorts(const std::string& hubUevent, const std::string& hubPath, bool hotplug,
                   const std::string& /*hubNodePath: the node is looked up (and made) from the uevent*/) {
  if (config().getBool("ClaimPorts")) return claimAllPorts(hubUevent, hubPath, hotplug);
  if (auto listed = config().getString("ClaimPort")) return claimListedPorts(*listed, hubUevent, hubPath);
  return false;
}

void releaseClaimedHubs() {
  std::vector<std::unique_ptr<ClaimedHub>> hubs;
  claimedHubs().clearWith([&](std::unique_ptr<ClaimedHub>&& h) { hubs.push_back(std::move(h)); });
  for (auto& h : hubs) {
    usbfs().close(h->fd);
    logInfo("Releasing all claimed ports on hub %s", h->sysfsPath.c_str());
  }
}

void clearPortMemory() { portMemory().clearFree(); }

int switchHubPortPower(std::uint32_t address, bool on) {
  bool known = false;
  std::uint32_t parentAddress = 0;
  std::uint8_t port = 0;
  withDevice(address, [&](DeviceRecord& d) {
    if (d.parentAddress == 0) return;
    known = true;
    parentAddress = d.parentAddress;
    port = d.port;
  });
  if (known) {
    if (port == 0) return -ENODEV;
    auto entry = std::make_unique<PortMemory>(PortMemory{address, parentAddress, port});
    portMemory().withLock([&](auto& chain) {
      if (!chain.find([&](const std::unique_ptr<PortMemory>& m) { return m->address == address; }))
        chain.append(std::move(entry));
    });
  } else {
    portMemory().withLock([&](auto& chain) {
      if (auto* m = chain.find([&](const std::unique_ptr<PortMemory>& m) { return m->address == address; })) {
        parentAddress = (*m)->parentAddress;
        port = (*m)->port;
      }
    });
    if (address == 0 || parentAddress == 0 || port == 0) return -ENODEV;
  }

  int hubFd = -1;
  const bool hubListed = withDevice(parentAddress, [&](DeviceRecord& hub) { hubFd = hub.fd; });
  if (hubListed && hubFd < 0) {
    logInfo("switchHubPortPower failed %d", -ENODEV);
    return -ENODEV;
  }

  const UsbControlRequest request = portPowerRequest(port, on);
  // An unlisted parent (a root hub) has no descriptor: the request fails as it would on fd -1.
  int rc = hubListed ? usbfs().control(hubFd, request, nullptr) : -EBADF;
  if (hubListed) {
    std::uint8_t containerId[16];
    int companion = -1;
    if (readContainerId(hubFd, containerId) && findCompanionHub(hubFd, containerId, &companion)) {
      rc = usbfs().control(companion, request, nullptr);
      usbfs().close(companion);
    }
  }
  if (rc != 0) {
    logInfo("switchHubPortPower failed %d", rc);
    return rc;
  }
  return 0;
}

bool readHubInfo(int fd, std::uint8_t* portCount, std::uint8_t* powerSwitching) {
  std::uint8_t device[kUsbDeviceDescriptorLength] = {};
  UsbControlRequest r;
  r.requestType = kUsbDirIn | kUsbTypeStandard | kUsbRecipientDevice;
  r.request = kUsbGetDescriptor;
  r.value = usbDescriptorValue(kUsbDescDevice);
  r.length = sizeof device;
  r.timeoutMs = kHubRequestTimeoutMs;
  if (usbfs().control(fd, r, device) != int(sizeof device)) return false;
  const std::uint16_t bcdUsb = std::uint16_t(device[2] | device[3] << 8);

  std::uint8_t hub[15] = {};
  r.requestType = kUsbDirIn | kUsbTypeClass | kUsbRecipientDevice;
  // SuperSpeed hubs have their own descriptor.
  r.value = usbDescriptorValue(bcdUsb < 0x0300 ? kUsbDescHub : kUsbDescSuperSpeedHub);
  r.length = sizeof hub;
  // bNbrPorts and wHubCharacteristics end at byte 4.
  if (usbfs().control(fd, r, hub) < 5) return false;
  *portCount = hub[2];
  *powerSwitching = hub[3] & 0x03;
  return true;
}

bool findCompanionHub(int fd, const std::uint8_t containerId[16], int* companionFd) {
  auto own = usbfs().nodePath(fd);
  if (!own) return false;
  std::uint8_t ports = 0, switching = 0;
  if (!readHubInfo(fd, &ports, &switching)) return false;

  DIR* dir = opendir(hostPath("/sys/bus/usb/devices").c_str());
  if (!dir) return false;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(dir);

  for (const auto& name : names) {
    auto uevent = readDeviceFile("/sys/bus/usb/devices/" + name, "uevent", false);
    if (!uevent) continue;
    auto devType = ueventValue(*uevent, "DEVTYPE");
    auto type = ueventValue(*uevent, "TYPE");
    auto devName = ueventValue(*uevent, "DEVNAME");
    if (!devType || *devType != "usb_device" || !type || type->rfind("9/", 0) != 0 || !devName) continue;
    const std::string node = "/dev/" + *devName;
    if (node == *own) continue;

    int candidate = usbfs().open(node, O_RDWR);
    if (candidate < 0) continue;
    std::uint8_t candidatePorts = 0, candidateSwitching = 0;
    std::uint8_t candidateId[16];
    if (readHubInfo(candidate, &candidatePorts, &candidateSwitching) && candidatePorts == ports &&
        candidateSwitching == switching && readContainerId(candidate, candidateId) &&
        memcmp(candidateId, containerId, sizeof candidateId) == 0) {
      *companionFd = candidate;
      return true;
    }
    usbfs().close(candidate);
  }
  return false;
}

}  // namespace qv
