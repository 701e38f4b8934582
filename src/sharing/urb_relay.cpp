// The three threads of a device, the orphan worker and the device operation queue. Each thread
// receives only the device's address and finds its engine (and the record, for the descriptor)
// again whenever it needs it; the queues it waits on live in the engine, which removal frees only
// after joining these threads. The locks are held only to find an engine or a record and copy or
// link one thing, never across an ioctl, a hook, a sleep or a join.
#include "sharing/urb_relay.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "net/connection.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "sharing/device_control.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/urb_internals.hpp"
#include "usb/device_list.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

constexpr int kReaperPollMs = 100;
// What a stopping reaper waits for discarded URBs to come back, and how often it looks.
constexpr int kDrainMs = 250;
constexpr int kDrainPollMs = 10;

std::atomic<long long> nonResponsiveWaitMs{2000};

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kReaperPollMs)); }

using TrackerQueue = LockedList<std::shared_ptr<TransferTracker>>;

struct Orphans {
  std::mutex stateLock;  // guards `running` against a delivery racing a stop
  bool running = false;
  TrackerQueue queue;
  std::thread thread;
};

// Never destroyed: device threads may still deliver while the process exits.
Orphans& orphans() {
  static auto* o = new Orphans;
  return *o;
}

}  // namespace

void deliverOrphan(std::shared_ptr<TransferTracker> tracker) {
  Orphans& o = orphans();
  {
    std::lock_guard<std::mutex> guard(o.stateLock);
    if (o.running) return o.queue.append(std::move(tracker));
  }
  answerOrphan(std::move(tracker));
}

void settleWithoutWorker(std::shared_ptr<TransferTracker> tracker) {
  if (tracker->pending.load() == 1) return deliverOrphan(std::move(tracker));
  tracker->abandoned = true;
  releaseTransfer(std::move(tracker));
}

