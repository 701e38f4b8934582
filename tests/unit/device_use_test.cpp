// The client library's device requests and answers as bytes: what each request puts where, how
// answers are checked against the request that asked for them, the descriptor walk that finds
// endpoints, and the texts the tool shows.

#include "device_use.hpp"
#include "transfer_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/message.hpp"

namespace qvusb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::MessageType;

Bytes payloadOf(const qv::Message& m) { return Bytes(m.payload(), m.payload() + m.payloadLength()); }

// Little-endian helpers for expected payloads.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}

// An answer as the server builds it: the request's bytes 5 to 28, then the payload.
qv::MessagePtr answerTo(const Request& r, MessageType type, const Bytes& payload) {
  auto m = qv::Message::replyTo(*r.message, type, std::uint32_t(payload.size()));
  if (!payload.empty()) std::memcpy(m->payload(), payload.data(), payload.size());
  return m;
}

// --- requests ---------------------------------------------------------------------------------------

struct RequestCase {
  const char* name;
  Request request;
  MessageType type, answer;
  Bytes payload;
};

std::vector<RequestCase> requestCases() {
  std::vector<RequestCase> cases;
  const Bytes cbw = {0x55, 0x53, 0x42, 0x43, 1, 2, 3};
  {
    Bytes p;
    put32(p, 0x81);
    p.push_back(kShortNotOk);
    put32(p, kUrbBulk);
    put32(p, 512);
    cases.push_back({"bulk IN asks for a length and carries no data",
                     bulkRequest(23, 0x81, cbw, 512, kUrbBulk, kShortNotOk), MessageType::BulkTransfer,
                     MessageType::BulkReply, p});
  }
  {
    Bytes p;
    put32(p, 0x02);
    p.push_back(0);
    put32(p, kUrbInterrupt);
    put32(p, std::uint32_t(cbw.size()));
    p.insert(p.end(), cbw.begin(), cbw.end());
    cases.push_back({"interrupt OUT carries its data", bulkRequest(23, 0x02, cbw, 999, kUrbInterrupt),
                     MessageType::BulkTransfer, MessageType::BulkReply, p});
  }
  {
    Bytes p;
    put32(p, 0x83);
    p.push_back(0);
    put32(p, 7);  // the stream id where type 18 has the URB type
    put32(p, 4096);
    cases.push_back({"stream IN names its stream", streamRequest(23, 0x83, 7, {}, 4096), MessageType::StreamTransfer,
                     MessageType::BulkReply, p});
  }
  {
    Bytes p;
    put32(p, 0);
    put32(p, kShortNotOk);
    p.insert(p.end(), {0x80, 6});
    put16(p, 0x0100);
    put16(p, 0);
    put16(p, 18);
    cases.push_back({"control IN: the setup and no data", controlRequest(23, {0x80, 6, 0x0100, 0, 18}, cbw, kShortNotOk),
                     MessageType::ControlTransfer, MessageType::ControlReply, p});
  }
  {
    Bytes p;
    put32(p, 0);
    put32(p, 0);
    p.insert(p.end(), {0x21, 9});
    put16(p, 0x0200);
    put16(p, 1);
    put16(p, std::uint16_t(cbw.size()));  // wLength follows the data, whatever the caller said
    p.insert(p.end(), cbw.begin(), cbw.end());
    cases.push_back({"control OUT: the setup and the data", controlRequest(23, {0x21, 9, 0x0200, 1, 99}, cbw),
                     MessageType::ControlTransfer, MessageType::ControlReply, p});
  }
  {
    const Bytes data = {1, 2, 3, 4, 5};
    Bytes p;
    put32(p, 0x01);
    p.push_back(0);
    put32(p, 5);
    put32(p, 0);
    put32(p, 2);
    for (std::uint32_t length : {3u, 2u}) {
      put32(p, length);
      put32(p, 0);
      put32(p, 0);
    }
    p.insert(p.end(), data.begin(), data.end());
    cases.push_back({"isochronous OUT: the packet table, then the data", isoRequest(23, 0x01, {3, 2}, data),
                     MessageType::IsoTransfer, MessageType::IsoReply, p});
  }
  {
    Bytes p;
    put32(p, 0x82);
    p.push_back(0);
    put32(p, 384);
    put32(p, 0);
    put32(p, 2);
    for (int i = 0; i < 2; ++i) {
      put32(p, 192);
      put32(p, 0);
      put32(p, 0);
    }
    cases.push_back({"packed isochronous IN: the table only", isoRequest(23, 0x82, {192, 192}, {}, true),
                     MessageType::IsoPackedTransfer, MessageType::IsoPackedReply, p});
  }
  {
    Bytes p = {2, 3, 0, 1, 1};
    p.resize(18);
    const Bytes alternates = {0, 1, 1};
    cases.push_back({"reset and restore: configuration, count, settings",
                     resetAndRestoreRequest(23, 2, alternates), MessageType::ResetAndRestore,
                     MessageType::ResetReply, p});
  }
  {
    Bytes p;
    put32(p, 16);
    put32(p, 2);
    p.insert(p.end(), {0x83, 0x04});
    const Bytes endpoints = {0x83, 0x04};
    cases.push_back({"allocate streams", allocStreamsRequest(23, 16, endpoints), MessageType::AllocStreams,
                     MessageType::AllocStreamsReply, p});
    Bytes f;
    put32(f, 0);
    put32(f, 2);
    f.insert(f.end(), {0x83, 0x04});
    cases.push_back({"free streams", freeStreamsRequest(23, endpoints), MessageType::FreeStreams,
                     MessageType::FreeStreamsReply, f});
  }
  const struct {
    MessageType request, answer;
  } endpointOps[] = {{MessageType::ClearHalt, MessageType::ClearHaltReply},
                     {MessageType::ResetEndpoint, MessageType::ResetEndpointReply},
                     {MessageType::AbortEndpoint, MessageType::AbortEndpointReply},
                     {MessageType::ResetPipe, MessageType::ResetPipeReply}};
  for (const auto& op : endpointOps) {
    Bytes p;
    put32(p, 0x81);
    cases.push_back({"endpoint operation", endpointRequest(op.request, 23, 0x81), op.request, op.answer, p});
  }
  cases.push_back({"reset", resetRequest(23), MessageType::ResetDevice, MessageType::ResetReply, {}});
  cases.push_back({"time bound", timeBoundRequest(23), MessageType::TimeBound, MessageType::TimeBoundReply, {}});
  cases.push_back({"time idle", timeIdleRequest(23), MessageType::TimeIdle, MessageType::TimeIdleReply, {}});
  return cases;
}

