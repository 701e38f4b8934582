// qvrelay's table, driven with datagrams as servers and clients send them: real keys and ciphers,
// a clock the test moves.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "relay/relay_datagram.hpp"
#include "relay_table.hpp"

namespace {

using namespace qvrelay;
using namespace std::chrono_literals;

using Id = qv::RelayId;
using Pin = qv::RelayPin;

constexpr Id kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Pin kPin = {0xde, 0xad, 0xbe, 0xef};

Endpoint plain(const qv::Endpoint4& e) { return Endpoint{e.address, e.port}; }

// One server or client as the relay sees it: a socket endpoint and the exchange it runs.
struct Side {
  Endpoint at;
  RelayKey key{};
  std::uint32_t registration = 0;
};

class RelayTableTest : public ::testing::Test {
 protected:
  RelayTableTest() {
    EXPECT_EQ(random_.seed("relay table test"), 0);
    rebuild(Limits{});
  }

  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log_) std::printf("relay: %s\n", line.c_str());
  }

  void rebuild(const Limits& limits) {
    table_.emplace(limits, random_, [this](const std::string& line) { log_.push_back(line); });
  }

  std::vector<Outgoing> send(const Endpoint& from, const Datagram& d) {
    return table_->handle(from, d.data(), d.size(), now_);
  }

  // Types 1 and 2; false when the relay did not answer with a usable type 2.
  bool exchange(Side& s) {
    qv::X25519KeyPair mine;
    EXPECT_EQ(qv::makeX25519KeyPair(random_, &mine).error, 0);
    auto out = send(s.at, qv::makeKeyOffer(mine.publicKey));
    if (out.size() != 1 || out[0].to != s.at || out[0].bytes[0] != 2) return false;
    const qv::KeyAnswerFields answer = qv::readKeyAnswer(out[0].bytes);
    s.registration = answer.registrationNumber;
    return s.registration != 0 && qv::x25519SharedSecret(mine, answer.relayPublicKey, random_, &s.key) == 0;
  }

  // Type 3, sealed with the side's key.
  std::vector<Outgoing> identify(const Side& s, std::uint8_t role, const Id& id, const Pin& pin,
                                 Endpoint local = {}) {
    qv::RegistrationFields r;
    r.registrationNumber = s.registration;
    r.id = id;
    r.pin = pin;
    r.role = role;
    r.local = qv::Endpoint4{local.address, local.port};
    return send(s.at, qv::encryptDatagram(qv::makeRegistration(r), s.key));
  }

  std::vector<Outgoing> keepAlive(const Side& s) {
    return send(s.at, qv::encryptDatagram(qv::makeKeepAlive(s.registration), s.key));
  }

  // A keep-alive that fails the key or number check may still read as a clear key offer (one time
  // in 256) and start a new exchange; it must never be answered as a keep-alive under `to`'s key.
  bool answeredAsKeepAlive(const Side& sender, const Side& to) {
    for (const Outgoing& o : keepAlive(sender))
      if (o.bytes[0] != 2 && qv::decryptDatagram(o.bytes, to.key)[0] == 10) return true;
    return false;
  }

  static Datagram open(const Side& s, const Outgoing& o) {
    EXPECT_EQ(o.to, s.at);
    return qv::decryptDatagram(o.bytes, s.key);
  }

  // A server registered under kId/kPin at 203.0.113.2:4000, local 192.0.2.2:4000.
  Side registerServer(Endpoint at = {0xcb007102, 4000}, Pin pin = kPin) {
    Side server{at};
    EXPECT_TRUE(exchange(server));
    auto out = identify(server, 1, kId, pin, Endpoint{0xc0000202, 4000});
    EXPECT_EQ(out.size(), 1u);
    if (out.size() == 1) {
      Datagram d = open(server, out[0]);
      EXPECT_EQ(d[0], 4);
      EXPECT_TRUE(qv::readRegistrationAnswer(d).accepted) << "registration refused";
    }
    return server;
  }

  qv::SeededRandom random_;
  std::optional<RelayTable> table_;
  std::vector<std::string> log_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(RelayTableTest, ClientWithTheRightIdAndPinIsIntroducedToTheServerBothWays) {
  Side server = registerServer();
  Side client{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(client));
  auto out = identify(client, 0, kId, kPin, Endpoint{0xc6336402, 5000});
  ASSERT_EQ(out.size(), 3u);

  Datagram accepted = open(client, out[0]);
  EXPECT_EQ(accepted[0], 4);
  EXPECT_TRUE(qv::readRegistrationAnswer(accepted).accepted);

  // The server learns the client's key and its public, then local, endpoint.
  Datagram toServer = open(server, out[1]);
  EXPECT_EQ(toServer[0], 7);
  const qv::IntroductionFields forServer = qv::readIntroduction(toServer);
  EXPECT_EQ(forServer.peerKey, client.key);
  EXPECT_EQ(plain(forServer.first), client.at);
  EXPECT_EQ(plain(forServer.second), (Endpoint{0xc6336402, 5000}));

  // And the client the server's.
  Datagram toClient = open(client, out[2]);
  EXPECT_EQ(toClient[0], 7);
  const qv::IntroductionFields forClient = qv::readIntroduction(toClient);
  EXPECT_EQ(forClient.peerKey, server.key);
  EXPECT_EQ(plain(forClient.first), server.at);
  EXPECT_EQ(plain(forClient.second), (Endpoint{0xc0000202, 4000}));
}

