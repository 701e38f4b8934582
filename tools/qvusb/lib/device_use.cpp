// Binding, transfers and device operations of a client session. Offsets below count from the start
// of the message, as the protocol's tables do (33 is the first payload byte). An answer's payload
// length is checked against the one its request implies (for a refusal, its fixed part) before
// anything past that fixed part is read.

#include "device_use.hpp"

#include "net/wire/device_operations.hpp"
#include "net/wire/transfers.hpp"

#include <algorithm>
#include <cstring>

namespace qvusb {
namespace {

using qv::MessageType;

constexpr std::size_t kTagLength = 20;
// Transfer requests and answers are laid out in net/wire/transfers.hpp.
using namespace qv::proto;


// A request with a fresh tag and what its answer must match.
Request newRequest(MessageType type, MessageType answer, std::uint32_t address, const void* payload,
                   std::size_t length) {
  Request r;
  r.message = makeRequest(type, payload, length);
  r.message->setAddress(address);
  r.expected.type = answer;
  std::memcpy(r.expected.tag.data(), r.message->data() + qv::kTagOffset, kTagLength);
  r.expected.address = address;
  return r;
}

// The same, for a request the wire layer has encoded (its tag and address are filled here).
Request newRequest(MessageType answer, std::uint32_t address, const qv::Message& encoded) {
  return newRequest(MessageType(encoded.type()), answer, address, encoded.payload(), encoded.payloadLength());
}

Request bulkLike(MessageType type, std::uint32_t address, std::uint8_t endpoint, std::uint32_t typeOrStream,
                 std::span<const std::uint8_t> out, std::uint32_t inLength, std::uint8_t flags) {
  const bool in = endpoint & qv::kUsbDirIn;
  if (in) out = {};
  const std::uint32_t length = in ? inLength : std::uint32_t(out.size());
  BulkRequest fields;
  fields.endpoint = endpoint;
  fields.flags = flags;
  fields.typeOrStream = typeOrStream;
  fields.length = length;
  fields.out = out;
  Request r = newRequest(MessageType::BulkReply, address, *encodeBulkRequest(type, address, fields));
  r.expected.in = in;
  r.expected.length = length;
  return r;
}

std::uint64_t sum(const std::vector<std::uint32_t>& values) {
  std::uint64_t total = 0;
  for (std::uint32_t v : values) total += v;
  return total;
}

// A refused transfer may come back with the fixed part of its answer only: with a negative status
// there is no data to place, so that shape is taken as well as the full one.
bool refusedShape(const qv::Message& answer, std::size_t fixed, std::int32_t status) {
  return status < 0 && answer.payloadLength() == fixed;
}

std::optional<TransferResult> parseControl(qv::MessagePtr answer, const Expected& e) {
  const std::size_t want = kControlReplyFixed + (e.in ? e.length : 0);
  auto reply = decodeControlReply(*answer);
  if (!reply) return std::nullopt;
  TransferResult r;
  r.status = reply->status;
  r.actual = reply->actual;
  if (refusedShape(*answer, kControlReplyFixed, r.status)) {
    r.actual = 0;
    r.answer = std::move(answer);
    return r;
  }
  if (answer->payloadLength() != want) return std::nullopt;
  if (e.in) {
    if (r.actual > e.length) return std::nullopt;
    r.data = reply->data.first(r.actual);
  }
  r.answer = std::move(answer);
  return r;
}

std::optional<TransferResult> parseBulk(qv::MessagePtr answer, const Expected& e) {
  const std::size_t want = kBulkReplyFixed + (e.in ? e.length : 0);
  auto reply = decodeBulkReply(*answer);
  if (!reply) return std::nullopt;
  TransferResult r;
  const std::int32_t result = reply->result;
  if (answer->payloadLength() != want && !refusedShape(*answer, kBulkReplyFixed, result)) return std::nullopt;
  if (result < 0) {
    r.status = result;
  } else {
    r.actual = std::uint32_t(result);
    if (r.actual > e.length) return std::nullopt;
    if (e.in) r.data = reply->data.first(r.actual);
  }
  r.answer = std::move(answer);
  return r;
}

std::optional<TransferResult> parseIso(qv::MessagePtr answer, const Expected& e) {
  const std::size_t n = e.packetLengths.size();
  const std::uint64_t total = sum(e.packetLengths);
  const bool packed = answer->is(MessageType::IsoPackedReply);
  const std::int32_t result =
      answer->payloadLength() >= kIsoReplyFixed ? std::int32_t(qv::readLe32(answer->data() + kIsoReplyResult)) : 0;
  std::uint64_t want = kIsoReplyFixed + kIsoPacketEntry * n;
  const bool refused = refusedShape(*answer, std::size_t(want), result);
  if (e.in && !refused) want += packed ? std::uint64_t(result < 0 ? 0 : result) : total;
  if (answer->payloadLength() != want || (packed && result < 0)) return std::nullopt;
  auto reply = decodeIsoReply(*answer, n);
  if (!reply) return std::nullopt;
  TransferResult r;
  if (result < 0)
    r.status = result;
  else
    r.actual = std::uint32_t(result);
  r.errorCount = reply->errorCount;
  r.startFrame = reply->startFrame;
  const std::span<const std::uint8_t> dataArea = reply->data;
  const std::size_t dataLength = e.in && !refused ? std::size_t(want - kIsoReplyFixed - kIsoPacketEntry * n) : 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    IsoPacket packet;
    packet.length = reply->packets[i].length;
    packet.actual = reply->packets[i].actual;
    packet.status = reply->packets[i].status;
    // The request's lengths place the data: a transfer that failed before the kernel had its
    // packets may come back with a table of zeros.
    if (packet.actual > e.packetLengths[i]) return std::nullopt;
    if (e.in && packet.actual) {
      // Unpacked, each packet sits at its nominal offset; packed, right after the previous one's data.
      if (at + packet.actual > dataLength) return std::nullopt;
      packet.data = dataArea.subspan(at, packet.actual);
    }
    at += packed ? packet.actual : e.packetLengths[i];
    r.packets.push_back(packet);
  }
  if (e.in && r.status == 0) r.data = dataArea.first(dataLength);
  r.answer = std::move(answer);
  return r;
}

bool sameTagAndAddress(const qv::Message& m, const Expected& e) {
  return std::memcmp(m.data() + qv::kTagOffset, e.tag.data(), kTagLength) == 0 && m.address() == e.address;
}

}  // namespace

