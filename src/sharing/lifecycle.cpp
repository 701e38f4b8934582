// The DeviceManager and the end of a device's life.
//
// One thread takes device events in the order they were posted and performs each completely
// before the next, so removals, ignores and connection removals never overlap. A removal stops
// the device's three threads in the order the data flows (reaper, completion worker, operation
// worker), each through its flag or a null item, never by cancellation; the device list lock is
// taken only to copy or move fields out of the record, never across a join, a sleep or an ioctl.
#include "sharing/lifecycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "config/script_runner.hpp"
#include "net/connection.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/catalogue.hpp"
#include "runtime/locked_list.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "sharing/binding.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/device_hooks.hpp"
#include "sharing/script_values.hpp"
#include "sharing/urb_relay.hpp"
#include "usb/device_description.hpp"
#include "usb/device_list.hpp"
#include "usb/enumeration.hpp"
#include "usb/filters.hpp"
#include "usb/hub_ports.hpp"
#include "usb/nicknames.hpp"
#include "usb/sysfs.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Ignore request: offsets from the start of the message.

struct Manager {
  std::mutex stateLock;  // guards `running` and `closing` against a post racing a stop or a removal
  bool running = false;
  std::vector<std::uint16_t> closing;  // connections whose removal has settled their events
  // Events are owned by their posters, or by the queue when `owned`; null stops the thread.
  LockedList<DeviceEvent*> queue;
  std::thread thread;
};

// Never destroyed: detached watchdogs may still post while the process exits.
Manager& manager() {
  static Manager* m = new Manager;
  return *m;
}

// The connection whose own thread this is; 0 on every other thread.
thread_local std::uint16_t connectionOfThisThread = 0;

const char* kindName(DeviceEventKind kind) {
  switch (kind) {
    case DeviceEventKind::Removed: return "device removal";
    case DeviceEventKind::Bind: return "bind";
    case DeviceEventKind::Unbind: return "unbind";
    case DeviceEventKind::Ignore: return "ignore";
    case DeviceEventKind::ClientDisconnected: return "disconnect";
    case DeviceEventKind::Reopen: return "reopen";
  }
  return "unknown";
}

void finish(DeviceEvent& event, int result) {
  if (event.owned) {
    delete &event;  // nobody waits for it
    return;
  }
  std::lock_guard<std::mutex> guard(event.lock);
  event.result = result;
  event.done = true;
  event.doneSignal.notify_all();
}

// The verdict of a permission script. The abnormal-end message spells the event with a lower-case
// first letter ("running onDeviceKick script"), the others as the setting is named.
bool permissionVerdict(const std::string& command, const char* key, const char* abnormalName,
                       std::uint16_t connectionId) {
  errno = 0;
  const int status = runCommand(command);
  switch (approvalOutcome(status, errno, key, abnormalName)) {
    case Approval::Approved:
      return true;
    case Approval::RefusedTellClient:
      queueMessage(connectionId, std::make_unique<Message>(insufficientPermissionsNotice()));
      return false;
    case Approval::Refused:
      return false;
  }
  return false;
}

std::size_t inFlightCount(std::uint32_t address) { return deviceUrbsInFlight(address); }

void discardInFlight(std::uint32_t address, const std::string& sysfsPath) {
  discardDeviceUrbs(address, -1, sysfsPath, "device removed");
}

void stopReaper(std::uint32_t address) { stopDeviceReaper(address); }

void stopCompletionWorker(std::uint32_t address) { stopDeviceCompletionWorker(address); }

void closeDescriptors(std::uint32_t address) {
  int fd = -1, parentFd = -1;
  withDevice(address, [&](DeviceRecord& r) {
    fd = r.fd;
    parentFd = r.parentFd;
    r.fd = -1;
    r.parentFd = -1;
  });
  if (fd >= 0) usbfs().close(fd);
  if (parentFd >= 0) usbfs().close(parentFd);
}

void deleteCreatedNode(std::uint32_t address) {
  std::string node;
  withDevice(address, [&](DeviceRecord& r) {
    if (r.nodeCreated) node = r.devicePath;
    r.nodeCreated = false;
  });
  if (!node.empty()) ::unlink(hostPath(node).c_str());
}

void stopOperationWorker(std::uint32_t address) { stopDeviceOperationWorker(address); }

}  // namespace