TEST_F(RelayTableTest, SenderThatDoesNotKnowItsLocalAddressIsReachedAtItsPublicOne) {
  Side server{{0xcb007102, 4000}};
  ASSERT_TRUE(exchange(server));
  ASSERT_EQ(identify(server, 1, kId, kPin).size(), 1u);
  Side client{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(client));
  auto out = identify(client, 0, kId, kPin);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(plain(qv::readIntroduction(open(server, out[1])).second), client.at);
  EXPECT_EQ(plain(qv::readIntroduction(open(client, out[2])).second), server.at);
}

TEST_F(RelayTableTest, WrongPinAndUnknownIdGetTheSameRefusalAndNoIntroduction) {
  registerServer();
  struct Case {
    const char* name;
    Id id;
    Pin pin;
  };
  const Id otherId = {9, 9, 9};
  const Case cases[] = {{"wrong PIN", kId, {0xde, 0xad, 0xbe, 0xee}},
                        {"unknown id", otherId, kPin},
                        {"zero PIN", kId, {}}};
  std::optional<Datagram> first;
  std::uint16_t port = 6000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side client{{0xcb007103, port++}};
    ASSERT_TRUE(exchange(client));
    auto out = identify(client, 0, c.id, c.pin);
    ASSERT_EQ(out.size(), 1u) << "a refused client must not be introduced";
    Datagram answer = open(client, out[0]);
    EXPECT_EQ(answer[0], 4);
    EXPECT_FALSE(qv::readRegistrationAnswer(answer).accepted);
    if (!first) first = answer;
    EXPECT_EQ(answer, *first) << "the refusal must not tell which of id and PIN was wrong";
  }
  // The server is still there for the right PIN.
  Side client{{0xcb007103, port}};
  ASSERT_TRUE(exchange(client));
  EXPECT_EQ(identify(client, 0, kId, kPin).size(), 3u);
}

TEST_F(RelayTableTest, AnExchangeIdentifiesOnceSoEachGuessNeedsANewKeyExchange) {
  registerServer();
  Side client{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(client));
  ASSERT_EQ(identify(client, 0, kId, {1, 1, 1, 1}).size(), 1u);
  EXPECT_TRUE(identify(client, 0, kId, kPin).empty()) << "a second guess on the same exchange";
}

TEST_F(RelayTableTest, KeyExchangesAreLimitedPerSourceAddress) {
  Limits limits;
  limits.exchangesPerMinute = 3;
  rebuild(limits);
  for (std::uint16_t port = 1; port <= 3; ++port) {
    Side s{{0xcb007103, port}};
    EXPECT_TRUE(exchange(s)) << "exchange " << port;
  }
  Side over{{0xcb007103, 4}};
  EXPECT_FALSE(exchange(over)) << "over the limit";
  Side elsewhere{{0xcb007104, 4}};
  EXPECT_TRUE(exchange(elsewhere)) << "another address has its own budget";
  now_ += 21s;  // three a minute: one more after twenty seconds
  EXPECT_TRUE(exchange(over));
  EXPECT_FALSE(exchange(over));
}

