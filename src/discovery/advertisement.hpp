#pragma once

namespace qv {

// The multicast DNS advertisement of the listener's port.
bool startAdvertisement(int port);
void stopAdvertisement();

}  // namespace qv
