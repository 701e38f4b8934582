#pragma once
// The DeviceManager: one thread that performs every bind, unbind, kick, ignore, device removal
// and connection removal in the order they were posted, so that none of them overlap.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/message.hpp"

namespace qv {

enum class DeviceEventKind : int {
  Removed = 0,
  Bind = 2,
  Unbind = 3,
  Ignore = 4,
  ClientDisconnected = 5,
  Reopen = 6,  // re-registration of a device whose usbfs handle went stale
};

// A work item of the DeviceManager. The poster owns it and waits until it is done, unless it was
// handed over with postDeviceEventNoWait: the DeviceManager then frees it once done.
struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::Removed;
  std::uint32_t deviceAddress = 0;
  std::uint16_t connectionId = 0;
  std::uint32_t vendorProduct = 0;  // kind 4: vendor id in the low half, product id in the high half
  std::optional<std::string> serial;  // kind 4
  std::string reason;
  int result = 0;
  // The connection whose own thread (one its removal joins) posted the event; 0 for any other
  // poster. Set by postDeviceEvent.
  std::uint16_t poster = 0;
  bool owned = false;  // set by postDeviceEventNoWait

  std::mutex lock;
  std::condition_variable doneSignal;
  bool done = false;
};

bool startDeviceManager();
// Removes every device that is left (without the unplug hook), drops what is left of the binding
// list and the port memory, then stops the DeviceManager thread.
void stopDeviceManager();

// The removal of device `address`: surprise unbind, state 0, unplug hook (with `runHook`), URBs
// discarded, threads stopped, descriptors closed, a created node deleted, the record freed and
// every client told. Runs on the DeviceManager thread; an unknown address does nothing.
void removeDevice(std::uint32_t address, bool runHook);

// A device whose usbfs handle went stale while it stayed attached (usbfsHandleStale) is
// registered again through the ordinary removal (without the unplug hook) and the scan's
// examination: new descriptors and threads, every client told. True when the device is listed
// again; false, with nothing done, when the handle is not stale (a device that is really gone is
// left to hotplug). Runs on the DeviceManager thread.
bool reopenStaleDevice(std::uint32_t address);
// For threads that must not wait for the DeviceManager (a device's own workers): after an
// operation on device `address` failed with -ENODEV, posts its re-registration from a detached
// thread when the handle went stale; at most one is queued per record.
void reopenWhenStale(std::uint32_t address);

// The operator's "OnDeviceKick" script: may connection `askingConnection` take the device of
// binding `bindingId` from its holder? True without a script; refused when the binding is gone.
bool kickAllowed(std::uint16_t bindingId, std::uint16_t askingConnection);
// The operator's permission scripts (OnDeviceIgnore, OnDeviceUnignore): true when allowed (no
// script configured, or exit status 1). Exit status 2 sends the asking connection the
// insufficient-permissions notice; failures are logged.
bool ignoreAllowed(std::uint16_t connectionId, std::uint16_t vendorId, std::uint16_t productId,
                   const std::optional<std::string>& serial);
bool unignoreAllowed(std::uint16_t connectionId, const std::string& entry);

// The ignore request handler (type 61; the table is in net/dispatch.cpp).
bool handleIgnoreRequest(std::uint16_t connectionId, MessagePtr& message);

// Appends `event` to the device event queue and waits until the DeviceManager has performed it;
// returns its result. When the DeviceManager is not running the event is not performed and the
// result is -ENODEV.
//
// Wait rule: no thread that the DeviceManager joins may wait for the DeviceManager. A
// connection's own threads (marked with markConnectionThread) are joined by its removal, which
// runs on the DeviceManager. So the removal first settles the connection's events
// (settleConnectionEvents): those already queued are performed there and then, and any the
// connection's threads post afterwards are abandoned at once with a log line and -ECANCELED
// instead of waiting.
int postDeviceEvent(DeviceEvent& event);

// Appends `event` to the device event queue without waiting for it; the DeviceManager frees it
// once performed. An event of a connection's own thread whose removal has begun is dropped
// silently (that removal is under way), as is any event while the DeviceManager is not running.
// For posters that the DeviceManager joins: a connection asking for its own removal.
void postDeviceEventNoWait(std::unique_ptr<DeviceEvent> event);

// Marks the calling thread as one of connection `id`'s own threads (transmit, receive, dispatch,
// ping), whose device events obey the wait rule above.
void markConnectionThread(std::uint16_t id);
// Connection removal, on the DeviceManager thread, before it joins the connection's threads:
// performs the events they have queued and makes later ones fail at once. endConnectionEvents,
// after the joins, forgets the connection (its id may be used again).
void settleConnectionEvents(std::uint16_t id);
void endConnectionEvents(std::uint16_t id);
// Events waiting in the device event queue (tests).
std::size_t pendingDeviceEvents();

}  // namespace qv
