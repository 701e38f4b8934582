#pragma once
// Device selectors: how a command names a device of the server's list. An address ("23"),
// "VID:PID" or "VID:PID:SERIAL" (hexadecimal ids), "nickname:NAME", or "port:PARENT.PORT" (the
// parent hub's address and the port on it, as `list` shows them). A selector is resolved against
// the device list; no match and more than one match are the caller's errors to report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"

namespace qvusb {

struct DeviceSelector {
  enum class Kind { Address, VidPid, VidPidSerial, Nickname, Port };
  Kind kind = Kind::Address;
  uint32_t address = 0;
  uint16_t vendorId = 0, productId = 0;
  std::string serial, nickname;
  uint32_t parentAddress = 0, port = 0;
  std::string text;  // as it was given
};

// nullopt with the reason in *error (when given) for text that is no selector.
std::optional<DeviceSelector> parseSelector(std::string_view text, std::string* error);
bool selectorMatches(const DeviceSelector& s, const DeviceDescription& d);
// The descriptions the selector matches, removed devices (state 0) left out, in list order.
std::vector<DeviceDescription> matchingDevices(const DeviceSelector& s, const std::vector<DeviceDescription>& devices);
// One candidate of an ambiguous selector, for the list that error shows.
std::string candidateLine(const DeviceDescription& d);

}  // namespace qvusb
