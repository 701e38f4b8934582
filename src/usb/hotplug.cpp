#include "usb/hotplug.hpp"

namespace qv {

bool startHotplug() { return true; }
void stopHotplug() {}
bool startEnumeration() { return true; }
void stopEnumeration() {}

}  // namespace qv
