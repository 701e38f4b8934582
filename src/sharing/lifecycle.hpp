#pragma once
// The DeviceManager: one thread that performs every bind, unbind, kick, ignore, device removal
// and connection removal in the order they were posted, so that none of them overlap.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace qv {

enum class DeviceEventKind : int { Removed = 0, Bind = 2, Unbind = 3, Ignore = 4, ClientDisconnected = 5 };

// A work item of the DeviceManager. The poster owns it and waits until it is done.
struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::Removed;
  std::uint32_t deviceAddress = 0;
  std::uint16_t connectionId = 0;
  std::string reason;
  int result = 0;

  std::mutex lock;
  std::condition_variable doneSignal;
  bool done = false;
};

bool startDeviceManager();
void stopDeviceManager();

// Appends `event` to the device event queue and waits until the DeviceManager has performed it;
// returns its result. When the DeviceManager is not running the event is not performed and the
// result is -19.
int postDeviceEvent(DeviceEvent& event);

}  // namespace qv
