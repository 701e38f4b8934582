#include "net/server_info.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/script_runner.hpp"
#include "net/payload_reader.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"

namespace qv {
namespace {

constexpr std::string_view kHostnamePlaceholder = "$HOSTNAME$";
constexpr std::string_view kSerialPlaceholder = "$SERIAL$";

// Copies at most `field - 1` bytes of `text` into a zeroed field, so it always ends in a NUL.
void putText(std::uint8_t* field, std::size_t fieldSize, std::string_view text) {
  std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

// The relay block both server information layouts end with: present, enabled, id, PIN, accepted.
void putRelayFields(std::uint8_t* r, const ServerInfoFields& f) {
  r[0] = 1;
  r[1] = f.relayOn ? 1 : 0;
  std::memcpy(r + 2, f.relayId.data(), f.relayId.size());
  std::memcpy(r + 18, f.relayPin.data(), f.relayPin.size());
  r[22] = f.relayAccepted ? 1 : 0;
}

template <std::size_t N>
std::array<std::uint8_t, N> decodeField(const std::optional<std::string>& text) {
  std::array<std::uint8_t, N> out{};
  if (text) decodeBase58(*text, out);
  return out;
}

}  // namespace

std::string serverNameText(std::string_view serverName, std::string_view hostName,
                           std::string_view serial) {
  if (serverName.find(kHostnamePlaceholder) != std::string_view::npos)
    return replaceAll(serverName, kHostnamePlaceholder, hostName);
  if (!serial.empty() && serverName.find(kSerialPlaceholder) != std::string_view::npos)
    return replaceAll(serverName, kSerialPlaceholder, serial);
  return std::string(serverName);
}

std::string systemHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    const int err = errno;
    logError("Error %d calling gethostname, %s", err, strerror(err));
    return "";
  }
  return name;
}

std::string reportedHostName(std::string_view hostnameSetting) {
  if (hostnameSetting == kHostnamePlaceholder) return systemHostName();
  return std::string(hostnameSetting.substr(0, kMaxHostnameSetting));
}

std::array<std::uint8_t, 16> decodeRelayId(const std::optional<std::string>& text) {
  return decodeField<16>(text);
}

std::array<std::uint8_t, 4> decodeRelayPin(const std::optional<std::string>& text) {
  return decodeField<4>(text);
}

MessagePtr serverInfoMessage(const Message& request, const ServerInfoFields& f) {
  MessagePtr m = Message::replyTo(request, MessageType::ServerInfo, kServerInfoPayloadLength);
  std::uint8_t* p = m->payload();
  p[0] = 8;
  putText(p + 1, kMaxServerNameLength + 1, f.name);
  putText(p + 129, 37, f.serial);
  // 166-167: no device limit
  std::memcpy(p + 168, f.uuid.data(), f.uuid.size());
  p[184] = kVersionMajor;
  p[185] = kVersionMinor;
  p[186] = kVersionPatch;
  p[187] = f.remoteAdmin ? 1 : 0;
  putText(p + 188, 256, f.hostName);
  putText(p + 444, 256, f.interfaceName);
  if (!f.relayDisabled) putRelayFields(p + 700, f);
  return m;
}

MessagePtr serverInfoChangedMessage(const ServerInfoFields& f) {
  auto m = std::make_unique<Message>(MessageType::ServerInfoChanged, kServerInfoChangedPayloadLength);
  std::uint8_t* p = m->payload();
  putText(p, kMaxServerNameLength + 1, f.name);
  putText(p + 128, 37, f.serial);
  // 165-168: no device limit. The notice always reports the relay as present.
  putRelayFields(p + 169, f);
  return m;
}

ClientHello parseClientHello(const Message& message) {
  // Older clients send shorter hellos: each field counts only when all of it is there.
  constexpr std::size_t kTextField = 64, kMaxText = kTextField - 1;
  constexpr std::size_t kName = kHeaderLength, kHost = kName + kTextField, kVersion = kHost + kTextField,
                        kSpeed = kVersion + 3;
  PayloadReader r(message);
  ClientHello hello;
  if (r.has(kName, kTextField)) hello.name = r.text(kName, kMaxText);
  if (r.has(kHost, kTextField)) hello.host = r.text(kHost, kMaxText);
  if (r.has(kVersion, 3)) {
    const auto v = r.bytes(kVersion, 3);
    hello.version = std::array<std::uint8_t, 3>{v[0], v[1], v[2]};
  }
  if (r.has(kSpeed, 1)) hello.speedMask = r.u8(kSpeed);
  return hello;
}

void applyCustomEvent(ConfigStore& store, std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return;
  const std::string name(text.substr(0, eq));
  const std::string value(text.substr(eq + 1));
  // Clients may only switch event scripts off; every other setting (the authorisation script,
  // device filters, TLS files) stays the operator's alone.
  if (name.size() < 2 || strncasecmp(name.c_str(), "on", 2) != 0) {
    logWarning("Refusing custom event \"%s=%s\": only event settings (on...) may be changed by clients",
               name.c_str(), value.c_str());
    return;
  }
  if (value.size() == 6 && strncasecmp(value.c_str(), "REMOVE", 6) == 0) {
    store.remove(name);
    logInfo("Removed custom event \"%s=%s\"", name.c_str(), value.c_str());
  } else if (value.empty()) {
    if (store.set(name, "")) logInfo("Set custom event \"%s=%s\"", name.c_str(), value.c_str());
  } else {
    logWarning("Not setting custom event \"%s=%s\". Please edit config.ini directly instead",
               name.c_str(), value.c_str());
  }
}

}  // namespace qv
