// The device catalogue requests of a client session and the description record they return.
// Only the list requests and the password have answers of their own; the others are confirmed, if
// at all, by descriptions the server pushes later or by a notice when a script refuses them.

#include <algorithm>
#include <cstring>

#include "client.hpp"
#include "net/wire/bind.hpp"
#include "net/wire/session.hpp"
#include "stream.hpp"

namespace qvusb {
namespace {

using qv::MessageType;

constexpr std::size_t kTagLength = 20;

bool sameTag(const qv::Message& a, const qv::Message& b) {
  return std::memcmp(a.data() + qv::kTagOffset, b.data() + qv::kTagOffset, kTagLength) == 0;
}

bool sendAddressed(Connection& c, MessageType type, std::uint32_t address) {
  auto m = makeRequest(type, nullptr, 0);
  m->setAddress(address);
  return c.send(*m);
}

}  // namespace

std::optional<DeviceDescription> parseDeviceDescription(const qv::Message& m) {
  return qv::proto::decodeDeviceDescription(m);
}

std::optional<std::string> parseNotice(const qv::Message& m) { return qv::proto::decodeNotice(m); }

bool hasZeroTag(const qv::Message& m) {
  for (std::size_t i = 0; i < kTagLength; ++i)
    if (m.data()[qv::kTagOffset + i]) return false;
  return true;
}

std::optional<std::vector<DeviceDescription>> Connection::listDevices(int timeoutMs) {
  auto list = makeRequest(MessageType::DeviceListRequest, nullptr, 0);
  auto echo = makeRequest(MessageType::Echo, nullptr, 0);
  if (!send(*list) || !send(*echo)) return std::nullopt;
  Deadline deadline(timeoutMs);
  std::vector<DeviceDescription> devices;
  for (;;) {
    auto m = receiveMatching(
        [&](const qv::Message& m) {
          return (m.is(MessageType::DeviceDescription) && sameTag(m, *list)) ||
                 (m.is(MessageType::EchoReply) && sameTag(m, *echo));
        },
        deadline.remainingMs());
    if (!m) return std::nullopt;
    if (m->is(MessageType::EchoReply)) return devices;
    auto d = parseDeviceDescription(*m);
    if (!d) return std::nullopt;  // an answer of the wrong size: not a server we understand
    devices.push_back(std::move(*d));
  }
}

bool Connection::setNickname(uint16_t vendorId, uint16_t productId, uint32_t address, const std::string& nickname,
                             const std::optional<std::string>& serial) {
  qv::proto::NicknameRequest r;
  r.vendorId = vendorId;
  r.productId = productId;
  r.address = address;
  r.nickname = nickname;
  r.serial = serial;
  const auto encoded = qv::proto::encodeNicknameRequest(r);
  return send(*makeRequest(MessageType::SetNickname, encoded->payload(), encoded->payloadLength()));
}

bool Connection::ignoreDevice(uint16_t vendorId, uint16_t productId, const std::optional<std::string>& serial) {
  const auto encoded = qv::proto::encodeIgnoreRequest({vendorId, productId, serial});
  return send(*makeRequest(MessageType::IgnoreDevice, encoded->payload(), encoded->payloadLength()));
}

bool Connection::unignoreDevice(const std::string& entry) {
  const auto encoded = qv::proto::encodeUnignoreRequest(entry);
  return send(*makeRequest(MessageType::UnignoreDevice, encoded->payload(), encoded->payloadLength()));
}

std::optional<std::string> Connection::ignoredDevices(int timeoutMs) {
  if (!send(*makeRequest(MessageType::IgnoredListRequest, nullptr, 0))) return std::nullopt;
  // The answer carries no tag: it is the next ignore list to arrive.
  auto answer = receiveType(MessageType::IgnoredList, timeoutMs);
  if (!answer) return std::nullopt;
  return qv::proto::decodeIgnoreList(*answer);
}

bool Connection::setDevicePassword(uint32_t address, const std::string& password, int timeoutMs) {
  const auto encoded = qv::proto::encodeDevicePassword(address, password);
  auto m = makeRequest(MessageType::DevicePassword, encoded->payload(), encoded->payloadLength());
  m->setAddress(address);
  if (!send(*m)) return false;
  return receiveMatching(
             [&](const qv::Message& a) { return a.is(MessageType::DevicePasswordReply) && a.address() == address; },
             timeoutMs) != nullptr;
}

bool Connection::claimPort(uint32_t address) { return sendAddressed(*this, MessageType::ClaimPort, address); }
bool Connection::releasePort(uint32_t address) { return sendAddressed(*this, MessageType::ReleasePort, address); }
bool Connection::setAutoprobe(bool on) {
  return send(*makeRequest(on ? MessageType::AutoprobeOn : MessageType::AutoprobeOff, nullptr, 0));
}

}  // namespace qvusb
