// The caps on live connections against the real daemon: a client past MaxConnections or past
// MaxConnectionsPerAddress is closed at once, logged, costs no thread and runs no script, and the
// clients already in are served as before.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "proc_usage.hpp"
#include "server_test.hpp"

namespace qvtest {
namespace {

std::size_t threadsOf(pid_t pid) { return usageOf(pid).threads; }

// A TCP socket to the daemon from the loopback address `source`; -1 on failure.
int connectFrom(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(source);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(std::uint16_t(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Whether the daemon closes `fd` (end of stream or reset) within `ms`, without sending anything.
bool closedByServer(int fd, int ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

// A client session from the loopback address `source`.
std::unique_ptr<qvusb::Connection> clientFrom(const char* source, int port) {
  const int fd = connectFrom(source, port);
  if (fd < 0) return nullptr;
  std::string error;
  auto c = qvusb::Connection::adopt(fd, nullptr, &error);
  EXPECT_TRUE(c) << error;
  return c;
}

class ConnectionLimits : public ServerTest {
 protected:
  std::size_t linesOf(const std::string& file) {
    const std::string text = readFile(file);
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(ConnectionLimits, OnePastTheTotalIsRefusedAtOnceAndTheOthersAreStillServed) {
  const std::string connects = path("connects");
  startWith("MaxConnections=3\nonClientConnect=echo $ID$ >> " + connects + "\n");
  std::vector<std::unique_ptr<qvusb::Connection>> in;
  const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  for (const char* source : sources) {
    in.push_back(clientFrom(source, tcpPort_));
    ASSERT_TRUE(in.back() && in.back()->echo()) << source;
  }
  ASSERT_TRUE(waitForText(connects, "\n") && eventually([&] { return linesOf(connects) == 3; }));
  // The script runner's threads may still be ending after the script wrote its line: count once
  // the number holds still.
  std::size_t threads = threadsOf(proc_.pid());
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = threadsOf(proc_.pid());
    if (now == threads) break;
    threads = now;
  }

  // Over and over from a fourth address: each one closed, one log line for the lot.
  for (int i = 0; i < 20; ++i) {
    const int fd = connectFrom("127.0.0.4", tcpPort_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByServer(fd)) << "attempt " << i << " was not closed";
    close(fd);
  }
  EXPECT_TRUE(waitForLog("Refused connection from 127.0.0.4: too many connections"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto log = readLog(logPath());
  std::size_t refusals = 0;
  for (const auto& e : log) refusals += e.message == "Refused connection from 127.0.0.4: too many connections";
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 3u) << "the refusals were not limited to one line a second";
  EXPECT_EQ(findEntry(log, "127.0.0.4 connected"), -1) << describe(log);
  EXPECT_EQ(linesOf(connects), 3u) << "onClientConnect ran for a refused client";
  EXPECT_EQ(threadsOf(proc_.pid()), threads) << "a refused client left a thread behind";

  for (auto& c : in) EXPECT_TRUE(c->echo());
  // A place that comes free is given to the next client.
  in.pop_back();
  EXPECT_TRUE(eventually([&] {
    auto again = clientFrom("127.0.0.4", tcpPort_);
    return again && again->echo(1000);
  })) << "the freed place was not given back";
}

TEST_F(ConnectionLimits, AnotherAddressIsServedWhileOneIsAtItsLimit) {
  startWith("MaxConnectionsPerAddress=2\n");
  auto a = clientFrom("127.0.0.1", tcpPort_);
  auto b = clientFrom("127.0.0.1", tcpPort_);
  ASSERT_TRUE(a && b && a->echo() && b->echo());
  const int third = connectFrom("127.0.0.1", tcpPort_);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(closedByServer(third));
  close(third);
  EXPECT_TRUE(waitForLog("Refused connection from 127.0.0.1: too many connections"));

  auto other = clientFrom("127.0.0.2", tcpPort_);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->echo()) << "127.0.0.2 was refused for 127.0.0.1's connections";
  EXPECT_TRUE(a->echo() && b->echo());
}

}  // namespace
}  // namespace qvtest
