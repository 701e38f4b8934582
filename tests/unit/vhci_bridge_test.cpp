// The vhci bridge as bytes: kernel commands in, protocol requests out; server answers in, kernel
// answers out. The server is played here by answering the bridge's requests by hand, and what the
// kernel would read is parsed back into headers, data and packet descriptors.

#include "vhci_bridge.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/message.hpp"
#include "played_transfers.hpp"
#include "usb_descriptors.hpp"
#include "vhci_commands.hpp"

namespace qvusb {
namespace {

using Bytes = std::vector<uint8_t>;
using qv::MessageType;

constexpr uint32_t kAddress = 23, kDevid = 0x00020003;

// A device with two configurations:
//   1: interface 0 (bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83);
//      interface 1 alt 0 (nothing), alt 1 (isochronous IN 0x84, interrupt IN 0x86)
//   2: interface 0 (interrupt OUT 0x02)
Bytes descriptors() {
  using namespace usbdesc;
  return bindBlock(device(2),
                   {configuration(1, 2,
                                  {interface(0, 0, 3), endpoint(0x81, 2), endpoint(0x02, 2), endpoint(0x83, 3),
                                   interface(1, 0, 0), interface(1, 1, 2), endpoint(0x84, 1), endpoint(0x86, 3)}),
                    configuration(2, 2, {interface(0, 0, 1), endpoint(0x02, 3)})});
}

using vhcicmd::header;
using vhcicmd::IsoDesc;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A CMD_SUBMIT as vhci writes it: header, OUT data, packet descriptors.
Bytes submit(uint32_t seqnum, uint32_t ep, bool in, uint32_t length, const Bytes& out = {}, uint32_t flags = 0,
             std::array<uint8_t, 8> setup = {}, const std::vector<IsoDesc>& packets = {}) {
  return vhcicmd::submit(kDevid, seqnum, ep, in, length, out, flags, setup, packets);
}

Bytes unlink(uint32_t seqnum, uint32_t target) { return vhcicmd::unlink(kDevid, seqnum, target); }

// What the kernel reads back, one entry per RET_SUBMIT or RET_UNLINK.
struct Ret {
  VhciHeader h;
  Bytes data;
  std::vector<VhciIsoPacket> packets;
  int32_t status() const { return int32_t(h.transferFlags); }
};

// Parses the kernel's input; `submits` tells which seqnums were IN and how many packets they had.
std::vector<Ret> kernelReads(VhciBridge& b) {
  Bytes all;
  for (auto& o : b.takeKernelOutput()) {
    all.insert(all.end(), o.head.begin(), o.head.end());
    all.insert(all.end(), o.data.begin(), o.data.end());
    all.insert(all.end(), o.tail.begin(), o.tail.end());
  }
  std::vector<Ret> rets;
  std::size_t at = 0;
  while (at + kVhciHeaderLength <= all.size()) {
    Ret r;
    r.h = parseVhciHeader(std::span<const uint8_t, kVhciHeaderLength>(&all[at], kVhciHeaderLength));
    at += kVhciHeaderLength;
    if (r.h.command == kVhciRetSubmit) {
      if (r.h.direction == kVhciDirIn) {
        r.data.assign(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + r.h.bufferLength));
        at += r.h.bufferLength;
      }
      for (uint32_t i = 0; i < r.h.numberOfPackets; ++i, at += kVhciIsoDescriptorLength)
        r.packets.push_back({be32(&all[at]), be32(&all[at + 4]), be32(&all[at + 8]), int32_t(be32(&all[at + 12]))});
    }
    rets.push_back(std::move(r));
  }
  EXPECT_EQ(at, all.size()) << "the kernel's input ends inside an answer";
  return rets;
}

qv::MessagePtr reply(const qv::Message& request, MessageType type, const Bytes& payload) {
  auto m = qv::Message::replyTo(request, type, uint32_t(payload.size()));
  if (!payload.empty()) std::memcpy(m->payload(), payload.data(), payload.size());
  return m;
}

void putLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

using played::bulkAnswer;
using played::controlAnswer;

struct BridgeTest : ::testing::Test {
  VhciBridge bridge{kAddress, descriptors()};

