#pragma once

namespace qv {

// Turns kernel driver auto-probing off when devices are not to be given back to the kernel;
// false when that cannot be done (start-up then fails with exit code 5).
bool setupKernelHandover();
// Puts the kernel driver settings back as they were found.
void restoreKernelHandover();
// Releases every claimed hub port and forgets the port lists.
void releaseClaimedHubs();

}  // namespace qv