TEST_F(RelayTableTest, KeepAliveIsAnsweredOnlyForARegisteredExchangeUnderItsKeyAndNumber) {
  Side server = registerServer();
  auto out = keepAlive(server);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(open(server, out[0])[0], 10);

  Side unidentified{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(unidentified));
  EXPECT_TRUE(keepAlive(unidentified).empty());

  Side wrongNumber = server;
  wrongNumber.registration ^= 1;
  EXPECT_FALSE(answeredAsKeepAlive(wrongNumber, server));
  Side wrongKey = server;
  wrongKey.key[0] ^= 1;
  EXPECT_FALSE(answeredAsKeepAlive(wrongKey, server));
}

TEST_F(RelayTableTest, ServerIsForgottenWithoutKeepAlivesAndKeptWithThem) {
  Limits limits;
  limits.expiry = 30s;
  rebuild(limits);
  Side server = registerServer();
  for (int i = 0; i < 10; ++i) {
    now_ += 6s;
    ASSERT_EQ(keepAlive(server).size(), 1u);
    table_->expire(now_);
  }
  Side client{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(client));
  EXPECT_EQ(identify(client, 0, kId, kPin).size(), 3u) << "kept alive for a minute";

  now_ += 31s;
  table_->expire(now_);
  EXPECT_EQ(table_->serverCount(), 0u);
  Side late{{0xcb007103, 5001}};
  ASSERT_TRUE(exchange(late));
  auto out = identify(late, 0, kId, kPin);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(qv::readRegistrationAnswer(open(late, out[0])).accepted);
  EXPECT_FALSE(answeredAsKeepAlive(server, server)) << "the expired exchange is gone";
}

TEST_F(RelayTableTest, IdHeldByALiveServerCannotBeTakenWithAnotherPin) {
  registerServer();
  Side thief{{0xcb007109, 4000}};
  ASSERT_TRUE(exchange(thief));
  auto out = identify(thief, 1, kId, {7, 7, 7, 7});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(qv::readRegistrationAnswer(open(thief, out[0])).accepted);

  // The same server on a new socket (after a link, or behind a new mapping) takes its id over.
  Side moved = registerServer({0xcb007102, 4001});
  Side client{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(client));
  auto intro = identify(client, 0, kId, kPin);
  ASSERT_EQ(intro.size(), 3u);
  EXPECT_EQ(intro[1].to, moved.at);
}

TEST_F(RelayTableTest, HostileDatagramsAreIgnoredAndTheRegistrationHolds) {
  Side server = registerServer();
  Side stranger{{0xcb007107, 9999}};
  const std::uint8_t shortOne[10] = {1};
  EXPECT_TRUE(table_->handle(stranger.at, shortOne, sizeof shortOne, now_).empty());
  std::vector<std::uint8_t> longOne(91, 0);
  longOne[0] = 1;
  EXPECT_TRUE(table_->handle(stranger.at, longOne.data(), longOne.size(), now_).empty());
  Datagram garbage;
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = std::uint8_t(i * 37 + 5);
  EXPECT_TRUE(send(stranger.at, garbage).empty()) << "no exchange from this endpoint";
  EXPECT_TRUE(send(server.at, garbage).empty()) << "garbage under the server's endpoint";
  for (std::uint8_t type : {0, 1, 2, 4, 7, 9, 10, 255}) {
    Datagram wrongType = qv::makeKeepAlive(server.registration);
    wrongType[0] = type;
    EXPECT_TRUE(send(server.at, qv::encryptDatagram(wrongType, server.key)).empty()) << "type " << int(type);
  }
  EXPECT_TRUE(identify(server, 1, kId, kPin).empty()) << "a registered exchange identifies once";

  Side client{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(client));
  EXPECT_EQ(identify(client, 0, kId, kPin).size(), 3u);
  EXPECT_FALSE(log_.empty());
}

}  // namespace
