#pragma once
// The start-up scan and the examination of one device (addDevice) that both the scan and hotplug
// use, the registration of a device to be shared, and the check for a stale usbfs handle.

#include <cstdint>
#include <string>

namespace qv {

// The start-up scan of /sys/bus/usb/devices (also run again after an unignore).
void enumerateDevices();
// Examines one device (uevent text and path; `hotplug` for hotplug events) and registers it
// when it is to be shared; every outcome is logged.
void addDevice(const std::string& uevent, const std::string& path, bool hotplug);
// Hands a device the filters caught back to the kernel drivers, when AutoAttachToKernel asks so.
void passToKernel(const std::string& product, const std::string& path, bool hotplug);
// Builds the record, publishes it, starts its engine (the hooks of device_list.hpp), runs
// onEnumeration and announces it. A device whose address is already listed is not registered
// again (test and append are one step).
void registerDevice(std::uint32_t address, const std::string& path, const std::string& product,
                    const std::string& serial, const std::string& nodePath, std::uint32_t parentAddress,
                    const std::string& parentNodePath, bool nodeCreated);

// True when device `address` is listed, its usbfs descriptor has been disconnected under it (poll
// reports a hang-up: another program took the whole device from the generic driver, or it was
// unplugged) and sysfs still shows the device with the bus and device number it was registered
// with, so it is the same device still attached. Does not block; never true for a device that is
// gone or replugged.
bool usbfsHandleStale(std::uint32_t address);

}  // namespace qv
