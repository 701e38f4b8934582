// The remote command of the wire layer: the plain request through encoder and the server's read
// of its lengths, the answer through encoder and decoder, both at the protocol's offsets (written
// out here as numbers), and answers whose lengths disagree with their payload.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/wire/management.hpp"

namespace {

using qv::MessageType;

TEST(WireManagement, ARemoteCommandCarriesItsLengthsThenItsTexts) {
  auto m = qv::proto::encodeRemoteCommand("uptime", "route-1", "xyz");
  EXPECT_EQ(m->type(), 56);
  ASSERT_EQ(m->payloadLength(), 12u + 6 + 7 + 3);
  EXPECT_EQ(qv::readLe32(m->data() + 33), 6u);
  EXPECT_EQ(qv::readLe32(m->data() + 37), 7u);
  EXPECT_EQ(qv::readLe32(m->data() + 41), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data() + 45), 16), "uptimeroute-1xyz");
  qv::PayloadReader reader(*m);
  const auto l = qv::proto::readRemoteCommandLengths(reader);
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(l.command, 6u);
  EXPECT_EQ(l.first, 7u);
  EXPECT_EQ(l.second, 3u);

  qv::Message shortOne(MessageType::RemoteCommand, 11);
  qv::PayloadReader shortReader(shortOne);
  qv::proto::readRemoteCommandLengths(shortReader);
  EXPECT_TRUE(shortReader.failed());
}

TEST(WireManagement, AnAnswerRoundTripsWithItsRequestsRouting) {
  auto request = qv::proto::encodeRemoteCommand("ls", "ab", "cde");
  for (std::size_t i = qv::kTagOffset; i < qv::kPayloadLengthOffset; ++i) request->data()[i] = std::uint8_t(i);
  const std::string routing = "abcde";
  auto answer = qv::proto::encodeRemoteCommandAnswer(
      *request, "file\n", 2, 3, std::span(reinterpret_cast<const std::uint8_t*>(routing.data()), routing.size()));
  EXPECT_EQ(answer->type(), 57);
  EXPECT_EQ(std::memcmp(answer->data() + qv::kTagOffset, request->data() + qv::kTagOffset, qv::kCorrelationLength), 0);
  ASSERT_EQ(answer->payloadLength(), 12u + 5 + 5);
  EXPECT_EQ(qv::readLe32(answer->data() + 33), 5u);
  EXPECT_EQ(qv::readLe32(answer->data() + 37), 2u);
  EXPECT_EQ(qv::readLe32(answer->data() + 41), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->data() + 45), 10), "file\nabcde");
  auto a = qv::proto::decodeRemoteCommandAnswer(*answer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->output, "file\n");
  EXPECT_EQ(a->first, "ab");
  EXPECT_EQ(a->second, "cde");

  // Empty output and routing.
  auto empty = qv::proto::decodeRemoteCommandAnswer(*qv::proto::encodeRemoteCommandAnswer(*request, "", 0, 0, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->output, "");
}

TEST(WireManagement, AnAnswerWhoseLengthsDisagreeIsRefused) {
  auto good = qv::proto::encodeRemoteCommandAnswer(qv::Message(MessageType::RemoteCommand, 0), "out", 0, 0, {});
  for (std::uint32_t claimed : {2u, 4u, 0xffffffffu}) {
    auto m = good->copy();
    qv::writeLe32(m->data() + 33, claimed);
    EXPECT_FALSE(qv::proto::decodeRemoteCommandAnswer(*m)) << claimed;
  }
  EXPECT_FALSE(qv::proto::decodeRemoteCommandAnswer(qv::Message(MessageType::RemoteCommandReply, 11)));
  EXPECT_FALSE(qv::proto::decodeRemoteCommandAnswer(qv::Message(MessageType::RemoteCommand, 12)));
}

}  // namespace
