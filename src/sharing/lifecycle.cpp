#include "sharing/lifecycle.hpp"

namespace qv {

bool startDeviceManager() { return true; }
void stopDeviceManager() {}

}  // namespace qv