namespace {

// The completion worker's part: wait (bounded) for URBs submitted before a submission failure,
// then answer.
void settle(std::uint32_t address, std::shared_ptr<TransferTracker> tracker) {
  if (tracker->submitted > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nonResponsiveWaitMs.load());
    while (tracker->pending.load() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (tracker->pending.load() > 1) {
      logError("Error, the USB device at address %u is non responsive!", address);
      // Unanswered; the worker goes on with later transfers, and removal never waits for this one.
      tracker->abandoned = true;
    }
  }
  releaseTransfer(std::move(tracker));
}

void finish(DeviceOperation& operation, int result) {
  if (operation.complete) operation.complete(result);
}

// The end of an operation this worker performed: a descriptor found dead gets the device
// registered again when it is still attached.
void finishPerformed(DeviceOperation& operation, int result) {
  if (result == -ENODEV) reopenWhenStale(operation.deviceAddress);
  finish(operation, result);
}

// The ioctl's result (streams obtained), -1 when it fails, -ENODEV when the device is gone.
int streamsOperation(const DeviceOperation& operation) {
  const int fd = deviceFd(operation.deviceAddress);
  if (fd < 0) return -ENODEV;
  const int result = operation.kind == OperationKind::AllocStreams
                         ? usbfs().allocStreams(fd, operation.streamCount, operation.endpoints)
                         : usbfs().freeStreams(fd, operation.endpoints);
  return result < 0 ? -1 : result;
}

void perform(DeviceOperation& operation) {
  const std::uint32_t address = operation.deviceAddress;
  const unsigned endpoint = operation.argument & 0xff;
  switch (operation.kind) {
    case OperationKind::ClearHalt:
      return finishPerformed(operation, clearHalt(address, endpoint));
    case OperationKind::AbortEndpoint:
      abortEndpoint(address, endpoint);
      return finish(operation, 0);
    case OperationKind::ResetEndpoint:
      return finishPerformed(operation, resetEndpoint(address, endpoint));
    case OperationKind::ResetDevice:
      return finishPerformed(operation, resetDevice(address));
    case OperationKind::ResetAndRestore: {
      const std::size_t count = std::min<std::size_t>(operation.interfaceCount, operation.altSettings.size());
      const std::span<const std::uint8_t> altSettings(operation.altSettings.data(), count);
      return finishPerformed(operation, resetAndRestore(address, operation.configuration, altSettings));
    }
    case OperationKind::BulkTransfer:
      return runBulkTransfer(operation);
    case OperationKind::AllocStreams:
    case OperationKind::FreeStreams:
      return finishPerformed(operation, streamsOperation(operation));
    case OperationKind::ResetPipe:
      resetPipe(address, endpoint);
      return finish(operation, 0);
    case OperationKind::IsoTransfer:
      return runIsoTransfer(operation);
    case OperationKind::ControlTransfer:
      return runControlTransfer(operation);
  }
  failDeviceOperation(operation, -EINVAL);
}

// Takes back every finished URB and accounts it; 0 when none is left finished, else the reap's error.
int reapFinished(std::uint32_t address, int fd) {
  for (;;) {
    usbdevfs_urb* urb = nullptr;
    const int reaped = usbfs().reapUrbNoDelay(fd, &urb);
    if (reaped == -EAGAIN) return 0;
    if (reaped < 0) return reaped;
    auto* context = static_cast<UrbContext*>(urb->usercontext);
    withEngine(address, [&](DeviceEngine& e) {
      e.inFlight.withLock([&](auto& chain) {
        chain.removeIf([urb](InFlightUrb* u) { return &u->urb == urb; }, [&](InFlightUrb*&& u) { forgetInFlight(e, u); });
      });
    });
    // Only URBs the relay made carry their context.
    if (context && &context->urb == urb) accountReapedUrb(context);
  }
}

// The reaper stops before its descriptor is closed (removal, or the hand-back to the kernel after
// an unbind), and closing kills what the kernel still holds without giving it back. So the URBs in
// flight are discarded and reaped first, which answers their transfers and frees them; what does
// not come back within the grace period stays in the list.
void drainBeforeStop(std::uint32_t address, int fd) {
  if (fd >= 0) {
    std::vector<usbdevfs_urb*> urbs;
    withEngine(address, [&](DeviceEngine& e) {
      e.inFlight.forEach(nullptr, [&](InFlightUrb* u) {
        if (!u->discarded) urbs.push_back(&u->urb);
        u->discarded = true;
      }, false);
    });
    // Best effort: a URB that finished meanwhile is not found, and is reaped below anyway; one
    // whose discard was asked for already (removal, abort) is not asked again.
    for (usbdevfs_urb* urb : urbs) usbfs().discardUrb(fd, urb);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    while (deviceUrbsInFlight(address) && std::chrono::steady_clock::now() < deadline) {
      short revents = 0;
      if (usbfs().poll(fd, POLLOUT, kDrainPollMs, &revents) > 0 && reapFinished(address, fd) < 0) break;
    }
  }
}

// The control watchdog: every control URB carries a deadline (ControlTimeout after its submit),
// and the reaper discards those past it, as a thread per URB once did. The URB comes back through
// the reaper with the kernel's status for a discarded URB. Returns the milliseconds until the
// next deadline of a URB still in flight (at most `cap`).
int discardOverdueControlUrbs(std::uint32_t address, int fd, int cap) {
  const auto now = std::chrono::steady_clock::now();
  auto next = now + std::chrono::milliseconds(cap);
  std::vector<usbdevfs_urb*> overdue;
  std::string sysfsPath;
  withDevice(address, [&](DeviceRecord& r) {
    withEngine(address, [&](DeviceEngine& e) {
      e.inFlight.forEach(nullptr, [&](InFlightUrb* u) {
        if (u->urb.type != USBDEVFS_URB_TYPE_CONTROL || u->deadlinePassed) return;
        if (u->deadline <= now) {
          u->deadlinePassed = true;
          overdue.push_back(&u->urb);
        } else if (u->deadline < next) {
          next = u->deadline;
        }
      }, false);
    });
    // Only for the log lines of a discard, which are rare: this runs on every poll of the reaper.
    if (!overdue.empty()) sysfsPath = r.sysfsPath;
  });
  // Only this thread frees reaped URBs, so the ones collected are still the kernel's or finished
  // and waiting to be reaped; a discard of a finished one is refused and changes nothing.
  for (usbdevfs_urb* urb : overdue) {
    const int rc = usbfs().discardUrb(fd, urb);
    if (rc < 0 && rc != -ENODEV)
      logWarning("Error %d discarding urb %p for device %s, %s (%s)", -rc, static_cast<void*>(urb), sysfsPath.c_str(),
                 strerror(-rc), "control timeout");
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return int(std::clamp<long long>(wait + 1, 1, cap));
}

// Performs one operation on the thread that holds the device's turn.
void performOne(std::uint32_t address, DeviceOperation& operation) {
  try {
    perform(operation);
  } catch (const std::bad_alloc&) {
    logError("Error %d performing operation %d on device %u, %s", ENOMEM, int(operation.kind), address,
             strerror(ENOMEM));
    failDeviceOperation(operation, -ENOMEM);
  }
}

void noteActivity(std::uint32_t address) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  withDevice(address, [&](DeviceRecord& r) { r.lastActivity = now; });
}

}  // namespace

