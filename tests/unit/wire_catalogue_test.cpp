// The catalogue family of the wire layer: a device description through encoder and decoder (its
// byte layout is pinned by device_description_test and client_library_test), texts cut to their
// fields, and the shapes the decoder refuses.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "net/wire/catalogue.hpp"

namespace {

using qv::MessageType;

qv::proto::DeviceDescription sample() {
  qv::proto::DeviceDescription d;
  d.address = 0x0a0b0c0d;
  d.vendorId = 0x1234;
  d.productId = 0x5678;
  d.manufacturer = "Quorvane";
  d.product = "Stick";
  d.state = 3;
  for (std::size_t i = 0; i < 16; ++i) {
    d.uuid[i] = std::uint8_t(i + 1);
    d.ipv6[i] = std::uint8_t(0x20 + i);
    d.parentContainerId[i] = std::uint8_t(0x40 + i);
    d.containerId[i] = std::uint8_t(0x60 + i);
  }
  d.ipv4 = {192, 0, 2, 7};
  d.nickname = "backup disk";
  d.numConfigurations = 1;
  d.numInterfaces = 2;
  d.interfaceClass = 8;
  d.interfaceSubClass = 6;
  d.interfaceProtocol = 0x50;
  d.clientName = "desk";
  d.serial = "QVSTICK0001";
  d.clientHost = "desk.local";
  d.hideClientInfo = true;
  d.port = 4;
  d.parentAddress = 77;
  d.reserved1 = 0xa1;
  d.reserved2 = 0xa2;
  d.portCount = 7;
  return d;
}

void expectSame(const qv::proto::DeviceDescription& a, const qv::proto::DeviceDescription& b) {
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.vendorId, b.vendorId);
  EXPECT_EQ(a.productId, b.productId);
  EXPECT_EQ(a.manufacturer, b.manufacturer);
  EXPECT_EQ(a.product, b.product);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.uuid, b.uuid);
  EXPECT_EQ(a.ipv4, b.ipv4);
  EXPECT_EQ(a.nickname, b.nickname);
  EXPECT_EQ(a.numConfigurations, b.numConfigurations);
  EXPECT_EQ(a.numInterfaces, b.numInterfaces);
  EXPECT_EQ(a.interfaceClass, b.interfaceClass);
  EXPECT_EQ(a.interfaceSubClass, b.interfaceSubClass);
  EXPECT_EQ(a.interfaceProtocol, b.interfaceProtocol);
  EXPECT_EQ(a.clientName, b.clientName);
  EXPECT_EQ(a.ipv6, b.ipv6);
  EXPECT_EQ(a.serial, b.serial);
  EXPECT_EQ(a.clientHost, b.clientHost);
  EXPECT_EQ(a.hideClientInfo, b.hideClientInfo);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.parentAddress, b.parentAddress);
  EXPECT_EQ(a.parentContainerId, b.parentContainerId);
  EXPECT_EQ(a.reserved1, b.reserved1);
  EXPECT_EQ(a.containerId, b.containerId);
  EXPECT_EQ(a.reserved2, b.reserved2);
  EXPECT_EQ(a.portCount, b.portCount);
}

TEST(WireCatalogue, ADescriptionRoundTripsPushedOrAnswering) {
  const auto d = sample();
  auto pushed = qv::proto::encodeDeviceDescription(d);
  EXPECT_EQ(pushed->type(), 16);
  EXPECT_EQ(pushed->payloadLength(), 539u);
  EXPECT_EQ(pushed->address(), 0u) << "the device's address is in the payload, not the header";
  auto r = qv::proto::decodeDeviceDescription(*pushed);
  ASSERT_TRUE(r);
  expectSame(*r, d);

  qv::Message request(MessageType::DeviceListRequest, 0);
  for (std::size_t i = qv::kTagOffset; i < qv::kPayloadLengthOffset; ++i) request.data()[i] = std::uint8_t(i);
  auto answer = qv::proto::encodeDeviceDescription(d, &request);
  EXPECT_EQ(std::memcmp(answer->data() + qv::kTagOffset, request.data() + qv::kTagOffset, qv::kCorrelationLength), 0);
  auto a = qv::proto::decodeDeviceDescription(*answer);
  ASSERT_TRUE(a);
  expectSame(*a, d);
}

TEST(WireCatalogue, TextsAreCutSoEachFieldEndsInNul) {
  auto d = sample();
  d.manufacturer = std::string(80, 'm');
  d.product = std::string(64, 'p');
  d.nickname = std::string(100, 'n');
  d.clientName = std::string(64, 'c');
  d.clientHost = std::string(65, 'h');
  d.serial = std::string(200, 's');
  auto r = qv::proto::decodeDeviceDescription(*qv::proto::encodeDeviceDescription(d));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->manufacturer, std::string(63, 'm'));
  EXPECT_EQ(r->product, std::string(63, 'p'));
  EXPECT_EQ(r->nickname, std::string(63, 'n'));
  EXPECT_EQ(r->clientName, std::string(63, 'c'));
  EXPECT_EQ(r->clientHost, std::string(63, 'h'));
  EXPECT_EQ(r->serial, std::string(127, 's'));
  EXPECT_EQ(r->ipv4, d.ipv4) << "the field after the product is untouched";
}

TEST(WireCatalogue, TheDecoderRefusesOtherTypesAndSizes) {
  EXPECT_FALSE(qv::proto::decodeDeviceDescription(qv::Message(MessageType::DeviceDescription, 538)));
  EXPECT_FALSE(qv::proto::decodeDeviceDescription(qv::Message(MessageType::DeviceDescription, 540)));
  EXPECT_FALSE(qv::proto::decodeDeviceDescription(qv::Message(MessageType::BindReply, 539)));
  EXPECT_TRUE(qv::proto::decodeDeviceDescription(qv::Message(MessageType::DeviceDescription, 539)));
}

