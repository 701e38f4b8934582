// The bind family of the wire layer: the bind reply and unbind notice through encoder and decoder,
// the reply's layout at the protocol's offsets (written out here as numbers, so that a moved
// field cannot pass by moving in both codecs at once), the shapes the decoders refuse, the result
// names of the protocol and of the log, and the writer's bounds.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/wire/bind.hpp"
#include "net/wire/payload_writer.hpp"

namespace {

using qv::MessageType;
using Bytes = std::vector<std::uint8_t>;

std::string textAt(const qv::Message& m, std::size_t at) { return reinterpret_cast<const char*>(m.data() + at); }

TEST(WireBind, ARepliesFieldsSurviveTheRoundTripCutToTheirRoom) {
  struct Case {
    const char* what;
    std::int32_t result;
    std::size_t descriptorBytes, productLength, serialLength, serverSerialLength;
    std::size_t keptProduct, keptSerial, keptServerSerial, keptDescriptors;
  } cases[] = {
      {"ordinary", qv::kBindOk, 50, 12, 11, 18, 12, 11, 18, 50},
      {"refused, no device", qv::kBindInUse, 0, 0, 0, 18, 0, 0, 18, 0},
      {"fields at their limits", qv::kBindPasswordRequired, 65553, 121, 127, 63, 121, 127, 63, 65553},
      {"fields over their limits", qv::kBindRefusedByScript, 70000, 200, 200, 100, 121, 127, 63, 65553},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes descriptors(c.descriptorBytes);
    for (std::size_t i = 0; i < descriptors.size(); ++i) descriptors[i] = std::uint8_t(i * 7 + 1);
    const std::string product(c.productLength, 'p'), serial(c.serialLength, 's'), server(c.serverSerialLength, 'q');
    qv::proto::BindReplyFields f;
    f.address = 0x01020304;
    f.result = c.result;
    f.speed = 3;
    f.descriptors = descriptors;
    f.product = product;
    f.serial = serial;
    f.serverSerial = server;
    auto m = qv::proto::encodeBindReply(f);
    ASSERT_TRUE(m->wellFormed());
    auto r = qv::proto::decodeBindReply(*m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, 0x01020304u);
    EXPECT_EQ(r->result, c.result);
    EXPECT_EQ(r->bound(), c.result == qv::kBindOk);
    EXPECT_EQ(r->speed, 3);
    ASSERT_EQ(r->descriptors.size(), 65553u);
    EXPECT_TRUE(std::equal(r->descriptors.begin(), r->descriptors.begin() + c.keptDescriptors, descriptors.begin()));
    EXPECT_TRUE(std::all_of(r->descriptors.begin() + c.keptDescriptors, r->descriptors.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(r->product, product.substr(0, c.keptProduct));
    EXPECT_EQ(r->serial, serial.substr(0, c.keptSerial));
    EXPECT_EQ(r->serverSerial, server.substr(0, c.keptServerSerial));
  }
}

TEST(WireBind, TheReplyIsLaidOutAtTheProtocolsOffsets) {
  const Bytes descriptors = {18, 1, 0x10, 0x02};
  qv::proto::BindReplyFields f;
  f.address = 77;
  f.result = qv::kBindUnauthorized;
  f.speed = 2;
  f.descriptors = descriptors;
  f.product = "QEMU USB MSD";
  f.serial = "QVSTICK0001";
  f.serverSerial = "qz00000000c0ffee42";
  auto m = qv::proto::encodeBindReply(f);
  const std::uint8_t* p = m->data();
  EXPECT_EQ(p[0], 39);
  EXPECT_EQ(m->payloadLength(), 65878u);
  EXPECT_EQ(m->address(), 77u);
  EXPECT_EQ(std::memcmp(p + 5, Bytes(20, 0).data(), 20), 0) << "the bind reply's tag is zero";
  EXPECT_EQ(std::int32_t(qv::readLe32(p + 33)), -4);
  EXPECT_EQ(p[37], 2);
  EXPECT_EQ(std::memcmp(p + 38, descriptors.data(), descriptors.size()), 0);
  EXPECT_EQ(textAt(*m, 65591), "QEMU USB MSD");
  EXPECT_EQ(textAt(*m, 65719), "QVSTICK0001");
  EXPECT_EQ(textAt(*m, 65847), "qz00000000c0ffee42");
  EXPECT_EQ(p[65847 + 63], 0) << "the server serial field ends in a NUL";
}

TEST(WireBind, TheDecodersRefuseOtherTypesSizesAndTornMessages) {
  EXPECT_FALSE(qv::proto::decodeBindReply(qv::Message(MessageType::DeviceDescription, 65878)));
  EXPECT_FALSE(qv::proto::decodeBindReply(qv::Message(MessageType::BindReply, 65877)));
  EXPECT_FALSE(qv::proto::decodeBindReply(qv::Message(MessageType::BindReply, 0)));
  // A header that claims the full payload over a shorter block.
  auto torn = qv::Message::forReceive(33 + 100);
  std::memset(torn->data(), 0, torn->size());
  torn->data()[0] = 39;
  qv::writeLe32(torn->data() + qv::kPayloadLengthOffset, 65878);
  EXPECT_FALSE(qv::proto::decodeBindReply(*torn));

  EXPECT_FALSE(qv::proto::decodeUnbindNotice(qv::Message(MessageType::UnbindNotice, 3)));
  EXPECT_FALSE(qv::proto::decodeUnbindNotice(qv::Message(MessageType::UnbindNotice, 8)));
  EXPECT_FALSE(qv::proto::decodeUnbindNotice(qv::Message(MessageType::ErrorText, 4)));
}

TEST(WireBind, AnUnbindNoticeCarriesItsValueAndDevice) {
  for (std::uint32_t value : {qv::kUnbindNoticeUnbound, qv::kUnbindNoticeKicked, 0xdeadbeefu}) {
    auto m = qv::proto::encodeUnbindNotice(123, value);
    EXPECT_EQ(m->type(), 7);
    EXPECT_EQ(m->address(), 123u);
    EXPECT_EQ(m->payloadLength(), 4u);
    EXPECT_EQ(qv::readLe32(m->data() + 33), value);
    EXPECT_EQ(qv::proto::decodeUnbindNotice(*m), value);
  }
}

// The protocol names -9 and leaves -8 unnamed; the server's log names only -7 to 1. Clients show
// the first, the log the second.
TEST(WireBind, ADevicePasswordIsTheWholePayloadAndItsAnswerOnlyTheAddress) {
  auto m = qv::proto::encodeDevicePassword(21, "s3cret");
  EXPECT_EQ(m->type(), 66);
  EXPECT_EQ(m->address(), 21u);
  ASSERT_EQ(m->payloadLength(), 6u);  // no NUL
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data() + 33), 6), "s3cret");
  struct Case {
    std::string payload;
    std::optional<std::string> password;
  } cases[] = {
      {"s3cret", "s3cret"},
      {std::string("ab\0cd", 5), "ab"},
      {std::string(127, 'a'), std::string(127, 'a')},
      {std::string(128, 'b'), std::nullopt},  // too long: refused whole
      {"", ""},
  };
  for (const Case& c : cases) {
    qv::Message request(MessageType::DevicePassword, std::uint32_t(c.payload.size()));
    std::memcpy(request.data() + 33, c.payload.data(), c.payload.size());
    qv::PayloadReader reader(request);
    EXPECT_EQ(qv::proto::readDevicePassword(reader), c.password) << c.payload.size();
  }

