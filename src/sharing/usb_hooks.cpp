// Installation of the sharing layer into the usb side: function pointers only, so installing
// twice is harmless.
#include "sharing/usb_hooks.hpp"

#include "sharing/binding.hpp"
#include "sharing/device_hooks.hpp"
#include "usb/sharing_hooks.hpp"

namespace qv {

void installSharingHooks() {
  SharingHooks sharing;
  sharing.runDeviceHook = runDeviceHook;
  sharing.boundClient = boundClientOf;
  setSharingHooks(sharing);
}

}  // namespace qv
