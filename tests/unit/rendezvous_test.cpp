// The rendezvous: the pure step through the three ways to completion (and answers that cross
// while one is still queued), the datagrams it refuses to act on, and the threads on loopback
// with a relay played by the test (a whole meeting of two sides, the silence rule, a prompt stop).

#include "relay/rendezvous.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <optional>
#include <functional>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace qv {
namespace {

sockaddr_storage ep(const char* address, std::uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, address, &a);
  return toSockaddr({ntohl(a.s_addr), port});
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a;
  a.fill(v);
  return a;
}

// One side of a meeting: its setup, its state and the datagrams its sender has not sent yet.
struct Side {
  RendezvousSetup setup;
  RendezvousState state;
  sockaddr_storage endpoint{};  // where the other side sees it
  std::deque<OutgoingDatagram> outbox;
  bool senderStopped = false;

  StepResult receive(const OutgoingDatagram& d, const sockaddr_storage& from) {
    StepResult r = actOnDatagram(setup, state, encryptDatagram(d.clear, d.key), from, endpoint);
    for (const auto& s : r.send) outbox.push_back(s);
    if (r.endSender) senderStopped = true;
    return r;
  }
  // What the sender thread does with the first queued datagram.
  OutgoingDatagram send() {
    EXPECT_FALSE(outbox.empty());
    OutgoingDatagram d = outbox.front();
    outbox.pop_front();
    if (d.clear[0] == 9 || d.clear[0] == 11) state.sentConfirmation = true;
    return d;
  }
};

const sockaddr_storage kRelay = ep("203.0.113.1", 443);
const sockaddr_storage kStranger = ep("203.0.113.66", 5000);

// A server (role 1) and a client (role 0) registered with the same relay.
struct Meeting {
  Side server, client;
  Meeting() {
    server.setup.role = kRoleServer;
    server.setup.relayAddress = kRelay;
    server.setup.registrationNumber = 0x1001;
    server.setup.id = filled<16>(0x51);
    server.setup.relayKey = filled<32>(0xa1);
    server.setup.text = "qz00000000c0ffee42";
    server.endpoint = ep("198.51.100.10", 40000);
    client.setup = server.setup;
    client.setup.role = kRoleClient;
    client.setup.registrationNumber = 0x2002;
    client.setup.id = filled<16>(0xc1);
    client.setup.relayKey = filled<32>(0xb2);
    client.setup.text = "client";
    client.endpoint = ep("203.0.113.20", 50000);
    server.state.reset();
    client.state.reset();
  }
  // The relay introduces each side to the other; the second endpoints lead nowhere, so each
  // side's first queued hello (to the second endpoint) is dropped here.
  void introduce() {
    server.receive({makeIntroduction({client.setup.relayKey, fromSockaddr(client.endpoint), {0xc0000202, 9}}),
                    kRelay, server.setup.relayKey},
                   kRelay);
    client.receive({makeIntroduction({server.setup.relayKey, fromSockaddr(server.endpoint), {0xc0000203, 9}}),
                    kRelay, client.setup.relayKey},
                   kRelay);
    ASSERT_EQ(server.outbox.size(), 2u);
    ASSERT_EQ(client.outbox.size(), 2u);
    EXPECT_FALSE(sameEndpoint(server.send().to, client.endpoint));
    EXPECT_FALSE(sameEndpoint(client.send().to, server.endpoint));
  }
  // `from`'s sender sends its next datagram and `to` receives it.
  StepResult deliver(Side& from, Side& to) {
    OutgoingDatagram d = from.send();
    EXPECT_TRUE(sameEndpoint(d.to, to.endpoint));
    return to.receive(d, from.endpoint);
  }
  void drop(Side& from) { from.send(); }
};

