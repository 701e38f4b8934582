#pragma once
// The bind family: the bind (25) and unbind (35) requests, which carry nothing but the device's
// address, the bind reply (39), the unbind notice (7), and the password for a device (66, answered
// by 67). Offsets count from the start of the message. The bind reply carries a zero tag: it is
// known by its type and device address, as is the password's answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/message.hpp"
#include "net/payload_reader.hpp"

namespace qv {

// Results of a bind, in the bind reply and the log. -2 and -3 are reserved and never sent; this
// server never produces -5 and -6, which belong to the protocol's set all the same.
enum BindResult : std::int32_t {
  kBindOk = 1,
  kBindUnknownError = 0,
  kBindError = -1,
  kBindUnauthorized = -4,
  kBindMaxClientsExceeded = -5,
  kBindTryAgain = -6,
  kBindPasswordRequired = -7,
  kBindRefusedByScript = -8,  // the authorization script said no (exit status 3)
  kBindInUse = -9,            // the device is already bound
};

// The protocol's name of a result: "BIND_OK", ..., "BIND_PASSWORD_REQUIRED", "BIND_IN_USE"; ""
// for -8, which the protocol leaves unnamed, and "BIND UNKNOWN ERROR" for 0 and any code outside
// the set. What clients show.
const char* bindResultName(std::int32_t result);
// The name the server's log gives a result: the protocol's names for -7 to 1, and "BIND UNKNOWN
// ERROR" for every other code, -8 and -9 included.
const char* bindResultLogName(std::int32_t result);

namespace proto {

// Bind reply (39).
inline constexpr std::uint32_t kBindReplyPayload = 65878;
inline constexpr std::size_t kBindResult = 33;       // signed 32-bit
inline constexpr std::size_t kBindSpeed = 37;        // 0 low, 1 full, 2 high, 3 super
inline constexpr std::size_t kBindDescriptors = 38;  // the device's descriptor block
inline constexpr std::size_t kBindDescriptorsLength = 65553;
inline constexpr std::size_t kBindProduct = 65591;   // NUL-terminated, at most 121 characters
inline constexpr std::size_t kBindProductField = 128, kBindMaxProduct = 121;
inline constexpr std::size_t kBindSerial = 65719;    // the device's serial number
inline constexpr std::size_t kBindSerialField = 128;
inline constexpr std::size_t kBindServerSerial = 65847;
inline constexpr std::size_t kBindServerSerialField = 64;
// Unbind notice (7): one 32-bit value, kUnbindNoticeUnbound or kUnbindNoticeKicked.
inline constexpr std::uint32_t kUnbindNoticePayload = 4;
inline constexpr std::size_t kUnbindNoticeValue = 33;

// Device password (66): the password as the whole payload, no NUL; at most 127 characters count.
// Its answer (67) is empty, with a zero header but for the device's address.
inline constexpr std::size_t kDevicePasswordText = 33;
inline constexpr std::size_t kMaxDevicePassword = 127;

// What a bind reply says, as the encoder takes it: longer fields are cut to what the reply holds
// (121 product characters, 127 serial, 63 server serial, 65553 descriptor bytes).
struct BindReplyFields {
  std::uint32_t address = 0;
  std::int32_t result = kBindUnknownError;
  std::uint8_t speed = 0;
  std::span<const std::uint8_t> descriptors;
  std::string_view product, serial, serverSerial;
};

// A bind reply as the decoder gives it.
struct BindReply {
  std::uint32_t address = 0;
  std::int32_t result = kBindUnknownError;
  std::uint8_t speed = 0;
  // The device's descriptors as sysfs has them: the 18-byte device descriptor, then each
  // configuration with its interfaces and endpoints; zero after them. Always 65553 bytes.
  std::vector<std::uint8_t> descriptors;
  std::string product, serial, serverSerial;
  bool bound() const { return result == kBindOk; }
};

MessagePtr encodeBindReply(const BindReplyFields& fields);
// Type 39 with payloadLength 65878 whose header accounts for every byte, else nullopt.
std::optional<BindReply> decodeBindReply(const Message& m);

// A password request with a zero tag, and the server's read of it: nullopt for a payload longer
// than kMaxDevicePassword; the text ends at a NUL if it holds one.
MessagePtr encodeDevicePassword(std::uint32_t address, std::string_view password);
std::optional<std::string> readDevicePassword(PayloadReader& reader);
MessagePtr encodeDevicePasswordReply(std::uint32_t address);

MessagePtr encodeUnbindNotice(std::uint32_t address, std::uint32_t value);
// Type 7 with a 4-byte payload: its value, whatever a server sent; else nullopt.
std::optional<std::uint32_t> decodeUnbindNotice(const Message& m);

}  // namespace proto
}  // namespace qv
