#pragma once
// How transfer data and results are shown and read: hex for people and programs, the texts of
// bind results and transfer statuses. Shared by the `qvusb` tool and the test drivers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvusb {

// Lower-case hex, two digits per byte, nothing between.
std::string hexString(std::span<const uint8_t> bytes);
// Hex digits in pairs, upper or lower case; spaces and colons between bytes are allowed
// ("55534243", "55 53 42 43", "55:53"). nullopt for anything else, or an odd digit count.
std::optional<std::vector<uint8_t>> parseHex(const std::string& text);
// Sixteen bytes a line: the offset (8 hex digits), the bytes, and the printable ones between bars
// ("00000000  55 53 42 53 ...  |USBS...|"). Every line ends in a newline; nothing for no bytes.
std::string hexDump(std::span<const uint8_t> bytes);

// "-7 BIND_PASSWORD_REQUIRED"; -8, which has no name, reads "-8 (refused by the authorization script)".
std::string bindResultText(int32_t code);
// A transfer status as errno text: "Broken pipe (-32)"; 0 is "OK (0)".
std::string statusText(int32_t status);

// A number people type: decimal, or hex with 0x. nullopt when it is not one or exceeds `max`.
std::optional<uint32_t> parseNumber(const std::string& text, uint32_t max);

}  // namespace qvusb
