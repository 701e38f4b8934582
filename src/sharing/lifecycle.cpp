#include "sharing/lifecycle.hpp"

#include <cstring>
#include <thread>

#include "net/connection.hpp"
#include "runtime/locked_list.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"

namespace qv {
namespace {

struct Manager {
  std::mutex stateLock;  // guards `running` against a post racing a stop
  bool running = false;
  LockedList<DeviceEvent*> queue;  // events are owned by their posters; null stops the thread
  std::thread thread;
};

// Never destroyed: detached watchdogs may still post while the process exits.
Manager& manager() {
  static Manager* m = new Manager;
  return *m;
}

void finish(DeviceEvent& event, int result) {
  std::lock_guard<std::mutex> guard(event.lock);
  event.result = result;
  event.done = true;
  event.doneSignal.notify_all();
}

void perform(DeviceEvent& event) {
  switch (event.kind) {
    case DeviceEventKind::ClientDisconnected:
      removeConnection(event.connectionId, event.reason.c_str());
      finish(event, 0);
      return;
    default:
      // Device events arrive with the device engine.
      finish(event, -19);
      return;
  }
}

void managerLoop() {
  Manager& m = manager();
  while (DeviceEvent* event = m.queue.pop()) perform(*event);
}

}  // namespace

bool startDeviceManager() {
  Manager& m = manager();
  std::lock_guard<std::mutex> guard(m.stateLock);
  if (m.running) return true;
  int err = 0;
  m.thread = startThread("DeviceManager", managerLoop, &err);
  if (!m.thread.joinable()) {
    logError("Error %d creating the DeviceManager thread, %s", err, strerror(err));
    return false;
  }
  m.running = true;
  return true;
}

void stopDeviceManager() {
  Manager& m = manager();
  {
    std::lock_guard<std::mutex> guard(m.stateLock);
    if (!m.running) return;
    m.running = false;
    m.queue.append(nullptr);
  }
  m.thread.join();
  // Whatever was posted behind the stop marker is answered as not performed.
  m.queue.clearWith([](DeviceEvent*&& event) {
    if (event) finish(*event, -19);
  });
}

int postDeviceEvent(DeviceEvent& event) {
  Manager& m = manager();
  {
    std::lock_guard<std::mutex> guard(m.stateLock);
    if (!m.running) return -19;
    m.queue.append(&event);
  }
  std::unique_lock<std::mutex> guard(event.lock);
  while (!event.done) event.doneSignal.wait(guard);
  return event.result;
}

}  // namespace qv
