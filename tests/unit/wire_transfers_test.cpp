// The transfers family of the wire layer: requests through encoder and the server's reader, both
// directions; the request and reply layouts at the protocol's offsets (written out here as
// numbers, so that a field moved in both codecs at once still fails); short requests that leave
// the reader failed; and the shapes the reply decoders refuse.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/wire/transfers.hpp"

namespace {

using qv::MessageType;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 13 + 5);
  return b;
}

qv::MessagePtr truncated(const qv::Message& m, std::uint32_t payloadLength) {
  auto t = std::make_unique<qv::Message>(m.type(), payloadLength);
  std::memcpy(t->data() + qv::kTagOffset, m.data() + qv::kTagOffset, qv::kCorrelationLength);
  std::memcpy(t->payload(), m.payload(), payloadLength);
  return t;
}

TEST(WireTransfers, ControlRequestsRoundTripAndSitAtTheirOffsets) {
  const Bytes data = pattern(10);
  struct Case {
    const char* what;
    std::uint8_t requestType;
    std::uint16_t length;
    Bytes out;
  } cases[] = {
      {"in", 0x80, 255, {}},
      {"out", 0x40, 10, data},
      {"out, no data", 0x00, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::proto::ControlRequest f;
    f.flags = 2;
    f.setup.requestType = c.requestType;
    f.setup.request = 6;
    f.setup.value = 0x0302;
    f.setup.index = 0x0409;
    f.setup.length = c.length;
    f.out = c.out;
    auto m = qv::proto::encodeControlRequest(7, f);
    EXPECT_EQ(m->type(), 13);
    EXPECT_EQ(m->address(), 7u);
    ASSERT_EQ(m->payloadLength(), 16u + c.out.size());
    const std::uint8_t* p = m->data();
    EXPECT_EQ(qv::readLe32(p + 37), 2u);
    EXPECT_EQ(p[41], c.requestType);
    EXPECT_EQ(p[42], 6);
    EXPECT_EQ(qv::readLe16(p + 43), 0x0302);
    EXPECT_EQ(qv::readLe16(p + 45), 0x0409);
    EXPECT_EQ(qv::readLe16(p + 47), c.length);
    EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(), p + 49));

    qv::PayloadReader reader(*m);
    const auto r = qv::proto::readControlRequest(reader);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(r.endpoint, 0);
    EXPECT_EQ(r.flags, 2u);
    EXPECT_EQ(r.setup.requestType, c.requestType);
    EXPECT_EQ(r.setup.request, 6);
    EXPECT_EQ(r.setup.value, 0x0302);
    EXPECT_EQ(r.setup.index, 0x0409);
    EXPECT_EQ(r.setup.length, c.length);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), c.out);
  }
}

TEST(WireTransfers, BulkRequestsRoundTripAndSitAtTheirOffsets) {
  const Bytes data = pattern(100);
  struct Case {
    const char* what;
    MessageType type;
    std::uint8_t endpoint;
    std::uint32_t typeOrStream, length;
    Bytes out;
  } cases[] = {
      {"bulk in", MessageType::BulkTransfer, 0x81, 3, 4096, {}},
      {"interrupt out", MessageType::BulkTransfer, 0x02, 1, 100, data},
      {"stream in", MessageType::StreamTransfer, 0x83, 5, 512, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::proto::BulkRequest f;
    f.endpoint = c.endpoint;
    f.flags = 2;
    f.typeOrStream = c.typeOrStream;
    f.length = c.length;
    f.out = c.out;
    auto m = qv::proto::encodeBulkRequest(c.type, 9, f);
    EXPECT_TRUE(m->is(c.type));
    ASSERT_EQ(m->payloadLength(), 13u + c.out.size());
    const std::uint8_t* p = m->data();
    EXPECT_EQ(qv::readLe32(p + 33), c.endpoint);
    EXPECT_EQ(p[37], 2);
    EXPECT_EQ(qv::readLe32(p + 38), c.typeOrStream);
    EXPECT_EQ(qv::readLe32(p + 42), c.length);
    EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(), p + 46));

    qv::PayloadReader reader(*m);
    const auto r = qv::proto::readBulkRequest(reader);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(r.endpoint, c.endpoint);
    EXPECT_EQ(r.flags, 2);
    EXPECT_EQ(r.typeOrStream, c.typeOrStream);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), c.out);
    if (c.endpoint & 0x80) {
      EXPECT_EQ(r.out.data(), nullptr) << "IN carries no data to send";
    }
  }
}

