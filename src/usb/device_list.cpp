// The device record and the device list: membership and every field of every record are guarded
// by the list's one lock; lookups are linear walks (a server has few devices).
#include "usb/device_list.hpp"

#include <charconv>

#include "runtime/logging.hpp"

namespace qv {

DeviceRecord::DeviceRecord() = default;

DeviceRecord::~DeviceRecord() = default;

namespace {

DeviceEngineHooks& engineHooks() {
  static DeviceEngineHooks hooks;  // trivially destructible: usable until the process ends
  return hooks;
}

}  // namespace

void setDeviceEngineHooks(const DeviceEngineHooks& hooks) { engineHooks() = hooks; }
const DeviceEngineHooks& deviceEngineHooks() { return engineHooks(); }

LockedList<std::unique_ptr<DeviceRecord>>& deviceList() {
  // Never destroyed: detached threads (scripts, nickname changes, rescans) may still use it while
  // the process exits.
  static auto* list = new LockedList<std::unique_ptr<DeviceRecord>>;
  return *list;
}

bool withDevice(std::uint32_t address, const std::function<void(DeviceRecord&)>& fn) {
  return deviceList().withLock([&](auto& chain) {
    auto* found = chain.find([address](const std::unique_ptr<DeviceRecord>& r) { return r->address == address; });
    if (!found) return false;
    fn(**found);
    return true;
  });
}

bool deviceRegistered(std::uint32_t address) {
  return withDevice(address, [](DeviceRecord&) {});
}

int deviceFd(std::uint32_t address) {
  int fd = -1;
  withDevice(address, [&](DeviceRecord& r) { fd = r.fd; });
  return fd;
}

std::vector<std::uint32_t> deviceAddresses() {
  std::vector<std::uint32_t> addresses;
  deviceList().forEach(nullptr, [&](std::unique_ptr<DeviceRecord>& r) { addresses.push_back(r->address); }, false);
  return addresses;
}

void copyDeviceFields(const DeviceRecord& r, DeviceSnapshot& s) {
  s.address = r.address;
  s.vendorId = r.vendorId;
  s.productId = r.productId;
  s.state = r.state;
  s.speed = r.speed;
  s.port = r.port;
  s.portCount = r.portCount;
  s.parentAddress = r.parentAddress;
  std::copy(std::begin(r.parentContainerId), std::end(r.parentContainerId), s.parentContainerId);
  std::copy(std::begin(r.containerId), std::end(r.containerId), s.containerId);
  s.reserved1 = r.reserved1;
  s.reserved2 = r.reserved2;
  s.manufacturer = r.manufacturer;
  s.product = r.product;
  s.serial = r.serial;
  s.sysfsPath = r.sysfsPath;
  s.devicePath = r.devicePath;
}

std::optional<DeviceSnapshot> snapshotDevice(std::uint32_t address) {
  std::optional<DeviceSnapshot> snapshot;
  // Allocated before the lock is taken: the blob is 64 KB.
  std::vector<std::uint8_t> blob(kDescriptorsLength);
  withDevice(address, [&](DeviceRecord& r) {
    copyDeviceFields(r, snapshot.emplace());
    std::copy(r.descriptors.begin(), r.descriptors.end(), blob.begin());
  });
  if (snapshot) snapshot->descriptors = std::move(blob);
  return snapshot;
}

std::uint8_t speedCode(std::string_view text) {
  text = text.substr(0, text.find_first_of(std::string_view("\n\0", 2)));
  if (text == "1.5") return 0;
  if (text == "12") return 1;
  if (text == "480") return 2;
  return 3;
}

const char* speedName(std::uint8_t code) {
  static const char* const names[] = {"Low", "Full", "High", "Super"};
  return code < 4 ? names[code] : "Super";
}

std::uint8_t portFromPath(std::string_view path) {
  const std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::string_view digits;
  if (auto dot = last.rfind('.'); dot != std::string_view::npos)
    digits = last.substr(dot + 1);
  else if (auto dash = path.rfind('-'); dash != std::string_view::npos)
    digits = path.substr(dash + 1);
  else
    return 0;
  unsigned port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return std::uint8_t(port);
}

}  // namespace qv
