// The device operations family of the wire layer: endpoint, restore and streams requests through
// encoder and the server's reader, at the protocol's offsets (written out here as numbers); the
// reader's refusals of overlong lists and short requests; and the one-value answers.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "net/wire/device_operations.hpp"

namespace {

using qv::MessageType;
using Bytes = std::vector<std::uint8_t>;

TEST(WireDeviceOperations, EndpointRequestsCarryTheEndpointAt33) {
  for (MessageType type : {MessageType::ClearHalt, MessageType::ResetEndpoint, MessageType::AbortEndpoint,
                           MessageType::ResetPipe}) {
    auto m = qv::proto::encodeEndpointRequest(type, 12, 0x81);
    EXPECT_TRUE(m->is(type));
    EXPECT_EQ(m->address(), 12u);
    ASSERT_EQ(m->payloadLength(), 4u);
    EXPECT_EQ(qv::readLe32(m->data() + 33), 0x81u);
    qv::PayloadReader reader(*m);
    EXPECT_EQ(qv::proto::readOperationEndpoint(reader), 0x81);
    EXPECT_FALSE(reader.failed());
  }
  qv::Message shortOne(MessageType::ClearHalt, 2);
  qv::PayloadReader reader(shortOne);
  qv::proto::readOperationEndpoint(reader);
  EXPECT_TRUE(reader.failed());
}

TEST(WireDeviceOperations, ARestoreRequestRoundTripsWithAtMostSixteenSettings) {
  struct Case {
    const char* what;
    Bytes settings;
    std::size_t kept;
  } cases[] = {
      {"none", {}, 0},
      {"three", {1, 0, 2}, 3},
      {"sixteen", Bytes(16, 3), 16},
      {"twenty, cut", Bytes(20, 4), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = qv::proto::encodeRestoreRequest(5, 2, c.settings);
    EXPECT_EQ(m->type(), 51);
    ASSERT_EQ(m->payloadLength(), 18u);
    EXPECT_EQ(m->data()[33], 2);
    EXPECT_EQ(m->data()[34], c.kept);
    EXPECT_TRUE(std::equal(c.settings.begin(), c.settings.begin() + c.kept, m->data() + 35));
    qv::PayloadReader reader(*m);
    const auto r = qv::proto::readRestoreRequest(reader);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(r.configuration, 2);
    EXPECT_EQ(r.count, c.kept);
    EXPECT_EQ(Bytes(r.alternates.begin(), r.alternates.end()), Bytes(c.settings.begin(), c.settings.begin() + c.kept));
  }
  // More than sixteen, or a list the payload does not hold, is refused.
  qv::Message tooMany(MessageType::ResetAndRestore, 20);
  tooMany.data()[34] = 17;
  qv::PayloadReader manyReader(tooMany);
  EXPECT_TRUE(qv::proto::readRestoreRequest(manyReader).alternates.empty());
  EXPECT_TRUE(manyReader.failed());
  qv::Message shortList(MessageType::ResetAndRestore, 3);
  shortList.data()[34] = 3;
  qv::PayloadReader shortReader(shortList);
  qv::proto::readRestoreRequest(shortReader);
  EXPECT_TRUE(shortReader.failed());
}

TEST(WireDeviceOperations, AStreamsRequestRoundTripsAndItsEndpointCountIsBounded) {
  const Bytes endpoints = {0x81, 0x02, 0x83};
  auto m = qv::proto::encodeStreamsRequest(MessageType::AllocStreams, 6, 16, endpoints);
  EXPECT_EQ(m->type(), 70);
  ASSERT_EQ(m->payloadLength(), 8u + 3);
  EXPECT_EQ(qv::readLe32(m->data() + 33), 16u);
  EXPECT_EQ(qv::readLe32(m->data() + 37), 3u);
  EXPECT_EQ(Bytes(m->data() + 41, m->data() + 44), endpoints);
  {
    qv::PayloadReader reader(*m);
    const auto r = qv::proto::readStreamsRequest(reader, 30);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(r.streams, 16u);
    EXPECT_EQ(Bytes(r.endpoints.begin(), r.endpoints.end()), endpoints);
  }
  {
    qv::PayloadReader reader(*m);
    EXPECT_TRUE(qv::proto::readStreamsRequest(reader, 2).endpoints.empty());
    EXPECT_TRUE(reader.failed()) << "more endpoints than allowed";
  }
  auto truncated = std::make_unique<qv::Message>(MessageType::FreeStreams, 10);
  std::memcpy(truncated->payload(), m->payload(), 10);
  qv::PayloadReader reader(*truncated);
  qv::proto::readStreamsRequest(reader, 30);
  EXPECT_TRUE(reader.failed()) << "the endpoint list is cut short";
}

TEST(WireDeviceOperations, AnswersAreOneValueTheirRequestsTagAndAddress) {
  auto request = qv::proto::encodeEndpointRequest(MessageType::ClearHalt, 44, 1);
  for (int i = 0; i < 20; ++i) request->data()[qv::kTagOffset + i] = std::uint8_t(i + 1);
  for (std::int32_t value : {0, 1, -19, INT32_MIN}) {
    auto reply = qv::proto::encodeOperationReply(*request, MessageType::ClearHaltReply, value);
    EXPECT_EQ(reply->type(), 27);
    EXPECT_EQ(reply->address(), 44u);
    EXPECT_EQ(std::memcmp(reply->data() + qv::kTagOffset, request->data() + qv::kTagOffset, 20), 0);
    ASSERT_EQ(reply->payloadLength(), 4u);
    EXPECT_EQ(std::int32_t(qv::readLe32(reply->data() + 33)), value);
    EXPECT_EQ(qv::proto::decodeOperationReply(*reply), value);
  }
  auto bound = qv::proto::encodeTimeBoundReply(*request, 0x100000005ULL);
  EXPECT_EQ(bound->type(), 82);
  ASSERT_EQ(bound->payloadLength(), 8u);
  EXPECT_EQ(qv::readLe32(bound->data() + 33), 5u);
  EXPECT_EQ(qv::readLe32(bound->data() + 37), 1u);
  EXPECT_EQ(qv::proto::decodeTimeBoundReply(*bound), 0x100000005LL);

  EXPECT_FALSE(qv::proto::decodeOperationReply(qv::Message(MessageType::ResetReply, 3)));
  EXPECT_FALSE(qv::proto::decodeOperationReply(qv::Message(MessageType::ResetReply, 8)));
  EXPECT_FALSE(qv::proto::decodeTimeBoundReply(qv::Message(MessageType::TimeBoundReply, 4)));
}

}  // namespace

namespace {

qv::Message taggedRequest(MessageType type) {
  qv::Message request(type, 0);
  request.setAddress(77);
  for (std::size_t i = qv::kTagOffset; i < qv::kAddressOffset; ++i) request.data()[i] = std::uint8_t(i);
  return request;
}

bool sameCorrelation(const qv::Message& a, const qv::Message& b) {
  return std::memcmp(a.data() + qv::kTagOffset, b.data() + qv::kTagOffset, qv::kCorrelationLength) == 0;
}

TEST(WireDeviceOperations, PortStatusAndPortPowerAtTheirOffsets) {
  const qv::Message request = taggedRequest(MessageType::PortStatusRequest);
  auto reply = qv::proto::encodePortStatusReply(request, -ENODEV, 0x0503);
  EXPECT_EQ(reply->type(), 21);
  EXPECT_TRUE(sameCorrelation(*reply, request));
  ASSERT_EQ(reply->payloadLength(), 6u);
  EXPECT_EQ(std::int32_t(qv::readLe32(reply->data() + 33)), -ENODEV);
  EXPECT_EQ(qv::readLe16(reply->data() + 37), 0x0503);
  const auto status = qv::proto::decodePortStatusReply(*reply);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result, -ENODEV);
  EXPECT_EQ(status->status, 0x0503);
  EXPECT_FALSE(qv::proto::decodePortStatusReply(qv::Message(MessageType::PortStatusReply, 4)));
  EXPECT_FALSE(qv::proto::decodePortStatusReply(qv::Message(MessageType::ResetReply, 6)));

