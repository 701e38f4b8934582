// The server information message (type 1, the answer to a hello) and its change notice (type 41)
// carry the same facts at different offsets; both are fixed-size records of NUL-padded texts.

#include <cstdio>
#include <cstring>

#include "client.hpp"

namespace qvusb {
namespace {

constexpr std::uint32_t kServerInfoPayload = 724, kServerInfoChangedPayload = 192;

// A NUL-padded text field; a field filled to its end has no NUL and is taken whole.
std::string field(const std::uint8_t* bytes, std::size_t size) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(bytes, 0, size));
  return std::string(reinterpret_cast<const char*>(bytes), end ? std::size_t(end - bytes) : size);
}

std::uint32_t readBe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The relay block both server information layouts end with: present, enabled, id, PIN, accepted.
void readRelayFields(const std::uint8_t* r, ServerInfo& info) {
  info.relayPresent = r[0] != 0;
  info.relayEnabled = r[1] != 0;
  std::memcpy(info.relayId.data(), r + 2, 16);
  info.relayPin = readBe32(r + 18);
  info.relayAccepted = r[22] != 0;
}

}  // namespace

std::optional<ServerInfo> parseServerInfo(const qv::Message& m) {
  if (!m.is(qv::MessageType::ServerInfo) || m.payloadLength() != kServerInfoPayload || !m.wellFormed())
    return std::nullopt;
  const std::uint8_t* p = m.payload();
  ServerInfo info;
  info.marker = p[0];
  info.name = field(p + 1, 128);
  info.serial = field(p + 129, 37);
  info.deviceLimit = qv::readLe16(p + 166);
  std::memcpy(info.uuid.data(), p + 168, 16);
  std::memcpy(info.version, p + 184, 3);
  info.remoteAdmin = p[187] != 0;
  info.hostName = field(p + 188, 256);
  info.interfaceName = field(p + 444, 256);
  readRelayFields(p + 700, info);
  return info;
}

std::optional<ServerInfo> parseServerInfoChanged(const qv::Message& m) {
  if (!m.is(qv::MessageType::ServerInfoChanged) || m.payloadLength() != kServerInfoChangedPayload || !m.wellFormed())
    return std::nullopt;
  const std::uint8_t* p = m.payload();
  ServerInfo info;
  info.name = field(p, 128);
  info.serial = field(p + 128, 37);
  // Four bytes here against two in type 1; a limit never needs more than the low two.
  info.deviceLimit = std::uint16_t(qv::readLe32(p + 165));
  readRelayFields(p + 169, info);
  return info;
}

std::string uuidText(const std::array<uint8_t, 16>& bytes) {
  char text[37];
  char* out = text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    std::snprintf(out, 3, "%02x", bytes[i]);
    out += 2;
  }
  return std::string(text, out);
}

}  // namespace qvusb
