// The three threads of a device. Each receives only the device's address and finds the record
// again under the device list lock whenever it needs it; the queues it waits on live in the
// record, which removal frees only after joining these threads.
#include "sharing/urb_relay.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/connection.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "usb/device_list.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

constexpr int kReaperPollMs = 100;

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kReaperPollMs)); }

}  // namespace

void operationWorker(std::uint32_t address) {
  LockedList<std::unique_ptr<DeviceOperation>>* queue = nullptr;
  withDevice(address, [&](DeviceRecord& r) { queue = &r.opQueue; });
  if (!queue) return;
  while (std::unique_ptr<DeviceOperation> operation = queue->pop()) {
    // No operation kind is performed on a device yet: every one is answered "no such device".
    if (operation->complete) operation->complete(-ENODEV);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    withDevice(address, [&](DeviceRecord& r) { r.lastActivity = now; });
  }
}

void reaperLoop(std::uint32_t address) {
  for (;;) {
    int fd = -1;
    bool stop = true;
    withDevice(address, [&](DeviceRecord& r) {
      stop = r.reaperStop.load();
      fd = r.fd;
    });
    if (stop) return;
    if (fd < 0) {
      pause();
      continue;
    }
    short revents = 0;
    const int ready = usbfs().poll(fd, POLLOUT, kReaperPollMs, &revents);
    if (ready == 0 || ready == -EINTR) continue;
    if (ready < 0) {
      logError("Error %d polling USB device file descriptor, %s", -ready, strerror(-ready));
      pause();
      continue;
    }
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The device is going away; its removal stops this thread.
      pause();
      continue;
    }
    for (;;) {
      usbdevfs_urb* urb = nullptr;
      const int reaped = usbfs().reapUrbNoDelay(fd, &urb);
      if (reaped == -EAGAIN) break;
      if (reaped == -ENODEV) return;
      if (reaped < 0) {
        logError("Error %d reaping device URB , %s", -reaped, strerror(-reaped));
        return;
      }
      withDevice(address, [&](DeviceRecord& r) {
        r.inFlight.withLock([&](auto& chain) { chain.removeIf([urb](InFlightUrb* u) { return &u->urb == urb; }); });
      });
    }
  }
}

void completionWorker(std::uint32_t address) {
  LockedList<std::unique_ptr<Completion>>* queue = nullptr;
  withDevice(address, [&](DeviceRecord& r) { queue = &r.completionQueue; });
  if (!queue) return;
  while (std::unique_ptr<Completion> completion = queue->pop()) {
    if (completion->reply) queueMessage(completion->connectionId, std::move(completion->reply));
  }
}

void queueDeviceOperation(std::unique_ptr<DeviceOperation> operation) {
  const std::uint32_t address = operation->deviceAddress;
  withDevice(address, [&](DeviceRecord& r) { r.opQueue.append(std::move(operation)); });
  if (!operation) return;
  startDetached("opGone", [op = std::shared_ptr<DeviceOperation>(std::move(operation))] {
    if (op->complete) op->complete(-ENODEV);
  });
}

bool startCompletionWorker() { return true; }
void stopCompletionWorker() {}

}  // namespace qv
