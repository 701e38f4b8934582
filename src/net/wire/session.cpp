#include "net/wire/session.hpp"

#include "net/payload_reader.hpp"
#include "net/wire/payload_writer.hpp"
#include "net/wire/text_message.hpp"

namespace qv::proto {
namespace {

void putRelay(PayloadWriter& w, std::size_t at, const RelayBlock& r) {
  w.u8(at + kRelayPresent, r.present ? 1 : 0);
  w.u8(at + kRelayEnabled, r.enabled ? 1 : 0);
  w.bytes(at + kRelayId, r.id);
  w.bytes(at + kRelayPin, r.pin);
  w.u8(at + kRelayAccepted, r.accepted ? 1 : 0);
}

RelayBlock readRelay(PayloadReader& reader, std::size_t at) {
  RelayBlock r;
  r.present = reader.u8(at + kRelayPresent) != 0;
  r.enabled = reader.u8(at + kRelayEnabled) != 0;
  const auto id = reader.bytes(at + kRelayId, r.id.size());
  std::copy(id.begin(), id.end(), r.id.begin());
  const auto pin = reader.bytes(at + kRelayPin, r.pin.size());
  std::copy(pin.begin(), pin.end(), r.pin.begin());
  r.accepted = reader.u8(at + kRelayAccepted) != 0;
  return r;
}

}  // namespace

MessagePtr encodeNotice(std::string_view text) { return encodeTextMessage(MessageType::ErrorText, text); }

std::optional<std::string> decodeNotice(const Message& m) { return decodeTextMessage(m, MessageType::ErrorText); }

std::span<const std::uint8_t> readForwardUuid(PayloadReader& reader) {
  return reader.bytes(kForwardTarget, kForwardUuidLength);
}

std::uint16_t readForwardId(PayloadReader& reader) { return reader.u16(kForwardTarget); }

MessagePtr encodePing(std::uint32_t stamp) {
  auto m = std::make_unique<Message>(MessageType::Ping, kPingPayload);
  PayloadWriter(*m).u32(kPingStamp, stamp);
  return m;
}

std::optional<std::uint32_t> decodePing(const Message& m) {
  if (!m.is(MessageType::Ping) || m.payloadLength() != kPingPayload || !m.wellFormed()) return std::nullopt;
  PayloadReader r(m);
  return r.u32(kPingStamp);
}

MessagePtr encodeHello(const Hello& h) {
  auto m = std::make_unique<Message>(MessageType::Hello, kHelloPayload);
  PayloadWriter w(*m);
  w.text(kHelloName, h.name, kHelloTextField - 1);
  w.text(kHelloHost, h.host, kHelloTextField - 1);
  w.bytes(kHelloVersion, h.version);
  w.u8(kHelloSpeedMask, h.speedMask);
  return m;
}

HelloFields decodeHello(const Message& m) {
  PayloadReader r(m);
  HelloFields hello;
  if (r.has(kHelloName, kHelloTextField)) hello.name = r.text(kHelloName, kHelloTextField - 1);
  if (r.has(kHelloHost, kHelloTextField)) hello.host = r.text(kHelloHost, kHelloTextField - 1);
  if (r.has(kHelloVersion, 3)) {
    const auto v = r.bytes(kHelloVersion, 3);
    hello.version = std::array<std::uint8_t, 3>{v[0], v[1], v[2]};
  }
  if (r.has(kHelloSpeedMask, 1)) hello.speedMask = r.u8(kHelloSpeedMask);
  return hello;
}

MessagePtr encodeServerInfo(const Message& request, const ServerInformation& info) {
  MessagePtr m = Message::replyTo(request, MessageType::ServerInfo, kServerInfoPayload);
  PayloadWriter w(*m);
  w.u8(kInfoMarker, info.marker);
  w.text(kInfoName, info.name, kInfoNameField - 1);
  w.text(kInfoSerial, info.serial, kInfoSerialField - 1);
  w.u16(kInfoDeviceLimit, std::uint16_t(info.deviceLimit));
  w.bytes(kInfoUuid, info.uuid);
  w.bytes(kInfoVersion, info.version);
  w.u8(kInfoRemoteAdmin, info.remoteAdmin ? 1 : 0);
  w.text(kInfoHostName, info.hostName, kInfoHostNameField - 1);
  w.text(kInfoInterface, info.interfaceName, kInfoInterfaceField - 1);
  putRelay(w, kInfoRelay, info.relay);
  return m;
}

MessagePtr encodeServerInfoChanged(const ServerInformation& info) {
  auto m = std::make_unique<Message>(MessageType::ServerInfoChanged, kServerInfoChangedPayload);
  PayloadWriter w(*m);
  w.text(kChangedName, info.name, kInfoNameField - 1);
  w.text(kChangedSerial, info.serial, kInfoSerialField - 1);
  w.u32(kChangedDeviceLimit, info.deviceLimit);
  putRelay(w, kChangedRelay, info.relay);
  return m;
}

std::optional<ServerInformation> decodeServerInfo(const Message& m) {
  if (!m.is(MessageType::ServerInfo) || m.payloadLength() != kServerInfoPayload || !m.wellFormed())
    return std::nullopt;
  PayloadReader r(m);
  ServerInformation info;
  info.marker = r.u8(kInfoMarker);
  info.name = r.text(kInfoName, kInfoNameField);
  info.serial = r.text(kInfoSerial, kInfoSerialField);
  info.deviceLimit = r.u16(kInfoDeviceLimit);
  const auto uuid = r.bytes(kInfoUuid, info.uuid.size());
  std::copy(uuid.begin(), uuid.end(), info.uuid.begin());
  const auto version = r.bytes(kInfoVersion, info.version.size());
  std::copy(version.begin(), version.end(), info.version.begin());
  info.remoteAdmin = r.u8(kInfoRemoteAdmin) != 0;
  info.hostName = r.text(kInfoHostName, kInfoHostNameField);
  info.interfaceName = r.text(kInfoInterface, kInfoInterfaceField);
  info.relay = readRelay(r, kInfoRelay);
  if (r.failed()) return std::nullopt;
  return info;
}

std::optional<ServerInformation> decodeServerInfoChanged(const Message& m) {
  if (!m.is(MessageType::ServerInfoChanged) || m.payloadLength() != kServerInfoChangedPayload || !m.wellFormed())
    return std::nullopt;
  PayloadReader r(m);
  ServerInformation info;
  info.name = r.text(kChangedName, kInfoNameField);
  info.serial = r.text(kChangedSerial, kInfoSerialField);
  info.deviceLimit = r.u32(kChangedDeviceLimit);
  info.relay = readRelay(r, kChangedRelay);
  if (r.failed()) return std::nullopt;
  return info;
}

}  // namespace qv::proto
