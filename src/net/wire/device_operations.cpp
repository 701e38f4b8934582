#include "net/wire/device_operations.hpp"

#include <algorithm>

#include "net/wire/payload_writer.hpp"

namespace qv::proto {

MessagePtr encodeEndpointRequest(MessageType type, std::uint32_t address, std::uint8_t endpoint) {
  auto m = std::make_unique<Message>(type, kEndpointRequestPayload);
  m->setAddress(address);
  PayloadWriter(*m).u32(kOperationEndpoint, endpoint);
  return m;
}

MessagePtr encodeRestoreRequest(std::uint32_t address, std::uint8_t configuration,
                                std::span<const std::uint8_t> alternateSettings) {
  auto m = std::make_unique<Message>(MessageType::ResetAndRestore, kRestorePayload);
  m->setAddress(address);
  const auto kept = alternateSettings.first(std::min<std::size_t>(alternateSettings.size(), kMaxRestoredInterfaces));
  PayloadWriter w(*m);
  w.u8(kRestoreConfiguration, configuration);
  w.u8(kRestoreCount, std::uint8_t(kept.size()));
  w.bytes(kRestoreAlternates, kept);
  return m;
}

MessagePtr encodeStreamsRequest(MessageType type, std::uint32_t address, std::uint32_t streams,
                                std::span<const std::uint8_t> endpoints) {
  auto m = std::make_unique<Message>(type, std::uint32_t(kStreamsRequestFixed + endpoints.size()));
  m->setAddress(address);
  PayloadWriter w(*m);
  w.u32(kStreamCount, streams);
  w.u32(kStreamEndpointCount, std::uint32_t(endpoints.size()));
  w.bytes(kStreamEndpoints, endpoints);
  return m;
}

std::uint8_t readOperationEndpoint(PayloadReader& reader) { return reader.u32(kOperationEndpoint) & 0xff; }

RestoreRequest readRestoreRequest(PayloadReader& reader) {
  RestoreRequest r;
  r.configuration = reader.u8(kRestoreConfiguration);
  r.count = reader.u8(kRestoreCount);
  if (r.count > kMaxRestoredInterfaces) {
    reader.reject();
    return r;
  }
  r.alternates = reader.bytes(kRestoreAlternates, r.count);
  return r;
}

StreamsRequest readStreamsRequest(PayloadReader& reader, std::uint32_t maxEndpoints) {
  StreamsRequest r;
  r.streams = reader.u32(kStreamCount);
  const std::uint32_t count = reader.u32(kStreamEndpointCount);
  if (count > maxEndpoints) {
    reader.reject();
    return r;
  }
  r.endpoints = reader.bytes(kStreamEndpoints, count);
  return r;
}

MessagePtr encodeOperationReply(const Message& request, MessageType type, std::int32_t value) {
  auto reply = Message::replyTo(request, type, kOperationReplyPayload);
  setOperationResult(*reply, value);
  return reply;
}

void setOperationResult(Message& reply, std::int32_t value) { PayloadWriter(reply).i32(kOperationResult, value); }

MessagePtr encodeTimeBoundReply(const Message& request, std::uint64_t seconds) {
  auto reply = Message::replyTo(request, MessageType::TimeBoundReply, kTimeBoundReplyPayload);
  PayloadWriter(*reply).u64(kTimeBoundSeconds, seconds);
  return reply;
}

std::optional<std::int32_t> decodeOperationReply(const Message& m) {
  if (m.payloadLength() != kOperationReplyPayload || !m.wellFormed()) return std::nullopt;
  return PayloadReader(m).i32(kOperationResult);
}

std::optional<std::int64_t> decodeTimeBoundReply(const Message& m) {
  if (m.payloadLength() != kTimeBoundReplyPayload || !m.wellFormed()) return std::nullopt;
  return std::int64_t(PayloadReader(m).u64(kTimeBoundSeconds));
}

}  // namespace qv::proto
