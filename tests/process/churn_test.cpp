// Connection churn against the real daemon: a dozen clients connecting, sending a burst of random
// requests (ignore requests among them, which wait for the DeviceManager), going silent until the
// watchdog removes them, or closing with a reset. A steady client must be served throughout, and
// once the churn stops the daemon's threads and descriptors must return to where they started;
// meanwhile the threads stay within what the cap on live connections allows.
//
// QV_CHURN_SECONDS sets the churn's length (default 20) for longer runs by hand.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "net/framing.hpp"
#include "net/message.hpp"
#include "proc_usage.hpp"
#include "server_test.hpp"

namespace qvtest {
namespace {

using qv::MessageType;

using Usage = ProcessUsage;

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool sendFrame(int fd, const qv::Message& m) {
  std::uint8_t head[qv::kPrefixLength];
  qv::encodePrefix(head, {0, std::uint32_t(m.size())});
  return send(fd, head, sizeof head, MSG_NOSIGNAL) == ssize_t(sizeof head) &&
         send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
}

// Requests that touch no setting and send nothing off the machine; ignore requests are refused by
// the operator script below after a short wait on the DeviceManager.
constexpr std::uint8_t kChurnTypes[] = {
    qv::wire(MessageType::Echo),          qv::wire(MessageType::DeviceListRequest),
    qv::wire(MessageType::BareAck),       qv::wire(MessageType::Liveness),
    qv::wire(MessageType::FixedAnswerRequest), qv::wire(MessageType::IgnoreDevice),
    qv::wire(MessageType::IgnoreDevice),  qv::wire(MessageType::IgnoreDevice),
    qv::wire(MessageType::DevicePassword), qv::wire(MessageType::NoOperation),
    qv::wire(MessageType::IgnoredListRequest), qv::wire(MessageType::TimeBound),
    qv::wire(MessageType::TimeIdle),      qv::wire(MessageType::CapableClientsRequest),
    3,                                    200,  // types without a handler
};

// One client's life: connect, usually a hello, 1-40 random requests, then a close, a reset, or
// silence until the watchdog removes the connection.
void churnOnce(int port, std::mt19937& rng, int pingTimeoutSeconds) {
  const int fd = connectTo(port);
  if (fd < 0) return;
  if (rng() % 5 != 0) {
    qv::Message hello(MessageType::Hello, 132);
    std::snprintf(reinterpret_cast<char*>(hello.payload()), 64, "churn%u", unsigned(rng() % 1000));
    sendFrame(fd, hello);
  }
  const int requests = 1 + int(rng() % 40);
  for (int i = 0; i < requests; ++i) {
    const std::uint8_t type = kChurnTypes[rng() % std::size(kChurnTypes)];
    qv::Message m(type, std::uint32_t(rng() % 160));
    for (std::uint32_t b = 0; b < m.payloadLength(); ++b) m.payload()[b] = std::uint8_t(rng());
    m.setAddress(rng() % 4 ? std::uint32_t(rng() % 40) : std::uint32_t(rng()));
    if (!sendFrame(fd, m)) break;
  }
  switch (rng() % 4) {
    case 0: {  // silent until removed for timeout (the ignore requests may still be queued then)
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 * pingTimeoutSeconds + 500 + rng() % 1500));
      break;
    }
    case 1:
    case 2: {  // reset
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    default:
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
      break;
  }
  close(fd);
}

using Churn = ServerTest;

TEST_F(Churn, ChurningClientsLeaveNoThreadOrDescriptorBehindAndTheSteadyClientIsServed) {
  const int seconds = std::getenv("QV_CHURN_SECONDS") ? std::atoi(std::getenv("QV_CHURN_SECONDS")) : 20;
  constexpr int kPingTimeout = 3;
  startWith("PingInterval=1\nPingTimeout=" + std::to_string(kPingTimeout) +
            "\nOnDeviceIgnore=sleep 0.05; exit 0\n");
  auto steady = connectClient();
  ASSERT_TRUE(steady);
  qvusb::Hello hello;
  hello.clientName = "steady";
  ASSERT_TRUE(steady->hello(hello));
  steady->setAutoLiveness(true);
  ASSERT_TRUE(steady->echo());
  std::this_thread::sleep_for(500ms);
  const Usage before = usageOf(proc_.pid());

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 rng(0xC0FFEEu + unsigned(i));
      while (!stop) churnOnce(tcpPort_, rng, kPingTimeout);
    });
  }
  int unanswered = 0, echoes = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Usage peak;
  while (std::chrono::steady_clock::now() < end) {
    ++echoes;
    if (!steady->echo(3000)) ++unanswered;
    const Usage now = usageOf(proc_.pid());
    peak.threads = std::max(peak.threads, now.threads);
    peak.descriptors = std::max(peak.descriptors, now.descriptors);
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  // A silent churner sleeps past the silence limit before it ends; the steady client keeps
  // talking meanwhile, or it would fall silent itself.
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    for (auto& t : clients) t.join();
    joined = true;
  });
  while (!joined) {
    if (!steady->echo(3000)) ++unanswered;
    std::this_thread::sleep_for(200ms);
  }
  joiner.join();

  // Silent clients are removed PingTimeout after their last message; give the watchdogs time.
  Usage after;
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(4 * kPingTimeout + 10);
  for (;;) {
    after = usageOf(proc_.pid());
    if ((after.threads <= before.threads && after.descriptors <= before.descriptors) ||
        std::chrono::steady_clock::now() > settle)
      break;
    // The steady client stays alive while it waits (its server side counts in the baseline).
    if (!steady->echo(3000)) ++unanswered;
    std::this_thread::sleep_for(200ms);
  }
  std::cout << "threads " << before.threads << " -> peak " << peak.threads << " -> " << after.threads
            << "; descriptors " << before.descriptors << " -> peak " << peak.descriptors << " -> "
            << after.descriptors << " (" << seconds << " s of churn)\n";
  EXPECT_EQ(unanswered, 0) << "of " << echoes << " echoes of the steady client";
  // Threads follow the live connections, which the default MaxConnections (64) bounds.
  EXPECT_LE(peak.threads, 5u * 64 + 64) << "threads grew with the churn, not with the live connections";
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_TRUE(steady->echo()) << "the steady client is no longer served";
  EXPECT_TRUE(waitForLog("successfully removed (reason:timeout)")) << "no client was removed as silent";
  signal(SIGTERM);
  EXPECT_TRUE(waitExit().exitedWith(0));
}

}  // namespace
}  // namespace qvtest
