#pragma once

namespace qv {

// The DeviceManager: performs every bind, unbind, kick, ignore, device removal and connection
// removal in order.
bool startDeviceManager();
void stopDeviceManager();

}  // namespace qv
