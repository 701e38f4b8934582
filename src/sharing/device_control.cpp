// Device control operations. Each hooked operation first gives the operator's device hook its
// say, then looks the usbfs descriptor up under the device list lock and uses it after unlocking;
// a busy device gets exactly one more try after a pause, which blocks only this device's worker.
#include "sharing/device_control.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "runtime/logging.hpp"
#include "sharing/device_hooks.hpp"
#include "sharing/urb_relay.hpp"
#include "usb/device_list.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

// Interfaces 0-7: the most a device shared through this server is expected to have.
constexpr unsigned kHeldInterfaces = 8;

std::atomic<long long> busyRetryDelayMs{1000};

// The hook's verdict: 1 handled, -1 failed, -ENODEV device not listed; nothing when the
// operation goes on (no hook, or one that asked to continue).
std::optional<int> hookStep(const char* event, std::uint32_t address) {
  std::optional<DeviceSnapshot> device = snapshotDevice(address);
  if (!device) return -ENODEV;
  switch (runDeviceHook(event, device->vendorId, device->productId, device->product.c_str(),
                        device->sysfsPath.c_str(), address, device->descriptors.data(), {})) {
    case HookResult::Handled:
      return 1;
    case HookResult::Failed:
      return -1;
    default:
      return std::nullopt;
  }
}

// A change of configuration or a reset needs the interfaces free; failures end the loop quietly
// (the device has no more interfaces).
void releaseInterfaces(int fd) {
  for (unsigned interface = 0; interface < kHeldInterfaces; ++interface)
    if (usbfs().releaseInterface(fd, interface) < 0) break;
}

// Afterwards the server holds them again, so that no kernel driver binds them while shared.
void claimInterfaces(int fd) {
  for (unsigned interface = 0; interface < kHeldInterfaces; ++interface)
    if (usbfs().disconnectClaim(fd, interface) < 0) break;
}

// `request` on the device's descriptor, once more after the pause when the device was busy (the
// descriptor looked up again: the device may have gone meanwhile).
template <typename Request, typename LogBusy>
int withBusyRetry(std::uint32_t address, int fd, Request&& request, LogBusy&& logBusy) {
  int result = request(fd);
  if (result != -EBUSY) return result;
  logBusy();
  std::this_thread::sleep_for(std::chrono::milliseconds(busyRetryDelayMs.load()));
  fd = deviceFd(address);
  return fd < 0 ? -ENODEV : request(fd);
}

}  // namespace

void setBusyRetryDelay(std::chrono::milliseconds delay) { busyRetryDelayMs = delay.count(); }

int resetDevice(std::uint32_t address) {
  if (std::optional<int> verdict = hookStep("onReset", address)) return *verdict;
  const int fd = deviceFd(address);
  if (fd < 0) return -ENODEV;
  releaseInterfaces(fd);
  const int result = withBusyRetry(
      address, fd, [](int f) { return usbfs().reset(f); },
      [address] { logInfo("Resetting device %u but it was busy, trying again in 1 sec", address); });
  claimInterfaces(fd);
  return result < 0 ? result : 0;
}

int syncSetConfig(std::uint32_t address, int value, HookStep hook) {
  if (hook == HookStep::Run)
    if (std::optional<int> verdict = hookStep("onSetConfiguration", address)) return *verdict;
  const int fd = deviceFd(address);
  if (fd < 0) return -ENODEV;
  releaseInterfaces(fd);
  const int result = withBusyRetry(
      address, fd, [value](int f) { return usbfs().setConfiguration(f, value); },
      [&] { logInfo("Setting configuration %d for device %u but it was busy, trying again in 1 sec", value, address); });
  claimInterfaces(fd);
  // Recorded whatever the outcome: -1 (unconfigured) is stored as 255, "unknown".
  withDevice(address, [&](DeviceRecord& r) { r.configuration = std::uint8_t(value); });
  return result < 0 ? result : 0;
}

void abortEndpoint(std::uint32_t address, unsigned endpoint) {
  std::string sysfsPath;
  if (!withDevice(address, [&](DeviceRecord& r) { sysfsPath = r.sysfsPath; })) return;
  discardDeviceUrbs(address, int(endpoint & 0xff), sysfsPath, "abort endpoint");
}

namespace {

// Reset endpoint and clear halt: the hook decides first, then the endpoint's URBs are discarded
// before the ioctl, which answers -1 for any failure.
int endpointStep(const char* hook, std::uint32_t address, unsigned endpoint,
                 int (Usbfs::*operation)(int, unsigned)) {
  if (std::optional<int> verdict = hookStep(hook, address)) return *verdict;
  const int fd = deviceFd(address);
  if (fd < 0) return -ENODEV;
  abortEndpoint(address, endpoint);
  return (usbfs().*operation)(fd, endpoint & 0xff) < 0 ? -1 : 0;
}

}  // namespace

int resetEndpoint(std::uint32_t address, unsigned endpoint) {
  return endpointStep("onResetEp", address, endpoint, &Usbfs::resetEndpoint);
}

int clearHalt(std::uint32_t address, unsigned endpoint) {
  return endpointStep("onClearHalt", address, endpoint, &Usbfs::clearHalt);
}

int resetAndRestore(std::uint32_t address, std::uint8_t configuration, std::span<const std::uint8_t> altSettings) {
  int result = resetDevice(address);
  if (result != 0) return result;
  if (configuration != 0) {
    result = syncSetConfig(address, configuration);
    if (result != 0) return result;
  }
  for (std::size_t interface = 0; interface < altSettings.size(); ++interface) {
    result = selectAlternateSetting(address, unsigned(interface), altSettings[interface]);
    if (result != 0) return result;
  }
  return 0;
}

void resetPipe(std::uint32_t address, unsigned endpoint) {
  abortEndpoint(address, endpoint);
  resetEndpoint(address, endpoint);
  clearHalt(address, endpoint);
}

int selectAlternateSetting(std::uint32_t address, unsigned interface, unsigned altSetting) {
  const int fd = deviceFd(address);
  if (fd < 0) return -ENODEV;
  return usbfs().setInterface(fd, interface, altSetting);
}

int clearEndpointHalt(std::uint32_t address, unsigned endpoint) {
  const int fd = deviceFd(address);
  if (fd < 0) return -ENODEV;
  abortEndpoint(address, endpoint);
  const int result = usbfs().clearHalt(fd, endpoint & 0xff);
  return result < 0 ? result : 0;
}

}  // namespace qv
