// The server information message (type 1, the answer to a hello) and its change notice (type 41)
// carry the same facts at different offsets; both are fixed-size records of NUL-padded texts.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client.hpp"
#include "net/wire/session.hpp"

namespace qvusb {
namespace {

// The client's view of the wire layer's fields: the PIN as one number, most significant byte first.
ServerInfo fromWire(const qv::proto::ServerInformation& w) {
  ServerInfo info;
  info.marker = w.marker;
  info.name = w.name;
  info.serial = w.serial;
  info.hostName = w.hostName;
  info.interfaceName = w.interfaceName;
  // Four bytes in type 41 against two in type 1; a limit never needs more than the low two.
  info.deviceLimit = std::uint16_t(w.deviceLimit);
  info.uuid = w.uuid;
  std::copy(w.version.begin(), w.version.end(), info.version);
  info.remoteAdmin = w.remoteAdmin;
  info.relayPresent = w.relay.present;
  info.relayEnabled = w.relay.enabled;
  info.relayId = w.relay.id;
  const auto& pin = w.relay.pin;
  info.relayPin = std::uint32_t(pin[0]) << 24 | std::uint32_t(pin[1]) << 16 | std::uint32_t(pin[2]) << 8 | pin[3];
  info.relayAccepted = w.relay.accepted;
  return info;
}

}  // namespace

std::optional<ServerInfo> parseServerInfo(const qv::Message& m) {
  auto w = qv::proto::decodeServerInfo(m);
  if (!w) return std::nullopt;
  return fromWire(*w);
}

std::optional<ServerInfo> parseServerInfoChanged(const qv::Message& m) {
  auto w = qv::proto::decodeServerInfoChanged(m);
  if (!w) return std::nullopt;
  return fromWire(*w);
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
