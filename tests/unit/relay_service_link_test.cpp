// The relay service of a running server end to end, in a network namespace of the test's own: a
// veth interface carries 198.51.100.1 (the address the server registers from, since 127.0.0.1
// is never used), the relay is played by the test on 127.0.0.1, and so is the client, which meets
// the server through the library's own rendezvous (role 0) and speaks the client protocol over
// the packet link. Shows registration and `relayAccepted`, the introduction, the link opened by
// the side the rendezvous chose, the connection logged as "(Tethra)", and a hello answered.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "net/management.hpp"
#include "net/message.hpp"
#include "relay/packet_link.hpp"
#include "relay/relay_service.hpp"
#include "relay/relay_state.hpp"
#include "relay/rendezvous.hpp"
#include "runtime/server_state.hpp"
#include "sharing/lifecycle.hpp"
#include "test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A loopback socket used for both the relay and the client. It binds to port 0, so the kernel
// picks a free port and `address` holds the endpoint to tell others.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  Udp() {
    sockaddr_storage a = toSockaddr({0x7f000001, 0});
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    socklen_t n = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
  // The descriptor is -1 once the packet link has taken it over; closing it here as well would
  // close it twice.
  ~Udp() {
    if (fd >= 0) close(fd);
  }
  // A timeout and a short datagram both come back empty, so a caller can only try again or give
  // up.
  std::optional<std::pair<Datagram, sockaddr_storage>> receive(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    Datagram d;
    sockaddr_storage from{};
    socklen_t n = sizeof(from);
    if (recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &n) != 90) return std::nullopt;
    return std::pair{d, from};
  }
  void send(const Datagram& d, const sockaddr_storage& to) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
  }
};

// The relay: accepts one server registration, introduces the client when asked, and answers
// keep-alives until told to stop.
struct TestRelay {
  Udp socket;
  SeededRandom random;
  // These flags cross threads: the test sets `stop` and `introduce`, the relay thread sets
  // `registered`.
  std::atomic<bool> stop{false}, introduce{false}, registered{false};
  // The server's key is agreed in the exchange below. The client never registers, so the test
  // picks its key and must fill it in before the thread starts.
  RelayKey serverKey{}, clientKey{};
  sockaddr_storage server{}, client{};
  std::thread thread;

  // Runs in two phases: it repeats the registration exchange until one succeeds, then serves
  // introductions and keep-alives. The short receive timeouts let it notice `stop` and `introduce`
  // without traffic.
  void serve() {
    while (!stop && !registered) {
      auto offer = socket.receive(200);
      if (!offer || offer->first[0] != 1) continue;
      X25519KeyPair pair;
      if (makeX25519KeyPair(random, &pair).error != 0) return;
      if (x25519SharedSecret(pair, readKeyOffer(offer->first), random, &serverKey) != 0) return;
      socket.send(makeKeyAnswer({0x77, pair.publicKey}), offer->second);
      // If type 3 does not come or does not decrypt to a server's registration, the loop goes back
      // to waiting for an offer, and the next one gets a new key pair and secret.
      auto reg = socket.receive(2000);
      if (!reg) continue;
      const Datagram clear = decryptDatagram(reg->first, serverKey);
      if (clear[0] != 3 || readRegistration(clear).role != kRoleServer) continue;
      server = reg->second;
      socket.send(encryptDatagram(makeRegistrationAnswer({0, true}), serverKey), server);
      registered = true;
    }
    bool introduced = false;
    while (!stop) {
      if (introduce && !introduced) {
        introduced = true;
        // Each side learns the other's key and endpoint, in a datagram encrypted with its own key.
        // The second endpoint is left empty.
        socket.send(encryptDatagram(makeIntroduction({clientKey, fromSockaddr(client), {}}), serverKey), server);
        socket.send(encryptDatagram(makeIntroduction({serverKey, fromSockaddr(server), {}}), clientKey), client);
      }
      auto got = socket.receive(100);
      if (!got) continue;
      const bool fromServer = sameEndpoint(got->second, server);
      // The sender's endpoint selects the key, and whatever does not come from the server is taken
      // to be the client's.
      const RelayKey& key = fromServer ? serverKey : clientKey;
      if (decryptDatagram(got->first, key)[0] == 5)
        socket.send(encryptDatagram(makeKeepAliveAnswer(), key), got->second);
    }
  }
};