  void kernel(const Bytes& b) { ASSERT_TRUE(bridge.fromKernel(b)) << bridge.failure(); }
  std::vector<qv::MessagePtr> requests() { return bridge.takeRequests(); }
  qv::MessagePtr onlyRequest() {
    auto r = requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? nullptr : std::move(r[0]);
  }
  void server(qv::MessagePtr m) { ASSERT_TRUE(bridge.fromServer(m)); }
  // The transfer type a bulk-like endpoint gets now: the URB type of its type 18 request, or 0
  // for an isochronous request.
  uint8_t urbTypeFor(uint8_t endpoint, uint32_t seqnum) {
    const bool in = endpoint & 0x80;
    kernel(submit(seqnum, endpoint & 0x0f, in, in ? 8 : 2, in ? Bytes{} : Bytes{1, 2}));
    auto r = onlyRequest();
    if (!r || !r->is(MessageType::BulkTransfer)) return 0;
    const uint8_t type = r->data()[38];
    server(bulkAnswer(*r, in ? 8 : 2, Bytes(8, 1)));
    kernelReads(bridge);
    return type;
  }
};

// --- submits become requests ---------------------------------------------------------------------

TEST_F(BridgeTest, EachSubmitBecomesTheRequestOfItsEndpointType) {
  const std::array<uint8_t, 8> getDescriptor = {0x80, 6, 0, 1, 0, 0, 18, 0};
  kernel(submit(1, 0, true, 18, {}, 0, getDescriptor));
  kernel(submit(2, 1, true, 512, {}, kUrbShortNotOk));
  kernel(submit(3, 2, false, 4, {9, 8, 7, 6}));
  kernel(submit(4, 3, true, 8));
  auto r = requests();
  ASSERT_EQ(r.size(), 4u) << "every submit goes out before any answer";

  EXPECT_TRUE(r[0]->is(MessageType::ControlTransfer));
  EXPECT_EQ(Bytes(r[0]->data() + 41, r[0]->data() + 49), Bytes(getDescriptor.begin(), getDescriptor.end()));

  struct Case {
    uint8_t endpoint, urbType, flags;
    uint32_t length;
    Bytes out;
  } cases[] = {{0x81, kUrbBulk, uint8_t(kShortNotOk), 512, {}},
               {0x02, kUrbBulk, 0, 4, {9, 8, 7, 6}},
               {0x83, kUrbInterrupt, 0, 8, {}}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = cases[i];
    const qv::Message& m = *r[i + 1];
    SCOPED_TRACE(int(c.endpoint));
    ASSERT_TRUE(m.is(MessageType::BulkTransfer));
    EXPECT_EQ(m.address(), kAddress);
    EXPECT_EQ(m.data()[33], c.endpoint);
    EXPECT_EQ(m.data()[37], c.flags);
    EXPECT_EQ(qv::readLe32(m.data() + 38), c.urbType);
    EXPECT_EQ(qv::readLe32(m.data() + 42), c.length);
    EXPECT_EQ(Bytes(m.data() + 46, m.data() + m.size()), c.out);
  }
  EXPECT_EQ(bridge.inFlight(), 4u);
}

TEST_F(BridgeTest, ConfigurationAndInterfaceChangesKeepTheEndpointTypesCurrent) {
  EXPECT_EQ(urbTypeFor(0x86, 1), kUrbBulk) << "0x86 exists only in alternate setting 1";
  EXPECT_EQ(urbTypeFor(0x02, 2), kUrbBulk);

  // SET_INTERFACE 1/1 answered with a stall changes nothing; answered 0 it switches.
  const std::array<uint8_t, 8> setInterface = {0x01, 11, 1, 0, 1, 0, 0, 0};
  kernel(submit(3, 0, false, 0, {}, 0, setInterface));
  server(controlAnswer(*onlyRequest(), -EPIPE, 0));
  ASSERT_EQ(kernelReads(bridge).at(0).status(), -EPIPE);
  EXPECT_EQ(urbTypeFor(0x86, 4), kUrbBulk);
  kernel(submit(5, 0, false, 0, {}, 0, setInterface));
  server(controlAnswer(*onlyRequest(), 0, 0));
  kernelReads(bridge);
  EXPECT_EQ(urbTypeFor(0x86, 6), kUrbInterrupt);

  // Configuration 2 makes 0x02 an interrupt endpoint and resets the alternate settings.
  const std::array<uint8_t, 8> setConfiguration = {0x00, 9, 2, 0, 0, 0, 0, 0};
  kernel(submit(7, 0, false, 0, {}, 0, setConfiguration));
  server(controlAnswer(*onlyRequest(), 0, 0));
  kernelReads(bridge);
  EXPECT_EQ(bridge.configuration(), 2);
  EXPECT_EQ(urbTypeFor(0x02, 8), kUrbInterrupt);
  EXPECT_EQ(urbTypeFor(0x86, 9), kUrbBulk);
}

// --- answers become RET_SUBMIT -------------------------------------------------------------------

TEST_F(BridgeTest, BulkAnswersReachTheKernelWithTheirStatusAndData) {
  struct Case {
    const char* name;
    uint32_t flags;
    int32_t result;  // what the server answers: actual length, or a negative status
    int32_t status;  // what the kernel gets
    uint32_t actual;
  } cases[] = {
      {"whole", 0, 512, 0, 512},
      {"short", 0, 100, 0, 100},
      {"short, but the URB said SHORT_NOT_OK", kUrbShortNotOk, 100, -EREMOTEIO, 100},
      {"stall", 0, -EPIPE, -EPIPE, 0},
      {"device gone", 0, -ENODEV, -ENODEV, 0},
      {"a status no errno has", 0, -70000, -EPROTO, 0},
  };
  uint32_t seqnum = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel(submit(++seqnum, 1, true, 512, {}, c.flags));
    auto r = onlyRequest();
    Bytes data(c.result > 0 ? std::size_t(c.result) : 0);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    server(bulkAnswer(*r, c.result, data));
    auto rets = kernelReads(bridge);
    ASSERT_EQ(rets.size(), 1u);
    EXPECT_EQ(rets[0].h.command, kVhciRetSubmit);
    EXPECT_EQ(rets[0].h.seqnum, seqnum);
    EXPECT_EQ(rets[0].h.devid, kDevid);
    EXPECT_EQ(rets[0].status(), c.status);
    EXPECT_EQ(rets[0].h.bufferLength, c.actual);
    EXPECT_EQ(rets[0].data, Bytes(data.begin(), data.begin() + c.actual));
  }
  EXPECT_EQ(bridge.inFlight(), 0u);
}