  auto answer = qv::proto::encodeDevicePasswordReply(21);
  std::vector<std::uint8_t> expected(33, 0);
  expected[0] = 67;
  expected[25] = 21;  // the address
  EXPECT_EQ(std::vector<std::uint8_t>(answer->data(), answer->data() + answer->size()), expected);
}

TEST(WireBind, ResultNamesOfTheProtocolAndOfTheLog) {
  struct Case {
    std::int32_t code;
    const char* protocol;
    const char* log;
  } cases[] = {
      {1, "BIND_OK", "BIND_OK"},
      {0, "BIND UNKNOWN ERROR", "BIND UNKNOWN ERROR"},
      {-1, "BIND_ERROR", "BIND_ERROR"},
      {-2, "BIND UNKNOWN ERROR", "BIND UNKNOWN ERROR"},
      {-4, "BIND_UNAUTHORIZED", "BIND_UNAUTHORIZED"},
      {-5, "BIND_MAX_CLIENTS_EXCEEDED", "BIND_MAX_CLIENTS_EXCEEDED"},
      {-6, "BIND_TRY_AGAIN", "BIND_TRY_AGAIN"},
      {-7, "BIND_PASSWORD_REQUIRED", "BIND_PASSWORD_REQUIRED"},
      {-8, "", "BIND UNKNOWN ERROR"},
      {-9, "BIND_IN_USE", "BIND UNKNOWN ERROR"},
      {-10, "BIND UNKNOWN ERROR", "BIND UNKNOWN ERROR"},
      {2, "BIND UNKNOWN ERROR", "BIND UNKNOWN ERROR"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(qv::bindResultName(c.code), c.protocol) << c.code;
    EXPECT_STREQ(qv::bindResultLogName(c.code), c.log) << c.code;
  }
}

TEST(PayloadWriter, AWriteThatDoesNotFitIsDroppedAndMarksTheWriter) {
  qv::Message m(MessageType::Echo, 6);
  qv::PayloadWriter w(m);
  w.u32(33, 0x11223344);
  w.u16(37, 0x5566);
  EXPECT_FALSE(w.failed());
  w.u32(36, 0xffffffff);  // one byte past the end
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(qv::readLe32(m.data() + 33), 0x11223344u);
  EXPECT_EQ(qv::readLe16(m.data() + 37), 0x5566);

  qv::PayloadWriter header(m);
  header.u8(32, 1);  // the header is not the writer's
  EXPECT_TRUE(header.failed());
  EXPECT_EQ(m.payloadLength(), 6u) << "the header is untouched";
}

TEST(PayloadWriter, TextIsCutToItsRoomAndLeavesTheRestZero) {
  qv::Message m(MessageType::ErrorText, 8);
  qv::PayloadWriter w(m);
  w.text(33, "abcdefgh", 5);
  w.text(39, "", 5);
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 33), 8), std::string("abcde\0\0\0", 8));
}

}  // namespace
