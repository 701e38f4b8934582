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

using TrackerQueue = LockedList<std::shared_ptr<TransferTracker>>;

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

// Installed before main runs: this file is part of every program that shares devices, and the
// hooks only store function pointers.
const bool hooksInstalled = [] {
  DeviceEngineHooks hooks;
  hooks.registered = startDeviceOperations;
  hooks.announced = startDeviceReaping;
  hooks.releasing = stopDeviceReaper;
  hooks.reopened = restartDeviceReaper;
  setDeviceEngineHooks(hooks);
  return true;
}();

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

void addDeviceEngine(std::uint32_t address) {
  deviceEngines().withLock([&](auto& chain) {
    if (!findLocked(chain, address)) chain.append(std::make_unique<DeviceEngine>(address));
  });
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
      DeviceEngine* engine = findLocked(chain, address);
      if (!engine) {
        chain.append(std::make_unique<DeviceEngine>(address));
        engine = findLocked(chain, address);
      }
      engine->opThread = startDeviceThread("operation", "op%u", address, operationWorker);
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
      char name[16];
      snprintf(name, sizeof name, "rt%u", address);
      int err = 0;
      e.reaperThread = startThread(name, [address] { reaperLoop(address); }, &err);
      if (!e.reaperThread.joinable())
        logError("Error %d starting the reaper thread of device %u, %s", err, address, strerror(err));
    });
  });
}

void stopDeviceReaper(std::uint32_t address) {
  std::thread reaper;
  withEngine(address, [&](DeviceEngine& e) {
    e.reaperStop = true;
    reaper = std::move(e.reaperThread);
  });
  if (reaper.joinable()) reaper.join();
}

void stopDeviceCompletionWorker(std::uint32_t address) {
  std::thread worker;
  TrackerQueue* queue = nullptr;
  // The queue lives as long as the engine, which only the removal calling this frees.
  withEngine(address, [&](DeviceEngine& e) {
    worker = std::move(e.completionThread);
    queue = &e.completionQueue;
  });
  if (!queue) return;
  // Everything before the marker is answered; each transfer waits for its URBs at most for the
  // non-responsive limit, so a dead device cannot hold removal here.
  queue->append(nullptr);
  if (worker.joinable()) worker.join();
  std::vector<std::shared_ptr<TransferTracker>> left;
  queue->clearWith([&](std::shared_ptr<TransferTracker>&& t) {
    if (t) left.push_back(std::move(t));
  });
  for (auto& tracker : left) settleWithoutWorker(std::move(tracker));
}

void stopDeviceOperationWorker(std::uint32_t address) {
  std::thread worker;
  TurnQueue<std::unique_ptr<DeviceOperation>>* queue = nullptr;
  withEngine(address, [&](DeviceEngine& e) {
    worker = std::move(e.opThread);
    queue = &e.opQueue;
  });
  if (!queue) return;
  queue->append(nullptr);
  if (worker.joinable()) worker.join();
  // A transfer submitted inline before the worker left the engine may still be going out.
  queue->waitUntilIdle();
  std::vector<std::unique_ptr<DeviceOperation>> left;
  queue->clearWith([&](std::unique_ptr<DeviceOperation>&& op) {
    if (op) left.push_back(std::move(op));
  });
  if (left.empty()) return;
  logWarning("Warning, device being removed with ops outstanding");
  // Whoever queued them may be waiting for the answer; the device is gone.
  for (auto& op : left) failDeviceOperation(*op, -ENODEV);
}

}  // namespace qv
