#pragma once
// Device event hooks: operator commands in config.ini looked up by event name (narrowed to a
// vendor, or a vendor and product), built-in hooks for devices that need them, and the two
// commands the server carries out itself ("power_cycle_port" and the set-configuration remap).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/script_runner.hpp"
#include "usb/sharing_hooks.hpp"

namespace qv {

// HookResult is declared with the usb side's table of these calls (usb/sharing_hooks.hpp).

// Runs the hook of `event` for a device, substituting $DEVPATH$ (when `sysfsPath` is given),
// $ADDRESS$, $VENDOR_ID$, $PRODUCT_ID$ and then `variables` in order. `productName` is used for
// the built-in table; `descriptors` (the record's blob) for the remap. With `exitStatus` the
// command's exit status is reported there (-1 after a signal; untouched when no shell ran).
// Blocks until the command ends; holds no lock meanwhile.
HookResult runDeviceHook(const char* event, std::uint16_t vendorId, std::uint16_t productId,
                         const char* productName, const char* sysfsPath, std::uint32_t address,
                         const std::uint8_t* descriptors, const std::vector<Placeholder>& variables,
                         int* exitStatus = nullptr);

// The time a "power_cycle_port" hook leaves the port switched off (5 s); tests shorten it.
void setPowerCycleDelay(std::chrono::milliseconds delay);

}  // namespace qv
