#pragma once

namespace qv {

inline constexpr const char* kUsbfsMemoryPath = "/sys/module/usbcore/parameters/usbfs_memory_mb";

// Raises the kernel's usbfs buffer memory limit to 64 MB when it is lower, so that large bulk
// and isochronous transfers can be in flight at once. Failures are logged and start-up goes on.
void raiseUsbfsMemory(const char* path = kUsbfsMemoryPath);

}  // namespace qv
