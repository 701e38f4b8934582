// The bounds-checked payload reader: every read at a message offset either fits the bytes the
// message holds or fails, and the malformed-request line is logged once per request.

#include "net/payload_reader.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qv::Message;
using qv::MessageType;
using qv::PayloadReader;

Message withPayload(std::initializer_list<std::uint8_t> bytes) {
  Message m(MessageType::BulkTransfer, std::uint32_t(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), m.payload());
  return m;
}

TEST(PayloadReader, ReadsLittleEndianFieldsAtMessageOffsets) {
  Message m = withPayload({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
  PayloadReader r(m);
  EXPECT_EQ(r.payloadLength(), 9u);
  EXPECT_EQ(r.u8(33), 0x01);
  EXPECT_EQ(r.u16(34), 0x0302);
  EXPECT_EQ(r.u32(33), 0x04030201u);
  EXPECT_EQ(r.u64(34), 0x0908070605040302ull);
  EXPECT_EQ(r.i32(33), 0x04030201);
  EXPECT_FALSE(r.failed());
}

struct OutOfBounds {
  const char* name;
  std::size_t offset, length;
};

class PayloadReaderBounds : public ::testing::TestWithParam<OutOfBounds> {};

// A field that reaches past the payload, lies in the header, or whose length wraps the offset
// arithmetic, fails without reading.
TEST_P(PayloadReaderBounds, RefusesWhatDoesNotFit) {
  Message m = withPayload({1, 2, 3, 4});
  PayloadReader r(m);
  const OutOfBounds c = GetParam();
  EXPECT_FALSE(r.has(c.offset, c.length));
  EXPECT_TRUE(r.bytes(c.offset, c.length).empty());
  EXPECT_TRUE(r.failed());
}

INSTANTIATE_TEST_SUITE_P(Cases, PayloadReaderBounds,
                         ::testing::Values(OutOfBounds{"PastTheEnd", 35, 3}, OutOfBounds{"InTheHeader", 32, 1},
                                           OutOfBounds{"BeyondThePayload", 38, 0},
                                           OutOfBounds{"WrappingLength", 34, SIZE_MAX},
                                           OutOfBounds{"HugeOffset", SIZE_MAX, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PayloadReader, IntegerReadsPastTheEndYieldZeroAndFail) {
  Message m = withPayload({0xff, 0xff, 0xff});
  PayloadReader r(m);
  EXPECT_EQ(r.u32(33), 0u);
  EXPECT_TRUE(r.failed());
  PayloadReader s(m);
  EXPECT_EQ(s.u16(35), 0u);
  EXPECT_TRUE(s.failed());
}

TEST(PayloadReader, AnEmptyFieldAtTheEndIsValid) {
  Message m = withPayload({1, 2});
  PayloadReader r(m);
  EXPECT_TRUE(r.has(35, 0));
  EXPECT_EQ(r.remaining(35), 0u);
  EXPECT_EQ(r.remaining(34), 1u);
  EXPECT_EQ(r.text(35, 10), "");
  EXPECT_FALSE(r.failed());
}

TEST(PayloadReader, TextEndsAtItsNulThePayloadOrTheMaximum) {
  Message m = withPayload({'a', 'b', 0, 'c', 'd', 'e', 'f'});
  PayloadReader r(m);
  EXPECT_EQ(r.text(33, 100), "ab");
  EXPECT_EQ(r.text(37, 100), "def");  // no NUL: the payload's end
  EXPECT_EQ(r.text(37, 2), "de");
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.text(41, 1), "");
  EXPECT_TRUE(r.failed());
}

// A header that claims more payload than the block holds is read by the block's real size.
TEST(PayloadReader, TrustsTheBytesHeldNotTheHeaderClaim) {
  Message m = withPayload({1, 2, 3, 4});
  qv::writeLe32(m.data() + qv::kPayloadLengthOffset, 1000);
  PayloadReader r(m);
  EXPECT_EQ(r.payloadLength(), 4u);
  EXPECT_FALSE(r.has(33, 5));
}

TEST(PayloadReader, LogsTheMalformedLineOnceAndOnlyOnFailure) {
  qvtest::LogCapture log;
  Message m = withPayload({1});
  PayloadReader good(m);
  good.u8(33);
  EXPECT_TRUE(good.valid("bulk transfer", 7));
  PayloadReader bad(m);
  bad.u32(33);
  bad.u32(40);
  EXPECT_FALSE(bad.valid("bulk transfer", 7));
  EXPECT_FALSE(bad.valid("bulk transfer", 7));
  EXPECT_EQ(log.count("LOG_WARNING Malformed bulk transfer request from connection 7"), 1);
  PayloadReader rejected(m);
  rejected.reject();
  EXPECT_FALSE(rejected.valid("stream", 9));
  EXPECT_EQ(log.count("LOG_WARNING Malformed stream request from connection 9"), 1);
}

}  // namespace
