#pragma once
// The sharing layer's half of the calls src/usb makes upwards (usb/sharing_hooks.hpp).

namespace qv {

// Installs them. Called once, before any device is registered and before other threads run: by
// the server's start-up, and by every test or fuzz program that shares devices.
void installSharingHooks();

}  // namespace qv