TEST(WireCatalogue, NicknameRequestsRoundTripWithOrWithoutTheirSerial) {
  struct Case {
    const char* what;
    std::optional<std::string> serial;
    std::uint32_t payload;
    std::optional<std::string> read;
  } cases[] = {
      {"no serial", std::nullopt, 72, std::nullopt},
      {"empty serial, not sent", "", 72, std::nullopt},
      {"serial", "QVSTICK0001", 200, "QVSTICK0001"},
      {"long serial, cut", std::string(150, 's'), 200, std::string(127, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::proto::NicknameRequest r{0x1234, 0x5678, 0x0a0b, std::string(70, 'n'), c.serial};
    auto m = qv::proto::encodeNicknameRequest(r);
    EXPECT_EQ(m->type(), 42);
    ASSERT_EQ(m->payloadLength(), c.payload);
    EXPECT_EQ(qv::readLe16(m->data() + 33), 0x1234);
    EXPECT_EQ(qv::readLe16(m->data() + 35), 0x5678);
    EXPECT_EQ(qv::readLe32(m->data() + 37), 0x0a0bu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data() + 41)), std::string(63, 'n'));
    qv::PayloadReader reader(*m);
    const auto back = qv::proto::readNicknameRequest(reader);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(back.vendorId, 0x1234);
    EXPECT_EQ(back.productId, 0x5678);
    EXPECT_EQ(back.address, 0x0a0bu);
    EXPECT_EQ(back.nickname, std::string(63, 'n'));
    EXPECT_EQ(back.serial, c.read);
  }
  qv::Message shortOne(MessageType::SetNickname, 71);
  qv::PayloadReader reader(shortOne);
  qv::proto::readNicknameRequest(reader);
  EXPECT_TRUE(reader.failed()) << "a nickname field cut short";
}

TEST(WireCatalogue, IgnoreRequestsCarryASerialOnlyWhenFlaggedAndWhole) {
  for (const std::optional<std::string>& serial : {std::optional<std::string>(), std::optional<std::string>("S1")}) {
    auto m = qv::proto::encodeIgnoreRequest({0x1111, 0x2222, serial});
    EXPECT_EQ(m->type(), 61);
    ASSERT_EQ(m->payloadLength(), 133u);
    EXPECT_EQ(qv::readLe16(m->data() + 33), 0x1111);
    EXPECT_EQ(qv::readLe16(m->data() + 35), 0x2222);
    EXPECT_EQ(m->data()[37], serial ? 1 : 0);
    qv::PayloadReader reader(*m);
    const auto back = qv::proto::readIgnoreRequest(reader);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(back.vendorId, 0x1111);
    EXPECT_EQ(back.productId, 0x2222);
    EXPECT_EQ(back.serial, serial);
  }
  // A serial field cut short is not read, flag or not.
  auto m = qv::proto::encodeIgnoreRequest({1, 2, std::string("S1")});
  qv::Message cut(MessageType::IgnoreDevice, 132);
  std::memcpy(cut.payload(), m->payload(), 132);
  qv::PayloadReader reader(cut);
  EXPECT_FALSE(qv::proto::readIgnoreRequest(reader).serial);
  EXPECT_FALSE(reader.failed());
}

}  // namespace

namespace {

std::string payloadText(const qv::Message& m) {
  return std::string(reinterpret_cast<const char*>(m.data() + 33), m.payloadLength());
}

TEST(WireCatalogue, UnignoreCarriesItsEntryAndTheServerRefusesAnEmptyOne) {
  auto m = qv::proto::encodeUnignoreRequest("424/ec00/ABC");
  EXPECT_EQ(m->type(), 80);
  EXPECT_EQ(payloadText(*m), std::string("424/ec00/ABC\0", 13));
  struct Case {
    std::string payload, entry;
    bool failed;
  } cases[] = {
      {std::string("424/ec00/ABC\0", 13), "424/ec00/ABC", false},
      {"424/ec00", "424/ec00", false},  // no NUL: the payload's end ends it
      {std::string("\0abc", 4), "", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    qv::Message request(MessageType::UnignoreDevice, std::uint32_t(c.payload.size()));
    std::memcpy(request.data() + 33, c.payload.data(), c.payload.size());
    qv::PayloadReader reader(request);
    EXPECT_EQ(qv::proto::readUnignoreRequest(reader), c.entry) << c.payload;
    EXPECT_EQ(reader.failed(), c.failed) << c.payload;
  }
}

TEST(WireCatalogue, TheIgnoreListIsUntaggedTextBeforeItsNul) {
  auto m = qv::proto::encodeIgnoreList("424/ec00,1d6b/*");
  EXPECT_EQ(m->type(), 79);
  for (std::size_t i = 1; i < qv::kPayloadLengthOffset; ++i) EXPECT_EQ(m->data()[i], 0) << i;
  EXPECT_EQ(payloadText(*m), std::string("424/ec00,1d6b/*\0", 16));
  EXPECT_EQ(qv::proto::decodeIgnoreList(*m), "424/ec00,1d6b/*");
  EXPECT_EQ(qv::proto::decodeIgnoreList(*qv::proto::encodeIgnoreList("")), "");
  qv::Message withJunk(MessageType::IgnoredList, 7);
  std::memcpy(withJunk.data() + 33, "a\0junk", 7);
  EXPECT_EQ(qv::proto::decodeIgnoreList(withJunk), "a");
  EXPECT_FALSE(qv::proto::decodeIgnoreList(qv::Message(MessageType::ReverseClientList, 1)));
}

}  // namespace
