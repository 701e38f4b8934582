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

MessagePtr encodeDirectControl(std::uint32_t address, const SetupPacket& setup, std::span<const std::uint8_t> data) {
  const bool toDevice = !setup.in();
  auto m = std::make_unique<Message>(MessageType::DirectControl,
                                     std::uint32_t(kDirectSetupPayload + (toDevice ? data.size() : 0)));
  m->setAddress(address);
  PayloadWriter w(*m);
  putSetupPacket(w, kDirectSetup, setup);
  if (toDevice) w.bytes(kDirectData, data);
  return m;
}

MessagePtr encodePortPowerRequest(std::uint32_t address, bool on) {
  auto m = std::make_unique<Message>(MessageType::PortPower, kPortPowerPayload);
  m->setAddress(address);
  PayloadWriter(*m).u8(kPortPowerOn, on ? 1 : 0);
  return m;
}

bool readPortPowerRequest(PayloadReader& reader) { return reader.u8(kPortPowerOn) != 0; }

DirectControlRequest readDirectControl(PayloadReader& reader) {
  DirectControlRequest r;
  r.setup = readSetupPacket(reader, kDirectSetup);
  if (!r.setup.in()) r.outData = reader.bytes(kDirectData, r.setup.length);
  return r;
}

MessagePtr encodePortStatusReply(const Message& request, std::int32_t result, std::uint16_t portStatus) {
  auto reply = Message::replyTo(request, MessageType::PortStatusReply, kPortStatusReplyPayload);
  PayloadWriter w(*reply);
  w.i32(kPortStatusResult, result);
  w.u16(kPortStatusValue, portStatus);
  return reply;
}

std::optional<PortStatus> decodePortStatusReply(const Message& m) {
  if (!m.is(MessageType::PortStatusReply) || m.payloadLength() != kPortStatusReplyPayload || !m.wellFormed())
    return std::nullopt;
  PayloadReader r(m);
  PortStatus s{r.i32(kPortStatusResult), r.u16(kPortStatusValue)};
  if (r.failed()) return std::nullopt;
  return s;
}

MessagePtr encodeDirectControlReply(const Message& request, std::uint16_t inLength) {
  return Message::replyTo(request, MessageType::DirectControlReply, kDirectReplyFixed + inLength);
}

std::optional<DirectControlAnswer> decodeDirectControlReply(const Message& m) {
  if (!m.is(MessageType::DirectControlReply) || !m.wellFormed()) return std::nullopt;
  PayloadReader r(m);
  DirectControlAnswer a;
  a.result = r.i32(kDirectResult);
  const auto data = r.bytes(kDirectReplyData, r.remaining(kDirectReplyData));
  a.data.assign(data.begin(), data.end());
  if (r.failed()) return std::nullopt;
  return a;
}

MessagePtr encodeCapableClients(const Message& request, const std::vector<CapableClient>& clients) {
  auto reply = Message::replyTo(request, MessageType::CapableClients,
                                std::uint32_t(kCapableEntries - kCapableCount + kCapableEntryLength * clients.size()));
  PayloadWriter w(*reply);
  w.u32(kCapableCount, std::uint32_t(clients.size()));
  std::size_t at = kCapableEntries;
  for (const CapableClient& c : clients) {
    w.u16(at + kCapableEntryId, c.connectionId);
    w.text(at + kCapableEntryName, c.name, kCapableTextField - 1);
    w.text(at + kCapableEntryHost, c.host, kCapableTextField - 1);
    at += kCapableEntryLength;
  }
  return reply;
}

std::optional<std::vector<CapableClient>> decodeCapableClients(const Message& m) {
  if (!m.is(MessageType::CapableClients) || !m.wellFormed()) return std::nullopt;
  PayloadReader r(m);
  const std::uint64_t count = r.u32(kCapableCount);
  if (r.failed() || kCapableEntries - kCapableCount + count * kCapableEntryLength != r.payloadLength())
    return std::nullopt;
  std::vector<CapableClient> clients;
  for (std::size_t i = 0, at = kCapableEntries; i < count; ++i, at += kCapableEntryLength)
    clients.push_back({r.u16(at + kCapableEntryId), r.text(at + kCapableEntryName, kCapableTextField),
                       r.text(at + kCapableEntryHost, kCapableTextField)});
  if (r.failed()) return std::nullopt;
  return clients;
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
