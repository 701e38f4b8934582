#pragma once
// Texts of the `qvusb` tool that are worth testing on their own: reading HOST[:PORT] and showing
// server information to people and to programs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"

namespace qvusb {

struct Target {
  std::string host;
  int port = 0;  // 0: none given
};

// HOST, HOST:PORT, [IPv6], [IPv6]:PORT or a bare IPv6 address; nullopt when unreadable.
std::optional<Target> parseTarget(const std::string& text);

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);
// Texts from the server go to a terminal: control characters become '?'.
std::string printable(const std::string& text);
// Lower-case hex digits, two per byte.
std::string hexText(const std::array<uint8_t, 16>& bytes);
// The entries of a comma-separated list the server sends, empty ones skipped.
std::vector<std::string> splitList(const std::string& list);

// The lines `qvusb info` prints, each ending in a newline.
std::string serverInfoText(const ServerInfo& info);
// One JSON object on one line, without the newline.
std::string serverInfoJson(const ServerInfo& info);

}  // namespace qvusb
