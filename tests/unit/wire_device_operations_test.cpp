// The device operations family of the wire layer: endpoint, restore and streams requests through
// encoder and the server's reader, at the protocol's offsets (written out here as numbers); the
// reader's refusals of overlong lists and short requests; and the one-value answers.

#include <gtest/gtest.h>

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
