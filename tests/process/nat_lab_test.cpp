// The NAT lab itself: through two masquerading routers a punched UDP hole opens both ways, and a
// stranger on the public side is kept out. The relay tests rely on exactly this.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "harness.hpp"
#include "nat_lab.hpp"

namespace qvtest {
namespace {

struct Datagram {
  std::string text;
  std::string from;  // "a.b.c.d:port"
};

std::string endpointText(const sockaddr_in& a) {
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(a.sin_port));
}

// A UDP socket made inside one namespace of the lab and used from the test thread.
class UdpSocket {
 public:
  UdpSocket(NetnsLab& lab, const std::string& ns, int port) {
    lab.runIn(ns, [&] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(std::uint16_t(port));
      if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(fd_);
        fd_ = -1;
      }
    });
  }
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool sendTo(const std::string& endpoint, const std::string& text) {
    auto colon = endpoint.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(std::stoi(endpoint.substr(colon + 1))));
    inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr);
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(text.size());
  }

  std::optional<Datagram> receive(Millis timeout = kWait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) != 1) return std::nullopt;
    char buffer[256];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    return Datagram{std::string(buffer, std::size_t(n)), endpointText(from)};
  }

 private:
  int fd_ = -1;
};

// Waits until the router's drop counter has passed `before`.
bool waitForDrop(NatLab& lab, const std::string& router, long before) {
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    if (lab.droppedAt(router) > before) return true;
    usleep(20000);
  }
  return false;
}

TEST(NatLabTest, PunchedHoleOpensBothWaysAndAStrangerIsKeptOut) {
  NatLab lab;
  ASSERT_TRUE(lab.build());
  UdpSocket relay(lab.lab(), lab.publicSide(), 3478), stranger(lab.lab(), lab.publicSide(), 3479);
  UdpSocket server(lab.lab(), lab.server(), 4000), client(lab.lab(), lab.client(), 5000);
  ASSERT_TRUE(relay.ok() && stranger.ok() && server.ok() && client.ok());
  const std::string relayAt = std::string(NatLab::kRelayAddress) + ":3478";

  // Each side learns its public endpoint from the relay, as a rendezvous does.
  ASSERT_TRUE(server.sendTo(relayAt, "server"));
  auto fromServer = relay.receive();
  ASSERT_TRUE(fromServer);
  ASSERT_TRUE(client.sendTo(relayAt, "client"));
  auto fromClient = relay.receive();
  ASSERT_TRUE(fromClient);
  const std::string serverPublic = fromServer->from, clientPublic = fromClient->from;
  EXPECT_EQ(serverPublic.substr(0, serverPublic.find(':')), NatLab::kRouterAPublic) << "router A masquerades";
  EXPECT_EQ(clientPublic.substr(0, clientPublic.find(':')), NatLab::kRouterBPublic) << "router B masquerades";
  ASSERT_TRUE(relay.sendTo(serverPublic, "you are " + serverPublic));
  auto answer = server.receive();
  ASSERT_TRUE(answer) << "the relay's answer comes back through the mapping";
  EXPECT_EQ(answer->from, relayAt);

  // A stranger on the public side cannot reach the server through router A's mapping.
  const long droppedA = lab.droppedAt(lab.routerA());
  ASSERT_GE(droppedA, 0);
  ASSERT_TRUE(stranger.sendTo(serverPublic, "stranger"));
  EXPECT_TRUE(waitForDrop(lab, lab.routerA(), droppedA)) << "router A did not drop the stranger's datagram";

  // The server's first punch opens router A towards the client but is dropped at router B, which
  // has no mapping towards the server yet.
  const long droppedB = lab.droppedAt(lab.routerB());
  ASSERT_TRUE(server.sendTo(clientPublic, "punch from server"));
  EXPECT_TRUE(waitForDrop(lab, lab.routerB(), droppedB)) << "the first punch should be dropped at router B";

  // Now the client's punch gets through router A's hole, and the server's next one through B's.
  ASSERT_TRUE(client.sendTo(serverPublic, "punch from client"));
  auto atServer = server.receive();
  ASSERT_TRUE(atServer) << "the hole in router A did not open";
  EXPECT_EQ(atServer->text, "punch from client") << "the stranger's datagram got through";
  EXPECT_EQ(atServer->from, clientPublic) << "router B kept the client's source port";
  ASSERT_TRUE(server.sendTo(clientPublic, "second punch from server"));
  auto atClient = client.receive();
  ASSERT_TRUE(atClient) << "the hole in router B did not open";
  EXPECT_EQ(atClient->text, "second punch from server");
  EXPECT_EQ(atClient->from, serverPublic);

  // The private networks stay private: the client cannot address the server directly.
  ASSERT_TRUE(client.sendTo(std::string(NatLab::kServerAddress) + ":4000", "direct"));
  ASSERT_TRUE(client.sendTo(serverPublic, "marker"));
  auto next = server.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "marker") << "a datagram to the server's private address arrived";
}

}  // namespace
}  // namespace qvtest
