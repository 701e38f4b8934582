#include "net/server_info.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/script_runner.hpp"
#include "net/wire/session.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"

namespace qv {
namespace {

constexpr std::string_view kHostnamePlaceholder = "$HOSTNAME$";
constexpr std::string_view kSerialPlaceholder = "$SERIAL$";

// The relay block both server information layouts end with.
proto::RelayBlock relayBlock(const ServerInfoFields& f) {
  proto::RelayBlock r;
  r.present = true;
  r.enabled = f.relayOn;
  r.id = f.relayId;
  r.pin = f.relayPin;
  r.accepted = f.relayAccepted;
  return r;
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
  proto::ServerInformation info;
  info.marker = 8;
  info.name = f.name;
  info.serial = f.serial;
  // No device limit.
  info.uuid = f.uuid;
  info.version = {kVersionMajor, kVersionMinor, kVersionPatch};
  info.remoteAdmin = f.remoteAdmin;
  info.hostName = f.hostName;
  info.interfaceName = f.interfaceName;
  if (!f.relayDisabled) info.relay = relayBlock(f);
  return proto::encodeServerInfo(request, info);
}

MessagePtr serverInfoChangedMessage(const ServerInfoFields& f) {
  proto::ServerInformation info;
  info.name = f.name;
  info.serial = f.serial;
  // No device limit. The notice always reports the relay as present.
  info.relay = relayBlock(f);
  return proto::encodeServerInfoChanged(info);
}

ClientHello parseClientHello(const Message& message) { return proto::decodeHello(message); }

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
