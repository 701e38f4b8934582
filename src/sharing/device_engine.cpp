// The engines of the devices and their threads' start and stop. An engine is created with its
// operation worker when a device is registered and freed by the device's removal once its three
// threads are joined; queues and the in-flight list therefore outlive every thread that uses them.
#include "sharing/device_engine.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "sharing/urb_internals.hpp"
#include "usb/device_list.hpp"

namespace qv {
namespace {


std::thread startDeviceThread(const char* role, const char* nameFormat, std::uint32_t address,
                              void (*body)(std::uint32_t)) {
  int err = 0;
  std::thread t;
  if (nameFormat) {
    char name[16];
    snprintf(name, sizeof name, nameFormat, address);
    t = startThread(name, [body, address] { body(address); }, &err);
  } else {
    // Not named: it keeps the name it inherits.
    try {
      t = std::thread([body, address] { body(address); });
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (!t.joinable()) logError("Error %d starting the %s thread of device %u, %s", err, role, address, strerror(err));
  return t;
}

DeviceEngine* findLocked(LockedList<std::unique_ptr<DeviceEngine>>::Chain& chain, std::uint32_t address) {
  auto* found = chain.find([address](const std::unique_ptr<DeviceEngine>& e) { return e->address == address; });
  return found ? found->get() : nullptr;
}

}  // namespace

DeviceEngine::~DeviceEngine() {
  // Removal joins the threads before it frees the engine. An engine freed with a thread still
  // attached is a fault elsewhere; detaching keeps the process alive instead of std::terminate.
  bool leaked = false;
  for (std::thread* t : {&opThread, &reaperThread, &completionThread}) {
    if (t->joinable()) {
      t->detach();
      leaked = true;
    }
  }
  if (leaked) logError("Device %u freed while its threads were running", address);
}

LockedList<std::unique_ptr<DeviceEngine>>& deviceEngines() {
  // Never destroyed, like the device list: detached threads may still look an engine up while the
  // process exits.
  static auto* list = new LockedList<std::unique_ptr<DeviceEngine>>;
  return *list;
}

bool withEngine(std::uint32_t address, const std::function<void(DeviceEngine&)>& fn) {
  return deviceEngines().withLock([&](auto& chain) {
    DeviceEngine* engine = findLocked(chain, address);
    if (engine) fn(*engine);
    return engine != nullptr;
  });
}

template <class Chain>
DeviceEngine& findOrAddLocked(Chain& chain, std::uint32_t address) {
  if (DeviceEngine* engine = findLocked(chain, address)) return *engine;
  chain.append(std::make_unique<DeviceEngine>(address));
  return *findLocked(chain, address);
}

void addDeviceEngine(std::uint32_t address) {
  deviceEngines().withLock([&](auto& chain) { findOrAddLocked(chain, address); });
}

void dropDeviceEngine(std::uint32_t address) {
  std::unique_ptr<DeviceEngine> engine;
  deviceEngines().withLock([&](auto& chain) {
    chain.removeIf([address](const std::unique_ptr<DeviceEngine>& e) { return e->address == address; },
                   [&](std::unique_ptr<DeviceEngine>&& e) { engine = std::move(e); });
  });
  engine.reset();  // outside the list lock
}

void startDeviceOperations(std::uint32_t address) {
  // With both lists locked: the worker looks its engine up first thing and so waits until it is
  // linked, and a record removed meanwhile gets neither engine nor thread.
  withDevice(address, [&](DeviceRecord&) {
    deviceEngines().withLock([&](auto& chain) {
      findOrAddLocked(chain, address).opThread = startDeviceThread("operation", "op%u", address, operationWorker);
    });
  });
}

void startDeviceReaping(std::uint32_t address) {
  withDevice(address, [&](DeviceRecord&) {
    withEngine(address, [&](DeviceEngine& e) {
      e.reaperStop = false;
      e.reaperThread = startDeviceThread("reaper", "rt%u", address, reaperLoop);
      e.completionThread = startDeviceThread("completion", nullptr, address, completionWorker);
    });
  });
}

void restartDeviceReaper(std::uint32_t address) {
  withDevice(address, [&](DeviceRecord&) {
    withEngine(address, [&](DeviceEngine& e) {
      e.reaperStop = false;
      e.reaperThread = startDeviceThread("reaper", "rt%u", address, reaperLoop);
    });
  });
}

void stopDeviceReaper(std::uint32_t address) {
  std::thread reaper;
  std::shared_ptr<MappedPool> pool;
  withEngine(address, [&](DeviceEngine& e) {
    e.reaperStop = true;
    reaper = std::move(e.reaperThread);
    pool = e.mappedPool;
  });
  if (reaper.joinable()) reaper.join();
  // The descriptor is closed next (handed back to the kernel, or replaced).
  if (pool) pool->forgetDescriptor();
}

namespace {

// Takes a worker out of the engine and stops it with its queue's marker: everything queued before
// the marker is handled. Returns what was queued behind it.
template <class Item, template <class> class Queue>
std::vector<Item> stopQueueWorker(std::uint32_t address, std::thread DeviceEngine::*thread,
                                  Queue<Item> DeviceEngine::*queueOf) {
  std::thread worker;
  Queue<Item>* queue = nullptr;
  // The queue lives as long as the engine, which only the removal calling this frees.
  withEngine(address, [&](DeviceEngine& e) {
    worker = std::move(e.*thread);
    queue = &(e.*queueOf);
  });
  if (!queue) return {};
  queue->append(nullptr);
  if (worker.joinable()) worker.join();
  // The operation queue: a transfer submitted inline before the worker left may still be going out.
  if constexpr (requires { queue->waitUntilIdle(); }) queue->waitUntilIdle();
  std::vector<Item> left;
  queue->clearWith([&](Item&& item) {
    if (item) left.push_back(std::move(item));
  });
  return left;
}

}  // namespace

void stopDeviceCompletionWorker(std::uint32_t address) {
  // Each transfer before the marker waits for its URBs at most for the non-responsive limit, so a
  // dead device cannot hold removal here.
  auto left = stopQueueWorker(address, &DeviceEngine::completionThread, &DeviceEngine::completionQueue);
  for (auto& tracker : left) settleWithoutWorker(std::move(tracker));
}

void stopDeviceOperationWorker(std::uint32_t address) {
  auto left = stopQueueWorker(address, &DeviceEngine::opThread, &DeviceEngine::opQueue);
  if (left.empty()) return;
  logWarning("Warning, device being removed with ops outstanding");
  // Whoever queued them may be waiting for the answer; the device is gone.
  for (auto& op : left) failDeviceOperation(*op, -ENODEV);
}

}  // namespace qv
