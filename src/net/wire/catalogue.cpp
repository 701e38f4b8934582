#include "net/wire/catalogue.hpp"

#include <algorithm>

#include "net/wire/payload_writer.hpp"
#include "net/wire/text_message.hpp"

namespace qv::proto {
namespace {

template <std::size_t N>
void readArray(PayloadReader& r, std::size_t at, std::array<std::uint8_t, N>& out) {
  const auto bytes = r.bytes(at, N);
  std::copy(bytes.begin(), bytes.end(), out.begin());
}

}  // namespace

MessagePtr encodeDeviceDescription(const DeviceDescription& d, const Message* request) {
  MessagePtr m = request ? Message::replyTo(*request, MessageType::DeviceDescription, kDescriptionPayload)
                         : std::make_unique<Message>(MessageType::DeviceDescription, kDescriptionPayload);
  PayloadWriter w(*m);
  w.u16(kDescVendor, d.vendorId);
  w.u16(kDescProduct, d.productId);
  w.u32(kDescAddress, d.address);
  w.u8(kDescState, d.state);
  w.text(kDescNickname, d.nickname, kDescTextField - 1);
  w.text(kDescManufacturerText, d.manufacturer, kDescTextField - 1);
  w.text(kDescProductText, d.product, kDescTextField - 1);
  w.bytes(kDescUuid, d.uuid);
  w.bytes(kDescIpv4, d.ipv4);
  w.bytes(kDescIpv6, d.ipv6);
  w.text(kDescClientName, d.clientName, kDescTextField - 1);
  w.text(kDescClientHost, d.clientHost, kDescTextField - 1);
  w.u8(kDescNumConfigurations, d.numConfigurations);
  w.u8(kDescNumInterfaces, d.numInterfaces);
  w.u8(kDescInterfaceClass, d.interfaceClass);
  w.u8(kDescInterfaceClass + 1, d.interfaceSubClass);
  w.u8(kDescInterfaceClass + 2, d.interfaceProtocol);
  w.text(kDescSerial, d.serial, kDescSerialField - 1);
  w.u8(kDescHideClientInfo, d.hideClientInfo ? 1 : 0);
  w.u8(kDescPort, d.port);
  w.u32(kDescParentAddress, d.parentAddress);
  w.bytes(kDescParentContainerId, d.parentContainerId);
  w.u8(kDescReserved1, d.reserved1);
  w.bytes(kDescContainerId, d.containerId);
  w.u8(kDescReserved2, d.reserved2);
  w.u8(kDescPortCount, d.portCount);
  return m;
}

MessagePtr encodeNicknameRequest(const NicknameRequest& r) {
  const bool withSerial = r.serial && !r.serial->empty();
  auto m = std::make_unique<Message>(MessageType::SetNickname, withSerial ? kNicknameWithSerialPayload : kNicknamePayload);
  PayloadWriter w(*m);
  w.u16(kNicknameVendor, r.vendorId);
  w.u16(kNicknameProduct, r.productId);
  w.u32(kNicknameDevice, r.address);
  w.text(kNicknameText, r.nickname, kNicknameField - 1);
  if (withSerial) w.text(kNicknameSerial, *r.serial, kNicknameSerialField - 1);
  return m;
}

MessagePtr encodeIgnoreRequest(const IgnoreRequest& r) {
  auto m = std::make_unique<Message>(MessageType::IgnoreDevice, kIgnorePayload);
  PayloadWriter w(*m);
  w.u16(kIgnoreVendor, r.vendorId);
  w.u16(kIgnoreProduct, r.productId);
  if (r.serial && !r.serial->empty()) {
    w.u8(kIgnoreHasSerial, 1);
    w.text(kIgnoreSerial, *r.serial, kIgnoreSerialField - 1);
  }
  return m;
}

MessagePtr encodeUnignoreRequest(std::string_view entry) {
  return encodeTextMessage(MessageType::UnignoreDevice, entry);
}

std::string readUnignoreRequest(PayloadReader& reader) {
  std::string entry = reader.text(kUnignoreEntry, reader.payloadLength());
  if (entry.empty()) reader.reject();
  return entry;
}

MessagePtr encodeIgnoreList(std::string_view list) { return encodeTextMessage(MessageType::IgnoredList, list); }

std::optional<std::string> decodeIgnoreList(const Message& m) {
  return decodeTextMessage(m, MessageType::IgnoredList);
}

NicknameRequest readNicknameRequest(PayloadReader& reader) {
  NicknameRequest r;
  r.vendorId = reader.u16(kNicknameVendor);
  r.productId = reader.u16(kNicknameProduct);
  r.address = reader.u32(kNicknameDevice);
  if (!reader.has(kNicknameText, kNicknameField)) {
    reader.reject();
    return r;
  }
  r.nickname = reader.text(kNicknameText, kNicknameField - 1);
  if (reader.has(kNicknameSerial, kNicknameSerialField))
    r.serial = reader.text(kNicknameSerial, kNicknameSerialField - 1);
  return r;
}

IgnoreRequest readIgnoreRequest(PayloadReader& reader) {
  IgnoreRequest r;
  r.vendorId = reader.u16(kIgnoreVendor);
  r.productId = reader.u16(kIgnoreProduct);
  if (reader.has(kIgnoreSerial, kIgnoreSerialField) && reader.u8(kIgnoreHasSerial) != 0)
    r.serial = reader.text(kIgnoreSerial, kIgnoreSerialField - 1);
  return r;
}

std::optional<DeviceDescription> decodeDeviceDescription(const Message& m) {
  if (!m.is(MessageType::DeviceDescription) || m.payloadLength() != kDescriptionPayload || !m.wellFormed())
    return std::nullopt;
  PayloadReader r(m);
  DeviceDescription d;
  d.vendorId = r.u16(kDescVendor);
  d.productId = r.u16(kDescProduct);
  d.manufacturer = r.text(kDescManufacturerText, kDescTextField);
  d.product = r.text(kDescProductText, kDescTextField);
  d.address = r.u32(kDescAddress);
  d.state = r.u8(kDescState);
  readArray(r, kDescUuid, d.uuid);
  readArray(r, kDescIpv4, d.ipv4);
  d.nickname = r.text(kDescNickname, kDescTextField);
  d.numConfigurations = r.u8(kDescNumConfigurations);
  d.numInterfaces = r.u8(kDescNumInterfaces);
  d.interfaceClass = r.u8(kDescInterfaceClass);
  d.interfaceSubClass = r.u8(kDescInterfaceClass + 1);
  d.interfaceProtocol = r.u8(kDescInterfaceClass + 2);
  d.clientName = r.text(kDescClientName, kDescTextField);
  readArray(r, kDescIpv6, d.ipv6);
  d.serial = r.text(kDescSerial, kDescSerialField);
  d.clientHost = r.text(kDescClientHost, kDescTextField);
  d.hideClientInfo = r.u8(kDescHideClientInfo) != 0;
  d.port = r.u8(kDescPort);
  d.parentAddress = r.u32(kDescParentAddress);
  readArray(r, kDescParentContainerId, d.parentContainerId);
  d.reserved1 = r.u8(kDescReserved1);
  readArray(r, kDescContainerId, d.containerId);
  d.reserved2 = r.u8(kDescReserved2);
  d.portCount = r.u8(kDescPortCount);
  if (r.failed()) return std::nullopt;
  return d;
}

}  // namespace qv::proto