TEST(WireTransfers, IsoRequestsRoundTripAndSitAtTheirOffsets) {
  const std::vector<std::uint32_t> lengths = {100, 0, 37};
  const Bytes data = pattern(137);
  for (bool in : {true, false}) {
    SCOPED_TRACE(in ? "in" : "out");
    const Bytes out = in ? Bytes() : data;
    auto m = qv::proto::encodeIsoRequest(MessageType::IsoPackedTransfer, 4, in ? 0x83 : 0x03, lengths, out);
    EXPECT_EQ(m->type(), 77);
    ASSERT_EQ(m->payloadLength(), 17u + 12 * 3 + out.size());
    const std::uint8_t* p = m->data();
    EXPECT_EQ(qv::readLe32(p + 38), 137u) << "the total";
    EXPECT_EQ(qv::readLe32(p + 46), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(qv::readLe32(p + 50 + 12 * i), lengths[i]);
      EXPECT_EQ(qv::readLe32(p + 54 + 12 * i), 0u);
      EXPECT_EQ(qv::readLe32(p + 58 + 12 * i), 0u);
    }
    EXPECT_TRUE(std::equal(out.begin(), out.end(), p + 86));

    qv::PayloadReader reader(*m);
    const auto r = qv::proto::readIsoRequest(reader);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(r.endpoint, in ? 0x83 : 0x03);
    EXPECT_EQ(r.total, 137u);
    EXPECT_EQ(r.packets, 3u);
    ASSERT_EQ(r.table.size(), 36u);
    EXPECT_EQ(r.table.data(), p + 50);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), out);
  }
}

TEST(WireTransfers, AShortRequestLeavesTheReaderFailed) {
  qv::proto::BulkRequest bulk;
  bulk.endpoint = 0x02;
  bulk.length = 50;
  const Bytes fifty = pattern(50);
  bulk.out = fifty;
  auto bulkOut = qv::proto::encodeBulkRequest(MessageType::BulkTransfer, 1, bulk);
  qv::proto::ControlRequest control;
  control.setup.requestType = 0x80;
  auto controlIn = qv::proto::encodeControlRequest(1, control);
  const std::vector<std::uint32_t> lengths = {10, 10};
  auto isoIn = qv::proto::encodeIsoRequest(MessageType::IsoTransfer, 1, 0x81, lengths, {});
  struct Case {
    const char* what;
    qv::MessagePtr message;
    int family;  // 0 bulk, 1 control, 2 iso
  } cases[] = {
      {"bulk OUT data short", truncated(*bulkOut, 13 + 49), 0},
      {"bulk fields short", truncated(*bulkOut, 12), 0},
      {"control setup short", truncated(*controlIn, 15), 1},
      {"iso table short", truncated(*isoIn, 17 + 23), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::PayloadReader reader(*c.message);
    if (c.family == 0) {
      const auto r = qv::proto::readBulkRequest(reader);
      EXPECT_TRUE(r.out.empty());
    } else if (c.family == 1) {
      qv::proto::readControlRequest(reader);
    } else {
      const auto r = qv::proto::readIsoRequest(reader);
      EXPECT_TRUE(r.table.empty());
    }
    EXPECT_TRUE(reader.failed());
  }
}

TEST(WireTransfers, RepliesAreReadAtTheProtocolsOffsets) {
  // Bulk (19): result, then data.
  qv::Message bulk(MessageType::BulkReply, 4 + 6);
  qv::writeLe32(bulk.data() + 33, 6);
  std::memcpy(bulk.data() + 37, "abcdef", 6);
  auto b = qv::proto::decodeBulkReply(bulk);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->result, 6);
  EXPECT_EQ(std::string(b->data.begin(), b->data.end()), "abcdef");

  // Control (14): setup, status, actual, data.
  qv::Message control(MessageType::ControlReply, 16 + 4);
  control.data()[33] = 0x80;
  control.data()[34] = 6;
  qv::writeLe32(control.data() + 41, std::uint32_t(-32));
  qv::writeLe32(control.data() + 45, 3);
  std::memcpy(control.data() + 49, "wxyz", 4);
  auto c = qv::proto::decodeControlReply(control);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->setup.size(), 8u);
  EXPECT_EQ(c->setup[0], 0x80);
  EXPECT_EQ(c->setup[1], 6);
  EXPECT_EQ(c->status, -32);
  EXPECT_EQ(c->actual, 3u);
  EXPECT_EQ(std::string(c->data.begin(), c->data.end()), "wxyz");

  // Isochronous (37, 76): result, error count, start frame, table, data.
  for (MessageType type : {MessageType::IsoReply, MessageType::IsoPackedReply}) {
    qv::Message iso(type, 12 + 24 + 5);
    qv::writeLe32(iso.data() + 33, 5);
    qv::writeLe32(iso.data() + 37, 1);
    qv::writeLe32(iso.data() + 41, 900);
    qv::writeLe32(iso.data() + 45, 4);
    qv::writeLe32(iso.data() + 49, 4);
    qv::writeLe32(iso.data() + 57, 3);
    qv::writeLe32(iso.data() + 61, 1);
    qv::writeLe32(iso.data() + 65, std::uint32_t(-18));
    std::memcpy(iso.data() + 69, "12345", 5);
    auto i = qv::proto::decodeIsoReply(iso, 2);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->result, 5);
    EXPECT_EQ(i->errorCount, 1u);
    EXPECT_EQ(i->startFrame, 900u);
    ASSERT_EQ(i->packets.size(), 2u);
    EXPECT_EQ(i->packets[0].length, 4u);
    EXPECT_EQ(i->packets[0].actual, 4u);
    EXPECT_EQ(i->packets[0].status, 0);
    EXPECT_EQ(i->packets[1].length, 3u);
    EXPECT_EQ(i->packets[1].actual, 1u);
    EXPECT_EQ(i->packets[1].status, -18);
    EXPECT_EQ(std::string(i->data.begin(), i->data.end()), "12345");
  }
}

