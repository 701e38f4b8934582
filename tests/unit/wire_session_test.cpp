// The session family of the wire layer: the hello, the server information and its change notice
// through encoder and decoder (their byte layouts are pinned by management_test and
// client_library_test); hellos of older clients that stop early; and the shapes the decoders
// refuse.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/wire/session.hpp"

namespace {

using qv::MessageType;

qv::proto::ServerInformation sample() {
  qv::proto::ServerInformation info;
  info.marker = 8;
  info.name = "Nimbrel box";
  info.serial = "qz00000000c0ffee42";
  info.hostName = "box.local";
  info.interfaceName = "eth0";
  info.deviceLimit = 3;
  for (std::size_t i = 0; i < 16; ++i) info.uuid[i] = std::uint8_t(i + 1), info.relay.id[i] = std::uint8_t(0xf0 - i);
  info.version = {4, 8, 4};
  info.remoteAdmin = true;
  info.relay.present = true;
  info.relay.enabled = true;
  info.relay.accepted = true;
  info.relay.pin = {0x12, 0x34, 0x56, 0x78};
  return info;
}

void expectSameRelay(const qv::proto::RelayBlock& a, const qv::proto::RelayBlock& b) {
  EXPECT_EQ(a.present, b.present);
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.accepted, b.accepted);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.pin, b.pin);
}

TEST(WireSession, AHelloRoundTripsAndAShortOneKeepsOnlyWholeFields) {
  qv::proto::Hello h;
  h.name = std::string(70, 'c');  // cut to 63
  h.host = "desk";
  h.version = {5, 5, 8};
  h.speedMask = 0x0f;
  auto m = qv::proto::encodeHello(h);
  EXPECT_EQ(m->type(), 0);
  ASSERT_EQ(m->payloadLength(), 132u);
  const auto full = qv::proto::decodeHello(*m);
  EXPECT_EQ(full.name, std::string(63, 'c'));
  EXPECT_EQ(full.host, "desk");
  EXPECT_EQ(full.version, (std::array<std::uint8_t, 3>{5, 5, 8}));
  EXPECT_EQ(full.speedMask, 0x0f);

  struct Case {
    std::uint32_t length;
    bool name, host, version, speed;
  } cases[] = {
      {0, false, false, false, false}, {63, false, false, false, false}, {64, true, false, false, false},
      {128, true, true, false, false}, {130, true, true, false, false},  {131, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    qv::Message shortHello(MessageType::Hello, c.length);
    std::memcpy(shortHello.payload(), m->payload(), c.length);
    const auto f = qv::proto::decodeHello(shortHello);
    EXPECT_EQ(f.name.has_value(), c.name);
    EXPECT_EQ(f.host.has_value(), c.host);
    EXPECT_EQ(f.version.has_value(), c.version);
    EXPECT_EQ(f.speedMask.has_value(), c.speed);
  }
}

TEST(WireSession, ServerInformationRoundTripsWithItsRequestsTag) {
  qv::Message request(MessageType::Hello, 0);
  for (std::size_t i = qv::kTagOffset; i < qv::kPayloadLengthOffset; ++i) request.data()[i] = std::uint8_t(i);
  const auto info = sample();
  auto m = qv::proto::encodeServerInfo(request, info);
  EXPECT_EQ(std::memcmp(m->data() + qv::kTagOffset, request.data() + qv::kTagOffset, qv::kCorrelationLength), 0);
  auto r = qv::proto::decodeServerInfo(*m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->marker, 8);
  EXPECT_EQ(r->name, info.name);
  EXPECT_EQ(r->serial, info.serial);
  EXPECT_EQ(r->hostName, info.hostName);
  EXPECT_EQ(r->interfaceName, info.interfaceName);
  EXPECT_EQ(r->deviceLimit, 3u);
  EXPECT_EQ(r->uuid, info.uuid);
  EXPECT_EQ(r->version, info.version);
  EXPECT_TRUE(r->remoteAdmin);
  expectSameRelay(r->relay, info.relay);
}

TEST(WireSession, TheChangeNoticeRoundTripsItsShareOfTheFields) {
  auto info = sample();
  info.deviceLimit = 0x10002;  // 32-bit in the notice
  info.relay.enabled = false;
  auto m = qv::proto::encodeServerInfoChanged(info);
  EXPECT_EQ(m->type(), 41);
  auto r = qv::proto::decodeServerInfoChanged(*m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, info.name);
  EXPECT_EQ(r->serial, info.serial);
  EXPECT_EQ(r->deviceLimit, 0x10002u);
  expectSameRelay(r->relay, info.relay);
  EXPECT_EQ(r->hostName, "") << "the notice carries no host name";
}

TEST(WireSession, TextsFillingTheirFieldAreCutSoTheyEndInNul) {
  auto info = sample();
  info.name = std::string(200, 'n');
  info.serial = std::string(40, 's');
  info.hostName = std::string(300, 'h');
  info.interfaceName = std::string(256, 'i');
  auto r = qv::proto::decodeServerInfo(*qv::proto::encodeServerInfo(qv::Message(MessageType::Hello, 0), info));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, std::string(127, 'n'));
  EXPECT_EQ(r->serial, std::string(36, 's'));
  EXPECT_EQ(r->hostName, std::string(255, 'h'));
  EXPECT_EQ(r->interfaceName, std::string(255, 'i'));
}