void setNonResponsiveWait(std::chrono::milliseconds wait) { nonResponsiveWaitMs = wait.count(); }

void failDeviceOperation(DeviceOperation& operation, int error) {
  switch (operation.kind) {
    case OperationKind::BulkTransfer:
    case OperationKind::IsoTransfer:
    case OperationKind::ControlTransfer:
      operation.transfer.status = error;
      operation.transfer.actual = 0;
      if (operation.completion) operation.completion(operation.transfer);
      return;
    default:
      finish(operation, error);
  }
}

bool queueDeviceOperation(std::unique_ptr<DeviceOperation> operation) {
  const std::uint32_t address = operation->deviceAddress;
  operation = queueForWorker(address, &DeviceEngine::opThread, &DeviceEngine::opQueue, std::move(operation));
  if (!operation) return true;
  // Answered from another thread, as when the worker had answered it: the caller may be waiting
  // for the answer on a lock it holds now.
  std::shared_ptr<DeviceOperation> orphan(std::move(operation));
  int err = 0;
  if (!startDetached("opGone", [orphan] { failDeviceOperation(*orphan, -ENODEV); }, &err))
    failDeviceOperation(*orphan, -ENODEV);
  return false;
}

bool submitDeviceOperation(std::unique_ptr<DeviceOperation> operation) {
  const OperationKind kind = operation->kind;
  // Only what goes out as URBs without waiting: the rest (resets, standard requests, streams)
  // may block or run hooks, and would hold the caller's other requests meanwhile.
  const bool transfer = kind == OperationKind::BulkTransfer || kind == OperationKind::IsoTransfer ||
                        (kind == OperationKind::ControlTransfer && !isStandardRequest(operation->setup));
  TurnQueue<std::unique_ptr<DeviceOperation>>* queue = nullptr;
  if (transfer) {
    withEngine(operation->deviceAddress, [&](DeviceEngine& e) {
      // As in queueDeviceOperation: only while the worker is there, so that removal, which takes
      // the worker out first, never misses an operation.
      if (e.opThread.joinable() && e.opQueue.tryTakeTurn()) queue = &e.opQueue;
    });
  }
  if (!queue) return queueDeviceOperation(std::move(operation));
  // The queue lives as long as the engine, which removal frees only after the worker has stopped,
  // and the worker's stop marker waits for this turn.
  const std::uint32_t address = operation->deviceAddress;
  performOne(address, *operation);
  operation.reset();
  noteActivity(address);
  queue->endTurn();
  return true;
}

void operationWorker(std::uint32_t address) {
  TurnQueue<std::unique_ptr<DeviceOperation>>* queue = nullptr;
  withEngine(address, [&](DeviceEngine& e) { queue = &e.opQueue; });
  if (!queue) return;
  while (std::unique_ptr<DeviceOperation> operation = queue->take()) {
    performOne(address, *operation);
    operation.reset();
    noteActivity(address);
    queue->endTurn();
  }
}

void reaperLoop(std::uint32_t address) {
  // Whoever stops the reaper may take the descriptor out of the record first; it closes it only
  // after the join, so the drain still works on the one polled last.
  int polled = -1;
  for (;;) {
    int fd = -1;
    bool stop = true;
    bool controls = false;
    withDevice(address, [&](DeviceRecord& r) {
      fd = r.fd;
      withEngine(address, [&](DeviceEngine& e) {
        stop = e.reaperStop.load();
        controls = e.controlUrbs.load() > 0;
      });
    });
    if (stop) return drainBeforeStop(address, fd >= 0 ? fd : polled);
    if (fd >= 0) polled = fd;
    if (fd < 0) {
      pause();
      continue;
    }
    int timeout = kReaperPollMs;
    if (controls) timeout = discardOverdueControlUrbs(address, fd, kReaperPollMs);
    short revents = 0;
    const int ready = usbfs().poll(fd, POLLOUT, timeout, &revents);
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
    const int reaped = reapFinished(address, fd);
    if (reaped == -ENODEV) return;
    if (reaped < 0) {
      logError("Error %d reaping device URB , %s", -reaped, strerror(-reaped));
      return;
    }
  }
}

