// The ENet packet link on two loopback UDP sockets: one side waits, the other connects, a frame
// far larger than the MTU arrives as one packet, shutdown ends a blocked reader and the peer's
// stream, only the rendezvous peer may connect, and a peer that never comes times out.

#include "relay/packet_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "relay/relay_datagram.hpp"

namespace qv {
namespace {

struct BoundSocket {
  int fd = -1;
  sockaddr_storage address{};
  explicit BoundSocket(const char* ip = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t n = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
};

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

PacketLinkSetup setupFor(const BoundSocket& own, const BoundSocket& peer, bool wait) {
  PacketLinkSetup s;
  s.socket = own.fd;
  s.localAddress = own.address;
  s.peerEndpoint = peer.address;
  s.waitForPeer = wait;
  s.peerName = "2drX";
  return s;
}

// Both ends of a link: `waiter` accepted, `connector` connected.
struct LinkPair {
  std::unique_ptr<PacketLink> waiter, connector;
  std::string waitFailure, connectFailure;
  LinkPair() {
    BoundSocket a, b;
    auto waiting = std::async(std::launch::async, [&] { return PacketLink::open(setupFor(a, b, true), &waitFailure); });
    connector = PacketLink::open(setupFor(b, a, false), &connectFailure);
    waiter = waiting.get();
  }
};

TEST(PacketLink, AFrameLargerThanTheMtuArrivesWholeInOrder) {
  LinkPair link;
  ASSERT_TRUE(link.waiter) << link.waitFailure;
  ASSERT_TRUE(link.connector) << link.connectFailure;
  std::string body(200 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const std::string prefix = "FRAME008";
  ASSERT_EQ(link.connector->write(prefix.data(), prefix.size()), 8);
  ASSERT_EQ(link.connector->write(body.data(), body.size()), static_cast<ssize_t>(body.size()));
  std::string gotPrefix(8, '\0'), gotBody(body.size(), '\0');
  ASSERT_EQ(link.waiter->read(gotPrefix.data(), 8), 8);
  ASSERT_EQ(link.waiter->read(gotBody.data(), gotBody.size()), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(gotPrefix, prefix);
  EXPECT_TRUE(gotBody == body);
  // And back the other way, read as a prefix of the packet and then its rest.
  const std::string answer = "answer: " + std::string(5000, 'a');
  ASSERT_EQ(link.waiter->write(answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  std::string head(8, '\0'), rest(answer.size() - 8, '\0');
  ASSERT_EQ(link.connector->read(head.data(), head.size()), 8);
  ASSERT_EQ(link.connector->read(rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(head + rest, answer);
}

TEST(PacketLink, ShutdownEndsABlockedReaderAndThePeersStream) {
  LinkPair link;
  ASSERT_TRUE(link.waiter && link.connector);
  auto blocked = std::async(std::launch::async, [&] {
    char b[8];
    return link.connector->read(b, sizeof(b));
  });
  ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  link.connector->shutdown();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0);
  char b = 'x';
  EXPECT_EQ(link.connector->write(&b, 1), -1);
  // The other side sees the disconnect as the end of its stream.
  auto peerRead = std::async(std::launch::async, [&] {
    char c[8];
    return link.waiter->read(c, sizeof(c));
  });
  ASSERT_EQ(peerRead.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(peerRead.get(), 0);
  link.waiter->shutdown();
  link.waiter->shutdown();  // twice is harmless
}

TEST(PacketLink, APeerThatNeverComesTimesOutAndClosesTheSocket) {
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "connecting");
    BoundSocket own, silent;
    PacketLinkSetup s = setupFor(own, silent, wait);
    s.openTimeoutMs = 1000;
    std::string failure;
    const auto started = std::chrono::steady_clock::now();
    auto link = PacketLink::open(s, &failure);
    EXPECT_FALSE(link);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(failure, std::string(wait ? "(Client Mode)" : "(Server Mode)") + " Connection to Tethra peer 2drX timed out");
    EXPECT_FALSE(isOpen(own.fd));
    close(silent.fd);
  }
}

TEST(PacketLink, OnlyTheRendezvousPeerMayConnect) {
  BoundSocket waiterSocket, expected, stranger("127.0.0.2");
  PacketLinkSetup waiting = setupFor(waiterSocket, expected, true);
  waiting.openTimeoutMs = 2000;
  std::string waitFailure, strangerFailure;
  auto waiter = std::async(std::launch::async, [&] { return PacketLink::open(waiting, &waitFailure); });
  PacketLinkSetup intruding = setupFor(stranger, waiterSocket, false);
  intruding.openTimeoutMs = 2000;
  // The stranger's own side may believe it connected; the waiter never takes it.
  auto intruder = PacketLink::open(intruding, &strangerFailure);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(waitFailure, "(Client Mode) Connection to Tethra peer 2drX timed out");
  close(expected.fd);
}

}  // namespace
}  // namespace qv
