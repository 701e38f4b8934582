#include "sharing/binding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/connection.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "sharing/urb_relay.hpp"
#include "usb/device_list.hpp"
#include "usb/sysfs.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

// True when all of `text` was written to `fd`; errno tells why not.
bool writeAll(int fd, const std::string& text) {
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && std::size_t(n) != text.size()) errno = EIO;
  return n >= 0 && std::size_t(n) == text.size();
}

}  // namespace

LockedList<std::unique_ptr<Binding>>& bindingList() {
  // Never destroyed: detached threads (scripts, nickname changes, rescans) may still use it while
  // the process exits.
  static auto* list = new LockedList<std::unique_ptr<Binding>>;
  return *list;
}

std::optional<std::uint16_t> deviceHolder(std::uint32_t address) {
  std::optional<std::uint16_t> holder;
  bindingList().forEach([address](const std::unique_ptr<Binding>& b) { return b->deviceAddress == address; },
                        [&](const std::unique_ptr<Binding>& b) { holder = b->connectionId; }, true);
  return holder;
}

std::optional<BoundClient> boundClientOf(std::uint32_t address) {
  return bindingList().withLock([&](auto& chain) -> std::optional<BoundClient> {
    auto* binding = chain.find([address](const std::unique_ptr<Binding>& b) { return b->deviceAddress == address; });
    if (!binding) return std::nullopt;
    BoundClient client;
    std::memcpy(client.clientName, (*binding)->clientName, sizeof client.clientName);
    client.clientName[sizeof client.clientName - 1] = '\0';
    // Lock order: the binding list, then the connection list.
    withAnyConnection((*binding)->connectionId, [&](Connection& c) {
      std::memcpy(client.uuid, c.uuid, sizeof client.uuid);
      client.peerAddress = c.peerAddress;
      std::memcpy(client.clientHost, c.clientHost, sizeof client.clientHost);
      client.clientHost[sizeof client.clientHost - 1] = '\0';
    });
    return client;
  });
}

bool startBindWorker(int*) { return true; }
void stopBindWorker() {}

// Bindings arrive with the device engine; until then no connection holds a device.
void unbindConnectionDevices(std::uint16_t) {}

void reattachToKernel(std::uint32_t address, const std::string& sysfsPath) {
  // The reaper polls the descriptor that is about to close: stop it first.
  std::thread reaper;
  int fd = -1;
  std::string devicePath;
  const bool listed = withDevice(address, [&](DeviceRecord& r) {
    r.reaperStop = true;
    reaper = std::move(r.reaperThread);
    fd = r.fd;
    r.fd = -1;
    devicePath = r.devicePath;
  });
  if (reaper.joinable()) reaper.join();
  if (fd >= 0) usbfs().close(fd);

  const std::string dir = sysfsDirectory(sysfsPath);
  const std::string busId = dir.substr(dir.rfind('/') + 1);
  // A device without a driver has no driver/unbind: nothing to take it away from.
  int unbind = ::open(hostPath(dir + "/driver/unbind").c_str(), O_WRONLY | O_CLOEXEC);
  if (unbind >= 0) {
    if (!writeAll(unbind, busId)) {
      const int err = errno;
      logError("Error %d writing \"%s\" to driver/unbind, %s", err, busId.c_str(), strerror(err));
    }
    ::close(unbind);
  }
  int probe = ::open(hostPath("/sys/bus/usb/drivers_probe").c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) {
    const int err = errno;
    logError("Error %d opening drivers_probe, %s", err, strerror(err));
  } else {
    if (!writeAll(probe, busId)) {
      const int err = errno;
      logError("Error %d writing \"%s\" to drivers_probe, %s", err, busId.c_str(), strerror(err));
    }
    ::close(probe);
  }

  if (!listed) return;
  int reopened = usbfs().open(devicePath, O_RDWR);
  if (reopened < 0) {
    logError("Error %d opening device (%s) file descriptor, %s", -reopened, devicePath.c_str(), strerror(-reopened));
    reopened = -1;
  }
  const bool stillListed = withDevice(address, [&](DeviceRecord& r) {
    r.fd = reopened;
    r.reaperStop = false;
    char name[16];
    snprintf(name, sizeof name, "rt%u", address);
    int err = 0;
    r.reaperThread = startThread(name, [address] { reaperLoop(address); }, &err);
    if (!r.reaperThread.joinable())
      logError("Error %d starting the reaper thread of device %u, %s", err, address, strerror(err));
  });
  if (!stillListed && reopened >= 0) usbfs().close(reopened);
}

}  // namespace qv
