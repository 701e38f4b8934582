#pragma once
// The catalogue family: the device description (16), which answers the device list request (9)
// and is pushed to clients when a device is registered, bound, unbound, renamed or removed; the
// nickname, ignore and unignore requests and the ignore list.
// Offsets count from the start of the message. Texts are NUL-padded fields: the encoder leaves
// each NUL-terminated, the decoder takes a field filled to its end whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/message.hpp"
#include "net/payload_reader.hpp"

namespace qv::proto {

inline constexpr std::uint32_t kDescriptionPayload = 539;
inline constexpr std::size_t kDescVendor = 33, kDescProduct = 35;                    // 16-bit each
inline constexpr std::size_t kDescManufacturerText = 37, kDescProductText = 101;     // 64 each
inline constexpr std::size_t kDescAddress = 165;
inline constexpr std::size_t kDescState = 169;  // 0 removed, 1 available, 3 bound
inline constexpr std::size_t kDescUuid = 170;   // the holding session
inline constexpr std::size_t kDescIpv4 = 186;   // the holder's IPv4 address, network order
inline constexpr std::size_t kDescNickname = 190;
inline constexpr std::size_t kDescNumConfigurations = 254, kDescNumInterfaces = 255;
inline constexpr std::size_t kDescInterfaceClass = 256;  // class, subclass, protocol
inline constexpr std::size_t kDescClientName = 259;
inline constexpr std::size_t kDescIpv6 = 323;
inline constexpr std::size_t kDescSerial = 339;
inline constexpr std::size_t kDescClientHost = 467;
inline constexpr std::size_t kDescHideClientInfo = 531;
inline constexpr std::size_t kDescPort = 532;
inline constexpr std::size_t kDescParentAddress = 533;
inline constexpr std::size_t kDescParentContainerId = 537;
inline constexpr std::size_t kDescReserved1 = 553;
inline constexpr std::size_t kDescContainerId = 554;
inline constexpr std::size_t kDescReserved2 = 570;
inline constexpr std::size_t kDescPortCount = 571;
inline constexpr std::size_t kDescTextField = 64, kDescSerialField = 128;

// One device as a description tells it.
struct DeviceDescription {
  std::uint32_t address = 0;
  std::uint16_t vendorId = 0, productId = 0;
  std::string manufacturer, product;
  std::uint8_t state = 0;             // 0 removed, 1 available, 3 bound
  std::array<std::uint8_t, 16> uuid{};  // the holding session; zero when not bound
  std::array<std::uint8_t, 4> ipv4{};   // the holder's IPv4 address, network order; zero when none
  std::string nickname;
  std::uint8_t numConfigurations = 0, numInterfaces = 0;
  std::uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0;  // of the first interface
  std::string clientName;
  std::array<std::uint8_t, 16> ipv6{};  // the holder's IPv6 address; zero when none or IPv4
  std::string serial, clientHost;
  bool hideClientInfo = false;  // the operator asks clients not to show who holds a device
  std::uint8_t port = 0;
  std::uint32_t parentAddress = 0;
  std::array<std::uint8_t, 16> parentContainerId{}, containerId{};
  std::uint8_t reserved1 = 0, reserved2 = 0;
  std::uint8_t portCount = 0;
};

// Nickname change (42): vendor, product, device address (0xFFFF in both ids: any device), the
// nickname, then optionally the serial it applies to.
inline constexpr std::size_t kNicknameVendor = 33, kNicknameProduct = 35, kNicknameDevice = 37;
inline constexpr std::size_t kNicknameText = 41, kNicknameField = 64;
inline constexpr std::size_t kNicknameSerial = 105, kNicknameSerialField = 128;
inline constexpr std::uint32_t kNicknamePayload = 72, kNicknameWithSerialPayload = 200;
// Ignore device (61): vendor, product, a serial flag and the serial. The server reads a serial
// only when its whole field is there.
inline constexpr std::size_t kIgnoreVendor = 33, kIgnoreProduct = 35, kIgnoreHasSerial = 37, kIgnoreSerial = 38;
inline constexpr std::size_t kIgnoreSerialField = 128;
inline constexpr std::uint32_t kIgnorePayload = 5 + kIgnoreSerialField;

// Unignore (80): an ignore list entry as text, sent with its NUL. Ignore list (79, answering 78):
// untagged, the comma-separated list and its NUL.
inline constexpr std::size_t kUnignoreEntry = 33, kIgnoreListText = 33;  // net/wire/text_message.hpp

struct NicknameRequest {
  std::uint16_t vendorId = 0, productId = 0;
  std::uint32_t address = 0;
  std::string nickname;
  std::optional<std::string> serial;  // "" and none are the same to the server
};
struct IgnoreRequest {
  std::uint16_t vendorId = 0, productId = 0;
  std::optional<std::string> serial;
};

// Requests with a zero tag; texts cut to 63 (nickname) and 127 (serial) characters. A serial that
// is empty is not sent.
MessagePtr encodeNicknameRequest(const NicknameRequest& r);
MessagePtr encodeIgnoreRequest(const IgnoreRequest& r);
// The server's reads: a nickname request without its whole nickname field is rejected (`reader`
// failed); the serials count only when their whole field is there (and, to ignore, flagged).
NicknameRequest readNicknameRequest(PayloadReader& reader);
IgnoreRequest readIgnoreRequest(PayloadReader& reader);

// An unignore request with a zero tag; the server's read of it (an empty entry leaves `reader`
// failed).
MessagePtr encodeUnignoreRequest(std::string_view entry);
std::string readUnignoreRequest(PayloadReader& reader);
// The ignore list; type 79: the text before the first NUL (the whole payload without one), else
// nullopt.
MessagePtr encodeIgnoreList(std::string_view list);
std::optional<std::string> decodeIgnoreList(const Message& m);

// A description answering `request` (its tag and address) when given, else with a zero header.
// Texts are cut to 63 characters (the serial to 127).
MessagePtr encodeDeviceDescription(const DeviceDescription& d, const Message* request = nullptr);
// Type 16 with payloadLength 539, else nullopt.
std::optional<DeviceDescription> decodeDeviceDescription(const Message& m);

}  // namespace qv::proto
