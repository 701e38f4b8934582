/*
 * Turns the text a user typed for a device into a DeviceSelector and picks the matching
 * descriptions from a device list. parseSelector tries the worded prefixes first, then a text
 * without a colon as an address, then VID:PID with an optional serial. It fills only the fields of
 * the kind it chose, and selectorMatches reads just those. matchingDevices applies that test to a
 * whole list, and candidateLine describes one device for messages.
 */
#include "selector.hpp"

#include <cstdio>

#include "cli_text.hpp"

namespace qvusb {
namespace {

constexpr std::string_view kNicknamePrefix = "nickname:", kPortPrefix = "port:";

// False for empty text, which spares decimal and hex a check of their own.
bool allOf(std::string_view text, std::string_view digits) {
  return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

// Decimal, 1 to 10 digits (leading zeros allowed), from `least` to `most`.
std::optional<uint32_t> decimal(std::string_view text, uint32_t least, uint32_t most) {
  if (text.size() > 10 || !allOf(text, "0123456789")) return std::nullopt;
  // Ten digits reach at most 9999999999, which fits 64 bits, so 4294967296 is caught by the range
  // check instead of wrapping to 0.
  unsigned long long value = 0;
  for (char c : text) value = value * 10 + unsigned(c - '0');
  if (value < least || value > most) return std::nullopt;
  return uint32_t(value);
}

// Callers allow at most 8 digits, so the value cannot overflow 32 bits.
std::optional<uint32_t> hex(std::string_view text, std::size_t maxDigits) {
  if (text.size() > maxDigits || !allOf(text, "0123456789abcdefABCDEF")) return std::nullopt;
  uint32_t value = 0;
  // Setting bit 0x20 folds the case: 'B' becomes 'b', worth 11, so "1B" is 1 * 16 + 11 = 27.
  for (char c : text) value = value * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return value;
}

// Lets each error of parseSelector be a single return statement.
std::optional<DeviceSelector> fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return std::nullopt;
}

std::string quoted(std::string_view text) { return "\"" + printable(std::string(text)) + "\""; }

}  // namespace

std::optional<DeviceSelector> parseSelector(std::string_view text, std::string* error) {
  DeviceSelector s;
  s.text = std::string(text);
  if (text.empty()) return fail(error, "an empty device selector");
  // Longer than any form can be: a serial of 127 bytes after "ffff:ffff:".
  if (text.size() > 10 + kSelectorSerialMax)
    return fail(error, "the device selector is too long (" + std::to_string(text.size()) + " bytes)");
  // Quoted only after the length check, which keeps the messages short.
  const std::string what = quoted(text);

  // Must come before the search for a colon, or "nickname:a" would be read as a vendor id. The
  // prefix is matched exactly, lower case only.
  if (text.starts_with(kNicknamePrefix)) {
    s.kind = DeviceSelector::Kind::Nickname;
    s.nickname = std::string(text.substr(kNicknamePrefix.size()));
    if (s.nickname.empty()) return fail(error, what + ": nickname: takes the nickname after the colon");
    if (s.nickname.size() > kSelectorNicknameMax) return fail(error, what + ": a nickname has at most 63 bytes");
    return s;
  }
  if (text.starts_with(kPortPrefix)) {
    s.kind = DeviceSelector::Kind::Port;
    const std::string_view rest = text.substr(kPortPrefix.size());
    // "port:1.4" means port 4 of hub 1. In "port:1.2.3" the part after the first dot is "2.3",
    // which is no number, so it is refused.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return fail(error, what + ": port: takes PARENT.PORT, as list shows them");
    auto parent = decimal(rest.substr(0, dot), 1, 0xffffffffu);
    auto port = decimal(rest.substr(dot + 1), 1, 255);
    if (!parent) return fail(error, what + ": the parent hub's address is not a decimal device address");
    if (!port) return fail(error, what + ": the port is not a number from 1 to 255");
    s.parentAddress = *parent;
    s.port = *port;
    return s;
  }

  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    s.kind = DeviceSelector::Kind::Address;
    std::optional<uint32_t> address;
    // Without 0x the digits are decimal: "0x17" is 23, "17" is 17. A bare "0x" falls through to
    // decimal and fails there.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
      address = hex(text.substr(2), 8);
    else
      address = decimal(text, 0, 0xffffffffu);
    // Address 0 parses as a number but is refused as a device.
    if (!address || *address == 0)
      return fail(error, what + " is not a device address, VID:PID[:SERIAL], nickname:NAME or port:PARENT.PORT");
    s.address = *address;
    return s;
  }

  const std::string_view vendor = text.substr(0, colon), afterVendor = text.substr(colon + 1);
  const auto second = afterVendor.find(':');
  // Without a second colon `second` is npos, and substr then takes the whole rest.
  const std::string_view product = afterVendor.substr(0, second);
  auto vendorId = hex(vendor, 4), productId = hex(product, 4);
  if (!vendorId || !productId)
    return fail(error, what + ": VID:PID takes ids of one to four hex digits (nickname: and port: are the other "
                              "forms with a colon)");
  s.vendorId = uint16_t(*vendorId);
  s.productId = uint16_t(*productId);
  s.kind = DeviceSelector::Kind::VidPid;
  if (second != std::string_view::npos) {
    s.kind = DeviceSelector::Kind::VidPidSerial;
    // Only the second colon splits, so "0781:5567:A:B" has the serial "A:B".
    s.serial = std::string(afterVendor.substr(second + 1));
    if (s.serial.empty()) return fail(error, what + ": an empty serial (leave out the last colon for VID:PID)");
    if (s.serial.size() > kSelectorSerialMax) return fail(error, what + ": a serial has at most 127 bytes");
  }
  return s;
}

bool selectorMatches(const DeviceSelector& s, const DeviceDescription& d) {
  // Checked before the kind, so a device in another state is not matched even by its exact
  // address.
  if (d.state != 1 && d.state != 3) return false;
  switch (s.kind) {
    case DeviceSelector::Kind::Address:
      return d.address == s.address;
    case DeviceSelector::Kind::VidPid:
      // The serial plays no part here, so several identical devices can match.
      return d.vendorId == s.vendorId && d.productId == s.productId;
    case DeviceSelector::Kind::VidPidSerial:
      return d.vendorId == s.vendorId && d.productId == s.productId && d.serial == s.serial;
    case DeviceSelector::Kind::Nickname:
      // parseSelector refuses an empty nickname, so a device without one is not picked by
      // accident.
      return d.nickname == s.nickname;
    case DeviceSelector::Kind::Port:
      return d.parentAddress == s.parentAddress && d.port == s.port;
  }
  return false;
}

// May return none or several; choosing or complaining is left to the caller.
std::vector<DeviceDescription> matchingDevices(const DeviceSelector& s, const std::vector<DeviceDescription>& list) {
  std::vector<DeviceDescription> out;
  for (const auto& d : list)
    if (selectorMatches(s, d)) out.push_back(d);
  return out;
}

// Gives for example: 23 0781:5567 serial "A1" port 1.4. Empty texts and port 0 are left out, and
// the last part can be typed back as port:1.4.
std::string candidateLine(const DeviceDescription& d) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
  std::string line = std::to_string(d.address) + " " + ids;
  if (!d.serial.empty()) line += " serial " + quoted(d.serial);
  if (!d.product.empty()) line += " product " + quoted(d.product);
  if (!d.nickname.empty()) line += " nickname " + quoted(d.nickname);
  if (d.port) line += " port " + std::to_string(d.parentAddress) + "." + std::to_string(d.port);
  return line;
}

}  // namespace qvusb
