// qvrelay's table, driven with datagrams as servers and clients send them: real keys and ciphers,
// a clock the test moves.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "relay_table.hpp"

namespace {

using namespace qvrelay;
using namespace std::chrono_literals;

using Id = std::array<std::uint8_t, 16>;
using Pin = std::array<std::uint8_t, 4>;

constexpr Id kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Pin kPin = {0xde, 0xad, 0xbe, 0xef};

std::uint32_t number(const Datagram& d, std::size_t at) {
  return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 | d[at + 3];
}

Endpoint endpointAt(const Datagram& d, std::size_t at) {
  return Endpoint{number(d, at + 2), std::uint16_t(d[at] << 8 | d[at + 1])};
}

// One server or client as the relay sees it: a socket endpoint and the exchange it runs.
struct Side {
  Endpoint at;
  Key key{};
  std::uint32_t registration = 0;
};

class RelayTableTest : public ::testing::Test {
 protected:
  RelayTableTest() { rebuild(Limits{}); }

  void rebuild(const Limits& limits) {
    table_.emplace(limits, keys_, [this](const std::string& line) { log_.push_back(line); });
  }

  std::vector<Outgoing> send(const Endpoint& from, const Datagram& d) {
    return table_->handle(from, d.data(), d.size(), now_);
  }

  // Types 1 and 2; false when the relay did not answer with a usable type 2.
  bool exchange(Side& s) {
    Key secret, ours;
    EXPECT_TRUE(keys_.generate(&secret, &ours));
    Datagram one{};
    one[0] = 1;
    std::memcpy(one.data() + 5, ours.data(), 32);
    auto out = send(s.at, one);
    if (out.size() != 1 || out[0].to != s.at || out[0].bytes[0] != 2) return false;
    Key relayPublic;
    std::memcpy(relayPublic.data(), out[0].bytes.data() + 5, 32);
    s.registration = number(out[0].bytes, 1);
    return s.registration != 0 && keys_.shared(secret, relayPublic, &s.key);
  }

  // Type 3, sealed with the side's key.
  std::vector<Outgoing> identify(const Side& s, std::uint8_t role, const Id& id, const Pin& pin,
                                 Endpoint local = {}) {
    Datagram d{};
    d[0] = 3;
    put(d, 1, s.registration);
    std::memcpy(d.data() + 5, id.data(), 16);
    std::memcpy(d.data() + 21, pin.data(), 4);
    d[29] = role;
    d[30] = std::uint8_t(local.port >> 8);
    d[31] = std::uint8_t(local.port);
    put(d, 32, local.address);
    encryptDatagram(s.key, d);
    return send(s.at, d);
  }

  std::vector<Outgoing> keepAlive(const Side& s) {
    Datagram d{};
    d[0] = 5;
    put(d, 1, s.registration);
    encryptDatagram(s.key, d);
    return send(s.at, d);
  }

  static Datagram open(const Side& s, const Outgoing& o) {
    EXPECT_EQ(o.to, s.at);
    Datagram d = o.bytes;
    decryptDatagram(s.key, d);
    return d;
  }

  static void put(Datagram& d, std::size_t at, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) d[at + i] = std::uint8_t(n >> (24 - 8 * i));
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
      EXPECT_NE(d[9], 0) << "registration refused";
    }
    return server;
  }

  KeyMaker keys_;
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
  EXPECT_NE(accepted[9], 0);

  // The server learns the client's key and its public, then local, endpoint.
  Datagram toServer = open(server, out[1]);
  EXPECT_EQ(toServer[0], 7);
  EXPECT_EQ(0, std::memcmp(toServer.data() + 5, client.key.data(), 32));
  EXPECT_EQ(endpointAt(toServer, 37), client.at);
  EXPECT_EQ(endpointAt(toServer, 43), (Endpoint{0xc6336402, 5000}));

  // And the client the server's.
  Datagram toClient = open(client, out[2]);
  EXPECT_EQ(toClient[0], 7);
  EXPECT_EQ(0, std::memcmp(toClient.data() + 5, server.key.data(), 32));
  EXPECT_EQ(endpointAt(toClient, 37), server.at);
  EXPECT_EQ(endpointAt(toClient, 43), (Endpoint{0xc0000202, 4000}));
}

TEST_F(RelayTableTest, SenderThatDoesNotKnowItsLocalAddressIsReachedAtItsPublicOne) {
  Side server{{0xcb007102, 4000}};
  ASSERT_TRUE(exchange(server));
  ASSERT_EQ(identify(server, 1, kId, kPin).size(), 1u);
  Side client{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(client));
  auto out = identify(client, 0, kId, kPin);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(endpointAt(open(server, out[1]), 43), client.at);
  EXPECT_EQ(endpointAt(open(client, out[2]), 43), server.at);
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
    EXPECT_EQ(answer[9], 0);
    put(answer, 1, 0);  // the registration number differs per exchange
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
  EXPECT_TRUE(keepAlive(wrongNumber).empty());
  Side wrongKey = server;
  wrongKey.key[0] ^= 1;
  EXPECT_TRUE(keepAlive(wrongKey).empty());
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
  EXPECT_EQ(open(late, out[0])[9], 0);
  EXPECT_TRUE(keepAlive(server).empty()) << "the expired exchange is gone";
}

TEST_F(RelayTableTest, IdHeldByALiveServerCannotBeTakenWithAnotherPin) {
  registerServer();
  Side thief{{0xcb007109, 4000}};
  ASSERT_TRUE(exchange(thief));
  auto out = identify(thief, 1, kId, {7, 7, 7, 7});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(open(thief, out[0])[9], 0);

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
  Datagram wrongType{};
  wrongType[0] = 9;
  put(wrongType, 1, server.registration);
  encryptDatagram(server.key, wrongType);
  EXPECT_TRUE(send(server.at, wrongType).empty());
  EXPECT_TRUE(identify(server, 1, kId, kPin).empty()) << "a registered exchange identifies once";

  Side client{{0xcb007103, 5000}};
  ASSERT_TRUE(exchange(client));
  EXPECT_EQ(identify(client, 0, kId, kPin).size(), 3u);
  EXPECT_FALSE(log_.empty());
}

}  // namespace
