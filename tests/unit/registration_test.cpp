// Registration with a relay played by the test on loopback: the 1 -> 2 -> 3 -> 4 exchange with
// its keys and fields, a refusal, wrong answers, and settings that are refused before any
// traffic.

#include "relay/registration.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

namespace qv {
namespace {

sockaddr_storage loopback(std::uint16_t port) { return toSockaddr({0x7f000001, port}); }

// A relay on 127.0.0.1 that answers one registration the way `behaviour` says.
enum class Behaviour { Accept, Refuse, WrongKeyAnswerType, SilentAfterKey };
struct FakeRelay {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  SeededRandom random;
  std::optional<RegistrationFields> seen;  // type 3 as decrypted with the agreed key
  RelayKey key{};
  std::thread thread;

  explicit FakeRelay(Behaviour behaviour) {
    sockaddr_storage a = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = fromSockaddr(a).port;
    EXPECT_EQ(random.seed("fake relay"), 0);
    thread = std::thread([this, behaviour] { serve(behaviour); });
  }
  ~FakeRelay() {
    finish();
    close(fd);
  }
  // Waits until the relay has served; what it saw may be read afterwards.
  void finish() {
    if (thread.joinable()) thread.join();
  }
  std::optional<std::pair<Datagram, sockaddr_storage>> next() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return std::nullopt;
    Datagram d;
    sockaddr_storage from{};
    socklen_t n = sizeof(from);
    if (recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &n) != 90) return std::nullopt;
    return std::pair{d, from};
  }
  void reply(const Datagram& d, const sockaddr_storage& to) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
  }
  void serve(Behaviour behaviour) {
    auto offer = next();
    if (!offer || offer->first[0] != 1) return;
    if (behaviour == Behaviour::WrongKeyAnswerType) {
      Datagram wrong = makeKeyAnswer({1, {}});
      wrong[0] = 4;
      reply(wrong, offer->second);
      return;
    }
    X25519KeyPair pair;
    ASSERT_EQ(makeX25519KeyPair(random, &pair).error, 0);
    ASSERT_EQ(x25519SharedSecret(pair, readKeyOffer(offer->first), random, &key), 0);
    reply(makeKeyAnswer({0x00abcdef, pair.publicKey}), offer->second);
    auto registration = next();
    if (!registration) return;
    const Datagram clear = decryptDatagram(registration->first, key);
    if (clear[0] != 3) return;
    seen = readRegistration(clear);
    if (behaviour == Behaviour::SilentAfterKey) return;
    reply(encryptDatagram(makeRegistrationAnswer({0x01020304, behaviour == Behaviour::Accept}), key),
          registration->second);
  }
};

RegistrationRequest requestFor(std::uint16_t port, RandomSource& random) {
  RegistrationRequest r;
  r.host = "127.0.0.1";
  r.port = std::to_string(port);
  r.id.fill(0x5a);
  r.pin = {0xde, 0xad, 0xbe, 0xef};
  r.account = 0;
  r.role = kRoleServer;
  r.random = &random;
  in_addr local{};
  local.s_addr = htonl(INADDR_LOOPBACK);
  r.localAddresses = {local};
  return r;
}

TEST(Registration, AnAcceptedExchangeYieldsTheSocketKeyAndNumber) {
  SeededRandom random;
  ASSERT_EQ(random.seed("registration"), 0);
  FakeRelay relay(Behaviour::Accept);
  Registration reg;
  ASSERT_EQ(registerWithRelay(requestFor(relay.port, random), &reg), RegistrationOutcome::Accepted);
  relay.finish();
  EXPECT_GE(reg.socket, 0);
  EXPECT_EQ(reg.key, relay.key);
  EXPECT_EQ(reg.number, 0x00abcdefu);
  EXPECT_EQ(reg.account, 0x01020304u);
  EXPECT_TRUE(sameEndpoint(reg.relayAddress, loopback(relay.port)));
  // What the relay read in type 3: the number as received, the identity, the role and the
  // socket's own endpoint.
  ASSERT_TRUE(relay.seen);
  EXPECT_EQ(relay.seen->registrationNumber, 0x00abcdefu);
  EXPECT_EQ(relay.seen->id, requestFor(0, random).id);
  EXPECT_EQ(relay.seen->pin, (RelayPin{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(relay.seen->role, kRoleServer);
  EXPECT_EQ(relay.seen->local, fromSockaddr(reg.localAddress));
  EXPECT_EQ(relay.seen->local.address, 0x7f000001u);
  EXPECT_NE(relay.seen->local.port, 0);
  close(reg.socket);
}

TEST(Registration, RefusalsAndWrongAnswersRegisterNothing) {
  struct Case {
    Behaviour behaviour;
    RegistrationOutcome outcome;
  } cases[] = {
      {Behaviour::Refuse, RegistrationOutcome::Refused},
      {Behaviour::WrongKeyAnswerType, RegistrationOutcome::NoAnswer},
      {Behaviour::SilentAfterKey, RegistrationOutcome::NoAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.behaviour));
    SeededRandom random;
    ASSERT_EQ(random.seed("registration"), 0);
    FakeRelay relay(c.behaviour);
    Registration reg;
    EXPECT_EQ(registerWithRelay(requestFor(relay.port, random), &reg), c.outcome);
    EXPECT_EQ(reg.socket, -1);
  }
}

TEST(Registration, OverlongOrEmptySettingsAreRefusedBeforeAnyTraffic) {
  SeededRandom random;
  ASSERT_EQ(random.seed("registration"), 0);
  struct Case {
    std::string host, port;
  } cases[] = {{std::string(255, 'h'), "443"}, {"", "443"}, {"127.0.0.1", "123456789"}, {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    RegistrationRequest r = requestFor(443, random);
    r.host = c.host;
    r.port = c.port;
    std::string logged;
    r.log = [&](int, const std::string& line) { logged += line; };
    Registration reg;
    EXPECT_EQ(registerWithRelay(r, &reg), RegistrationOutcome::BadSettings) << c.host << ":" << c.port;
    EXPECT_NE(logged.find("too long"), std::string::npos);
  }
}

TEST(Registration, LocalAddressesLeaveOutLoopbackAndStopAtEight) {
  const auto addresses = registrationAddresses();
  EXPECT_LE(addresses.size(), kMaxRegistrationAddresses);
  for (const in_addr& a : addresses) EXPECT_NE(a.s_addr, htonl(INADDR_LOOPBACK));
}

}  // namespace
}  // namespace qv
