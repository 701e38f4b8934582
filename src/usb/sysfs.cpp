// Sysfs access is a handful of short file reads and one directory walk per parent lookup
// (O(number of USB devices) access(2) calls); nothing is cached, since hotplug changes the tree
// under our feet. The only state is the host root (empty in the product) and the list of hub
// nodes this server created, which shutdown removes again.
#include "usb/sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/locked_list.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "usb/usb_constants.hpp"
#include "usb/usbfs.hpp"

namespace qv {

namespace {

// Never destroyed: any thread may create a hub node while the process exits.
LockedList<std::string>& gCreatedHubNodes = *new LockedList<std::string>;

constexpr std::size_t kUeventValueMax = 127;
constexpr std::size_t kUeventPatternMax = 63;  // "\nKEY=" longer than this never matches
constexpr std::size_t kDeviceFileMax = 1024;
constexpr std::size_t kNodePathMax = 1023;

// True when `path` is `top` or lies below it ("/sysfoo" is not below "/sys").
bool underComponent(std::string_view path, std::string_view top) {
  return path.substr(0, top.size()) == top && (path.size() == top.size() || path[top.size()] == '/');
}

bool exists(const std::string& path) { return ::access(hostPath(path).c_str(), F_OK) == 0; }

std::string_view lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal MAJOR/MINOR values of a uevent text; false when either is missing or not a number.
bool deviceNumbers(std::string_view uevent, unsigned* major, unsigned* minor) {
  auto parse = [&](const char* key, unsigned* out) {
    auto text = ueventValue(uevent, key);
    if (!text || text->empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text->c_str(), &end, 10);
    if (errno || *end || v > UINT_MAX) return false;
    *out = static_cast<unsigned>(v);
    return true;
  };
  return parse("MAJOR", major) && parse("MINOR", minor);
}

}  // namespace

std::string sysfsDirectory(std::string_view path) {
  if (underComponent(path, "/sys")) return std::string(path);
  // Hotplug paths already start with '/': no doubled separator.
  return (!path.empty() && path.front() == '/' ? "/sys" : "/sys/") + std::string(path);
}

std::uint32_t deviceAddressOf(std::string_view path) {
  std::uint32_t address = 0;
  for (char c : lastComponent(path))
    if (isDigit(c)) address = address * 10u + static_cast<std::uint32_t>(c - '0');
  return address;
}

bool isUsbDeviceName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.substr(0, 3) == "usb") return true;
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    const std::string_view last = name.substr(slash);
    return last.find(':') == std::string_view::npos && last.size() > 1 && isDigit(last[1]);
  }
  return name.find(':') == std::string_view::npos && isDigit(name.front());
}

std::optional<std::string> ueventValue(std::string_view text, std::string_view key) {
  const std::string pattern = "\n" + std::string(key) + "=";
  if (key.empty() || pattern.size() > kUeventPatternMax) return std::nullopt;
  std::size_t start;
  if (const auto at = text.find(pattern); at != std::string_view::npos)
    start = at + pattern.size();
  else if (text.substr(0, pattern.size() - 1) == std::string_view(pattern).substr(1))
    start = pattern.size() - 1;  // the first line has no line feed before it
  else
    return std::nullopt;
  std::string_view value = text.substr(start);
  value = value.substr(0, value.find('\n'));
  return std::string(value.substr(0, kUeventValueMax));
}

std::optional<std::string> readDeviceFile(std::string_view dir, std::string_view name, bool reportErrors) {
  const std::string path = sysfsDirectory(dir) + "/" + std::string(name);
  KernelFile file;
  if (const int rc = file.open(path, O_RDONLY); rc < 0) {
    if (reportErrors) logError("Error %d opening device file '%s', %s", -rc, path.c_str(), strerror(-rc));
    return std::nullopt;
  }
  std::string text;
  const int n = file.read(&text, kDeviceFileMax);
  if (n <= 0) {
    if (reportErrors) logError("Error %d loading device file '%s', %s", -n, path.c_str(), strerror(-n));
    return std::nullopt;
  }
  return text.substr(0, text.find('\0'));
}

std::optional<std::string> deviceNodePath(std::string_view uevent) {
  auto value = ueventValue(uevent, "DEVICE");
  if (!value) value = ueventValue(uevent, "DEVNAME");
  if (!value) {
    logWarning("Finding device path, neither DEVICE nor DEVNAME are available");
    return std::nullopt;
  }
  if (exists(*value) || (!value->empty() && value->front() == '/')) return value;
  if (const std::string proc = "/proc/" + *value; exists(proc)) return proc;
  if (const std::string dev = "/dev/" + *value; exists(dev)) return dev;
  return value;
}

