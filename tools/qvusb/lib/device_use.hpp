#pragma once
// Using a shared device through a client session: binding and unbinding it, the notices about a
// binding, and the transfers and device operations a bound device takes.
//
// Requests are built and answers read by pure functions, so both can be checked without a server.
// Every request but the bind carries a fresh random tag and its answer copies it; the bind answer
// carries a zero tag and is known by its type and device address. A Request keeps what its answer
// must look like (Expected), so the answer of a transfer is checked against the request that asked
// for it: an answer whose size disagrees with the request is refused as a protocol error.
//
// Requests may be pipelined: send several, then collect their answers in any order; answers that
// arrive for other requests meanwhile are kept by the Connection for later calls.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client.hpp"
#include "net/message.hpp"
#include "net/wire/bind.hpp"
#include "net/wire/transfers.hpp"
#include "usb/usb_constants.hpp"

namespace qvusb {

// --- binding -------------------------------------------------------------------------------------

// Results of a bind (answer 39) and their names: the wire layer's (net/wire/bind.hpp).
using qv::kBindOk, qv::kBindUnknownError, qv::kBindError, qv::kBindUnauthorized, qv::kBindMaxClientsExceeded,
    qv::kBindTryAgain, qv::kBindPasswordRequired, qv::kBindRefusedByScript, qv::kBindInUse;
using qv::bindResultName;

// Device speed codes of the bind answer.
inline constexpr uint8_t kSpeedLow = 0, kSpeedFull = 1, kSpeedHigh = 2, kSpeedSuper = 3;
// "low", "full", "high", "super", or "speed N".
std::string speedName(uint8_t speed);

using BindReply = qv::proto::BindReply;

// Type 39 with payloadLength 65878, else nullopt.
inline std::optional<BindReply> parseBindReply(const qv::Message& m) { return qv::proto::decodeBindReply(m); }

// Type 7 with a 4-byte payload: qv::kUnbindNoticeUnbound or qv::kUnbindNoticeKicked (or whatever
// other value a server sends), else nullopt.
inline std::optional<uint32_t> parseUnbindNotice(const qv::Message& m) { return qv::proto::decodeUnbindNotice(m); }

// --- descriptors ---------------------------------------------------------------------------------

// One endpoint of one interface setting.
struct Endpoint {
  uint8_t interfaceNumber = 0, alternateSetting = 0;
  uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0;
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // bits 0-1: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 0;
  uint8_t interval = 0;
  uint8_t maxStreamsExponent = 0;  // bulk: the SuperSpeed companion's MaxStreams (2^n streams)
  uint8_t pipeId = 0;              // USB Attached SCSI pipe usage: 1 command, 2 status, 3 data in, 4 data out
  bool in() const { return address & qv::kUsbDirIn; }
  uint8_t transferType() const { return attributes & 3; }
};
inline constexpr uint8_t kTransferIsochronous = 1, kTransferBulk = 2, kTransferInterrupt = 3;

// Every endpoint of every interface setting of the first configuration in a descriptor block, in
// the order they are described. The walk stops at a descriptor that is empty or runs past the
// configuration's total length.
std::vector<Endpoint> endpointsOf(std::span<const uint8_t> descriptors);

// --- requests and their answers --------------------------------------------------------------------

// What an answer must be: its type (a packed isochronous request may also be answered unpacked, with
// type 37), the request's tag and device address, and the sizes that fix the answer's layout.
struct Expected {
  qv::MessageType type{};
  std::array<uint8_t, 20> tag{};
  uint32_t address = 0;
  bool in = false;                       // data flows towards the client
  uint32_t length = 0;                   // bulk length, control wLength, isochronous total
  std::vector<uint32_t> packetLengths;   // isochronous: nominal length of each packet

