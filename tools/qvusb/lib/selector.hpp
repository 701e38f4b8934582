#pragma once
// Which device a command means, as people write it, and which descriptions of the device list
// that is. A selector is read once and matched against the list the command asks for.
//
// The forms, told apart by their first word:
//   23, 0x17              an address (decimal, or hex with 0x), as today
//   VID:PID               ids in hex, one to four digits, any case ("0781:5567", "781:5567")
//   VID:PID:SERIAL        the serial is the rest of the text, colons included; compared exactly
//   nickname:NAME         the name is the rest of the text, colons included; compared exactly
//   port:PARENT.PORT      the parent hub's address and the port number, decimal
// Only descriptions of present devices (available or in use) are ever meant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"

namespace qvusb {

// Which device a command means: an address ("23"), "VID:PID" or "VID:PID:SERIAL" (ids in hex, as
// `list` shows them), "nickname:NAME", or "port:PARENT.PORT" (the parent hub's address and the
// port number, decimal, as `list` shows them).
struct DeviceSelector {
  enum class Kind { Address, VidPid, VidPidSerial, Nickname, Port };
  Kind kind = Kind::Address;
  uint32_t address = 0;                    // Address
  uint16_t vendorId = 0, productId = 0;    // VidPid, VidPidSerial
  std::string serial;                      // VidPidSerial
  std::string nickname;                    // Nickname
  uint32_t parentAddress = 0;              // Port
  uint32_t port = 0;                       // Port
  std::string text;                        // as the user wrote it, for messages
};
// nullopt with a one-line reason in *error for bad input.
std::optional<DeviceSelector> parseSelector(std::string_view text, std::string* error);
// Whether one description (net/wire/catalogue.hpp's DeviceDescription, state 1 or 3) is meant.
bool selectorMatches(const DeviceSelector& s, const DeviceDescription& d);
// The descriptions of `list` the selector means, in list order.
std::vector<DeviceDescription> matchingDevices(const DeviceSelector& s, const std::vector<DeviceDescription>& list);
// One line naming a device for a list of candidates: address, VID:PID, serial, product, nickname.
std::string candidateLine(const DeviceDescription& d);

// The longest serial and nickname a description can carry (their fields less the NUL).
inline constexpr std::size_t kSelectorSerialMax = 127, kSelectorNicknameMax = 63;

}  // namespace qvusb