TEST_F(BridgeTest, AnswersInAnyOrderGoToTheirOwnSeqnums) {
  kernel(submit(7, 1, true, 4));
  kernel(submit(8, 2, false, 3, {1, 2, 3}));
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  server(bulkAnswer(*r[1], 3));
  server(bulkAnswer(*r[0], 4, {0xa, 0xb, 0xc, 0xd}));
  auto rets = kernelReads(bridge);
  ASSERT_EQ(rets.size(), 2u);
  EXPECT_EQ(rets[0].h.seqnum, 8u);
  EXPECT_EQ(rets[0].h.bufferLength, 3u);
  EXPECT_TRUE(rets[0].data.empty()) << "an OUT answer carries no data";
  EXPECT_EQ(rets[1].h.seqnum, 7u);
  EXPECT_EQ(rets[1].data, (Bytes{0xa, 0xb, 0xc, 0xd}));
}

TEST_F(BridgeTest, AnAnswerThatDoesNotFitItsRequestFailsOnlyThatUrb) {
  kernel(submit(1, 1, true, 16));
  auto r = onlyRequest();
  Bytes shortPayload;
  putLe32(shortPayload, 16);
  shortPayload.resize(4 + 8);  // 8 bytes of room for 16 asked
  server(reply(*r, MessageType::BulkReply, shortPayload));
  auto rets = kernelReads(bridge);
  ASSERT_EQ(rets.size(), 1u);
  EXPECT_EQ(rets[0].status(), -EPROTO);
  EXPECT_EQ(rets[0].h.bufferLength, 0u);
  EXPECT_FALSE(bridge.failed());

  // A failed isochronous URB still carries its descriptors: vhci reads them for every answer.
  kernel(submit(2, 4, true, 384, {}, 0, {}, {{0, 192}, {192, 192}}));
  server(reply(*onlyRequest(), MessageType::IsoPackedReply, {1, 2}));
  rets = kernelReads(bridge);
  ASSERT_EQ(rets.size(), 1u);
  EXPECT_EQ(rets[0].status(), -EPROTO);
  EXPECT_EQ(rets[0].h.numberOfPackets, 2u);
  ASSERT_EQ(rets[0].packets.size(), 2u);
  EXPECT_EQ(rets[0].packets[1].offset, 192u);
  EXPECT_EQ(rets[0].packets[1].actual, 0u);

  // Messages that answer nothing of the bridge are left to the caller.
  auto notice = std::make_unique<qv::Message>(MessageType::UnbindNotice, 4);
  notice->setAddress(kAddress);
  EXPECT_FALSE(bridge.fromServer(notice));
  EXPECT_TRUE(notice) << "a message the bridge does not take stays with the caller";
}