void removeDevice(std::uint32_t address, bool runHook) {
  std::optional<DeviceSnapshot> device = snapshotDevice(address);
  if (!device) return;

  if (auto binding = bindingOfDevice(address)) unbindBinding(binding->bindingId, false, false);
  withDevice(address, [](DeviceRecord& r) { r.state = kDeviceRemoved; });
  device->state = kDeviceRemoved;
  logInfo("Unmanaging device %u [%04x:%04x]", address, device->vendorId, device->productId);

  if (runHook) {
    const std::string nickname = findNickname(address, device->vendorId, device->productId, device->serial);
    runDeviceHook("onDeviceUnplug", device->vendorId, device->productId, device->product.c_str(),
                  device->sysfsPath.c_str(), address, device->descriptors.data(),
                  {{"$NICKNAME$", nickname, true}, {"$SERIAL$", device->serial, true}, {"$PRODUCT$", device->product, true}});
  }

  discardInFlight(address, device->sysfsPath);
  // Discarded URBs come back through the reaper; give them the time to.
  std::this_thread::sleep_for(100ms);
  if (inFlightCount(address)) std::this_thread::sleep_for(250ms);

  stopReaper(address);
  stopCompletionWorker(address);
  closeDescriptors(address);
  deleteCreatedNode(address);
  stopOperationWorker(address);

  if (const std::size_t left = inFlightCount(address))
    logWarning("Warning, unbinding device at %s with %u outstanding in-flight URBs", device->sysfsPath.c_str(),
               unsigned(left));
  freeAbandonedUrbs(address);
  // The engine goes before the record: a device registered again at this address gets a new one.
  dropDeviceEngine(address);

  std::unique_ptr<DeviceRecord> record;
  deviceList().withLock([&](auto& chain) {
    chain.removeIf([address](const std::unique_ptr<DeviceRecord>& r) { return r && r->address == address; },
                   [&](std::unique_ptr<DeviceRecord>&& r) { record = std::move(r); });
  });
  record.reset();  // outside the list lock

  broadcastDescription(buildDeviceDescription(*device, nullptr, nullptr), device->descriptors);
}

bool reopenStaleDevice(std::uint32_t address) {
  if (!usbfsHandleStale(address)) return false;
  std::optional<DeviceSnapshot> device = snapshotDevice(address);
  if (!device) return false;
  // The scan's form of the path: the device's name below /sys/bus/usb/devices.
  const std::string path = "/sys/bus/usb/devices/" + device->sysfsPath.substr(device->sysfsPath.rfind('/') + 1);
  auto uevent = readDeviceFile(path, "uevent", true);
  if (!uevent) return false;
  logInfo("Device %u [%04x:%04x]: its usbfs handle went stale, registering it again", address, device->vendorId,
          device->productId);
  // Removal and the examination of a new device, as hotplug does it, minus the unplug hook: the
  // device never left. Clients see it go and come back with its new state.
  removeDevice(address, false);
  addDevice(*uevent, path, false);
  return deviceRegistered(address);
}

void reopenWhenStale(std::uint32_t address) {
  if (!usbfsHandleStale(address)) return;
  bool post = false;
  withDevice(address, [&](DeviceRecord& r) {
    post = !r.reopenPosted;
    r.reopenPosted = true;
  });
  if (!post) return;
  int err = 0;
  // Detached: the DeviceManager joins the caller (a device worker) when it removes the device.
  const bool started = startDetached("reopen", [address] {
    DeviceEvent event;
    event.kind = DeviceEventKind::Reopen;
    event.deviceAddress = address;
    postDeviceEvent(event);
  }, &err);
  if (!started) {
    logError("Error %d starting the thread that reopens device %u, %s", err, address, strerror(err));
    withDevice(address, [](DeviceRecord& r) { r.reopenPosted = false; });
  }
}