TEST(ClientDeviceRequests, PutEveryFieldAtItsOffsetAndExpectTheirAnswerType) {
  for (const auto& c : requestCases()) {
    SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(qv::wire(c.type)));
    const qv::Message& m = *c.request.message;
    ASSERT_TRUE(m.wellFormed());
    EXPECT_TRUE(m.is(c.type));
    EXPECT_EQ(m.address(), 23u);
    EXPECT_EQ(payloadOf(m), c.payload);
    EXPECT_EQ(c.request.expected.type, c.answer);
    EXPECT_EQ(0, std::memcmp(c.request.expected.tag.data(), m.data() + qv::kTagOffset, 20));
  }
}

TEST(ClientDeviceRequests, EachCarriesAFreshTag) {
  auto a = resetRequest(23), b = resetRequest(23);
  EXPECT_NE(a.expected.tag, b.expected.tag);
  EXPECT_NE(a.expected.tag, (std::array<std::uint8_t, 20>{}));
}

// --- answers ------------------------------------------------------------------------------------------

TEST(ClientTransferAnswers, ControlInHandsBackTheBytesThatArrived) {
  auto r = controlRequest(23, {0x80, 6, 0x0100, 0, 18});
  Bytes p = {0x80, 6, 0, 1, 0, 0, 18, 0};
  put32(p, 0);
  put32(p, 4);
  p.insert(p.end(), {18, 1, 0x20, 3});
  p.resize(16 + 18);
  auto result = parseTransferAnswer(answerTo(r, MessageType::ControlReply, p), r.expected);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->actual, 4u);
  EXPECT_EQ(Bytes(result->data.begin(), result->data.end()), (Bytes{18, 1, 0x20, 3}));
}