TEST(RendezvousStep, TheThreeWaysToCompletionPickOppositeLinkModes) {
  struct Case {
    const char* name;
    std::function<void(Meeting&)> script;
    std::uint8_t serverMode, clientMode;
  } cases[] = {
      {"server's hello answered: server sends 8, gets 9, sends 11",
       [](Meeting& m) {
         m.drop(m.client);                 // the client's hello is lost
         m.deliver(m.server, m.client);    // 8
         m.deliver(m.client, m.server);    // 9
         m.deliver(m.server, m.client);    // 11
       },
       kPeerConnect, kPeerWait},
      {"client's hello answered: server gets 8, sends 9, gets 11",
       [](Meeting& m) {
         m.drop(m.server);
         m.deliver(m.client, m.server);    // 8
         m.deliver(m.server, m.client);    // 9
         m.deliver(m.client, m.server);    // 11
       },
       kPeerWait, kPeerConnect},
      {"hellos cross, then both answers",
       [](Meeting& m) {
         m.deliver(m.server, m.client);    // 8
         m.deliver(m.client, m.server);    // 8
         m.deliver(m.server, m.client);    // 9
         m.deliver(m.client, m.server);    // 9
       },
       kPeerConnect, kPeerWait},
      {"hellos cross, the client's answer arrives while the server's is still queued",
       [](Meeting& m) {
         m.deliver(m.server, m.client);    // 8
         m.deliver(m.client, m.server);    // 8: the server queues its 9
         m.deliver(m.client, m.server);    // the client's 9 overtakes it
         m.deliver(m.server, m.client);    // the server's 9
       },
       kPeerConnect, kPeerWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.introduce();
    c.script(m);
    EXPECT_TRUE(m.server.state.complete());
    EXPECT_TRUE(m.client.state.complete());
    EXPECT_EQ(m.server.state.peerMode, c.serverMode);
    EXPECT_EQ(m.client.state.peerMode, c.clientMode);
    // Each side knows the other by what it said about itself.
    EXPECT_TRUE(m.server.state.peerFound);
    EXPECT_EQ(m.server.state.peer.id, m.client.setup.id);
    EXPECT_EQ(m.server.state.peer.key, m.client.setup.relayKey);
    EXPECT_TRUE(sameEndpoint(m.server.state.peer.endpoint, m.client.endpoint));
    EXPECT_EQ(m.client.state.peer.id, m.server.setup.id);
    EXPECT_EQ(m.client.state.peer.key, m.server.setup.relayKey);
    // Nothing is left to send: every answer that was queued went out.
    EXPECT_TRUE(m.server.outbox.empty());
    EXPECT_TRUE(m.client.outbox.empty());
  }
}

TEST(RendezvousStep, TheHelloCarriesTheSerialAndTheReplyEchoesIt) {
  Meeting m;
  m.introduce();
  const OutgoingDatagram hello = m.server.outbox.front();
  EXPECT_EQ(hello.key, m.client.setup.relayKey);  // encrypted with the introduced key
  const PeerFields f = readPeerHello(hello.clear);
  EXPECT_EQ(f.registrationNumber, 0x1001u);
  EXPECT_EQ(f.id, m.server.setup.id);
  EXPECT_EQ(f.key, m.server.setup.relayKey);
  EXPECT_EQ(f.textString(), "qz00000000c0ffee42");
  m.deliver(m.server, m.client);
  ASSERT_EQ(m.client.outbox.back().clear[0], 9);
  const PeerFields reply = readPeerReply(m.client.outbox.back().clear);
  EXPECT_EQ(reply.textString(), "qz00000000c0ffee42");
  EXPECT_EQ(reply.key, m.client.setup.relayKey);
  EXPECT_EQ(m.client.outbox.back().key, m.server.setup.relayKey);
  EXPECT_EQ(m.client.state.peer.text, "qz00000000c0ffee42");
}

TEST(RendezvousStep, DatagramsFromTheWrongSenderChangeNothing) {
  struct Case {
    const char* name;
    bool introduceFirst;
    std::function<std::pair<Datagram, sockaddr_storage>(Meeting&)> datagram;
  } cases[] = {
      {"introduction from a stranger", false,
       [](Meeting& m) {
         return std::pair{makeIntroduction({m.client.setup.relayKey, {0xcb000001, 1}, {0xcb000002, 2}}), kStranger};
       }},
      {"keep-alive answer from a stranger", true, [](Meeting&) { return std::pair{makeKeepAliveAnswer(), kStranger}; }},
      {"notice from a stranger", true,
       [](Meeting&) {
         Datagram d{};
         d[0] = 12;
         return std::pair{d, kStranger};
       }},
      {"hello before any introduction", false,
       [](Meeting& m) {
         return std::pair{makePeerHello({0x2002, m.client.setup.id, m.client.setup.relayKey, peerText("c")}),
                          m.client.endpoint};
       }},
      // Before any introduction the introduced key is unset (all zero): a datagram that carries
      // that key must not pass as the introduced peer's.
      {"hello with the unset key before any introduction", false,
       [](Meeting& m) {
         return std::pair{makePeerHello({0x2002, m.client.setup.id, RelayKey{}, peerText("c")}), kStranger};
       }},
      {"reply with the unset key before any introduction", false,
       [](Meeting& m) {
         return std::pair{makePeerReply({0x2002, m.client.setup.id, RelayKey{}, peerText("c")}), kStranger};
       }},
      {"hello with a key the relay did not introduce", true,
       [](Meeting& m) {
         return std::pair{makePeerHello({0x2002, m.client.setup.id, filled<32>(0x77), peerText("c")}), kStranger};
       }},
      {"reply with a key the relay did not introduce", true,
       [](Meeting& m) {
         return std::pair{makePeerReply({0x2002, m.client.setup.id, filled<32>(0x77), peerText("c")}), kStranger};
       }},
      {"confirmation from nobody answered", true,
       [](Meeting&) { return std::pair{makePeerConfirm(0x2002), kStranger}; }},
      {"unknown type", true,
       [](Meeting&) {
         Datagram d{};
         d[0] = 42;
         return std::pair{d, kRelay};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    if (c.introduceFirst) m.introduce();
    const bool introduced = m.server.state.introduced;
    auto [clear, from] = c.datagram(m);
    const StepResult r = actOnDatagram(m.server.setup, m.server.state,
                                       encryptDatagram(clear, m.server.setup.relayKey), from, m.server.endpoint);
    EXPECT_NE(r.ignored, nullptr);
    EXPECT_TRUE(r.send.empty());
    EXPECT_FALSE(r.endSender || r.heardRelay || r.notice);
    EXPECT_FALSE(m.server.state.peerFound || m.server.state.gotConfirmation || m.server.state.answered);
    EXPECT_EQ(m.server.state.introduced, introduced);
  }
}

TEST(RendezvousStep, ASecondHelloAfterThePeerWasFoundIsIgnored) {
  Meeting m;
  m.introduce();
  m.deliver(m.client, m.server);  // the client's hello: the server answers
  ASSERT_TRUE(m.server.state.peerFound);
  ASSERT_EQ(m.server.outbox.size(), 2u);  // its own hello, then its reply
  // The same hello arriving at the second endpoint, from elsewhere.
  const Datagram again = makePeerHello({0x2002, m.client.setup.id, m.client.setup.relayKey, peerText("client")});
  const StepResult r = actOnDatagram(m.server.setup, m.server.state, encryptDatagram(again, m.server.setup.relayKey),
                                     ep("203.0.113.21", 50001), m.server.endpoint);
  EXPECT_NE(r.ignored, nullptr);
  EXPECT_TRUE(r.send.empty());
  EXPECT_TRUE(sameEndpoint(m.server.state.peer.endpoint, m.client.endpoint));
}

TEST(RendezvousStep, AConfirmationOnlyCountsFromTheEndpointThatWasAnswered) {
  struct Case {
    const char* name;
    sockaddr_storage from;
  } cases[] = {
      {"a stranger", kStranger},
      {"the peer's other introduced endpoint", ep("192.0.2.2", 9)},
      {"the peer's address with another port", ep("203.0.113.20", 50001)},
      {"the relay", kRelay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.introduce();
    m.drop(m.server);               // the server's hello is lost
    m.deliver(m.client, m.server);  // the client's hello: the server answers it
    ASSERT_TRUE(m.server.state.peerFound);
    ASSERT_EQ(m.server.send().clear[0], 9);  // its reply is out: only the confirmation is missing
    ASSERT_TRUE(m.server.state.sentConfirmation);

    const StepResult r = m.server.receive({makePeerConfirm(0x2002), c.from, m.server.setup.relayKey}, c.from);
    EXPECT_NE(r.ignored, nullptr);
    EXPECT_FALSE(r.endSender);
    EXPECT_FALSE(m.server.state.gotConfirmation);
    EXPECT_FALSE(m.server.state.complete()) << "the link would open towards whoever sent it";

    // The answered peer's own confirmation still completes the meeting.
    const StepResult own = m.server.receive({makePeerConfirm(0x2002), m.client.endpoint, m.server.setup.relayKey},
                                            m.client.endpoint);
    EXPECT_EQ(own.ignored, nullptr);
    EXPECT_TRUE(own.endSender);
    EXPECT_TRUE(m.server.state.complete());
    EXPECT_EQ(m.server.state.peerMode, kPeerWait);
  }
}

// Once a side has its confirmation the meeting is decided: a further 9 or 11, even one that
// passes the sender checks, must not turn the link mode round or move the peer.
TEST(RendezvousStep, AfterTheConfirmationFurtherAnswersChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Meeting&)> script;  // until the server has its confirmation
    std::uint8_t mode;
    std::function<std::pair<Datagram, sockaddr_storage>(Meeting&)> late;
  } cases[] = {
      {"the server's hello answered, then another 9 from elsewhere",
       [](Meeting& m) {
         m.drop(m.client);
         m.deliver(m.server, m.client);  // 8
         m.deliver(m.client, m.server);  // 9: the server queues its 11
       },
       kPeerConnect,
       [](Meeting& m) {
         return std::pair{makePeerReply({0x2002, m.client.setup.id, m.client.setup.relayKey, peerText("client")}),
                          ep("203.0.113.21", 50001)};
       }},
      {"the client's hello answered, then another 11 from the peer",
       [](Meeting& m) {
         m.drop(m.server);
         m.deliver(m.client, m.server);  // 8
         m.deliver(m.server, m.client);  // 9
         m.deliver(m.client, m.server);  // 11
       },
       kPeerWait, [](Meeting& m) { return std::pair{makePeerConfirm(0x2002), m.client.endpoint}; }},
      {"the client's hello answered, then a 9 from the peer",
       [](Meeting& m) {
         m.drop(m.server);
         m.deliver(m.client, m.server);  // 8
         m.deliver(m.server, m.client);  // 9
         m.deliver(m.client, m.server);  // 11
       },
       kPeerWait,
       [](Meeting& m) {
         return std::pair{makePeerReply({0x2002, m.client.setup.id, m.client.setup.relayKey, peerText("client")}),
                          m.client.endpoint};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.introduce();
    c.script(m);
    ASSERT_TRUE(m.server.state.gotConfirmation);
    ASSERT_EQ(m.server.state.peerMode, c.mode);
    m.server.outbox.clear();
    auto [clear, from] = c.late(m);
    const StepResult r = actOnDatagram(m.server.setup, m.server.state,
                                       encryptDatagram(clear, m.server.setup.relayKey), from, m.server.endpoint);
    EXPECT_NE(r.ignored, nullptr);
    EXPECT_TRUE(r.send.empty());
    EXPECT_EQ(m.server.state.peerMode, c.mode);
    EXPECT_TRUE(sameEndpoint(m.server.state.peer.endpoint, m.client.endpoint));
  }
}

TEST(RendezvousStep, RelayDatagramsAreActedOnFromTheRelay) {
  Meeting m;
  StepResult r = m.server.receive({makeKeepAliveAnswer(), kRelay, m.server.setup.relayKey}, kRelay);
  EXPECT_EQ(r.ignored, nullptr);
  EXPECT_TRUE(r.heardRelay);
  Datagram notice{};
  notice[0] = 12;
  notice[5] = 0x5a;
  r = m.server.receive({notice, kRelay, m.server.setup.relayKey}, kRelay);
  EXPECT_TRUE(r.notice);
  EXPECT_EQ(r.clear[5], 0x5a);
}

TEST(RendezvousStep, ANewIntroductionReplacesAPeerThatWentQuiet) {
  Meeting m;
  m.introduce();
  m.deliver(m.client, m.server);  // hello: the server answers and waits for an 11 that never comes
  m.server.outbox.clear();
  ASSERT_TRUE(m.server.state.peerFound);
  // Another client, another key.
  const RelayKey newKey = filled<32>(0xd4);
  m.server.receive({makeIntroduction({newKey, {0xcb007130, 7000}, {}}), kRelay, m.server.setup.relayKey}, kRelay);
  EXPECT_FALSE(m.server.state.peerFound);
  ASSERT_EQ(m.server.outbox.size(), 1u);  // the unset second endpoint is not sent to
  EXPECT_EQ(m.server.outbox.front().key, newKey);
  const StepResult r = m.server.receive(
      {makePeerHello({0x3003, filled<16>(0xe5), newKey, peerText("new")}), ep("203.0.113.48", 7000), m.server.setup.relayKey},
      ep("203.0.113.48", 7000));
  EXPECT_EQ(r.ignored, nullptr);
  EXPECT_EQ(m.server.state.peer.text, "new");
}

// --- the threads ---------------------------------------------------------------------------------

// A UDP socket on 127.0.0.1 with a port of its own.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  sockaddr_storage peer{};  // where the last datagram came from, when the test keeps it
  Udp() {
    sockaddr_storage a = ep("127.0.0.1", 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    socklen_t n = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
  ~Udp() { close(fd); }
  void sendTo(const Datagram& clear, const RelayKey& key, const sockaddr_storage& to) {
    const Datagram wire = encryptDatagram(clear, key);
    sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
  }
  // The next 90-byte datagram within `ms`, decrypted with `key`.
  std::optional<std::pair<Datagram, sockaddr_storage>> receive(const RelayKey& key, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    Datagram wire;
    sockaddr_storage from{};
    socklen_t n = sizeof(from);
    if (recvfrom(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&from), &n) != 90) return std::nullopt;
    return std::pair{decryptDatagram(wire, key), from};
  }
};

RendezvousSetup threadSetup(const Udp& own, const Udp& relay, std::uint8_t role, std::uint8_t keyByte) {
  RendezvousSetup s;
  s.role = role;
  s.socket = own.fd;
  s.relayAddress = relay.address;
  s.registrationNumber = 0x100u + keyByte;
  s.id = filled<16>(keyByte);
  s.relayKey = filled<32>(keyByte);
  s.text = role == kRoleServer ? "qz00000000c0ffee42" : "client";
  return s;
}

TEST(RendezvousThreads, TwoSidesIntroducedByTheRelayMeetAndEnd) {
  Udp relay, serverSocket, clientSocket;
  const RendezvousSetup serverSetup = threadSetup(serverSocket, relay, kRoleServer, 0x11);
  const RendezvousSetup clientSetup = threadSetup(clientSocket, relay, kRoleClient, 0x22);
  RendezvousState server, client;
  server.reset();
  client.reset();
  std::atomic<bool> stop{false};
  std::thread a([&] { runRendezvous(serverSetup, server, stop); });
  std::thread b([&] { runRendezvous(clientSetup, client, stop); });
  relay.sendTo(makeIntroduction({clientSetup.relayKey, fromSockaddr(clientSocket.address), {}}), serverSetup.relayKey,
               serverSocket.address);
  relay.sendTo(makeIntroduction({serverSetup.relayKey, fromSockaddr(serverSocket.address), {}}), clientSetup.relayKey,
               clientSocket.address);
  const bool ended = qvtest::eventually([&] { return server.complete() && client.complete(); },
                                        std::chrono::seconds(20));
  if (!ended) stop = true;
  a.join();
  b.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(server.failed || client.failed);
  EXPECT_NE(server.peerMode, client.peerMode);
  EXPECT_TRUE(sameEndpoint(server.peer.endpoint, clientSocket.address));
  EXPECT_TRUE(sameEndpoint(client.peer.endpoint, serverSocket.address));
  EXPECT_EQ(client.peer.text, "qz00000000c0ffee42");
  EXPECT_TRUE(server.outQueue.empty());
}

// With a one-second keep-alive the silence limit is 1.5 s, so the check after the second
// keep-alive (at about 2 s) ends the rendezvous; a limit of 1 s would end it at the first check
// (1 s), one of 3 s not before the third (3 s). Answers that are not the relay's, or not exactly
// 90 bytes, are silence too.
TEST(RendezvousThreads, ARelayThatStopsAnsweringEndsTheRendezvousAfterOneAndAHalfKeepAlives) {
  struct Case {
    const char* name;
    std::function<void(Udp& relay, Udp& stranger, const RendezvousSetup& setup)> answer;
  } cases[] = {
      {"no answer", [](Udp&, Udp&, const RendezvousSetup&) {}},
      {"answers one byte too long",
       [](Udp& relay, Udp&, const RendezvousSetup& setup) {
         std::uint8_t longer[91] = {};
         const Datagram wire = encryptDatagram(makeKeepAliveAnswer(), setup.relayKey);
         std::memcpy(longer, wire.data(), wire.size());
         sendto(relay.fd, longer, sizeof(longer), 0, reinterpret_cast<const sockaddr*>(&relay.peer), sizeof(sockaddr_in));
       }},
      {"answers from another port",
       [](Udp& relay, Udp& stranger, const RendezvousSetup& setup) {
         stranger.sendTo(makeKeepAliveAnswer(), setup.relayKey, relay.peer);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Udp relay, stranger, own;
    RendezvousSetup setup = threadSetup(own, relay, kRoleServer, 0x33);
    setup.keepaliveSeconds = 1;
    std::atomic<std::chrono::steady_clock::rep> endedAt{0};
    setup.log = [&](int, const std::string& line) {
      if (line == "Tethra server stopped answering, registering again")
        endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    };
    RendezvousState state;
    state.reset();
    std::atomic<bool> stop{false};
    const auto started = std::chrono::steady_clock::now();
    std::thread t([&] { runRendezvous(setup, state, stop); });
    // Every keep-alive reaches the relay, encrypted with the relay key and carrying the number,
    // and gets the case's answer.
    int keepAlives = 0;
    const auto until = started + std::chrono::seconds(6);
    while (!state.failed && std::chrono::steady_clock::now() < until) {
      auto got = relay.receive(setup.relayKey, 50);
      if (!got) continue;
      EXPECT_EQ(got->first[0], 5);
      EXPECT_EQ(readRegistrationNumber(got->first), setup.registrationNumber);
      ++keepAlives;
      relay.peer = got->second;
      c.answer(relay, stranger, setup);
    }
    const bool ended = state.failed;
    stop = true;
    t.join();
    EXPECT_GE(keepAlives, 1);
    ASSERT_TRUE(ended) << "still running after 6 s";
    ASSERT_NE(endedAt.load(), 0);
    const auto after = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(endedAt.load())) - started;
    EXPECT_GE(after, std::chrono::milliseconds(1500));
    EXPECT_LT(after, std::chrono::milliseconds(2800));
  }
}

TEST(RendezvousThreads, AnsweredKeepAlivesHoldTheRegistrationUntilStopped) {
  Udp relay, own;
  RendezvousSetup setup = threadSetup(own, relay, kRoleServer, 0x44);
  // Three seconds leave the answers 1.5 s of slack against the silence limit on a loaded machine.
  setup.keepaliveSeconds = 3;
  RendezvousState state;
  state.reset();
  std::atomic<bool> stop{false};
  std::thread t([&] { runRendezvous(setup, state, stop); });
  // Answer every keep-alive for eight seconds: well past the 4.5 s of silence.
  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < until) {
    auto got = relay.receive(setup.relayKey, 200);
    if (got && got->first[0] == 5) {
      relay.sendTo(makeKeepAliveAnswer(), setup.relayKey, own.address);
      ++answered;
    }
  }
  EXPECT_GE(answered, 2);
  EXPECT_FALSE(state.failed);
  stop = true;
  // The stop is seen within about a second by every thread.
  const auto stopped = std::chrono::steady_clock::now();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_FALSE(state.failed);
  EXPECT_FALSE(state.complete());
}

}  // namespace
}  // namespace qv