void deliverEndedTransfer(std::shared_ptr<TransferTracker> tracker) {
  const std::uint32_t address = tracker->address;
  tracker = queueForWorker(address, &DeviceEngine::completionThread, &DeviceEngine::completionQueue, std::move(tracker));
  if (tracker) settleWithoutWorker(std::move(tracker));
}

void completionWorker(std::uint32_t address) {
  TrackerQueue* queue = nullptr;
  withEngine(address, [&](DeviceEngine& e) { queue = &e.completionQueue; });
  if (!queue) return;
  while (std::shared_ptr<TransferTracker> tracker = queue->pop()) settle(address, std::move(tracker));
}

bool startCompletionWorker() {
  Orphans& o = orphans();
  std::lock_guard<std::mutex> guard(o.stateLock);
  if (o.running) return true;
  int err = 0;
  o.thread = startThread("urbOrphans", [] {
    while (std::shared_ptr<TransferTracker> tracker = orphans().queue.pop()) answerOrphan(std::move(tracker));
  }, &err);
  if (!o.thread.joinable()) {
    logError("Error %d creating the transfer completion thread, %s", err, strerror(err));
    return false;
  }
  o.running = true;
  return true;
}

void stopCompletionWorker() {
  Orphans& o = orphans();
  {
    std::lock_guard<std::mutex> guard(o.stateLock);
    if (!o.running) return;
    o.running = false;
    o.queue.append(nullptr);
  }
  o.thread.join();
  std::vector<std::shared_ptr<TransferTracker>> left;
  o.queue.clearWith([&](std::shared_ptr<TransferTracker>&& t) {
    if (t) left.push_back(std::move(t));
  });
  for (auto& tracker : left) answerOrphan(std::move(tracker));
}

void discardDeviceUrbs(std::uint32_t address, int endpoint, const std::string& sysfsPath, const char* reason) {
  std::vector<usbdevfs_urb*> urbs;
  int fd = -1;
  withDevice(address, [&](DeviceRecord& r) {
    fd = r.fd;
    withEngine(address, [&](DeviceEngine& e) {
      e.inFlight.forEach(nullptr, [&](InFlightUrb* u) {
        if (endpoint >= 0 && u->urb.endpoint != endpoint) return;
        u->discarded = true;
        urbs.push_back(&u->urb);
      }, false);
    });
  });
  // Discarding looks the URB up by its address in the kernel; one reaped meanwhile is not found.
  for (usbdevfs_urb* urb : urbs) {
    const int rc = usbfs().discardUrb(fd, urb);
    if (rc < 0 && rc != -ENODEV)
      logWarning("Error %d discarding urb %p for device %s, %s (%s)", -rc, static_cast<void*>(urb), sysfsPath.c_str(),
                 strerror(-rc), reason);
  }
}

std::size_t deviceUrbsInFlight(std::uint32_t address) {
  std::size_t count = 0;
  withEngine(address, [&](DeviceEngine& e) { count = e.inFlight.count(); });
  return count;
}

void freeAbandonedUrbs(std::uint32_t address) {
  std::vector<UrbPtr> abandoned;
  withDevice(address, [&](DeviceRecord& r) {
    if (r.fd >= 0) return;  // still open: the kernel may yet write into them
    withEngine(address, [&](DeviceEngine& e) {
      e.inFlight.clearWith([&](InFlightUrb*&& u) {
        forgetInFlight(e, u);
        abandoned.emplace_back(u);
      });
    });
  });
  for (UrbPtr& u : abandoned)
    if (u->tracker) u->tracker->abandoned = true;
  // Freed here, outside the list lock; their transfers go with the last of them, unanswered.
}

}  // namespace qv
