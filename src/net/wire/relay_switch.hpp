#pragma once
// The relay switch family: a client turns the server's relay client on or off (75). There is no
// reply; the server information change notice (41) that follows tells the new state.

#include <cstddef>
#include <cstdint>

#include "net/message.hpp"
#include "net/payload_reader.hpp"

namespace qv::proto {

// One byte: non-zero switches the relay on.
inline constexpr std::size_t kRelaySwitchOn = 33;
inline constexpr std::uint32_t kRelaySwitchPayload = 1;

// A switch with a zero tag (a client gives it its own).
MessagePtr encodeRelaySwitch(bool on);
// The switch's byte as the server reads it: a payload without it leaves `reader` failed.
bool readRelaySwitch(PayloadReader& reader);

}  // namespace qv::proto