  for (bool on : {false, true}) {
    auto power = qv::proto::encodePortPowerRequest(9, on);
    EXPECT_EQ(power->type(), 48);
    EXPECT_EQ(power->address(), 9u);
    ASSERT_EQ(power->payloadLength(), 1u);
    EXPECT_EQ(power->data()[33], on ? 1 : 0);
    qv::PayloadReader reader(*power);
    EXPECT_EQ(qv::proto::readPortPowerRequest(reader), on);
    EXPECT_FALSE(reader.failed());
  }
  qv::Message empty(MessageType::PortPower, 0);
  qv::PayloadReader emptyReader(empty);
  qv::proto::readPortPowerRequest(emptyReader);
  EXPECT_TRUE(emptyReader.failed());
}

TEST(WireDeviceOperations, DirectControlCarriesItsSetupAndOnlyOutData) {
  const Bytes data = {7, 8, 9};
  struct Case {
    std::uint8_t requestType;
    std::uint32_t payload;
  } cases[] = {{0x40, 8 + 3}, {0xC0, 8}};  // IN: the data are not sent
  for (const Case& c : cases) {
    auto m = qv::proto::encodeDirectControl(5, {c.requestType, 0x33, 0x0102, 0x0304, 3}, data);
    EXPECT_EQ(m->type(), 59);
    EXPECT_EQ(m->address(), 5u);
    ASSERT_EQ(m->payloadLength(), c.payload);
    EXPECT_EQ(m->data()[33], c.requestType);
    EXPECT_EQ(m->data()[34], 0x33);
    EXPECT_EQ(qv::readLe16(m->data() + 35), 0x0102);
    EXPECT_EQ(qv::readLe16(m->data() + 37), 0x0304);
    EXPECT_EQ(qv::readLe16(m->data() + 39), 3);
    qv::PayloadReader reader(*m);
    const auto r = qv::proto::readDirectControl(reader);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(r.setup.requestType, c.requestType);
    EXPECT_EQ(r.setup.value, 0x0102);
    EXPECT_EQ(r.setup.index, 0x0304);
    EXPECT_EQ(r.setup.length, 3);
    EXPECT_EQ(Bytes(r.outData.begin(), r.outData.end()), c.requestType & 0x80 ? Bytes{} : data);
  }
  // OUT data shorter than the setup's length, and a setup cut short.
  auto shortData = qv::proto::encodeDirectControl(5, {0x40, 1, 0, 0, 16}, data);
  qv::PayloadReader shortReader(*shortData);
  qv::proto::readDirectControl(shortReader);
  EXPECT_TRUE(shortReader.failed());
  qv::Message cut(MessageType::DirectControl, 2);
  qv::PayloadReader cutReader(cut);
  qv::proto::readDirectControl(cutReader);
  EXPECT_TRUE(cutReader.failed());
}

TEST(WireDeviceOperations, ADirectControlAnswerIsTheResultThenTheInData) {
  const qv::Message request = taggedRequest(MessageType::DirectControl);
  auto reply = qv::proto::encodeDirectControlReply(request, 4);
  EXPECT_EQ(reply->type(), 60);
  EXPECT_TRUE(sameCorrelation(*reply, request));
  ASSERT_EQ(reply->payloadLength(), 4u + 4);
  qv::proto::setOperationResult(*reply, 4);
  std::memcpy(reply->data() + 37, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(qv::readLe32(reply->data() + 33), 4u);
  const auto a = qv::proto::decodeDirectControlReply(*reply);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result, 4);
  EXPECT_EQ(a->data, (Bytes{1, 2, 3, 4}));

  auto out = qv::proto::encodeDirectControlReply(request, 0);
  qv::proto::setOperationResult(*out, -EPIPE);
  const auto outAnswer = qv::proto::decodeDirectControlReply(*out);
  ASSERT_TRUE(outAnswer);
  EXPECT_EQ(outAnswer->result, -EPIPE);
  EXPECT_TRUE(outAnswer->data.empty());
  EXPECT_FALSE(qv::proto::decodeDirectControlReply(qv::Message(MessageType::DirectControlReply, 3)));
}

TEST(WireDeviceOperations, CapableClientsAreACountThenFixedEntries) {
  const qv::Message request = taggedRequest(MessageType::CapableClientsRequest);
  const std::vector<qv::proto::CapableClient> clients = {{3, "tester", "desk"}, {0x0102, std::string(70, 'n'), ""}};
  auto reply = qv::proto::encodeCapableClients(request, clients);
  EXPECT_EQ(reply->type(), 90);
  EXPECT_TRUE(sameCorrelation(*reply, request));
  ASSERT_EQ(reply->payloadLength(), 4u + 2 * 130);
  EXPECT_EQ(qv::readLe32(reply->data() + 33), 2u);
  EXPECT_EQ(qv::readLe16(reply->data() + 37), 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply->data() + 37 + 2), "tester");
  EXPECT_STREQ(reinterpret_cast<const char*>(reply->data() + 37 + 66), "desk");
  EXPECT_EQ(qv::readLe16(reply->data() + 167), 0x0102);
  EXPECT_EQ(reply->data()[167 + 2 + 63], 0) << "a name ends in NUL inside its field";

  const auto decoded = qv::proto::decodeCapableClients(*reply);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].connectionId, 3);
  EXPECT_EQ((*decoded)[0].name, "tester");
  EXPECT_EQ((*decoded)[0].host, "desk");
  EXPECT_EQ((*decoded)[1].name, std::string(63, 'n'));
  EXPECT_EQ(qv::proto::decodeCapableClients(*qv::proto::encodeCapableClients(request, {}))->size(), 0u);

  for (std::uint32_t claimed : {1u, 3u, 0xffffffffu}) {
    auto m = reply->copy();
    qv::writeLe32(m->data() + 33, claimed);
    EXPECT_FALSE(qv::proto::decodeCapableClients(*m)) << claimed;
  }
}

}  // namespace
