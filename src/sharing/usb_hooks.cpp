// Installation of the sharing layer into the usb side, both tables at once: function pointers
// only, so installing twice is harmless.
#include "sharing/usb_hooks.hpp"

#include "sharing/binding.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/device_hooks.hpp"
#include "sharing/lifecycle.hpp"
#include "usb/device_list.hpp"
#include "usb/sharing_hooks.hpp"

namespace qv {
namespace {

void postUnplugged(std::uint32_t address) {
  DeviceEvent event;
  event.kind = DeviceEventKind::Removed;
  event.deviceAddress = address;
  postDeviceEvent(event);
}

}  // namespace

void installSharingHooks() {
  DeviceEngineHooks engine;
  engine.registered = startDeviceOperations;
  engine.announced = startDeviceReaping;
  engine.releasing = stopDeviceReaper;
  engine.reopened = restartDeviceReaper;
  setDeviceEngineHooks(engine);

  SharingHooks sharing;
  sharing.runDeviceHook = runDeviceHook;
  sharing.boundClient = boundClientOf;
  sharing.deviceUnplugged = postUnplugged;
  sharing.removeDevice = removeDevice;
  sharing.unignoreAllowed = unignoreAllowed;
  setSharingHooks(sharing);
}

}  // namespace qv
