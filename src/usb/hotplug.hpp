#pragma once

namespace qv {

// The hotplug listener and consumer, and the start-up device scan.
bool startHotplug();
void stopHotplug();
bool startEnumeration();
void stopEnumeration();

}  // namespace qv
