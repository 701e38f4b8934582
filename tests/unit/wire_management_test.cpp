// The management family of the wire layer, at the protocol's offsets (written out here as
// numbers): the text requests and the server's read of them, the reverse client list, the
// administration document and password, the remote command and its answer, and answers whose
// lengths disagree with their payload.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/wire/management.hpp"

namespace {

using qv::MessageType;

std::string payloadText(const qv::Message& m) {
  return std::string(reinterpret_cast<const char*>(m.data() + 33), m.payloadLength());
}

TEST(WireManagement, TextRequestsCarryTheirTextAndItsNul) {
  for (MessageType type :
       {MessageType::Rename, MessageType::CustomEvent, MessageType::AddReverseClient, MessageType::RemoveReverseClient}) {
    auto m = qv::proto::encodeTextRequest(type, "Attic hub");
    EXPECT_EQ(m->type(), qv::wire(type));
    EXPECT_EQ(payloadText(*m), std::string("Attic hub\0", 10));
    qv::PayloadReader reader(*m);
    EXPECT_EQ(qv::proto::readTextRequest(reader, 255, true), "Attic hub");
    EXPECT_FALSE(reader.failed());
  }
}

TEST(WireManagement, TheServerReadsATextRequestUpToItsNulOrLimit) {
  struct Case {
    std::string payload;
    std::size_t maxLength;
    bool required;
    std::string text;
    bool failed;
  } cases[] = {
      {std::string("name\0junk", 9), 100, true, "name", false},
      {"no terminator", 100, true, "no terminator", false},
      {"abcdef", 3, true, "abc", false},
      {"", 100, true, "", true},   // rename and custom events need a text
      {"", 100, false, "", false},  // a reverse client edit reads what there is
  };
  for (const Case& c : cases) {
    qv::Message m(MessageType::Rename, std::uint32_t(c.payload.size()));
    std::memcpy(m.data() + 33, c.payload.data(), c.payload.size());
    qv::PayloadReader reader(m);
    EXPECT_EQ(qv::proto::readTextRequest(reader, c.maxLength, c.required), c.text) << c.payload;
    EXPECT_EQ(reader.failed(), c.failed) << c.payload;
  }
}

TEST(WireManagement, TheReverseClientListIsUntaggedTextBeforeItsNul) {
  auto m = qv::proto::encodeReverseClientList("a:7573,b:7573");
  EXPECT_EQ(m->type(), 65);
  for (std::size_t i = 1; i < qv::kPayloadLengthOffset; ++i) EXPECT_EQ(m->data()[i], 0) << i;
  EXPECT_EQ(payloadText(*m), std::string("a:7573,b:7573\0", 14));
  EXPECT_EQ(qv::proto::decodeReverseClientList(*m), "a:7573,b:7573");
  EXPECT_EQ(qv::proto::decodeReverseClientList(*qv::proto::encodeReverseClientList("")), "");

  qv::Message noNul(MessageType::ReverseClientList, 3);
  std::memcpy(noNul.data() + 33, "a:1", 3);
  EXPECT_EQ(qv::proto::decodeReverseClientList(noNul), "a:1");
  EXPECT_FALSE(qv::proto::decodeReverseClientList(qv::Message(MessageType::IgnoredList, 1)));
}

TEST(WireManagement, TheAdministrationDocumentIsTheWholePayloadWithTheRequestsTag) {
  qv::Message request(MessageType::AdminMenuRequest, 0);
  for (std::size_t i = qv::kTagOffset; i < qv::kPayloadLengthOffset; ++i) request.data()[i] = std::uint8_t(i);
  const std::string document("<?xml?>\0<resource/>", 20);  // a NUL inside does not end it
  auto m = qv::proto::encodeAdminDocument(request, document);
  EXPECT_EQ(m->type(), 55);
  EXPECT_EQ(std::memcmp(m->data() + qv::kTagOffset, request.data() + qv::kTagOffset, qv::kCorrelationLength), 0);
  EXPECT_EQ(payloadText(*m), document);
  EXPECT_EQ(qv::proto::decodeAdminDocument(*m), document);
  EXPECT_FALSE(qv::proto::decodeAdminDocument(request));
}

TEST(WireManagement, ThePasswordIsReadUpToItsNulAndWhatFollowsIsChecked) {
  auto m = qv::proto::encodeAdminPassword("s3cret");
  EXPECT_EQ(m->type(), 69);
  EXPECT_EQ(payloadText(*m), "s3cret");  // no NUL of its own
  struct Case {
    std::string payload, password;
    bool junk, failed;
  } cases[] = {
      {"s3cret", "s3cret", false, false},
      {std::string("s3cret\0\0\0", 9), "s3cret", false, false},
      {std::string("s3\0cret", 7), "s3", true, false},
      {std::string("\0", 1), "", false, false},
      {"", "", false, true},
  };
  for (const Case& c : cases) {
    qv::Message request(MessageType::SetAdminPassword, std::uint32_t(c.payload.size()));
    std::memcpy(request.data() + 33, c.payload.data(), c.payload.size());
    qv::PayloadReader reader(request);
    const auto t = qv::proto::readAdminPassword(reader);
    EXPECT_EQ(t.password, c.password) << c.payload;
    EXPECT_EQ(t.junkAfterNul, c.junk) << c.payload;
    EXPECT_EQ(reader.failed(), c.failed) << c.payload;
  }
}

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
