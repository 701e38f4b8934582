#pragma once
// The device operations family: reset (22) and reset-and-restore (51), both answered by 23; the
// endpoint operations clear halt (26, answered by 27), reset endpoint (28, 29), abort endpoint
// (30, 31) and reset pipe (50, 32); stream allocation (70, 71) and release (72, 73); and the
// queries time bound (81, answered by 82 with 64 bits) and time idle (85, 86). Every answer but
// 82 is one signed 32-bit value. Offsets count from the start of the message; a reply copies its
// request's tag and address.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/message.hpp"
#include "net/payload_reader.hpp"

namespace qv::proto {

// Endpoint operations (26, 28, 30, 50): the endpoint in the low byte of a 32-bit field.
inline constexpr std::size_t kOperationEndpoint = 33;
inline constexpr std::uint32_t kEndpointRequestPayload = 4;
// Reset and restore (51): configuration (0: keep), interface count, each interface's alternate
// setting from interface 0 on, in a payload of 18 bytes.
inline constexpr std::size_t kRestoreConfiguration = 33;
inline constexpr std::size_t kRestoreCount = 34;
inline constexpr std::size_t kRestoreAlternates = 35;
inline constexpr std::uint32_t kRestorePayload = 18;
inline constexpr std::uint8_t kMaxRestoredInterfaces = 16;
// Streams (70, 72): streams per endpoint (not read for a release), endpoint count, endpoints.
inline constexpr std::size_t kStreamCount = 33;
inline constexpr std::size_t kStreamEndpointCount = 37;
inline constexpr std::size_t kStreamEndpoints = 41;
inline constexpr std::uint32_t kStreamsRequestFixed = 8;
// Answers: one signed 32-bit value; time bound: 64-bit seconds.
inline constexpr std::size_t kOperationResult = 33;
inline constexpr std::uint32_t kOperationReplyPayload = 4;
inline constexpr std::size_t kTimeBoundSeconds = 33;
inline constexpr std::uint32_t kTimeBoundReplyPayload = 8;

// Requests with a zero tag and the given device address. The restore request carries the first
// kMaxRestoredInterfaces settings at most.
MessagePtr encodeEndpointRequest(MessageType type, std::uint32_t address, std::uint8_t endpoint);
MessagePtr encodeRestoreRequest(std::uint32_t address, std::uint8_t configuration,
                                std::span<const std::uint8_t> alternateSettings);
MessagePtr encodeStreamsRequest(MessageType type, std::uint32_t address, std::uint32_t streams,
                                std::span<const std::uint8_t> endpoints);

struct RestoreRequest {
  std::uint8_t configuration = 0;
  std::uint8_t count = 0;
  std::span<const std::uint8_t> alternates;
};
struct StreamsRequest {
  std::uint32_t streams = 0;
  std::span<const std::uint8_t> endpoints;
};

// The server's reads, on its PayloadReader. A restore of more than kMaxRestoredInterfaces and a
// streams request of more than `maxEndpoints` are rejected before their lists are read.
std::uint8_t readOperationEndpoint(PayloadReader& reader);
RestoreRequest readRestoreRequest(PayloadReader& reader);
StreamsRequest readStreamsRequest(PayloadReader& reader, std::uint32_t maxEndpoints);

// The answer to `request`: its tag and address, `type`, and `value`.
MessagePtr encodeOperationReply(const Message& request, MessageType type, std::int32_t value);
void setOperationResult(Message& reply, std::int32_t value);
MessagePtr encodeTimeBoundReply(const Message& request, std::uint64_t seconds);
// A 4-byte (8-byte for 82) payload's value; nullopt for any other size.
std::optional<std::int32_t> decodeOperationReply(const Message& m);
std::optional<std::int64_t> decodeTimeBoundReply(const Message& m);

}  // namespace qv::proto