std::string speedName(std::uint8_t speed) {
  static const char* const kNames[] = {"low", "full", "high", "super"};
  return speed < 4 ? kNames[speed] : "speed " + std::to_string(speed);
}

std::vector<Endpoint> endpointsOf(std::span<const std::uint8_t> d) {
  using qv::kUsbDescConfiguration, qv::kUsbDescInterface, qv::kUsbDescEndpoint, qv::kUsbDescSuperSpeedCompanion;
  constexpr std::uint8_t kPipeUsage = 0x24;  // of the USB Attached SCSI class
  constexpr std::size_t kDeviceDescriptor = qv::kUsbDeviceDescriptorLength;
  std::vector<Endpoint> out;
  if (d.size() < kDeviceDescriptor + 9 || d[kDeviceDescriptor + 1] != kUsbDescConfiguration) return out;
  const std::size_t end = std::min(d.size(), kDeviceDescriptor + qv::readLe16(&d[kDeviceDescriptor + 2]));
  Endpoint current;
  for (std::size_t at = kDeviceDescriptor + d[kDeviceDescriptor]; at + 2 <= end;) {
    const std::size_t length = d[at];
    if (length < 2 || at + length > end) break;
    const std::uint8_t* x = &d[at];
    if (x[1] == kUsbDescInterface && length >= 9) {
      current = Endpoint{};
      current.interfaceNumber = x[2];
      current.alternateSetting = x[3];
      current.interfaceClass = x[5];
      current.interfaceSubClass = x[6];
      current.interfaceProtocol = x[7];
    } else if (x[1] == kUsbDescEndpoint && length >= 7) {
      Endpoint e = current;
      e.address = x[2];
      e.attributes = x[3];
      e.maxPacketSize = qv::readLe16(x + 4);
      e.interval = x[6];
      out.push_back(e);
    } else if (x[1] == kUsbDescSuperSpeedCompanion && length >= 6 && !out.empty()) {
      if (out.back().transferType() == kTransferBulk) out.back().maxStreamsExponent = x[3] & 0x1f;
    } else if (x[1] == kPipeUsage && length >= 4 && !out.empty()) {
      out.back().pipeId = x[2];
    }
    at += length;
  }
  return out;
}