bool kickAllowed(std::uint16_t bindingId, std::uint16_t askingConnection) {
  auto script = config().getRaw("OnDeviceKick");
  if (!script) return true;
  std::optional<Binding> binding;
  bindingList().forEach([bindingId](const std::unique_ptr<Binding>& b) { return b->bindingId == bindingId; },
                        [&](const std::unique_ptr<Binding>& b) { binding = *b; }, true);
  if (!binding) return false;
  DeviceSnapshot device;
  if (auto listed = snapshotDevice(binding->deviceAddress)) device = std::move(*listed);
  const ClientValues kicker = clientValues(askingConnection);
  const ClientValues holder = clientValues(binding->connectionId);
  const std::string nickname = findNickname(binding->deviceAddress, device.vendorId, device.productId, device.serial);
  const std::string command = applyPlaceholders(*script, {{"$VENDOR_ID$", hex4(device.vendorId), false},
                                                          {"$PRODUCT_ID$", hex4(device.productId), false},
                                                          {"$KICKER_ID$", kicker.name, true},
                                                          {"$KICKER_IP$", kicker.address, false},
                                                          {"$CLIENT_ID$", holder.name, true},
                                                          {"$CLIENT_IP$", holder.address, false},
                                                          {"$PRODUCT_SERIAL$", device.serial, true},
                                                          {"$DEVPATH$", device.sysfsPath, false},
                                                          {"$NICKNAME$", nickname, true}});
  return permissionVerdict(command, "OnDeviceKick", "onDeviceKick script", askingConnection);
}

bool ignoreAllowed(std::uint16_t connectionId, std::uint16_t vendorId, std::uint16_t productId,
                   const std::optional<std::string>& serial) {
  auto script = config().getString("OnDeviceIgnore");
  if (!script) return true;
  const ClientValues asker = clientValues(connectionId);
  std::vector<Placeholder> values = {{"$VENDOR_ID$", hex4(vendorId), false}, {"$PRODUCT_ID$", hex4(productId), false}};
  if (serial) values.push_back({"$SERIAL$", *serial, true});
  values.push_back({"$CLIENT_ID$", asker.name, true});
  values.push_back({"$CLIENT_IP$", asker.address, false});
  values.push_back({"$CLIENT_HOSTNAME$", asker.host, true});
  return permissionVerdict(applyPlaceholders(*script, values), "OnDeviceIgnore", "onDeviceIgnore script", connectionId);
}

bool unignoreAllowed(std::uint16_t connectionId, const std::string& entry) {
  auto script = config().getString("OnDeviceUnignore");
  if (!script) return true;
  const ClientValues asker = clientValues(connectionId);
  const std::string command = applyPlaceholders(*script, {{"$CLIENT_ID$", asker.name, true},
                                                          {"$CLIENT_IP$", asker.address, false},
                                                          {"$CLIENT_HOSTNAME$", asker.host, true},
                                                          {"$UNIGNORE$", entry, true}});
  return permissionVerdict(command, "OnDeviceUnignore", "onDeviceUnignore script", connectionId);
}

namespace {

// An unbind request: the holder's own unbinds; anyone else's is a kick, which the operator's
// script may refuse.
void unbindOrKick(std::uint16_t connectionId, std::uint32_t address) {
  std::optional<Binding> binding = bindingOfDevice(address);
  if (!binding || binding->bindingId == 0) return;
  if (binding->connectionId == connectionId) {
    unbindBinding(binding->bindingId, true, false);
    return;
  }
  if (kickAllowed(binding->bindingId, connectionId)) unbindBinding(binding->bindingId, true, true);
}

void perform(DeviceEvent& event) {
  switch (event.kind) {
    case DeviceEventKind::Removed:
      removeDevice(event.deviceAddress, true);
      finish(event, 0);
      return;
    case DeviceEventKind::Ignore: {
      const auto vendorId = std::uint16_t(event.vendorProduct & 0xFFFF);
      const auto productId = std::uint16_t(event.vendorProduct >> 16);
      if (ignoreAllowed(event.connectionId, vendorId, productId, event.serial))
        ignoreDevice(vendorId, productId, event.serial);
      finish(event, 0);
      return;
    }
    case DeviceEventKind::ClientDisconnected:
      removeConnection(event.connectionId, event.reason.c_str());
      finish(event, 0);
      return;
    case DeviceEventKind::Bind:
      bindDevice(event.connectionId, event.deviceAddress);
      finish(event, 0);
      return;
    case DeviceEventKind::Unbind:
      unbindOrKick(event.connectionId, event.deviceAddress);
      finish(event, 0);
      return;
    case DeviceEventKind::Reopen:
      if (!reopenStaleDevice(event.deviceAddress))
        withDevice(event.deviceAddress, [](DeviceRecord& r) { r.reopenPosted = false; });
      finish(event, 0);
      return;
  }
}

void managerLoop() {
  Manager& m = manager();
  while (DeviceEvent* event = m.queue.pop()) perform(*event);
}

}  // namespace

