#pragma once
// The sharing layer's half of the calls src/usb makes upwards: the device engine's registration
// hooks (usb/device_list.hpp) and the sharing hooks (usb/sharing_hooks.hpp).

namespace qv {

// Installs both tables. Called once, before any device is registered and before other threads run: by
// the server's start-up, and by every test or fuzz program that shares devices.
void installSharingHooks();

}  // namespace qv
