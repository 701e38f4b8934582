#pragma once
// The device operations family: reset (22) and reset-and-restore (51), both answered by 23; the
// endpoint operations clear halt (26, answered by 27), reset endpoint (28, 29), abort endpoint
// (30, 31) and reset pipe (50, 32); stream allocation (70, 71) and release (72, 73); and the
// queries time bound (81, answered by 82 with 64 bits) and time idle (85, 86), each answered by
// one signed 32-bit value but 82; and the device's port and control requests: port status (20,
// 21), port power (48, 49), direct control (59, 60) and the capable clients (89, 90). Offsets count from the start of the message; a reply copies its
// request's tag and address.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/message.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/transfers.hpp"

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

// Port status (20, answered by 21): the result, then the hub's 16-bit port status.
inline constexpr std::size_t kPortStatusResult = 33, kPortStatusValue = 37;
inline constexpr std::uint32_t kPortStatusReplyPayload = 6;
// Port power (48, answered by 49 with one value): on (nonzero) or off.
inline constexpr std::size_t kPortPowerOn = 33;
inline constexpr std::uint32_t kPortPowerPayload = 1;
// Direct control (59): the setup packet, then the data of an OUT request. The answer (60): the
// result, then the data of an IN request (as many bytes as the setup asked for).
inline constexpr std::size_t kDirectSetup = 33;  // requestType, request, value 35, index 37, length 39
inline constexpr std::size_t kDirectData = 41;
inline constexpr std::uint32_t kDirectSetupPayload = 8;
inline constexpr std::size_t kDirectResult = 33, kDirectReplyData = 37;
inline constexpr std::uint32_t kDirectReplyFixed = 4;
// Capable clients (89, answered by 90): the count, then per connection its id and its client
// name and host (NUL-padded fields).
inline constexpr std::size_t kCapableCount = 33, kCapableEntries = 37;
inline constexpr std::size_t kCapableEntryId = 0, kCapableEntryName = 2, kCapableEntryHost = 66;
inline constexpr std::size_t kCapableTextField = 64, kCapableEntryLength = 130;

// Requests with a zero tag and the given device address. The restore request carries the first
// kMaxRestoredInterfaces settings at most.
MessagePtr encodeEndpointRequest(MessageType type, std::uint32_t address, std::uint8_t endpoint);
MessagePtr encodeRestoreRequest(std::uint32_t address, std::uint8_t configuration,
                                std::span<const std::uint8_t> alternateSettings);
MessagePtr encodeStreamsRequest(MessageType type, std::uint32_t address, std::uint32_t streams,
                                std::span<const std::uint8_t> endpoints);

// The OUT data are sent only for a request toward the device.
MessagePtr encodeDirectControl(std::uint32_t address, const SetupPacket& setup,
                               std::span<const std::uint8_t> data = {});
MessagePtr encodePortPowerRequest(std::uint32_t address, bool on);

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

// The server's reads of a port power request and of a direct control request (whose OUT data must
// be all there; IN data are not read).
bool readPortPowerRequest(PayloadReader& reader);
struct DirectControlRequest {
  SetupPacket setup;
  std::span<const std::uint8_t> outData;
};
DirectControlRequest readDirectControl(PayloadReader& reader);

// The port status answer, and its decoding (a 6-byte payload of type 21, else nullopt).
MessagePtr encodePortStatusReply(const Message& request, std::int32_t result, std::uint16_t portStatus);
struct PortStatus {
  std::int32_t result = 0;
  std::uint16_t status = 0;
};
std::optional<PortStatus> decodePortStatusReply(const Message& m);

// The direct control answer, sized for an IN request's `inLength` bytes (0 for OUT), which the
// server fills in place from kDirectReplyData; the result comes with setOperationResult.
MessagePtr encodeDirectControlReply(const Message& request, std::uint16_t inLength);
struct DirectControlAnswer {
  std::int32_t result = 0;
  std::vector<std::uint8_t> data;
};
// Type 60 with at least its result, else nullopt.
std::optional<DirectControlAnswer> decodeDirectControlReply(const Message& m);

struct CapableClient {
  std::uint16_t connectionId = 0;
  std::string name, host;
};
// Texts are cut to 63 characters.
MessagePtr encodeCapableClients(const Message& request, const std::vector<CapableClient>& clients);
// Type 90 whose count accounts for its payload exactly, else nullopt.
std::optional<std::vector<CapableClient>> decodeCapableClients(const Message& m);

// The answer to `request`: its tag and address, `type`, and `value`.
MessagePtr encodeOperationReply(const Message& request, MessageType type, std::int32_t value);
void setOperationResult(Message& reply, std::int32_t value);
MessagePtr encodeTimeBoundReply(const Message& request, std::uint64_t seconds);
// A 4-byte (8-byte for 82) payload's value; nullopt for any other size.
std::optional<std::int32_t> decodeOperationReply(const Message& m);
std::optional<std::int64_t> decodeTimeBoundReply(const Message& m);

}  // namespace qv::proto