TEST(ClientTransferAnswers, BulkResultIsTheCountOrTheStatus) {
  auto in = bulkRequest(23, 0x81, {}, 8);
  Bytes p;
  put32(p, 3);
  p.insert(p.end(), {'a', 'b', 'c', 0, 0, 0, 0, 0});
  auto ok = parseTransferAnswer(answerTo(in, MessageType::BulkReply, p), in.expected);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 0);
  EXPECT_EQ(std::string(ok->data.begin(), ok->data.end()), "abc");

  Bytes stalled;
  put32(stalled, std::uint32_t(-32));
  stalled.resize(12);
  auto failed = parseTransferAnswer(answerTo(in, MessageType::BulkReply, stalled), in.expected);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, -32);
  EXPECT_EQ(failed->actual, 0u);
  EXPECT_TRUE(failed->data.empty());

  auto out = bulkRequest(23, 0x02, Bytes(31, 0x55), 0);
  Bytes sent;
  put32(sent, 31);
  auto written = parseTransferAnswer(answerTo(out, MessageType::BulkReply, sent), out.expected);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->actual, 31u);
}

struct Refused {
  const char* name;
  Request request;
  MessageType type;
  Bytes payload;
  bool otherTag = false;
};

TEST(ClientTransferAnswers, AnswersThatDisagreeWithTheirRequestAreRefused) {
  Bytes bulkIn8;
  put32(bulkIn8, 8);
  bulkIn8.resize(12);
  Bytes count9 = {9, 0, 0, 0};
  count9.resize(12);
  Bytes outWithData;
  put32(outWithData, 4);
  outWithData.resize(8);
  Bytes controlLong(16 + 4);
  controlLong[12] = 5;  // actual 5 of a wLength of 4
  Bytes iso(12 + 24);  // a table of two packets
  Bytes packedTooLong(12 + 24 + 10);
  packedTooLong[0] = 10;
  std::memcpy(&packedTooLong[12], "\xc0\0\0\0\x0a\0\0\0", 8);  // packet 0: 192 long, 10 arrived
  std::memcpy(&packedTooLong[24], "\xc0\0\0\0\x05\0\0\0", 8);  // packet 1: 5 more than the data holds
  std::vector<Refused> cases;
  cases.push_back({"another request's tag", bulkRequest(23, 0x81, {}, 8), MessageType::BulkReply, bulkIn8, true});
  cases.push_back({"the wrong type", bulkRequest(23, 0x81, {}, 8), MessageType::ControlReply, bulkIn8});
  cases.push_back({"IN data shorter than asked", bulkRequest(23, 0x81, {}, 16), MessageType::BulkReply, bulkIn8});
  cases.push_back({"more bytes than asked for", bulkRequest(23, 0x81, {}, 8), MessageType::BulkReply, count9});
  cases.push_back({"data in an OUT answer", bulkRequest(23, 0x02, Bytes(4), 0), MessageType::BulkReply, outWithData});
  cases.push_back({"control actual over wLength", controlRequest(23, {0x80, 6, 0x100, 0, 4}), MessageType::ControlReply,
                   controlLong});
  cases.push_back({"an isochronous table of another size", isoRequest(23, 0x01, {192, 192, 192}, Bytes(576)),
                   MessageType::IsoReply, iso});
  cases.push_back({"packed packets beyond the data", isoRequest(23, 0x82, {192, 192}, {}, true),
                   MessageType::IsoPackedReply, packedTooLong});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = answerTo(c.request, c.type, c.payload);
    if (c.otherTag) answer->data()[qv::kTagOffset] ^= 1;
    EXPECT_FALSE(parseTransferAnswer(std::move(answer), c.request.expected));
  }
}

// An isochronous IN answer with packets of nominal length 192 and actual lengths 100, 0 and 50,
// each packet's bytes holding its index + 1.
Bytes isoInAnswer(bool packed) {
  const std::uint32_t actual[] = {100, 0, 50};
  Bytes p;
  put32(p, 150);
  put32(p, 1);     // error count
  put32(p, 4242);  // start frame
  for (std::uint32_t a : actual) {
    put32(p, 192);
    put32(p, a);
    put32(p, a ? 0 : std::uint32_t(-18));
  }
  for (int i = 0; i < 3; ++i) {
    p.insert(p.end(), actual[i], std::uint8_t(i + 1));
    if (!packed) p.insert(p.end(), 192 - actual[i], 0xee);
  }
  return p;
}