bool handleIgnoreRequest(std::uint16_t connectionId, MessagePtr& message) {
  PayloadReader request(*message);
  // The request's layout: net/wire/catalogue.hpp.
  const proto::IgnoreRequest ignore = proto::readIgnoreRequest(request);
  if (!request.valid("ignore", connectionId)) return true;
  DeviceEvent event;
  event.kind = DeviceEventKind::Ignore;
  event.connectionId = connectionId;
  event.vendorProduct = std::uint32_t(ignore.vendorId) | std::uint32_t(ignore.productId) << 16;
  event.serial = ignore.serial;
  postDeviceEvent(event);
  return true;
}

namespace {

// Removes the first listed device until none is left.
void removeAllDevices() {
  for (;;) {
    std::optional<std::uint32_t> first = deviceList().withLock([](auto& chain) -> std::optional<std::uint32_t> {
      auto* r = chain.first();
      if (!r || !*r) return std::nullopt;
      return (*r)->address;
    });
    if (!first) return;
    removeDevice(*first, false);
    if (deviceRegistered(*first)) {
      logError("Error, device %u could not be removed", *first);
      return;
    }
  }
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

void markConnectionThread(std::uint16_t id) { connectionOfThisThread = id; }

void settleConnectionEvents(std::uint16_t id) {
  Manager& m = manager();
  std::vector<DeviceEvent*> own;
  {
    // One step with the post check: every event of the connection is either taken out here or
    // refused by postDeviceEvent, none can slip in between.
    std::lock_guard<std::mutex> guard(m.stateLock);
    m.closing.push_back(id);
    m.queue.withLock([&](auto& chain) {
      chain.removeIf([id](DeviceEvent* e) { return e && e->poster == id; },
                     [&](DeviceEvent*&& e) { own.push_back(e); });
    });
  }
  // Performed ahead of their turn, so the requests the client made before it went silent still
  // take effect; their posters wake up and the joins that follow cannot wait on them.
  for (DeviceEvent* event : own) {
    if (event->kind == DeviceEventKind::ClientDisconnected && event->connectionId == id)
      finish(*event, 0);  // this removal is that request
    else
      perform(*event);
  }
}

void endConnectionEvents(std::uint16_t id) {
  Manager& m = manager();
  std::lock_guard<std::mutex> guard(m.stateLock);
  m.closing.erase(std::remove(m.closing.begin(), m.closing.end(), id), m.closing.end());
}

std::size_t pendingDeviceEvents() { return manager().queue.count(); }

void stopDeviceManager() {
  removeAllDevices();
  if (!bindingList().empty()) logWarning("Warning, stopping DeviceManager while there are bound devices");
  bindingList().clearFree();
  clearPortMemory();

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
    if (event) finish(*event, -ENODEV);
  });
}

int postDeviceEvent(DeviceEvent& event) {
  Manager& m = manager();
  event.poster = connectionOfThisThread;
  {
    std::lock_guard<std::mutex> guard(m.stateLock);
    if (!m.running) return -ENODEV;
    if (event.poster && std::find(m.closing.begin(), m.closing.end(), event.poster) != m.closing.end()) {
      // Waiting here would wait for the removal that is about to join this very thread.
      logWarning("Device event %s of connection %u abandoned, the connection is closing", kindName(event.kind),
                 unsigned(event.poster));
      return -ECANCELED;
    }
    m.queue.append(&event);
  }
  std::unique_lock<std::mutex> guard(event.lock);
  while (!event.done) event.doneSignal.wait(guard);
  return event.result;
}

void postDeviceEventNoWait(std::unique_ptr<DeviceEvent> event) {
  Manager& m = manager();
  event->poster = connectionOfThisThread;
  event->owned = true;
  std::lock_guard<std::mutex> guard(m.stateLock);
  if (!m.running) return;
  if (event->poster && std::find(m.closing.begin(), m.closing.end(), event->poster) != m.closing.end()) return;
  m.queue.append(event.release());
}

}  // namespace qv
