#pragma once
// The session and server information family: the client's hello (0), the server information that
// answers it (1), the change notice (41), the ping (12), the notice for the user (24) and the
// forwarding between connections (45, 91). Offsets
// count from the start of the message. Texts
// are NUL-padded fields: an encoder leaves every field NUL-terminated, a decoder takes a field
// filled to its end whole. Both server information layouts end with the same relay block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/message.hpp"
#include "net/payload_reader.hpp"

namespace qv::proto {

// Notice (24): a text for the user, NUL-terminated; header zero but for type and length.
inline constexpr std::size_t kNoticeText = 33;
// Ping (12): the server's wall clock in seconds (32-bit); header zero but for type and length.
// The client answers with a bare liveness message (15).
inline constexpr std::size_t kPingStamp = 33;
inline constexpr std::uint32_t kPingPayload = 4;

// Forwarding (45, 91): the target connection's uuid (16 bytes; the one its server information
// gave it) or id (16-bit) first, then whatever the clients agree on. It is forwarded unchanged.
inline constexpr std::size_t kForwardTarget = 33;
inline constexpr std::size_t kForwardUuidLength = 16;

// Hello (0): client name, client host, version, speed mask. Older clients send shorter hellos.
inline constexpr std::uint32_t kHelloPayload = 132;
inline constexpr std::size_t kHelloTextField = 64;
inline constexpr std::size_t kHelloName = 33;
inline constexpr std::size_t kHelloHost = kHelloName + kHelloTextField;
inline constexpr std::size_t kHelloVersion = kHelloHost + kHelloTextField;  // 3 bytes
inline constexpr std::size_t kHelloSpeedMask = kHelloVersion + 3;

// Relay block, at kInfoRelay or kChangedRelay: present, enabled, id (16), PIN (4), accepted.
inline constexpr std::size_t kRelayPresent = 0, kRelayEnabled = 1, kRelayId = 2, kRelayPin = 18, kRelayAccepted = 22;

// Server information (1).
inline constexpr std::uint32_t kServerInfoPayload = 724;
inline constexpr std::size_t kInfoMarker = 33;  // the server sends 8
inline constexpr std::size_t kInfoName = 34, kInfoNameField = 128;
inline constexpr std::size_t kInfoSerial = 162, kInfoSerialField = 37;
inline constexpr std::size_t kInfoDeviceLimit = 199;  // 16-bit; 0: none
inline constexpr std::size_t kInfoUuid = 201;         // of the requesting connection
inline constexpr std::size_t kInfoVersion = 217;      // major, minor, patch
inline constexpr std::size_t kInfoRemoteAdmin = 220;
inline constexpr std::size_t kInfoHostName = 221, kInfoHostNameField = 256;
inline constexpr std::size_t kInfoInterface = 477, kInfoInterfaceField = 256;
inline constexpr std::size_t kInfoRelay = 733;
// Server information changed (41): header zero but for type and length.
inline constexpr std::uint32_t kServerInfoChangedPayload = 192;
inline constexpr std::size_t kChangedName = 33, kChangedSerial = 161;
inline constexpr std::size_t kChangedDeviceLimit = 198;  // 32-bit here
inline constexpr std::size_t kChangedRelay = 202;

struct Hello {
  std::string name, host;
  std::array<std::uint8_t, 3> version{};
  std::uint8_t speedMask = 0;
};
// The fields of a hello that are present; the others stay empty. A field counts only when all of
// it is there; names are at most 63 characters.
struct HelloFields {
  std::optional<std::string> name, host;
  std::optional<std::array<std::uint8_t, 3>> version;
  std::optional<std::uint8_t> speedMask;
};

struct RelayBlock {
  bool present = false, enabled = false, accepted = false;
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 4> pin{};
};

// What the two server information messages carry (the notice: name, serial, device limit, relay).
struct ServerInformation {
  std::uint8_t marker = 0;
  std::string name, serial, hostName, interfaceName;
  std::uint32_t deviceLimit = 0;
  std::array<std::uint8_t, 16> uuid{};
  std::array<std::uint8_t, 3> version{};
  bool remoteAdmin = false;
  RelayBlock relay;
};

// A notice carrying `text` and its NUL.
MessagePtr encodeNotice(std::string_view text);
// Type 24: the text up to its first NUL (or the payload's end), else nullopt.
std::optional<std::string> decodeNotice(const Message& m);

// The server's reads of the forwarding target (a payload too short for it leaves `reader` failed).
std::span<const std::uint8_t> readForwardUuid(PayloadReader& reader);
std::uint16_t readForwardId(PayloadReader& reader);

MessagePtr encodePing(std::uint32_t stamp);
// Type 12 with its 4-byte payload: the stamp, else nullopt.
std::optional<std::uint32_t> decodePing(const Message& m);

// A hello with a zero tag (the client gives it its own).
MessagePtr encodeHello(const Hello& hello);
HelloFields decodeHello(const Message& m);

// Type 1, the answer to `request` (its tag and address).
MessagePtr encodeServerInfo(const Message& request, const ServerInformation& info);
// Type 41.
MessagePtr encodeServerInfoChanged(const ServerInformation& info);
// The exact type and payload length, else nullopt.
std::optional<ServerInformation> decodeServerInfo(const Message& m);
std::optional<ServerInformation> decodeServerInfoChanged(const Message& m);

}  // namespace qv::proto