TEST_F(BridgeTest, ControlInDataIsCutToTheKernelsBuffer) {
  // The setup asks for 255 bytes but the URB's buffer holds 64: the device is asked for 64.
  kernel(submit(1, 0, true, 64, {}, 0, {0x80, 6, 0, 2, 0, 0, 255, 0}));
  auto r = onlyRequest();
  EXPECT_EQ(qv::readLe16(r->data() + 47), 64);
  server(controlAnswer(*r, 0, 34, Bytes(34, 0x5a)));
  auto rets = kernelReads(bridge);
  ASSERT_EQ(rets.size(), 1u);
  EXPECT_EQ(rets[0].h.bufferLength, 34u);
  EXPECT_EQ(rets[0].data, Bytes(34, 0x5a));
}

// --- isochronous ---------------------------------------------------------------------------------

TEST_F(BridgeTest, IsochronousInIsPackedWithEachDescriptorAtItsOwnOffset) {
  kernel(submit(1, 4, true, 576, {}, 0, {}, {{0, 192}, {192, 192}, {384, 192}}));
  auto r = onlyRequest();
  ASSERT_TRUE(r->is(MessageType::IsoPackedTransfer));
  EXPECT_EQ(qv::readLe32(r->data() + 46), 3u);
  // The server's packed answer: 100, 0 and 50 bytes moved.
  Bytes payload;
  putLe32(payload, 150);
  putLe32(payload, 1);   // error count
  putLe32(payload, 77);  // start frame
  const uint32_t actual[] = {100, 0, 50};
  const int32_t status[] = {0, -EXDEV, 0};
  for (int i = 0; i < 3; ++i) {
    putLe32(payload, 192);
    putLe32(payload, actual[i]);
    putLe32(payload, uint32_t(status[i]));
  }
  Bytes data(150);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  payload.insert(payload.end(), data.begin(), data.end());
  server(reply(*r, MessageType::IsoPackedReply, payload));

  auto rets = kernelReads(bridge);
  ASSERT_EQ(rets.size(), 1u);
  const Ret& ret = rets[0];
  EXPECT_EQ(ret.status(), 0);
  EXPECT_EQ(ret.h.bufferLength, 150u);
  EXPECT_EQ(ret.h.numberOfPackets, 3u);
  EXPECT_EQ(ret.h.startFrame, 77u);
  EXPECT_EQ(ret.h.interval, 1u) << "the error count";
  EXPECT_EQ(ret.data, data);
  ASSERT_EQ(ret.packets.size(), 3u);
  uint32_t sum = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ret.packets[i].offset, uint32_t(192 * i));
    EXPECT_EQ(ret.packets[i].length, 192u);
    EXPECT_EQ(ret.packets[i].actual, actual[i]);
    EXPECT_EQ(ret.packets[i].status, status[i]);
    sum += ret.packets[i].actual;
  }
  EXPECT_EQ(sum, ret.h.bufferLength) << "vhci drops the connection when these differ";
}