std::optional<std::string> createDeviceNode(std::string nodePath, unsigned major, unsigned minor, bool* created) {
  for (char& c : nodePath)
    if (c == '/') c = '_';
  if (created) *created = false;

  std::string dir = startupSettings().deviceNodeDir;
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    dir = home && *home ? home : ".";
  }
  const std::string path = dir + "/" + nodePath;
  if (path.size() > kNodePathMax) {
    logError("Error %d creating device node at %s, %s", ENAMETOOLONG, path.c_str(), strerror(ENAMETOOLONG));
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  if (exists(path)) return path;
  // Only this root process opens the node, so nobody else needs access to it.
  if (::mknod(hostPath(path).c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0) {
    const int err = errno;
    logError("Error %d creating device node at %s, %s", err, path.c_str(), strerror(err));
    errno = err;  // hubNodePath reports it again
    return std::nullopt;
  }
  if (created) *created = true;
  return path;
}

std::optional<std::string> hubNodePath(std::string_view hubUevent) {
  auto node = deviceNodePath(hubUevent);
  if (!node) {
    logError("Error, parent hub does not contain a uevent DEVICE or DEVPATH entry");
    return std::nullopt;
  }
  if (exists(*node)) return node;
  unsigned major = 0, minor = 0;
  bool created = false;
  std::optional<std::string> made;
  int err = EINVAL;  // a hub without device numbers cannot get a node
  if (deviceNumbers(hubUevent, &major, &minor)) {
    made = createDeviceNode(*node, major, minor, &created);
    err = errno;
  }
  if (!made) {
    logWarning("Warning, some features may not be available, error %d making parent hub node at %s, %s", err,
               node->c_str(), strerror(err));
    return std::nullopt;
  }
  if (created) gCreatedHubNodes.append(*made);
  return made;
}

std::optional<std::string> findParentHub(std::string_view path, std::uint32_t* parentAddress,
                                         std::string* parentCanonical) {
  std::string device = sysfsDirectory(path);
  while (device.size() > 1 && device.back() == '/') device.pop_back();
  const std::string last = device.substr(device.rfind('/'));

  DIR* dir = ::opendir(hostPath("/sys/bus/usb/devices").c_str());
  if (!dir) {
    const int err = errno;
    logError("Failed to open /sys/bus/usb/devices, %d (%s)", err, strerror(err));
    return std::nullopt;
  }
  std::string parent;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isUsbDeviceName(entry->d_name)) continue;
    const std::string candidate = std::string("/sys/bus/usb/devices/") + entry->d_name;
    if (exists(candidate + last)) {
      parent = candidate;
      break;
    }
  }
  ::closedir(dir);
  if (parent.empty()) return std::nullopt;  // root hubs have no parent

  std::string canonical = parent;
  if (char* resolved = ::realpath(hostPath(parent).c_str(), nullptr)) {
    canonical = fromHostPath(resolved);
    std::free(resolved);
  }
  if (parentCanonical) *parentCanonical = canonical;

  const auto uevent = readDeviceFile(canonical, "uevent", false);
  if (!uevent) {
    logError("Error loading uevent from parent hub calculated to be at %s from device path %s", canonical.c_str(),
             device.c_str());
    return std::nullopt;
  }
  const auto type = ueventValue(*uevent, "TYPE");
  if (!type || type->empty() || type->front() != '9') {
    logError("Error, parent of %s is not a hub", device.c_str());
    return std::nullopt;
  }
  if (parentAddress) *parentAddress = deviceAddressOf(canonical);
  return hubNodePath(*uevent);
}

bool readContainerId(int fd, std::uint8_t containerId[16]) {
  constexpr std::uint8_t kContainerIdCapability = 4;
  UsbControlRequest request;
  request.requestType = kUsbDirIn | kUsbTypeStandard | kUsbRecipientDevice;
  request.request = kUsbGetDescriptor;
  request.value = usbDescriptorValue(kUsbDescBos);
  request.length = 5;
  request.timeoutMs = 500;

  std::uint8_t header[5] = {};
  if (usbfs().control(fd, request, header) < 5 || header[4] == 0) return false;
  const std::uint16_t total = static_cast<std::uint16_t>(header[2] | header[3] << 8);
  if (total <= 5) return false;

  std::vector<std::uint8_t> bos(total, 0);
  request.length = total;
  const int got = usbfs().control(fd, request, bos.data());
  if (got <= 5) return false;
  // Only what the device actually sent is walked; a capability running past it ends the walk.
  const std::size_t end = std::min<std::size_t>(total, static_cast<std::size_t>(got));
  for (std::size_t at = 5; at + 3 <= end;) {
    const std::uint8_t length = bos[at];
    if (length == 0) break;
    if (bos[at + 2] == kContainerIdCapability) {
      if (at + 20 > end) break;
      std::memcpy(containerId, &bos[at + 4], 16);
      return true;
    }
    at += length;
  }
  return false;
}

std::vector<std::string> createdHubNodes() {
  std::vector<std::string> out;
  gCreatedHubNodes.forEach(nullptr, [&](const std::string& node) { out.push_back(node); }, false);
  return out;
}

void deleteCreatedHubNodes() {
  std::vector<std::string> nodes;
  gCreatedHubNodes.clearWith([&](std::string&& node) { nodes.push_back(std::move(node)); });
  for (const auto& node : nodes) ::unlink(hostPath(node).c_str());
}

}  // namespace qv
