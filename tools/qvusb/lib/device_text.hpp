#pragma once
// How the `qvusb` tool shows the device catalogue to people (a table, one line per pushed
// description) and to programs (JSON), and how it reads the device arguments people give it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"

namespace qvusb {

// "03 hid": the class as two hex digits and, when it has one, a short name.
std::string interfaceClassText(uint8_t interfaceClass);
// "available", "in use", "removed", or "state N" for a value the server does not send.
std::string stateText(uint8_t state);
// The holder's address as text (IPv4 first), "" when the description carries none.
std::string holderAddress(const DeviceDescription& d);
// Whether the description names a holder.
bool isHeld(const DeviceDescription& d);

// The list for people: a header and one row per device, columns sized to their content, no
// trailing blanks; "No devices" when the list is empty. Every line ends in a newline.
std::string deviceTable(const std::vector<DeviceDescription>& devices);
// One pushed description for people, on one line without the newline.
std::string deviceLine(const DeviceDescription& d);
// One device as a JSON object on one line.
std::string deviceJson(const DeviceDescription& d);
// {"devices":[...]} on one line.
std::string deviceListJson(const std::vector<DeviceDescription>& devices);

// VID/PID[/SERIAL] with hexadecimal ids of one to four digits. The serial must fit the request
// (127 bytes) and hold no comma, slash or control character: the server keeps the entries in one
// comma-separated setting.
struct DeviceId {
  uint16_t vendorId = 0, productId = 0;
  std::optional<std::string> serial;
};
std::optional<DeviceId> parseDeviceId(const std::string& text);
// The form the server writes into IgnoredDevices: lower-case hex without leading zeros.
std::string deviceIdText(const DeviceId& id);

// X.Y.Z with each part from 0 to 255.
std::optional<std::array<uint8_t, 3>> parseVersion(const std::string& text);

}  // namespace qvusb
