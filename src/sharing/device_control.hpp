#pragma once
// Device control operations.

#include <cstdint>

namespace qv {

// Selects configuration `value` (-1: unconfigured) of device `address` through usbfs and records
// it in the device record; 0 or a negative errno (-ENODEV when the device or its descriptor is gone).
int syncSetConfig(std::uint32_t address, int value);

}  // namespace qv
