#pragma once
// The name of every message type, for diagnostics and test failures: "bind reply", "notice", ...

#include <cstdint>

#include "net/message_types.hpp"

namespace qv {

// nullptr for a number that is no message type.
const char* messageTypeName(std::uint8_t type);
inline const char* messageTypeName(MessageType type) { return messageTypeName(wire(type)); }

}  // namespace qv
