#include "sharing/device_control.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "runtime/logging.hpp"
#include "usb/device_list.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

int deviceFd(std::uint32_t address) {
  int fd = -1;
  withDevice(address, [&](DeviceRecord& r) { fd = r.fd; });
  return fd;
}

}  // namespace

int syncSetConfig(std::uint32_t address, int value) {
  int fd = deviceFd(address);
  if (fd < 0) return -ENODEV;
  // The kernel refuses a configuration change while interfaces are claimed.
  for (unsigned interface = 0; interface < 8; ++interface)
    if (usbfs().releaseInterface(fd, interface) < 0) break;
  int result = usbfs().setConfiguration(fd, value);
  if (result == -EBUSY) {
    logInfo("Setting configuration %d for device %u but it was busy, trying again in 1 sec", value, address);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The device may have gone, or been re-attached with a new descriptor, during the wait.
    fd = deviceFd(address);
    result = fd < 0 ? -ENODEV : usbfs().setConfiguration(fd, value);
  }
  // Recorded whatever the outcome: -1 (unconfigured) is stored as 255, "unknown".
  withDevice(address, [&](DeviceRecord& r) { r.configuration = std::uint8_t(value); });
  return result;
}

}  // namespace qv
