#include "usb/hub_ports.hpp"

namespace qv {

bool setupKernelHandover() { return true; }
void restoreKernelHandover() {}
void releaseClaimedHubs() {}

}  // namespace qv