bool Expected::matches(const qv::Message& m) const {
  const bool typeFits = m.is(type) || (type == MessageType::IsoPackedReply && m.is(MessageType::IsoReply));
  return typeFits && sameTagAndAddress(m, *this);
}

Request controlRequest(std::uint32_t address, ControlSetup setup, std::span<const std::uint8_t> out,
                       std::uint32_t flags) {
  if (setup.in())
    out = {};
  else
    out = out.first(std::min<std::size_t>(out.size(), 0xffff));
  if (!setup.in()) setup.length = std::uint16_t(out.size());
  ControlRequest fields;
  fields.flags = flags;  // endpoint 0
  fields.setup = setup;
  fields.out = out;
  Request r = newRequest(MessageType::ControlReply, address, *encodeControlRequest(address, fields));
  r.expected.in = setup.in();
  r.expected.length = setup.length;
  return r;
}

Request bulkRequest(std::uint32_t address, std::uint8_t endpoint, std::span<const std::uint8_t> out,
                    std::uint32_t inLength, std::uint8_t urbType, std::uint8_t flags) {
  return bulkLike(MessageType::BulkTransfer, address, endpoint, urbType, out, inLength, flags);
}

Request streamRequest(std::uint32_t address, std::uint8_t endpoint, std::uint32_t streamId,
                      std::span<const std::uint8_t> out, std::uint32_t inLength, std::uint8_t flags) {
  return bulkLike(MessageType::StreamTransfer, address, endpoint, streamId, out, inLength, flags);
}

Request isoRequest(std::uint32_t address, std::uint8_t endpoint, const std::vector<std::uint32_t>& packetLengths,
                   std::span<const std::uint8_t> out, bool packed) {
  const bool in = endpoint & qv::kUsbDirIn;
  const std::uint32_t total = std::uint32_t(sum(packetLengths));
  out = in ? std::span<const std::uint8_t>{} : out.first(std::min<std::size_t>(out.size(), total));
  Request r = newRequest(packed ? MessageType::IsoPackedReply : MessageType::IsoReply, address,
                         *encodeIsoRequest(packed ? MessageType::IsoPackedTransfer : MessageType::IsoTransfer, address,
                                           endpoint, packetLengths, out));
  r.expected.in = in;
  r.expected.length = total;
  r.expected.packetLengths = packetLengths;
  return r;
}

Request resetRequest(std::uint32_t address) {
  return newRequest(MessageType::ResetDevice, MessageType::ResetReply, address, nullptr, 0);
}

Request resetAndRestoreRequest(std::uint32_t address, std::uint8_t configuration,
                               std::span<const std::uint8_t> alternateSettings) {
  return newRequest(MessageType::ResetReply, address, *encodeRestoreRequest(address, configuration, alternateSettings));
}

Request endpointRequest(MessageType type, std::uint32_t address, std::uint8_t endpoint) {
  MessageType answer = MessageType::ClearHaltReply;
  if (type == MessageType::ResetEndpoint) answer = MessageType::ResetEndpointReply;
  if (type == MessageType::AbortEndpoint) answer = MessageType::AbortEndpointReply;
  if (type == MessageType::ResetPipe) answer = MessageType::ResetPipeReply;
  return newRequest(answer, address, *encodeEndpointRequest(type, address, endpoint));
}

Request allocStreamsRequest(std::uint32_t address, std::uint32_t streams, std::span<const std::uint8_t> endpoints) {
  return newRequest(MessageType::AllocStreamsReply, address,
                    *encodeStreamsRequest(MessageType::AllocStreams, address, streams, endpoints));
}

Request freeStreamsRequest(std::uint32_t address, std::span<const std::uint8_t> endpoints) {
  // The stream count field is not read for a free; it stays 0.
  return newRequest(MessageType::FreeStreamsReply, address,
                    *encodeStreamsRequest(MessageType::FreeStreams, address, 0, endpoints));
}