// A compressed length of 0 goes with a message sent as it is, so the prefix gives the plain size
// and the message bytes follow unchanged.
std::string frame(const Message& m) {
  std::uint8_t head[kPrefixLength];
  encodePrefix(head, {0, static_cast<std::uint32_t>(m.size())});
  return std::string(reinterpret_cast<const char*>(head), kPrefixLength) +
         std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

void meetAndTalk() {
  qvtest::LogCapture log;
  TestRelay relay;
  ASSERT_EQ(relay.random.seed("test relay"), 0);
  // The client's key and address are set before the thread starts, because the relay thread reads
  // them without a lock.
  relay.clientKey.fill(0xc4);
  Udp client;
  relay.client = client.address;
  relay.thread = std::thread([&] { relay.serve(); });

  config().set("Tethra", "1");
  config().set("TethraHostname", "127.0.0.1");
  config().set("TethraPort", std::to_string(fromSockaddr(relay.socket.address).port));
  // The limit lies far above the 757 bytes of the expected answer, which must arrive with a
  // compressed length of 0.
  config().set("CompressionLimit", "1000000");
  config().set("PingInterval", "100");
  startupSettings().pingTimeout = 100;
  setServerSerial("qz00000000c0ffee42");
  // The handlers, the connection list and the device manager are in place before the service
  // starts, since a connection may come in from then on.
  registerHandlers();
  createConnectionList();
  ASSERT_TRUE(startDeviceManager());
  auto service = createRelayService(false);
  ASSERT_TRUE(service->start(nullptr));
  ASSERT_TRUE(service->run());

  EXPECT_TRUE(qvtest::eventually([&] { return relayAccepted().load(); }, 20s)) << log.text();
  EXPECT_TRUE(relay.registered);

  // The client's side of the meeting.
  RendezvousSetup setup;
  setup.role = kRoleClient;
  setup.socket = client.fd;
  setup.relayAddress = relay.socket.address;
  // The client has not registered, so this number is made up; the relay above looks only at a
  // datagram's sender and type.
  setup.registrationNumber = 0x88;
  setup.id.fill(0xc1);
  setup.relayKey = relay.clientKey;
  setup.text = "client";
  RendezvousState state;
  state.reset();
  std::atomic<bool> stopClient{false};
  std::thread meeting([&] { runRendezvous(setup, state, stopClient); });
  relay.introduce = true;
  const bool met = qvtest::eventually([&] { return state.complete(); }, 20s);
  if (!met) stopClient = true;
  // The join comes before `state.peer` is read and before the link takes the socket, so the two
  // never use the descriptor at the same time.
  meeting.join();
  ASSERT_TRUE(met) << log.text();
  EXPECT_EQ(state.peer.text, "qz00000000c0ffee42");
  EXPECT_EQ(state.peer.id, service->relayId());

  PacketLinkSetup linkSetup;
  linkSetup.socket = client.fd;
  client.fd = -1;  // the link owns it now
  linkSetup.peerEndpoint = state.peer.endpoint;
  linkSetup.localAddress = client.address;
  // The rendezvous gives this side its part: with kPeerWait it waits for the server to open the
  // link, otherwise it opens the link itself.
  linkSetup.waitForPeer = state.peerMode == kPeerWait;
  linkSetup.peerName = "server";
  linkSetup.openTimeoutMs = 10000;
  std::string failure;
  auto link = PacketLink::open(linkSetup, &failure);
  ASSERT_TRUE(link) << failure << "\n" << log.text();

  Message hello(MessageType::Hello, 0);
  const std::string bytes = frame(hello);
  ASSERT_EQ(link->write(bytes.data(), kPrefixLength), static_cast<ssize_t>(kPrefixLength));
  ASSERT_EQ(link->write(bytes.data() + kPrefixLength, bytes.size() - kPrefixLength),
            static_cast<ssize_t>(bytes.size() - kPrefixLength));
  std::uint8_t head[kPrefixLength];
  // The answer is read in two parts as well, because the prefix tells how long a buffer the
  // message needs.
  ASSERT_EQ(link->read(head, sizeof(head)), static_cast<ssize_t>(sizeof(head)));
  const FramePrefix prefix = decodePrefix(head);
  EXPECT_EQ(prefix.compressedLength, 0u);
  ASSERT_EQ(prefix.messageLength, 757u);
  std::string answer(prefix.messageLength, '\0');
  ASSERT_EQ(link->read(answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  EXPECT_EQ(static_cast<std::uint8_t>(answer[0]), wire(MessageType::ServerInfo));
  EXPECT_TRUE(qvtest::eventually([&] { return log.text().find(" (Tethra)") != std::string::npos; })) << log.text();

  // The relay is stopped after the service, so it still answers keep-alives while the service
  // shuts down. Its loop sees `stop` after at most one 100 ms wait.
  link->shutdown();
  service->stop();
  EXPECT_FALSE(service->clientRunning());
  removeAllConnections("server shutdown");
  stopDeviceManager();
  relay.stop = true;
  relay.thread.join();
  service->release();
}

TEST(RelayServiceLink, AClientIntroducedByTheRelayIsServedOverThePacketLink) {
  bool skipped = false;
  // The new network namespace applies to the calling thread only, so a separate thread leaves the
  // test runner and later tests on the normal network.
  std::thread inNamespace([&] {
    // Namespaces belong to the thread: everything started from here (the relay client, the
    // rendezvous, the link and the connection threads) shares this one.
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip link add qvrelay0 type veth peer name qvrelay1 && "
                    "ip addr add 198.51.100.1/24 dev qvrelay0 && ip link set qvrelay1 up && "
                    "ip link set qvrelay0 up") != 0) {
      skipped = true;
      return;
    }
    meetAndTalk();
  });
  inNamespace.join();
  // The settings are undone on the skipped path too, hence before GTEST_SKIP, which returns from
  // the test. The list also names TethraId and TethraPin, which the test itself does not set.
  for (const char* key : {"Tethra", "TethraHostname", "TethraPort", "TethraId", "TethraPin", "CompressionLimit",
                          "PingInterval"})
    config().remove(key);
  startupSettings().pingTimeout = 9;
  relayAccepted() = false;
  clearHandlers();
  if (skipped) GTEST_SKIP() << "no private network namespace (needs root and ip)";
}

}  // namespace
}  // namespace qv
