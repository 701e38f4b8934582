#pragma once
// A registered connection whose client end is one side of a socketpair, for tests that drive
// request handlers through the real receive, dispatch and transmit threads. The connection list
// and the DeviceManager are started for the lifetime of the fixture; handlers are registered by
// the test.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "runtime/server_state.hpp"
#include "sharing/lifecycle.hpp"
#include "test_support.hpp"

namespace qvtest {

class SocketPairTransport : public qv::Transport {
 public:
  explicit SocketPairTransport(int fd) : fd_(fd) {}
  bool setNoDelay() override { return true; }
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  bool localAddress(sockaddr_storage* out, socklen_t* length) override {
    *out = {};
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *length = sizeof(sockaddr_in);
    return true;
  }
  bool handshake() override { return true; }
  ssize_t read(void* buffer, std::size_t length) override {
    ssize_t n = recv(fd_, buffer, length, MSG_WAITALL);
    return n < 0 ? -errno : n;
  }
  ssize_t write(const void* buffer, std::size_t length, bool) override {
    ssize_t n = send(fd_, buffer, length, MSG_NOSIGNAL);
    return n < 0 ? -errno : n;
  }
  // Like a plain socket, so that replies may be written by the thread that completes them.
  bool canWriteNow() override { return true; }
  ssize_t writeNow(const iovec* pieces, int count) override {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = std::size_t(count);
    const ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN ? 0 : -errno;
    return n;
  }
  void close() override { ::close(fd_); }
  std::string describe() override { return "(Test Pair)"; }

 private:
  int fd_;
};

class PairConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::config().clear();
    qv::config().set("PingInterval", "100");
    qv::startupSettings().pingTimeout = 100;
    qv::clearHandlers();
    qv::createConnectionList();
    ASSERT_TRUE(qv::startDeviceManager());
  }
  void TearDown() override {
    qv::removeAllConnections("server shutdown");
    qv::stopDeviceManager();
    for (int fd : peers_) ::close(fd);
    qv::clearHandlers();
    qv::config().clear();
    qv::startupSettings().pingTimeout = 9;
  }

  // A registered connection from `address` named `clientName`; its client end goes to *peer.
  std::uint16_t connect(int* peer, const char* clientName = "tester", const char* address = "127.0.0.9") {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sockaddr_storage peerAddress{};
    auto* in = reinterpret_cast<sockaddr_in*>(&peerAddress);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = inet_addr(address);
    const auto before = qv::connectionIds();
    qv::addConnection(std::make_unique<SocketPairTransport>(fds[0]), peerAddress);
    const auto after = qv::connectionIds();
    EXPECT_EQ(after.size(), before.size() + 1);
    *peer = fds[1];
    peers_.push_back(fds[1]);
    const std::uint16_t id = after.back();
    qv::withConnection(id, [&](qv::Connection& c) {
      std::strncpy(c.clientName, clientName, sizeof c.clientName - 1);
    });
    return id;
  }

  static void send(int fd, const qv::Message& m) {
    std::uint8_t head[8];
    qv::encodePrefix(head, {0, std::uint32_t(m.size())});
    ASSERT_EQ(::send(fd, head, 8, MSG_NOSIGNAL), 8);
    ASSERT_EQ(::send(fd, m.data(), m.size(), MSG_NOSIGNAL), ssize_t(m.size()));
  }

  // The next whole message of `type` (others are skipped), decompressed, or nothing in time.
  static std::optional<std::vector<std::uint8_t>> receive(int fd, qv::MessageType type, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      std::uint8_t head[8];
      if (!readFull(fd, head, 8, left)) return std::nullopt;
      const qv::FramePrefix prefix = qv::decodePrefix(head);
      std::vector<std::uint8_t> message(prefix.messageLength);
      if (prefix.compressedLength) {
        std::vector<std::uint8_t> block(prefix.compressedLength);
        if (!readFull(fd, block.data(), block.size(), 5000)) return std::nullopt;
        if (!qv::decompressMessage(block.data(), std::uint32_t(block.size()), message.data(), prefix.messageLength))
          return std::nullopt;
      } else if (!readFull(fd, message.data(), message.size(), 5000)) {
        return std::nullopt;
      }
      if (!message.empty() && message[0] == qv::wire(type)) return message;
    }
  }

  static bool readFull(int fd, void* buffer, std::size_t length, int timeoutMs) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (length) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, timeoutMs) <= 0) return false;
      const ssize_t n = recv(fd, p, length, 0);
      if (n <= 0) return false;
      p += n;
      length -= std::size_t(n);
    }
    return true;
  }

  std::vector<int> peers_;
};

}  // namespace qvtest