TEST_F(BridgeTest, IsochronousOutGathersEachPacketFromItsOffset) {
  Bytes buffer(40);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i);
  // Packets at 0 (8 bytes) and 20 (10 bytes): the bytes between them are not sent.
  kernel(submit(1, 4, false, 40, buffer, 0, {}, {{0, 8}, {20, 10}}));
  auto r = onlyRequest();
  ASSERT_TRUE(r->is(MessageType::IsoTransfer));
  const std::size_t dataAt = 50 + 12 * 2;
  Bytes sent(r->data() + dataAt, r->data() + r->size());
  Bytes expected(buffer.begin(), buffer.begin() + 8);
  expected.insert(expected.end(), buffer.begin() + 20, buffer.begin() + 30);
  EXPECT_EQ(sent, expected);

  Bytes payload;
  putLe32(payload, 18);
  putLe32(payload, 0);
  putLe32(payload, 0);
  for (uint32_t length : {8u, 10u}) {
    putLe32(payload, length);
    putLe32(payload, length);
    putLe32(payload, 0);
  }
  server(reply(*r, MessageType::IsoReply, payload));
  auto rets = kernelReads(bridge);
  ASSERT_EQ(rets.size(), 1u);
  EXPECT_EQ(rets[0].h.bufferLength, 18u);
  ASSERT_EQ(rets[0].packets.size(), 2u);
  EXPECT_EQ(rets[0].packets[1].offset, 20u);
  EXPECT_EQ(rets[0].packets[1].actual, 10u);
}

// --- unlinks -------------------------------------------------------------------------------------

TEST_F(BridgeTest, AnUnlinkOfNothingInFlightIsAnsweredAtOnce) {
  kernel(submit(1, 1, true, 4));
  server(bulkAnswer(*onlyRequest(), 4, {1, 2, 3, 4}));
  kernelReads(bridge);
  for (uint32_t target : {1u, 999u}) {  // answered already, never seen
    SCOPED_TRACE(target);
    kernel(unlink(50 + target, target));
    EXPECT_TRUE(requests().empty()) << "nothing to abort";
    auto rets = kernelReads(bridge);
    ASSERT_EQ(rets.size(), 1u);
    EXPECT_EQ(rets[0].h.command, kVhciRetUnlink);
    EXPECT_EQ(rets[0].h.seqnum, 50 + target);
    EXPECT_EQ(rets[0].status(), 0);
  }
}