Request timeBoundRequest(std::uint32_t address) {
  return newRequest(MessageType::TimeBound, MessageType::TimeBoundReply, address, nullptr, 0);
}

Request timeIdleRequest(std::uint32_t address) {
  return newRequest(MessageType::TimeIdle, MessageType::TimeIdleReply, address, nullptr, 0);
}

std::optional<TransferResult> parseTransferAnswer(qv::MessagePtr answer, const Expected& e) {
  if (!answer || !answer->wellFormed() || !e.matches(*answer)) return std::nullopt;
  switch (e.type) {
    case MessageType::ControlReply: return parseControl(std::move(answer), e);
    case MessageType::BulkReply: return parseBulk(std::move(answer), e);
    case MessageType::IsoReply:
    case MessageType::IsoPackedReply: return parseIso(std::move(answer), e);
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> parseValueAnswer(const qv::Message& answer, const Expected& e) {
  if (!answer.wellFormed() || !e.matches(answer)) return std::nullopt;
  if (e.type == MessageType::TimeBoundReply) return decodeTimeBoundReply(answer);
  if (auto value = decodeOperationReply(answer)) return *value;
  return std::nullopt;
}
std::optional<BindReply> bindDevice(Connection& c, std::uint32_t address, int timeoutMs) {
  auto request = makeRequest(MessageType::BindRequest, nullptr, 0);
  request->setAddress(address);
  if (!c.send(*request)) return std::nullopt;
  // The answer has a zero tag: it is the next bind answer about this device.
  auto answer = c.receiveMatching(
      [&](const qv::Message& m) { return m.is(MessageType::BindReply) && m.address() == address; }, timeoutMs);
  if (!answer) return std::nullopt;
  return parseBindReply(*answer);
}

std::optional<std::uint32_t> unbindDevice(Connection& c, std::uint32_t address, int timeoutMs) {
  auto isNotice = [&](const qv::Message& m) { return m.is(MessageType::UnbindNotice) && m.address() == address; };
  // Asking after the device was taken away would be a kick of its new holder.
  if (auto earlier = c.receiveMatching(isNotice, 0)) return parseUnbindNotice(*earlier);
  auto request = makeRequest(MessageType::UnbindRequest, nullptr, 0);
  request->setAddress(address);
  if (!c.send(*request)) return std::nullopt;
  auto answer = c.receiveMatching(isNotice, timeoutMs);
  if (!answer) return std::nullopt;
  return parseUnbindNotice(*answer);
}

bool submit(Connection& c, const Request& r) { return r.message && c.send(*r.message); }

namespace {

qv::MessagePtr awaitAnswer(Connection& c, const Expected& e, int timeoutMs, NoAnswer* why) {
  auto m = c.receiveMatching([&](const qv::Message& m) { return e.matches(m); }, timeoutMs);
  if (!m && why) *why = c.closed() ? NoAnswer::Closed : NoAnswer::TimedOut;
  return m;
}

}  // namespace

std::optional<TransferResult> collectTransfer(Connection& c, const Expected& e, int timeoutMs, NoAnswer* why) {
  auto m = awaitAnswer(c, e, timeoutMs, why);
  if (!m) return std::nullopt;
  auto result = parseTransferAnswer(std::move(m), e);
  if (!result && why) *why = NoAnswer::Malformed;
  return result;
}

std::optional<std::int64_t> collectValue(Connection& c, const Expected& e, int timeoutMs, NoAnswer* why) {
  auto m = awaitAnswer(c, e, timeoutMs, why);
  if (!m) return std::nullopt;
  auto value = parseValueAnswer(*m, e);
  if (!value && why) *why = NoAnswer::Malformed;
  return value;
}

std::optional<TransferResult> transfer(Connection& c, const Request& r, int timeoutMs, NoAnswer* why) {
  if (!submit(c, r)) {
    if (why) *why = NoAnswer::Closed;
    return std::nullopt;
  }
  return collectTransfer(c, r.expected, timeoutMs, why);
}

std::optional<std::int64_t> requestValue(Connection& c, const Request& r, int timeoutMs, NoAnswer* why) {
  if (!submit(c, r)) {
    if (why) *why = NoAnswer::Closed;
    return std::nullopt;
  }
  return collectValue(c, r.expected, timeoutMs, why);
}

}  // namespace qvusb
