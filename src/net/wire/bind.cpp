#include "net/wire/bind.hpp"

#include <algorithm>

#include "net/payload_reader.hpp"
#include "net/wire/payload_writer.hpp"

namespace qv {

const char* bindResultName(std::int32_t result) {
  switch (result) {
    case kBindRefusedByScript: return "";
    case kBindInUse: return "BIND_IN_USE";
    default: return bindResultLogName(result);
  }
}

const char* bindResultLogName(std::int32_t result) {
  switch (result) {
    case kBindOk: return "BIND_OK";
    case kBindError: return "BIND_ERROR";
    case kBindUnauthorized: return "BIND_UNAUTHORIZED";
    case kBindMaxClientsExceeded: return "BIND_MAX_CLIENTS_EXCEEDED";
    case kBindTryAgain: return "BIND_TRY_AGAIN";
    case kBindPasswordRequired: return "BIND_PASSWORD_REQUIRED";
    default: return "BIND UNKNOWN ERROR";
  }
}

namespace proto {

MessagePtr encodeBindReply(const BindReplyFields& f) {
  auto reply = std::make_unique<Message>(MessageType::BindReply, kBindReplyPayload);
  reply->setAddress(f.address);
  PayloadWriter w(*reply);
  w.i32(kBindResult, f.result);
  w.u8(kBindSpeed, f.speed);
  w.bytes(kBindDescriptors, f.descriptors.first(std::min(f.descriptors.size(), kBindDescriptorsLength)));
  w.text(kBindProduct, f.product, kBindMaxProduct);
  w.text(kBindSerial, f.serial, kBindSerialField - 1);
  w.text(kBindServerSerial, f.serverSerial, kBindServerSerialField - 1);
  return reply;
}

std::optional<BindReply> decodeBindReply(const Message& m) {
  if (!m.is(MessageType::BindReply) || m.payloadLength() != kBindReplyPayload || !m.wellFormed())
    return std::nullopt;
  PayloadReader r(m);
  BindReply b;
  b.address = m.address();
  b.result = r.i32(kBindResult);
  b.speed = r.u8(kBindSpeed);
  const auto descriptors = r.bytes(kBindDescriptors, kBindDescriptorsLength);
  b.descriptors.assign(descriptors.begin(), descriptors.end());
  b.product = r.text(kBindProduct, kBindProductField);
  b.serial = r.text(kBindSerial, kBindSerialField);
  b.serverSerial = r.text(kBindServerSerial, kBindServerSerialField);
  if (r.failed()) return std::nullopt;
  return b;
}

MessagePtr encodeDevicePassword(std::uint32_t address, std::string_view password) {
  auto m = std::make_unique<Message>(MessageType::DevicePassword, std::uint32_t(password.size()));
  m->setAddress(address);
  PayloadWriter(*m).text(kDevicePasswordText, password, password.size());
  return m;
}

std::optional<std::string> readDevicePassword(PayloadReader& reader) {
  if (reader.payloadLength() > kMaxDevicePassword) return std::nullopt;
  return reader.text(kDevicePasswordText, kMaxDevicePassword);
}

MessagePtr encodeDevicePasswordReply(std::uint32_t address) {
  auto m = std::make_unique<Message>(MessageType::DevicePasswordReply, 0);
  m->setAddress(address);
  return m;
}

MessagePtr encodeUnbindNotice(std::uint32_t address, std::uint32_t value) {
  auto notice = std::make_unique<Message>(MessageType::UnbindNotice, kUnbindNoticePayload);
  notice->setAddress(address);
  PayloadWriter(*notice).u32(kUnbindNoticeValue, value);
  return notice;
}

std::optional<std::uint32_t> decodeUnbindNotice(const Message& m) {
  if (!m.is(MessageType::UnbindNotice) || m.payloadLength() != kUnbindNoticePayload || !m.wellFormed())
    return std::nullopt;
  return PayloadReader(m).u32(kUnbindNoticeValue);
}

}  // namespace proto
}  // namespace qv