TEST(WireSession, TheDecodersRefuseOtherTypesAndSizes) {
  EXPECT_FALSE(qv::proto::decodeServerInfo(qv::Message(MessageType::ServerInfo, 723)));
  EXPECT_FALSE(qv::proto::decodeServerInfo(qv::Message(MessageType::ServerInfoChanged, 724)));
  EXPECT_TRUE(qv::proto::decodeServerInfo(qv::Message(MessageType::ServerInfo, 724)));
  EXPECT_FALSE(qv::proto::decodeServerInfoChanged(qv::Message(MessageType::ServerInfoChanged, 193)));
  EXPECT_FALSE(qv::proto::decodeServerInfoChanged(qv::Message(MessageType::ServerInfo, 192)));
  EXPECT_TRUE(qv::proto::decodeServerInfoChanged(qv::Message(MessageType::ServerInfoChanged, 192)));
}

TEST(WireSession, ANoticeCarriesItsTextAndNul) {
  auto m = qv::proto::encodeNotice("Error \"Input/output error\" (-5) trying to use this device.");
  EXPECT_EQ(m->type(), 24);
  EXPECT_EQ(m->address(), 0u);
  ASSERT_EQ(m->payloadLength(), 59u);
  EXPECT_EQ(m->data()[33 + 58], 0);
  EXPECT_EQ(qv::proto::decodeNotice(*m), "Error \"Input/output error\" (-5) trying to use this device.");
  struct Case {
    std::string payload;
    const char* text;
  } cases[] = {{std::string("no nul", 6), "no nul"}, {std::string("cut\0after", 9), "cut"}, {"", ""}};
  for (const Case& c : cases) {
    qv::Message n(MessageType::ErrorText, std::uint32_t(c.payload.size()));
    std::memcpy(n.payload(), c.payload.data(), c.payload.size());
    EXPECT_EQ(qv::proto::decodeNotice(n), c.text);
  }
  EXPECT_FALSE(qv::proto::decodeNotice(qv::Message(MessageType::Echo, 3)));
}

}  // namespace

namespace {

TEST(WireSession, APingCarriesItsStampAt33) {
  auto m = qv::proto::encodePing(0x5f3e2d1c);
  EXPECT_EQ(m->type(), 12);
  for (std::size_t i = 1; i < qv::kPayloadLengthOffset; ++i) EXPECT_EQ(m->data()[i], 0) << i;
  ASSERT_EQ(m->payloadLength(), 4u);
  EXPECT_EQ(qv::readLe32(m->data() + 33), 0x5f3e2d1cu);
  EXPECT_EQ(qv::proto::decodePing(*m), 0x5f3e2d1cu);
  EXPECT_FALSE(qv::proto::decodePing(qv::Message(qv::MessageType::Ping, 3)));
  EXPECT_FALSE(qv::proto::decodePing(qv::Message(qv::MessageType::Liveness, 4)));
}

}  // namespace

namespace {

TEST(WireSession, TheForwardingTargetIsTheFirstPayloadField) {
  qv::Message byUuid(qv::MessageType::ForwardByUuid, 18);
  for (std::size_t i = 0; i < 18; ++i) byUuid.data()[33 + i] = std::uint8_t(i + 1);
  qv::PayloadReader uuidReader(byUuid);
  const auto uuid = qv::proto::readForwardUuid(uuidReader);
  EXPECT_FALSE(uuidReader.failed());
  ASSERT_EQ(uuid.size(), 16u);
  EXPECT_EQ(uuid[0], 1);
  EXPECT_EQ(uuid[15], 16);

  qv::Message byId(qv::MessageType::ForwardById, 4);
  qv::writeLe16(byId.data() + 33, 0x0203);
  qv::PayloadReader idReader(byId);
  EXPECT_EQ(qv::proto::readForwardId(idReader), 0x0203);
  EXPECT_FALSE(idReader.failed());

  qv::Message shortUuid(qv::MessageType::ForwardByUuid, 15), shortId(qv::MessageType::ForwardById, 1);
  qv::PayloadReader r1(shortUuid), r2(shortId);
  qv::proto::readForwardUuid(r1);
  qv::proto::readForwardId(r2);
  EXPECT_TRUE(r1.failed());
  EXPECT_TRUE(r2.failed());
}

}  // namespace
