#pragma once
// The operator's device filters (IgnoredBuses, IgnoredDevices, AllowedDevices), read afresh at
// each use, and the ignore list requests of clients (read 78/79, unignore 80) with ignoreDevice.

#include <cstdint>
#include <optional>
#include <string>

#include "net/message.hpp"

namespace qv {

// `path` lies on an ignored bus or port (IgnoredBuses, compared without regard to case).
bool isBusIgnored(const std::string& path);
// The device (PRODUCT uevent value "vid/pid/bcd", serial text) matches an IgnoredDevices entry.
bool isDeviceIgnored(const std::string& product, const std::string& serial);
// AllowedDevices is absent or empty, or an entry allows the device.
bool isDeviceAllowed(const std::string& product);

// Adds vid/pid[/serial] to IgnoredDevices unless an entry covers it, then removes every matching
// registered device (removeDevice without the unplug hook). Runs on the DeviceManager thread.
void ignoreDevice(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& serial);
// The type 80 request of connection `connectionId`: the permission script (OnDeviceUnignore),
// then the entry removed from IgnoredDevices and a rescan on a thread of its own.
void unignoreDevice(const std::string& entry, std::uint16_t connectionId);

// The handlers of types 78 and 80 (the table is in net/dispatch.cpp).
bool handleIgnoreListRequest(std::uint16_t connectionId, MessagePtr& message);
bool handleUnignoreRequest(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
