#pragma once
// The hand-over of devices between this server and the kernel's drivers: the AutoAttachToKernel
// setting, the drivers_autoprobe switch (saved and switched off at start-up when devices are not
// to go back to the kernel, types 87 and 88), and giving one device back to the drivers.

#include <cstdint>
#include <string>

#include "net/message.hpp"

namespace qv {

// The AutoAttachToKernel setting, read afresh on each call (default "1"): true when devices the
// server does not share, and devices a client lets go, go back to the kernel's drivers.
bool autoAttachToKernel();

// Writes '0' or '1' to /sys/bus/usb/drivers_autoprobe unless it already holds it.
bool setDriversAutoprobe(char value);
// Start-up: autoprobe saved and switched off when AutoAttachToKernel is not "1"; false when that
// fails (start-up then exits 5). restoreKernelHandover puts the saved value back.
bool setupKernelHandover();
void restoreKernelHandover();

// Hands device `address` back to the kernel drivers: its reaper stopped and usbfs descriptor
// closed, its sysfs name written to PATH/driver/unbind and to /sys/bus/usb/drivers_probe, the node
// reopened and a new reaper started. For a device not in the list only the two writes are made.
void reattachToKernel(std::uint32_t address, const std::string& sysfsPath);

// The handlers of types 87 and 88 (the table is in net/dispatch.cpp).
bool autoprobeOffHandler(std::uint16_t connectionId, MessagePtr& message);
bool autoprobeOnHandler(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
