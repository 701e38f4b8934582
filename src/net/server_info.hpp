#pragma once
// What the server tells clients about itself (the server information answer to a hello, type 1,
// and the change notice, type 41), and the client-supplied settings changes (custom events, 47).
// Everything here takes its inputs as arguments, so it works without a live connection; the
// handlers in management.cpp gather the values from the settings, the serial and the connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config_store.hpp"
#include "net/message.hpp"
#include "net/wire/session.hpp"
#include "relay/relay_datagram.hpp"

namespace qv {

// The messages' layout is in net/wire/session.hpp.
inline constexpr std::uint32_t kServerInfoPayloadLength = proto::kServerInfoPayload;
inline constexpr std::uint32_t kServerInfoChangedPayloadLength = proto::kServerInfoChangedPayload;
// Longest server name a client is shown or may set.
inline constexpr std::size_t kMaxServerNameLength = proto::kInfoNameField - 1;
// Longest Hostname setting used.
inline constexpr std::size_t kMaxHostnameSetting = 254;

// --- name texts ----------------------------------------------------------------------------------

// The ServerName setting with its placeholders: every "$HOSTNAME$" becomes `hostName`; only when
// there is none, every "$SERIAL$" becomes `serial` (left alone while the serial is unknown).
std::string serverNameText(std::string_view serverName, std::string_view hostName,
                           std::string_view serial);

// The host name reported to clients from the Hostname setting: the setting (cut at 254
// characters), or the system host name when it is exactly "$HOSTNAME$".
std::string reportedHostName(std::string_view hostnameSetting);
// gethostname(); "" with an error line when it fails.
std::string systemHostName();

// --- Base58 --------------------------------------------------------------------------------------

// The relay id and PIN settings as the server information carries them (decodeBase58 of
// relay/relay_datagram.hpp); zero when missing or undecodable.
std::array<std::uint8_t, 16> decodeRelayId(const std::optional<std::string>& text);
std::array<std::uint8_t, 4> decodeRelayPin(const std::optional<std::string>& text);

// --- messages ------------------------------------------------------------------------------------

// Everything the two server information messages carry, already worked out.
struct ServerInfoFields {
  std::string name;  // serverNameText; cut at 127 characters when written
  std::string serial;
  std::string hostName;
  bool remoteAdmin = false;
  bool relayDisabled = false;  // DisableTethra is "1"
  bool relayOn = false;        // Tethra is "1"
  std::array<std::uint8_t, 16> relayId{};
  std::array<std::uint8_t, 4> relayPin{};
  bool relayAccepted = false;
  // Of the requesting connection; type 1 only.
  std::array<std::uint8_t, 16> uuid{};
  std::string interfaceName;
};

// Type 1, the answer to a hello: 757 bytes, bytes 5 to 28 copied from `request`.
MessagePtr serverInfoMessage(const Message& request, const ServerInfoFields& fields);
// Type 41, the change notice: every header field but type and length zero, 225 bytes.
MessagePtr serverInfoChangedMessage(const ServerInfoFields& fields);

// --- client hello --------------------------------------------------------------------------------

// The fields of a hello payload that are present; the others stay empty.
using ClientHello = proto::HelloFields;
// Reads the hello of `message` (type 0): name and host (64-byte fields, at most 63 characters
// each), version (3 bytes) and speed mask (1 byte), in that order.
ClientHello parseClientHello(const Message& message);

// --- custom events -------------------------------------------------------------------------------

// Applies a client's "NAME=VALUE" custom event to `store`: only event settings (keys beginning
// with "on" in any case) may be touched, and only removed ("REMOVE", any case) or emptied; every
// other request changes nothing and is logged.
void applyCustomEvent(ConfigStore& store, std::string_view text);

}  // namespace qv