TEST_F(BridgeTest, AnUnlinkInFlightAbortsTheEndpointAndIsAnsweredByWhatTheUrbDid) {
  struct Case {
    const char* name;
    uint32_t ep;
    bool in;
    uint32_t length;   // the URB's buffer
    int32_t result;
    bool submitFirst;  // RET_SUBMIT, then RET_UNLINK 0; otherwise RET_UNLINK -ECONNRESET alone
  } cases[] = {{"discarded with nothing moved", 1, true, 8, 0, false},
               {"cancelled status", 1, true, 8, -ECONNRESET, false},
               {"completed before the abort took", 1, true, 8, 8, true},
               {"failed before the abort took", 1, true, 8, -EPIPE, true},
               {"OUT discarded with nothing moved", 2, false, 8, 0, false},
               {"OUT completed before the abort took", 2, false, 8, 8, true},
               // A zero-length URB has nothing to move: success means it completed.
               {"zero-length IN completed before the abort took", 1, true, 0, 0, true},
               {"zero-length OUT completed before the abort took", 2, false, 0, 0, true},
               {"zero-length IN cancelled", 1, true, 0, -ECONNRESET, false}};
  uint32_t seqnum = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t target = ++seqnum, unlinker = ++seqnum;
    kernel(submit(target, c.ep, c.in, c.length, c.in ? Bytes{} : Bytes(c.length, 0x44)));
    auto transfer = onlyRequest();
    kernel(unlink(unlinker, target));
    auto abort = onlyRequest();
    ASSERT_TRUE(abort->is(MessageType::AbortEndpoint));
    EXPECT_EQ(abort->address(), kAddress);
    EXPECT_EQ(qv::readLe32(abort->payload()), c.in ? 0x80u | c.ep : c.ep);
    EXPECT_TRUE(kernelReads(bridge).empty()) << "the unlink waits for the transfer's answer";

    server(played::abortAnswer(*abort));
    EXPECT_TRUE(kernelReads(bridge).empty()) << "the abort's own answer goes nowhere";
    server(bulkAnswer(*transfer, c.result, Bytes(c.length, 0x33)));
    auto rets = kernelReads(bridge);
    if (c.submitFirst) {
      ASSERT_EQ(rets.size(), 2u);
      EXPECT_EQ(rets[0].h.command, kVhciRetSubmit);
      EXPECT_EQ(rets[0].h.seqnum, target);
      EXPECT_EQ(rets[0].status(), c.result < 0 ? c.result : 0);
      EXPECT_EQ(rets[0].h.bufferLength, c.result > 0 ? uint32_t(c.result) : 0u);
      EXPECT_EQ(rets[1].h.command, kVhciRetUnlink);
      EXPECT_EQ(rets[1].h.seqnum, unlinker);
      EXPECT_EQ(rets[1].status(), 0);
    } else {
      ASSERT_EQ(rets.size(), 1u) << "never a RET_SUBMIT for a cancelled URB";
      EXPECT_EQ(rets[0].h.command, kVhciRetUnlink);
      EXPECT_EQ(rets[0].h.seqnum, unlinker);
      EXPECT_EQ(rets[0].status(), -ECONNRESET);
    }
    EXPECT_EQ(bridge.inFlight(), 0u);
  }
}

TEST_F(BridgeTest, AnUnlinkTheServerNeverSettlesIsAnsweredAfterTheGraceTime) {
  const auto t0 = VhciBridge::Clock::time_point{} + std::chrono::hours(1);
  ASSERT_TRUE(bridge.fromKernel(submit(1, 1, true, 8), t0));
  auto transfer = onlyRequest();
  ASSERT_TRUE(bridge.fromKernel(unlink(2, 1), t0));
  requests();
  bridge.expire(t0 + std::chrono::seconds(9), std::chrono::seconds(10));
  EXPECT_TRUE(kernelReads(bridge).empty());
  bridge.expire(t0 + std::chrono::seconds(10), std::chrono::seconds(10));
  auto rets = kernelReads(bridge);
  ASSERT_EQ(rets.size(), 1u);
  EXPECT_EQ(rets[0].h.command, kVhciRetUnlink);
  EXPECT_EQ(rets[0].status(), -ECONNRESET);
  // The transfer's late answer is taken and dropped: the kernel has given that URB back.
  server(bulkAnswer(*transfer, 8, Bytes(8, 1)));
  EXPECT_TRUE(kernelReads(bridge).empty());
}

// --- the kernel's byte stream --------------------------------------------------------------------