  bool matches(const qv::Message& m) const;
};

struct Request {
  qv::MessagePtr message;
  Expected expected;
};

// The setup packet of a control transfer, as the wire layer lays it out.
using ControlSetup = qv::proto::SetupPacket;

// Transfer flag bit 1: an IN transfer that ends short is an error.
inline constexpr uint32_t kShortNotOk = 2;
// usbfs URB types of a type 18 request.
inline constexpr uint8_t kUrbInterrupt = 1, kUrbBulk = 3;

// 13. For IN, `out` is ignored and setup.length bytes are asked for; for OUT, setup.length must
// equal out.size() (the builder sets it).
Request controlRequest(uint32_t address, ControlSetup setup, std::span<const uint8_t> out = {},
                       uint32_t flags = 0);
// 18. Bit 7 of `endpoint` chooses the direction: IN asks for `inLength` bytes, OUT sends `out`.
Request bulkRequest(uint32_t address, uint8_t endpoint, std::span<const uint8_t> out, uint32_t inLength,
                    uint8_t urbType = kUrbBulk, uint8_t flags = 0);
// 74: a bulk transfer on stream `streamId`.
Request streamRequest(uint32_t address, uint8_t endpoint, uint32_t streamId, std::span<const uint8_t> out,
                      uint32_t inLength, uint8_t flags = 0);
// 36, or 77 when `packed` (IN data answered without the gaps of short packets). OUT sends `out`,
// whose size must be the sum of the packet lengths.
Request isoRequest(uint32_t address, uint8_t endpoint, const std::vector<uint32_t>& packetLengths,
                   std::span<const uint8_t> out = {}, bool packed = false);
// 22 reset, answered by 23.
Request resetRequest(uint32_t address);
// 51: reset, then configuration `configuration` (0: keep) and the alternate setting of each
// interface from 0 on (at most 16). Answered by 23.
Request resetAndRestoreRequest(uint32_t address, uint8_t configuration, std::span<const uint8_t> alternateSettings);
// 26 clear halt, 28 reset endpoint, 30 abort endpoint, 50 reset pipe: one endpoint each.
Request endpointRequest(qv::MessageType type, uint32_t address, uint8_t endpoint);
// 70: `streams` streams on each endpoint; answered with the count obtained.
Request allocStreamsRequest(uint32_t address, uint32_t streams, std::span<const uint8_t> endpoints);
// 72.
Request freeStreamsRequest(uint32_t address, std::span<const uint8_t> endpoints);
// 81: seconds since the bind; the server answers only while someone holds the device.
Request timeBoundRequest(uint32_t address);
// 85: seconds since the device's last operation; kNeverUsed when it never had one.
Request timeIdleRequest(uint32_t address);
inline constexpr int64_t kNeverUsed = -2147483648LL;

struct IsoPacket {
  uint32_t length = 0, actual = 0;
  int32_t status = 0;
  std::span<const uint8_t> data;  // IN: the packet's `actual` bytes, inside the answer
};

// The outcome of a transfer (answers 14, 19, 37, 76).
struct TransferResult {
  int32_t status = 0;   // 0, or a negative errno
  uint32_t actual = 0;  // bytes moved; 0 when the status is negative (bulk and isochronous answers carry one or the other)
  std::span<const uint8_t> data;  // IN: the bytes that arrived, inside `answer`
  uint32_t errorCount = 0, startFrame = 0;  // isochronous
  std::vector<IsoPacket> packets;           // isochronous
  qv::MessagePtr answer;                    // owns the bytes `data` points at
};

// The answer of a transfer request, checked against what it asked for; nullopt when the answer's
// type, tag or size disagrees with it.
std::optional<TransferResult> parseTransferAnswer(qv::MessagePtr answer, const Expected& e);
// The value of a device operation or query answer (23, 27, 29, 31, 32, 71, 73, 86: 32-bit; 82:
// 64-bit), checked as above.
std::optional<int64_t> parseValueAnswer(const qv::Message& answer, const Expected& e);

// --- on a session ----------------------------------------------------------------------------------

// 25, then the bind answer for this address. nullopt when none came in time: the server says
// nothing about an unknown device, a hub, or a device it is still giving to someone else.
std::optional<BindReply> bindDevice(Connection& c, uint32_t address, int timeoutMs);
// 35, then this device's unbind notice: its value. A notice already received (a kick, a device
// pulled out) is returned without asking: an unbind request for a device someone else holds now
// would take it from them. nullopt when no notice came in time.
std::optional<uint32_t> unbindDevice(Connection& c, uint32_t address, int timeoutMs);

// Why an answer was not had, for messages to people.
enum class NoAnswer { TimedOut, Closed, Malformed };

// Sends the request; false when the stream failed.
bool submit(Connection& c, const Request& r);
// Waits for the answer of a submitted request; nullopt on timeout, a closed stream or an answer
// that disagrees with the request, and then *why (when given) says which.
std::optional<TransferResult> collectTransfer(Connection& c, const Expected& e, int timeoutMs,
                                              NoAnswer* why = nullptr);
std::optional<int64_t> collectValue(Connection& c, const Expected& e, int timeoutMs, NoAnswer* why = nullptr);
// submit, then collect.
std::optional<TransferResult> transfer(Connection& c, const Request& r, int timeoutMs, NoAnswer* why = nullptr);
std::optional<int64_t> requestValue(Connection& c, const Request& r, int timeoutMs, NoAnswer* why = nullptr);

}  // namespace qvusb