TEST(ClientTransferAnswers, IsochronousPacketsAreFoundUnpackedAndPacked) {
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed (76)" : "at nominal offsets (37)");
    auto r = isoRequest(23, 0x82, {192, 192, 192}, {}, packed);
    auto result = parseTransferAnswer(
        answerTo(r, packed ? MessageType::IsoPackedReply : MessageType::IsoReply, isoInAnswer(packed)), r.expected);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->actual, 150u);
    EXPECT_EQ(result->errorCount, 1u);
    EXPECT_EQ(result->startFrame, 4242u);
    ASSERT_EQ(result->packets.size(), 3u);
    EXPECT_EQ(result->packets[1].status, -18);
    for (int i = 0; i < 3; ++i) {
      const auto& d = result->packets[i].data;
      EXPECT_EQ(d.size(), result->packets[i].actual);
      EXPECT_EQ(Bytes(d.begin(), d.end()), Bytes(d.size(), std::uint8_t(i + 1))) << "packet " << i;
    }
  }
}

TEST(ClientTransferAnswers, APackedRequestMayBeAnsweredUnpackedWithAFailure) {
  auto r = isoRequest(23, 0x82, {192, 192}, {}, true);
  Bytes p;
  put32(p, std::uint32_t(-71));
  p.resize(12 + 24 + 384);
  auto result = parseTransferAnswer(answerTo(r, MessageType::IsoReply, p), r.expected);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, -71);
  EXPECT_TRUE(result->data.empty());
}

TEST(ClientTransferAnswers, ARefusalMayComeWithoutItsDataArea) {
  Bytes gone;
  put32(gone, std::uint32_t(-19));
  Bytes control(16);
  qv::writeLe32(&control[8], std::uint32_t(-19));
  Bytes iso = gone;
  iso.resize(12 + 24);
  const struct {
    const char* name;
    Request request;
    MessageType type;
    Bytes payload;
  } cases[] = {{"bulk IN", bulkRequest(23, 0x81, {}, 512), MessageType::BulkReply, gone},
               {"control IN", controlRequest(23, {0x80, 6, 0x100, 0, 18}), MessageType::ControlReply, control},
               {"isochronous IN", isoRequest(23, 0x82, {192, 192}), MessageType::IsoReply, iso}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = parseTransferAnswer(answerTo(c.request, c.type, c.payload), c.request.expected);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, -19);
    EXPECT_EQ(refused->actual, 0u);
    EXPECT_TRUE(refused->data.empty());
    // Without a failure the short shape is a protocol error: the data would be missing.
    Bytes success = c.payload;
    std::fill(success.begin(), success.end(), 0);
    EXPECT_FALSE(parseTransferAnswer(answerTo(c.request, c.type, success), c.request.expected));
  }
}

TEST(ClientValueAnswers, AreThirtyTwoBitButTimeBoundIsSixtyFour) {
  auto idle = timeIdleRequest(23);
  Bytes never;
  put32(never, 0x80000000u);
  EXPECT_EQ(parseValueAnswer(*answerTo(idle, MessageType::TimeIdleReply, never), idle.expected), kNeverUsed);
  auto bound = timeBoundRequest(23);
  Bytes seconds;
  put32(seconds, 7);
  put32(seconds, 1);
  EXPECT_EQ(parseValueAnswer(*answerTo(bound, MessageType::TimeBoundReply, seconds), bound.expected),
            (std::int64_t(1) << 32) + 7);
  EXPECT_FALSE(parseValueAnswer(*answerTo(bound, MessageType::TimeBoundReply, never), bound.expected));
  auto halt = endpointRequest(MessageType::ClearHalt, 23, 0x81);
  Bytes gone;
  put32(gone, std::uint32_t(-19));
  EXPECT_EQ(parseValueAnswer(*answerTo(halt, MessageType::ClearHaltReply, gone), halt.expected), -19);
  EXPECT_FALSE(parseValueAnswer(*answerTo(halt, MessageType::ResetEndpointReply, gone), halt.expected));
}

