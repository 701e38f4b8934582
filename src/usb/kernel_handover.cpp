// The hand-over of devices to the kernel's drivers. The autoprobe value found at start-up is kept
// so that shutdown puts it back whatever the setting says by then.
#include "usb/kernel_handover.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/config_store.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"
#include "usb/device_list.hpp"
#include "usb/sysfs.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

constexpr const char* kAutoprobePath = "/sys/bus/usb/drivers_autoprobe";

std::atomic<bool> autoprobeSaved{false};
std::atomic<char> savedAutoprobe{'1'};

}  // namespace

bool autoAttachToKernel() {
  return config().getString("AutoAttachToKernel", kDefaultAutoAttachToKernel) == "1";
}

bool setDriversAutoprobe(char value) {
  std::string current;
  if (readKernelFile(kAutoprobePath, 1, &current) == 1 && current[0] == value) return true;
  KernelFile file;
  if (const int rc = file.open(kAutoprobePath, O_WRONLY); rc < 0) {
    logError("Error %d opening auto_probe failed, %s", -rc, strerror(-rc));
    return false;
  }
  if (const int rc = file.write(std::string_view(&value, 1)); rc < 0) {
    logError("Error %d writing to auto_probe, %s", -rc, strerror(-rc));
    return false;
  }
  return true;
}

bool setupKernelHandover() {
  if (autoAttachToKernel()) return true;
  std::string current;
  {
    KernelFile file;
    if (const int rc = file.open(kAutoprobePath, O_RDONLY); rc < 0) {
      logError("Error %d opening auto_probe to obtain the current value. Do you have usb support in your kernel?",
               -rc);
      return false;
    }
    if (const int rc = file.read(&current, 1); rc != 1) {
      const int err = rc < 0 ? -rc : ENODATA;
      logError("Error %d reading auto_probe, %s", err, strerror(err));
      return false;
    }
  }
  if (!setDriversAutoprobe('0')) return false;
  savedAutoprobe = current[0];
  autoprobeSaved = true;
  return true;
}

void restoreKernelHandover() {
  // The value saved at start-up decides, not the setting now: a setting changed while running
  // must not leave the kernel without autoprobe.
  if (autoprobeSaved.exchange(false)) setDriversAutoprobe(savedAutoprobe);
}

bool autoprobeOffHandler(std::uint16_t, MessagePtr&) {
  setDriversAutoprobe('0');
  logInfo("Turned drivers_autoprobe OFF");
  return true;
}

bool autoprobeOnHandler(std::uint16_t, MessagePtr&) {
  setDriversAutoprobe('1');
  logInfo("Turned drivers_autoprobe ON");
  return true;
}

void reattachToKernel(std::uint32_t address, const std::string& sysfsPath) {
  // Taken out of the record first, so that nothing more is submitted on it; the engine's reaper,
  // which polls it, is stopped before it closes (and drains it on the way out).
  int fd = -1;
  std::string devicePath;
  const bool listed = withDevice(address, [&](DeviceRecord& r) {
    fd = r.fd;
    r.fd = -1;
    devicePath = r.devicePath;
  });
  if (const auto releasing = deviceEngineHooks().releasing) releasing(address);
  if (fd >= 0) usbfs().close(fd);

  const std::string dir = sysfsDirectory(sysfsPath);
  const std::string busId = dir.substr(dir.rfind('/') + 1);
  // A device without a driver has no driver/unbind: nothing to take it away from.
  {
    KernelFile unbind;  // closed before the probe, as the driver is gone by then
    if (unbind.open(dir + "/driver/unbind", O_WRONLY) == 0) {
      if (const int rc = unbind.write(busId); rc < 0)
        logError("Error %d writing \"%s\" to driver/unbind, %s", -rc, busId.c_str(), strerror(-rc));
    }
  }
  {
    KernelFile probe;
    if (const int rc = probe.open("/sys/bus/usb/drivers_probe", O_WRONLY); rc < 0) {
      logError("Error %d opening drivers_probe, %s", -rc, strerror(-rc));
    } else if (const int written = probe.write(busId); written < 0) {
      logError("Error %d writing \"%s\" to drivers_probe, %s", -written, busId.c_str(), strerror(-written));
    }
  }

  if (!listed) return;
  int reopened = usbfs().open(devicePath, O_RDWR);
  if (reopened < 0) {
    logError("Error %d opening device (%s) file descriptor, %s", -reopened, devicePath.c_str(), strerror(-reopened));
    reopened = -1;
  }
  const bool stillListed = withDevice(address, [&](DeviceRecord& r) { r.fd = reopened; });
  if (!stillListed) {
    if (reopened >= 0) usbfs().close(reopened);
    return;
  }
  if (const auto reopenedHook = deviceEngineHooks().reopened) reopenedHook(address);
}

}  // namespace qv
