#pragma once
// The sharing engine of each device: its operation queue, its in-flight URBs, its completion
// queue and the three threads that work them (sharing/urb_relay.hpp has the thread bodies). The
// engines are kept by device address, apart from the device records: the usb side only calls the
// registration hooks below (usb/device_list.hpp, installed by sharing/usb_hooks.hpp), and the
// removal of a device (sharing/lifecycle.cpp) stops the threads and drops the engine before it
// frees the record.
//
// The engine list's lock guards membership and the thread handles of every engine. It may be
// taken while holding the device list lock (the in-flight list is linked only while the record
// still has the descriptor the URB was submitted on), never the other way round.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/locked_list.hpp"
#include "runtime/turn_queue.hpp"
#include "sharing/mapped_buffers.hpp"
#include "sharing/urb_relay.hpp"

namespace qv {

struct DeviceEngine {
  explicit DeviceEngine(std::uint32_t deviceAddress)
      : address(deviceAddress), mappedPool(std::make_shared<MappedPool>(deviceAddress)) {}
  ~DeviceEngine();
  DeviceEngine(const DeviceEngine&) = delete;
  DeviceEngine& operator=(const DeviceEngine&) = delete;

  std::uint32_t address = 0;
  // Worked by the operation worker, or by the thread that brings a transfer when it is empty and
  // idle (submitDeviceOperation).
  TurnQueue<std::unique_ptr<DeviceOperation>> opQueue;
  std::thread opThread;
  std::thread reaperThread;
  std::atomic<bool> reaperStop{false};
  LockedList<InFlightUrb*> inFlight;
  // Control URBs in flight: while there are any the reaper looks for those past their deadline.
  std::atomic<int> controlUrbs{0};
  // Shared with the transfers that hold its buffers, which may outlive the engine.
  std::shared_ptr<MappedPool> mappedPool;
  std::thread completionThread;
  LockedList<std::shared_ptr<TransferTracker>> completionQueue;
};

// Every engine, in order of registration.
LockedList<std::unique_ptr<DeviceEngine>>& deviceEngines();

// Runs fn(DeviceEngine&) with the engine list locked when device `address` has an engine; false
// otherwise. The same rules as withDevice: fn must not block or call back into the engine list.
bool withEngine(std::uint32_t address, const std::function<void(DeviceEngine&)>& fn);

// Queues `item` for one of the engine's workers while that worker is there, and returns null;
// returns `item` when the device has no engine or the worker is gone. Removal takes a worker out
// of the engine before it queues the stop marker, so whatever is queued here runs before it.
template <class Item, class Queue>
Item queueForWorker(std::uint32_t address, std::thread DeviceEngine::*worker, Queue DeviceEngine::*queue, Item item) {
  withEngine(address, [&](DeviceEngine& e) {
    if ((e.*worker).joinable()) (e.*queue).append(std::move(item));
  });
  return item;
}

// An engine with no thread for device `address`, unless it has one already (tests that drive the
// workers themselves).
void addDeviceEngine(std::uint32_t address);
// Unlinks and frees the engine of device `address`, after its threads have been stopped.
void dropDeviceEngine(std::uint32_t address);

// The registration hooks, installed before any device is registered. Each does nothing when the
// device is no longer listed: a record removed meanwhile gets no thread.
// With the record published: the engine and its operation worker.
void startDeviceOperations(std::uint32_t address);
// Once the device is announced: the reaper and the completion worker.
void startDeviceReaping(std::uint32_t address);
// After a hand-back to the kernel reopened the device: a new reaper.
void restartDeviceReaper(std::uint32_t address);

// Stopping a device's threads, in the order removal does it: the reaper (flag and join), the
// completion worker (its queue answered first, each transfer waiting at most 2 s for its URBs)
// and the operation worker (null item and join; operations left behind the stop marker are
// answered with -ENODEV and logged).
void stopDeviceReaper(std::uint32_t address);
void stopDeviceCompletionWorker(std::uint32_t address);
void stopDeviceOperationWorker(std::uint32_t address);

}  // namespace qv
