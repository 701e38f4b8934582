#pragma once
// Messages whose whole payload is one text, from the first payload byte: the notice (24), the
// management text requests (40, 47, 62, 63), the reverse client list (65), the ignore list (79)
// and unignore (80). The sender adds the NUL; a reader takes the text up to its first NUL or the
// payload's end, so either kind of sender is read alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/message.hpp"

namespace qv::proto {

inline constexpr std::size_t kTextMessageText = 33;

// `type` with a zero header, carrying `text` and its NUL.
MessagePtr encodeTextMessage(MessageType type, std::string_view text);
// A message of `type`: its text, else nullopt.
std::optional<std::string> decodeTextMessage(const Message& m, MessageType type);

}  // namespace qv::proto