TEST_F(BridgeTest, CommandsSplitAnywhereGiveTheSameRequests) {
  Bytes stream = submit(1, 2, false, 5, {1, 2, 3, 4, 5});
  for (const Bytes& b : {submit(2, 1, true, 64), submit(3, 4, false, 6, {9, 9, 9, 8, 8, 8}, 0, {}, {{0, 3}, {3, 3}}),
                         unlink(4, 2)})
    stream.insert(stream.end(), b.begin(), b.end());
  VhciBridge whole(kAddress, descriptors());
  ASSERT_TRUE(whole.fromKernel(stream));
  auto expected = whole.takeRequests();
  ASSERT_EQ(expected.size(), 4u);
  for (std::size_t i = 0; i < stream.size(); ++i) kernel(Bytes{stream[i]});
  auto got = requests();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]->type(), expected[i]->type());
    // Tags differ (fresh per request); everything after the header is the same.
    EXPECT_EQ(Bytes(got[i]->payload(), got[i]->payload() + got[i]->payloadLength()),
              Bytes(expected[i]->payload(), expected[i]->payload() + expected[i]->payloadLength()));
  }
}

TEST(VhciBridgeInput, StreamsTheKernelNeverSendsBreakTheBridgeForGood) {
  VhciHeader unknown;
  unknown.command = 9;
  VhciHeader badEndpoint;
  badEndpoint.command = kVhciCmdSubmit;
  badEndpoint.ep = 16;
  struct Case {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"unknown command", header(unknown)},
      {"endpoint above 15", header(badEndpoint)},
      {"length above the bound", submit(1, 1, true, kVhciMaxTransfer + 1)},
      {"too many packets", submit(1, 4, true, 0, {}, 0, {}, std::vector<IsoDesc>(kVhciMaxPackets + 1, {0, 0}))},
      {"packet outside its buffer", submit(1, 4, true, 100, {}, 0, {}, {{0, 50}, {60, 41}})},
      {"packets on the control endpoint", submit(1, 0, true, 100, {}, 0, {}, {{0, 50}})},
      {"packets overlapping beyond their buffer", submit(1, 4, true, 100, {}, 0, {}, {{0, 60}, {0, 60}})},
      {"seqnum reused in flight", [] {
         Bytes b = submit(5, 1, true, 8), again = submit(5, 1, true, 8);
         b.insert(b.end(), again.begin(), again.end());
         return b;
       }()},
      {"unlinked twice", [] {
         Bytes b = submit(5, 1, true, 8), u1 = unlink(6, 5), u2 = unlink(7, 5);
         b.insert(b.end(), u1.begin(), u1.end());
         b.insert(b.end(), u2.begin(), u2.end());
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VhciBridge b(kAddress, descriptors());
    EXPECT_FALSE(b.fromKernel(c.stream));
    EXPECT_TRUE(b.failed());
    EXPECT_FALSE(b.failure().empty());
    b.takeRequests();
    EXPECT_FALSE(b.fromKernel(submit(100, 1, true, 8)));
    EXPECT_TRUE(b.takeRequests().empty()) << "a broken bridge makes no more requests";
  }
}

TEST(VhciEndpointMap, ReadsEveryConfigurationAndRefusesOnesItLacks) {
  EndpointMap map(descriptors());
  EXPECT_EQ(map.configuration(), 1);
  EXPECT_EQ(map.typeOf(0x81), kTransferBulk);
  EXPECT_EQ(map.typeOf(0x84), std::nullopt) << "alternate setting 0 is active";
  EXPECT_FALSE(map.setConfiguration(3));
  EXPECT_FALSE(map.setInterface(1, 2));
  EXPECT_FALSE(map.setInterface(5, 0));
  EXPECT_TRUE(map.setInterface(1, 1));
  EXPECT_EQ(map.typeOf(0x84), kTransferIsochronous);
  EXPECT_TRUE(map.setConfiguration(0));
  EXPECT_EQ(map.typeOf(0x81), std::nullopt) << "unconfigured";
  EXPECT_EQ(EndpointMap(Bytes(65553, 0)).typeOf(0x81), std::nullopt);
}

}  // namespace
}  // namespace qvusb