// --- binding ------------------------------------------------------------------------------------------

TEST(ClientBindAnswer, FieldsAtTheirOffsets) {
  qv::Message m(MessageType::BindReply, 65878);
  m.setAddress(23);
  std::uint8_t* p = m.data();
  qv::writeLe32(p + 33, std::uint32_t(kBindPasswordRequired));
  p[37] = kSpeedSuper;
  p[38] = 18;
  p[38 + 65552] = 0xaa;  // the block's last byte
  std::memcpy(p + 65591, "QEMU USB MSD", 12);
  std::memset(p + 65719, 'S', 128);  // a serial that fills its field has no NUL
  std::memcpy(p + 65847, "qz00000000c0ffee42", 18);
  auto r = parseBindReply(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, 23u);
  EXPECT_EQ(r->result, kBindPasswordRequired);
  EXPECT_FALSE(r->bound());
  EXPECT_EQ(r->speed, kSpeedSuper);
  ASSERT_EQ(r->descriptors.size(), 65553u);
  EXPECT_EQ(r->descriptors.front(), 18);
  EXPECT_EQ(r->descriptors.back(), 0xaa);
  EXPECT_EQ(r->product, "QEMU USB MSD");
  EXPECT_EQ(r->serial, std::string(128, 'S'));
  EXPECT_EQ(r->serverSerial, "qz00000000c0ffee42");

  EXPECT_FALSE(parseBindReply(qv::Message(MessageType::BindReply, 65877)));
  EXPECT_FALSE(parseBindReply(qv::Message(MessageType::DeviceDescription, 65878)));
}

TEST(ClientBindAnswer, ResultTexts) {
  const struct {
    std::int32_t code;
    const char* text;
  } cases[] = {{1, "1 BIND_OK"},
               {-1, "-1 BIND_ERROR"},
               {-4, "-4 BIND_UNAUTHORIZED"},
               {-7, "-7 BIND_PASSWORD_REQUIRED"},
               {-8, "-8 (refused by the authorization script)"},
               {-9, "-9 BIND_IN_USE"},
               {-3, "-3 BIND UNKNOWN ERROR"},
               {0, "0 BIND UNKNOWN ERROR"}};
  for (const auto& c : cases) EXPECT_EQ(bindResultText(c.code), c.text);
}

TEST(ClientUnbindNotice, CarriesItsValue) {
  qv::Message kick(MessageType::UnbindNotice, 4);
  qv::writeLe32(kick.payload(), qv::kUnbindNoticeKicked);
  EXPECT_EQ(parseUnbindNotice(kick), qv::kUnbindNoticeKicked);
  EXPECT_FALSE(parseUnbindNotice(qv::Message(MessageType::UnbindNotice, 8)));
}

// --- descriptors --------------------------------------------------------------------------------------

// A SuperSpeed device with a USB Attached SCSI interface: alternate setting 0 is Bulk-Only (two bulk
// endpoints), alternate setting 1 has four pipes, each with its companion and pipe usage descriptor.
Bytes uasDescriptors() {
  Bytes d = {18, 1, 0x20, 3, 0, 0, 0, 9, 0x46, 0xf4, 3, 0, 0, 0, 1, 2, 3, 1};
  Bytes config = {9, 2, 0, 0, 1, 1, 0, 0xc0, 0};
  config.insert(config.end(), {9, 4, 0, 0, 2, 8, 6, 0x50, 0});
  config.insert(config.end(), {7, 5, 0x81, 2, 0, 4, 0, 6, 0x30, 0, 0, 0, 0});
  config.insert(config.end(), {7, 5, 0x02, 2, 0, 4, 0, 6, 0x30, 0, 0, 0, 0});
  config.insert(config.end(), {9, 4, 0, 1, 4, 8, 6, 0x62, 0});
  const std::uint8_t pipes[][2] = {{0x04, 1}, {0x83, 2}, {0x85, 3}, {0x06, 4}};
  for (const auto& pipe : pipes) {
    config.insert(config.end(), {7, 5, pipe[0], 2, 0, 4, 0});
    config.insert(config.end(), {6, 0x30, 0, std::uint8_t(pipe[1] == 1 ? 0 : 4), 0, 0});
    config.insert(config.end(), {4, 0x24, pipe[1], 0});
  }
  qv::writeLe16(&config[2], std::uint16_t(config.size()));
  d.insert(d.end(), config.begin(), config.end());
  d.resize(65553);
  return d;
}

