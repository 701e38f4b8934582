#include "sharing/binding.hpp"

namespace qv {

bool startBindWorker(int*) { return true; }
void stopBindWorker() {}

// Bindings arrive with the device engine; until then no connection holds a device.
void unbindConnectionDevices(std::uint16_t) {}

}  // namespace qv