TEST(WireTransfers, RepliesRoundTripAndCarryTheRequestsCorrelation) {
  const qv::proto::SetupPacket setup{0x80, 6, 0x0100, 0x0409, 18};
  auto request = qv::proto::encodeControlRequest(7, {0, 0, setup, {}});
  std::memcpy(request->data() + qv::kTagOffset, "\x11\x22\x33\x44", 4);
  const Bytes data = pattern(18);

  auto control = qv::proto::encodeControlReply(*request, setup, -32, 5, data);
  EXPECT_EQ(Bytes(control->data() + qv::kTagOffset, control->data() + qv::kTagOffset + qv::kCorrelationLength),
            Bytes(request->data() + qv::kTagOffset, request->data() + qv::kTagOffset + qv::kCorrelationLength));
  EXPECT_EQ(control->address(), 7u);
  EXPECT_EQ(control->size(), 33u + 16 + 18) << "fixed part, then the data";
  EXPECT_EQ(control->data()[33], 0x80);
  EXPECT_EQ(qv::readLe16(control->data() + 35), 0x0100);
  EXPECT_EQ(qv::readLe16(control->data() + 39), 18);
  EXPECT_EQ(qv::readLe32(control->data() + 41), std::uint32_t(-32));
  EXPECT_EQ(qv::readLe32(control->data() + 45), 5u);
  auto c = qv::proto::decodeControlReply(*control);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, -32);
  EXPECT_EQ(c->actual, 5u);
  EXPECT_EQ(Bytes(c->setup.begin(), c->setup.end()), (Bytes{0x80, 6, 0x00, 0x01, 0x09, 0x04, 18, 0}));
  EXPECT_EQ(Bytes(c->data.begin(), c->data.end()), data);

  auto bulk = qv::proto::encodeBulkReply(*request, 12, Bytes(data.begin(), data.begin() + 12));
  EXPECT_TRUE(bulk->is(MessageType::BulkReply));
  EXPECT_EQ(bulk->address(), 7u);
  EXPECT_EQ(bulk->size(), 33u + 4 + 12);
  EXPECT_EQ(qv::readLe32(bulk->data() + 33), 12u);
  auto b = qv::proto::decodeBulkReply(*bulk);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->result, 12);
  EXPECT_EQ(Bytes(b->data.begin(), b->data.end()), Bytes(data.begin(), data.begin() + 12));
  auto failed = qv::proto::decodeBulkReply(*qv::proto::encodeBulkReply(*request, -71, {}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, -71);
  EXPECT_TRUE(failed->data.empty());
}

TEST(WireTransfers, ReplyDecodersRefuseOtherTypesAndShortFixedParts) {
  EXPECT_FALSE(qv::proto::decodeBulkReply(qv::Message(MessageType::BulkReply, 3)));
  EXPECT_FALSE(qv::proto::decodeBulkReply(qv::Message(MessageType::ControlReply, 16)));
  EXPECT_TRUE(qv::proto::decodeBulkReply(qv::Message(MessageType::BulkReply, 4)));
  EXPECT_FALSE(qv::proto::decodeControlReply(qv::Message(MessageType::ControlReply, 15)));
  EXPECT_FALSE(qv::proto::decodeControlReply(qv::Message(MessageType::BulkReply, 16)));
  EXPECT_TRUE(qv::proto::decodeControlReply(qv::Message(MessageType::ControlReply, 16)));
  EXPECT_FALSE(qv::proto::decodeIsoReply(qv::Message(MessageType::IsoReply, 11), 0));
  EXPECT_FALSE(qv::proto::decodeIsoReply(qv::Message(MessageType::IsoReply, 12 + 23), 2)) << "table short";
  EXPECT_FALSE(qv::proto::decodeIsoReply(qv::Message(MessageType::BulkReply, 12), 0));
  EXPECT_TRUE(qv::proto::decodeIsoReply(qv::Message(MessageType::IsoPackedReply, 12 + 24), 2));
}

}  // namespace
