// Registration with a relay played by the test on loopback: the 1 -> 2 -> 3 -> 4 exchange with
// its keys and fields, a refusal, wrong answers, answers forged by another endpoint, and settings
// that are refused before any traffic.

#include "relay/registration.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace qv {
namespace {

sockaddr_storage loopback(std::uint16_t port, std::uint32_t address = 0x7f000001) {
  return toSockaddr({address, port});
}

// Which of the relay's answers another endpoint tries to get in before, and from where.
enum class ForgedStep { None, KeyAnswer, Verdict };
enum class Forger { OtherPort, OtherAddress };  // the relay's address, or 127.0.0.2 with its port

// A relay on 127.0.0.1 that answers one registration the way `behaviour` says, and, when `forged`
// says so, has a forger send a well-formed answer of its own to the client just before its own.
enum class Behaviour { Accept, Refuse, WrongKeyAnswerType, LongKeyAnswer, SilentAfterKey };
struct FakeRelay {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int forgerFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  SeededRandom random;
  std::optional<RegistrationFields> seen;  // type 3 as decrypted with the agreed key
  RelayKey key{};
  bool forgerSent = false;
  std::thread thread;

  explicit FakeRelay(Behaviour behaviour, ForgedStep forged = ForgedStep::None, Forger forger = Forger::OtherPort) {
    sockaddr_storage a = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = fromSockaddr(a).port;
    sockaddr_storage f = forger == Forger::OtherPort ? loopback(0) : loopback(port, 0x7f000002);
    EXPECT_EQ(bind(forgerFd, reinterpret_cast<sockaddr*>(&f), sizeof(sockaddr_in)), 0);
    EXPECT_EQ(random.seed("fake relay"), 0);
    thread = std::thread([this, behaviour, forged] { serve(behaviour, forged); });
  }
  ~FakeRelay() {
    finish();
    close(fd);
    close(forgerFd);
  }
  // Waits until the relay has served; what it saw may be read afterwards.
  void finish() {
    if (thread.joinable()) thread.join();
  }
  std::optional<std::pair<Datagram, sockaddr_storage>> next() {
    pollfd p{fd, POLLIN, 0};
    // The client sends at once and waits a second for each answer.
    if (poll(&p, 1, 2000) != 1) return std::nullopt;
    Datagram d;
    sockaddr_storage from{};
    socklen_t n = sizeof(from);
    if (recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &n) != 90) return std::nullopt;
    return std::pair{d, from};
  }
  void reply(const Datagram& d, const sockaddr_storage& to) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
  }
  // On loopback the forgery is queued at the client's socket before the relay's answer is sent.
  void forge(const Datagram& d, const sockaddr_storage& to) {
    forgerSent = sendto(forgerFd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof(sockaddr_in)) == static_cast<ssize_t>(d.size());
  }
  void serve(Behaviour behaviour, ForgedStep forged) {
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
    if (forged == ForgedStep::KeyAnswer) {
      // A key of the forger's own: a client that took it would share its secret with the forger.
      X25519KeyPair forgers;
      ASSERT_EQ(makeX25519KeyPair(random, &forgers).error, 0);
      forge(makeKeyAnswer({0x00666666, forgers.publicKey}), offer->second);
    }
    const Datagram keyAnswer = makeKeyAnswer({0x00abcdef, pair.publicKey});
    if (behaviour == Behaviour::LongKeyAnswer) {
      // The right answer with one byte more, and then on as if it had been taken: only a
      // 90-byte datagram is an answer, so the client must give up here.
      std::uint8_t longer[91] = {};
      std::memcpy(longer, keyAnswer.data(), keyAnswer.size());
      sendto(fd, longer, sizeof(longer), 0, reinterpret_cast<const sockaddr*>(&offer->second), sizeof(sockaddr_in));
    } else {
      reply(keyAnswer, offer->second);
    }
    auto registration = next();
    if (!registration) return;
    const Datagram clear = decryptDatagram(registration->first, key);
    if (clear[0] != 3) return;
    seen = readRegistration(clear);
    if (behaviour == Behaviour::SilentAfterKey) return;
    if (forged == ForgedStep::Verdict) {
      // The forger cannot know the key: a refusal under another key.
      RelayKey other = key;
      other[0] ^= 0xff;
      forge(encryptDatagram(makeRegistrationAnswer({0x0badf00d, false}), other), registration->second);
    }
    reply(encryptDatagram(makeRegistrationAnswer({0x01020304, behaviour != Behaviour::Refuse}), key),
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

TEST(Registration, AnswersFromAnyoneButTheRelayAreIgnored) {
  struct Case {
    const char* name;
    ForgedStep step;
    Forger forger;
  } cases[] = {
      {"key answer from another port of the relay's address", ForgedStep::KeyAnswer, Forger::OtherPort},
      {"key answer from another address with the relay's port", ForgedStep::KeyAnswer, Forger::OtherAddress},
      {"verdict from another port of the relay's address", ForgedStep::Verdict, Forger::OtherPort},
      {"verdict from another address with the relay's port", ForgedStep::Verdict, Forger::OtherAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeededRandom random;
    ASSERT_EQ(random.seed("registration"), 0);
    FakeRelay relay(Behaviour::Accept, c.step, c.forger);
    Registration reg;
    const RegistrationOutcome outcome = registerWithRelay(requestFor(relay.port, random), &reg);
    relay.finish();
    ASSERT_TRUE(relay.forgerSent);
    EXPECT_EQ(outcome, RegistrationOutcome::Accepted);
    if (outcome != RegistrationOutcome::Accepted) continue;
    // Completed with the relay: its number, its key, its verdict.
    EXPECT_EQ(reg.number, 0x00abcdefu);
    EXPECT_EQ(reg.key, relay.key);
    EXPECT_EQ(reg.account, 0x01020304u);
    EXPECT_TRUE(sameEndpoint(reg.relayAddress, loopback(relay.port)));
    if (reg.socket >= 0) close(reg.socket);
  }
}

TEST(Registration, RefusalsAndWrongAnswersRegisterNothing) {
  struct Case {
    Behaviour behaviour;
    RegistrationOutcome outcome;
  } cases[] = {
      {Behaviour::Refuse, RegistrationOutcome::Refused},
      {Behaviour::WrongKeyAnswerType, RegistrationOutcome::NoAnswer},
      {Behaviour::LongKeyAnswer, RegistrationOutcome::NoAnswer},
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