TEST(ClientDescriptors, EndpointsOfEachSettingWithStreamsAndPipes) {
  const Bytes d = uasDescriptors();
  auto endpoints = endpointsOf(d);
  ASSERT_EQ(endpoints.size(), 6u);
  EXPECT_EQ(endpoints[0].address, 0x81);
  EXPECT_TRUE(endpoints[0].in());
  EXPECT_EQ(endpoints[0].transferType(), kTransferBulk);
  EXPECT_EQ(endpoints[0].maxPacketSize, 1024);
  EXPECT_EQ(endpoints[0].interfaceProtocol, 0x50);
  EXPECT_EQ(endpoints[0].alternateSetting, 0);
  EXPECT_EQ(endpoints[0].pipeId, 0);
  const struct {
    std::uint8_t address, pipe, streams;
  } uas[] = {{0x04, 1, 0}, {0x83, 2, 4}, {0x85, 3, 4}, {0x06, 4, 4}};
  for (int i = 0; i < 4; ++i) {
    const Endpoint& e = endpoints[2 + i];
    EXPECT_EQ(e.address, uas[i].address);
    EXPECT_EQ(e.alternateSetting, 1);
    EXPECT_EQ(e.interfaceProtocol, 0x62);
    EXPECT_EQ(e.pipeId, uas[i].pipe);
    EXPECT_EQ(e.maxStreamsExponent, uas[i].streams);
  }
}

TEST(ClientDescriptors, TheWalkStopsAtABrokenDescriptorOrTheTotalLength) {
  Bytes d = uasDescriptors();
  Bytes broken = d;
  broken[18 + 9 + 9 + 13] = 0;  // the second endpoint's length
  EXPECT_EQ(endpointsOf(broken).size(), 1u);
  Bytes shortTotal = d;
  qv::writeLe16(&shortTotal[20], 9 + 9 + 13);  // only the first endpoint lies inside
  EXPECT_EQ(endpointsOf(shortTotal).size(), 1u);
  EXPECT_TRUE(endpointsOf(Bytes(65553, 0)).empty());
  EXPECT_TRUE(endpointsOf(Bytes(20, 0)).empty());
}

// --- texts --------------------------------------------------------------------------------------------

TEST(ClientTransferText, HexDumpLines) {
  Bytes b;
  for (int i = 0; i < 20; ++i) b.push_back(std::uint8_t(0x41 + i));
  b[1] = 0;
  EXPECT_EQ(hexDump(b),
            "00000000  41 00 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A.CDEFGHIJKLMNOP|\n"
            "00000010  51 52 53 54                                       |QRST|\n");
  EXPECT_EQ(hexDump({}), "");
}

TEST(ClientTransferText, ReadsHexAndNumbers) {
  EXPECT_EQ(parseHex("55 53:42aB"), (Bytes{0x55, 0x53, 0x42, 0xab}));
  EXPECT_EQ(parseHex(""), Bytes{});
  EXPECT_FALSE(parseHex("555"));
  EXPECT_FALSE(parseHex("5 5"));
  EXPECT_FALSE(parseHex("zz"));
  EXPECT_EQ(hexString(Bytes{0x0f, 0xa0}), "0fa0");

  const struct {
    const char* text;
    std::uint32_t max;
    std::optional<std::uint32_t> value;
  } numbers[] = {{"129", 255, 129},     {"0x81", 255, 0x81},  {"0X1f", 255, 0x1f},   {"256", 255, std::nullopt},
                 {"0x", 255, std::nullopt}, {"-1", 255, std::nullopt}, {"1e3", 9999, std::nullopt},
                 {"4294967295", 0xffffffffu, 0xffffffffu}, {"4294967296", 0xffffffffu, std::nullopt}};
  for (const auto& n : numbers) EXPECT_EQ(parseNumber(n.text, n.max), n.value) << n.text;
  EXPECT_EQ(statusText(-32), "Broken pipe (-32)");
}

}  // namespace
}  // namespace qvusb
