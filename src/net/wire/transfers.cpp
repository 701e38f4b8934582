#include "net/wire/transfers.hpp"

#include "net/wire/payload_writer.hpp"
#include "usb/usb_constants.hpp"

namespace qv::proto {

void putSetupPacket(PayloadWriter& w, std::size_t at, const SetupPacket& s) {
  w.u8(at, s.requestType);
  w.u8(at + 1, s.request);
  w.u16(at + 2, s.value);
  w.u16(at + 4, s.index);
  w.u16(at + 6, s.length);
}

SetupPacket readSetupPacket(PayloadReader& r, std::size_t at) {
  SetupPacket s;
  s.requestType = r.u8(at);
  s.request = r.u8(at + 1);
  s.value = r.u16(at + 2);
  s.index = r.u16(at + 4);
  s.length = r.u16(at + 6);
  return s;
}

MessagePtr encodeControlRequest(std::uint32_t address, const ControlRequest& r) {
  auto m = std::make_unique<Message>(MessageType::ControlTransfer, std::uint32_t(kControlRequestFixed + r.out.size()));
  m->setAddress(address);
  PayloadWriter w(*m);
  w.u32(kTransferEndpoint, r.endpoint);
  w.u32(kControlFlags, r.flags);
  putSetupPacket(w, kControlSetup, r.setup);
  w.bytes(kControlData, r.out);
  return m;
}

MessagePtr encodeBulkRequest(MessageType type, std::uint32_t address, const BulkRequest& r) {
  auto m = std::make_unique<Message>(type, std::uint32_t(kBulkRequestFixed + r.out.size()));
  m->setAddress(address);
  PayloadWriter w(*m);
  w.u32(kTransferEndpoint, r.endpoint);
  w.u8(kBulkFlags, r.flags);
  w.u32(kBulkTypeOrStream, r.typeOrStream);
  w.u32(kBulkLength, r.length);
  w.bytes(kBulkData, r.out);
  return m;
}

MessagePtr encodeIsoRequest(MessageType type, std::uint32_t address, std::uint8_t endpoint,
                            std::span<const std::uint32_t> packetLengths, std::span<const std::uint8_t> out) {
  const std::size_t n = packetLengths.size();
  auto m = std::make_unique<Message>(type, std::uint32_t(kIsoRequestFixed + kIsoPacketEntry * n + out.size()));
  m->setAddress(address);
  std::uint32_t total = 0;
  for (std::uint32_t length : packetLengths) total += length;
  PayloadWriter w(*m);
  w.u32(kTransferEndpoint, endpoint);
  w.u32(kIsoTotal, total);
  w.u32(kIsoCount, std::uint32_t(n));
  for (std::size_t i = 0; i < n; ++i) w.u32(kIsoTable + kIsoPacketEntry * i, packetLengths[i]);
  w.bytes(kIsoTable + kIsoPacketEntry * n, out);
  return m;
}

ControlRequest readControlRequest(PayloadReader& reader) {
  ControlRequest r;
  r.endpoint = reader.u32(kTransferEndpoint) & 0xff;
  r.flags = reader.u32(kControlFlags);
  r.setup = readSetupPacket(reader, kControlSetup);
  if (!r.setup.in()) r.out = reader.bytes(kControlData, r.setup.length);
  return r;
}

BulkRequest readBulkRequest(PayloadReader& reader) {
  BulkRequest r;
  r.endpoint = reader.u32(kTransferEndpoint) & 0xff;
  r.flags = reader.u8(kBulkFlags);
  r.typeOrStream = reader.u32(kBulkTypeOrStream);
  r.length = reader.u32(kBulkLength);
  if (!(r.endpoint & kUsbDirIn)) r.out = reader.bytes(kBulkData, r.length);
  return r;
}

IsoRequest readIsoRequest(PayloadReader& reader) {
  IsoRequest r;
  r.endpoint = reader.u32(kTransferEndpoint) & 0xff;
  r.total = reader.u32(kIsoTotal);
  r.packets = reader.u32(kIsoCount);
  const std::uint64_t tableLength = std::uint64_t(kIsoPacketEntry) * r.packets;
  r.table = reader.bytes(kIsoTable, tableLength);
  if (!(r.endpoint & kUsbDirIn) && !reader.failed()) r.out = reader.bytes(kIsoTable + tableLength, r.total);
  return r;
}

MessagePtr encodeControlReply(const Message& request, const SetupPacket& setup, std::int32_t status,
                              std::uint32_t actual, std::span<const std::uint8_t> data) {
  auto m = Message::replyTo(request, MessageType::ControlReply, std::uint32_t(kControlReplyFixed + data.size()));
  PayloadWriter w(*m);
  putSetupPacket(w, kControlReplySetup, setup);
  w.i32(kControlReplyStatus, status);
  w.u32(kControlReplyActual, actual);
  w.bytes(kControlReplyData, data);
  return m;
}

MessagePtr encodeBulkReply(const Message& request, std::int32_t result, std::span<const std::uint8_t> data) {
  auto m = Message::replyTo(request, MessageType::BulkReply, std::uint32_t(kBulkReplyFixed + data.size()));
  PayloadWriter w(*m);
  w.i32(kBulkReplyResult, result);
  w.bytes(kBulkReplyData, data);
  return m;
}

std::optional<ControlReply> decodeControlReply(const Message& m) {
  if (!m.is(MessageType::ControlReply)) return std::nullopt;
  PayloadReader reader(m);
  ControlReply r;
  r.setup = reader.bytes(kControlReplySetup, kControlSetupLength);
  r.status = reader.i32(kControlReplyStatus);
  r.actual = reader.u32(kControlReplyActual);
  r.data = reader.bytes(kControlReplyData, reader.remaining(kControlReplyData));
  if (reader.failed()) return std::nullopt;
  return r;
}

std::optional<BulkReply> decodeBulkReply(const Message& m) {
  if (!m.is(MessageType::BulkReply)) return std::nullopt;
  PayloadReader reader(m);
  BulkReply r;
  r.result = reader.i32(kBulkReplyResult);
  r.data = reader.bytes(kBulkReplyData, reader.remaining(kBulkReplyData));
  if (reader.failed()) return std::nullopt;
  return r;
}

std::optional<IsoReply> decodeIsoReply(const Message& m, std::size_t packets) {
  if (!m.is(MessageType::IsoReply) && !m.is(MessageType::IsoPackedReply)) return std::nullopt;
  PayloadReader reader(m);
  IsoReply r;
  r.result = reader.i32(kIsoReplyResult);
  r.errorCount = reader.u32(kIsoReplyErrorCount);
  r.startFrame = reader.u32(kIsoReplyStartFrame);
  if (!reader.has(kIsoReplyTable, kIsoPacketEntry * packets)) return std::nullopt;
  r.packets.resize(packets);
  for (std::size_t i = 0; i < packets; ++i) {
    const std::size_t at = kIsoReplyTable + kIsoPacketEntry * i;
    r.packets[i] = {reader.u32(at), reader.u32(at + 4), reader.i32(at + 8)};
  }
  const std::size_t dataAt = kIsoReplyTable + kIsoPacketEntry * packets;
  r.data = reader.bytes(dataAt, reader.remaining(dataAt));
  if (reader.failed()) return std::nullopt;
  return r;
}

}  // namespace qv::proto
