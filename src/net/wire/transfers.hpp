#pragma once
// The transfers family: control (13, answered by 14), bulk or interrupt (18) and bulk stream (74)
// transfers, both answered by 19, and isochronous transfers (36, answered by 37; packed 77,
// answered by 76 or 37). Offsets count from the start of the message. A reply copies its
// request's tag and address.
//
// The request encoders write the fields they are given; what a client may ask for (lengths, the
// direction's data) is the client's to decide. The request readers take the fields in the order
// the server checks them, on the caller's PayloadReader, so that a failed read is the reader's to
// report. The server builds its replies in place (the kernel writes IN data straight into them);
// the reply decoders read them without knowing the request, so the checks against the request stay
// with the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/message.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/payload_writer.hpp"
#include "usb/usb_constants.hpp"

namespace qv::proto {

// Every transfer request: the endpoint in the low byte of a 32-bit field.
inline constexpr std::size_t kTransferEndpoint = 33;

// Control request (13): flags (32-bit), the 8-byte setup packet, OUT data.
inline constexpr std::size_t kControlFlags = 37;
inline constexpr std::size_t kControlSetup = 41;  // bmRequestType, bRequest, wValue, wIndex, wLength
inline constexpr std::size_t kControlSetupLength = 8;
inline constexpr std::size_t kControlLength = 47;  // wLength inside the setup packet
inline constexpr std::size_t kControlData = 49;
inline constexpr std::uint32_t kControlRequestFixed = 16;
// Control reply (14): the request's setup packet, status, actual length, IN data.
inline constexpr std::size_t kControlReplySetup = 33;
inline constexpr std::size_t kControlReplyStatus = 41;
inline constexpr std::size_t kControlReplyActual = 45;
inline constexpr std::size_t kControlReplyData = 49;
inline constexpr std::uint32_t kControlReplyFixed = 16;

// Bulk request (18, 74): flags (8-bit), the usbfs URB type (18) or stream id (74), length, OUT data.
inline constexpr std::size_t kBulkFlags = 37;
inline constexpr std::size_t kBulkTypeOrStream = 38;
inline constexpr std::size_t kBulkLength = 42;
inline constexpr std::size_t kBulkData = 46;
inline constexpr std::uint32_t kBulkRequestFixed = 13;
// Bulk reply (19): the bytes moved or a negative errno, IN data.
inline constexpr std::size_t kBulkReplyResult = 33;
inline constexpr std::size_t kBulkReplyData = 37;
inline constexpr std::uint32_t kBulkReplyFixed = 4;

// Isochronous request (36, 77): total length, packet count, a table of 12-byte entries (the
// nominal length first), OUT data.
inline constexpr std::size_t kIsoTotal = 38;
inline constexpr std::size_t kIsoCount = 46;
inline constexpr std::size_t kIsoTable = 50;
inline constexpr std::uint32_t kIsoRequestFixed = 17;
inline constexpr std::size_t kIsoPacketEntry = 12;  // length, actual length, status: 32-bit each
// Isochronous reply (37, 76): result, error count, start frame, the packet table, IN data.
inline constexpr std::size_t kIsoReplyResult = 33;
inline constexpr std::size_t kIsoReplyErrorCount = 37;
inline constexpr std::size_t kIsoReplyStartFrame = 41;
inline constexpr std::size_t kIsoReplyTable = 45;
inline constexpr std::uint32_t kIsoReplyFixed = 12;

// The setup packet of a control request, as control transfers (13) and direct control (59) carry
// it: 8 bytes, little-endian.
struct SetupPacket {
  std::uint8_t requestType = 0, request = 0;
  std::uint16_t value = 0, index = 0, length = 0;
  bool in() const { return requestType & kUsbDirIn; }  // device to host
};
void putSetupPacket(PayloadWriter& writer, std::size_t at, const SetupPacket& setup);
SetupPacket readSetupPacket(PayloadReader& reader, std::size_t at);

struct ControlRequest {
  std::uint8_t endpoint = 0;
  std::uint32_t flags = 0;
  SetupPacket setup;
  std::span<const std::uint8_t> out;  // OUT data (empty for IN)
};

struct BulkRequest {
  std::uint8_t endpoint = 0;
  std::uint8_t flags = 0;
  std::uint32_t typeOrStream = 0;
  std::uint32_t length = 0;
  std::span<const std::uint8_t> out;  // OUT data (empty for IN)
};

struct IsoRequest {
  std::uint8_t endpoint = 0;
  std::uint32_t total = 0;
  std::uint32_t packets = 0;
  std::span<const std::uint8_t> table;  // `packets` entries of kIsoPacketEntry bytes
  std::span<const std::uint8_t> out;    // OUT data (empty for IN)
};

// Request messages with a zero tag and the given device address.
MessagePtr encodeControlRequest(std::uint32_t address, const ControlRequest& r);
MessagePtr encodeBulkRequest(MessageType type, std::uint32_t address, const BulkRequest& r);
// The table holds each packet's nominal length, the rest of each entry zero.
MessagePtr encodeIsoRequest(MessageType type, std::uint32_t address, std::uint8_t endpoint,
                            std::span<const std::uint32_t> packetLengths, std::span<const std::uint8_t> out);

// The fields of a request as the server reads them: the endpoint, the fixed fields, then the OUT
// data (only for OUT; for isochronous only after the table has been read). A request that is too
// short marks `reader` failed; the caller asks it.
ControlRequest readControlRequest(PayloadReader& reader);
BulkRequest readBulkRequest(PayloadReader& reader);
IsoRequest readIsoRequest(PayloadReader& reader);

// Replies, read without the request: the fixed part must be there, the data are what follows it.
struct ControlReply {
  std::span<const std::uint8_t> setup;
  std::int32_t status = 0;
  std::uint32_t actual = 0;
  std::span<const std::uint8_t> data;
};
struct BulkReply {
  std::int32_t result = 0;  // bytes moved, or a negative errno
  std::span<const std::uint8_t> data;
};
struct IsoPacketEntry {
  std::uint32_t length = 0, actual = 0;
  std::int32_t status = 0;
};
struct IsoReply {
  std::int32_t result = 0;
  std::uint32_t errorCount = 0, startFrame = 0;
  std::vector<IsoPacketEntry> packets;
  std::span<const std::uint8_t> data;  // after the table
};

// Replies to `request` (its tag and address) built whole, for a server that already holds the
// data: the fixed part, then `data` as it is (for IN, the room the request asked for).
MessagePtr encodeControlReply(const Message& request, const SetupPacket& setup, std::int32_t status,
                              std::uint32_t actual, std::span<const std::uint8_t> data);
MessagePtr encodeBulkReply(const Message& request, std::int32_t result, std::span<const std::uint8_t> data);

// 14, 19: nullopt for another type or a payload shorter than the fixed part.
std::optional<ControlReply> decodeControlReply(const Message& m);
std::optional<BulkReply> decodeBulkReply(const Message& m);
// 37, 76 with a table of `packets` entries: nullopt for another type, or a payload shorter than the
// fixed part and that table.
std::optional<IsoReply> decodeIsoReply(const Message& m, std::size_t packets);

}  // namespace qv::proto
