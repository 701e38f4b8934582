#include "net/tcp_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {

class TcpTransport final : public Transport {
 public:
  TcpTransport(int fd, bool reverse) : fd_(fd), reverse_(reverse) {}
  ~TcpTransport() override { close(); }

  bool setNoDelay() override {
    const int on = 1;
    return setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
  }

  // Wakes a receive and a transmit thread blocked on the socket: both see the end of the stream.
  void shutdown() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  bool localAddress(sockaddr_storage* out, socklen_t* length) override {
    return getsockname(fd_, reinterpret_cast<sockaddr*>(out), length) == 0;
  }

  bool handshake() override { return true; }

  // MSG_WAITALL may still return early when a signal arrives after some bytes; the caller loops.
  ssize_t read(void* buffer, std::size_t length) override {
    for (;;) {
      const ssize_t n = recv(fd_, buffer, length, MSG_WAITALL);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }

  ssize_t write(const void* buffer, std::size_t length, bool more) override {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
      const ssize_t n = send(fd_, buffer, length, flags);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }

  bool canWriteNow() override { return true; }

  ssize_t writeNow(const iovec* pieces, int count) override {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = std::size_t(count);
    for (;;) {
      const ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EINTR) return -errno;
    }
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string describe() override { return reverse_ ? "(Reverse TCP)" : "(Standard TCP)"; }

 private:
  int fd_;
  const bool reverse_;
};

}  // namespace

std::unique_ptr<Transport> makeTcpTransport(int fd, bool reverse) {
  return std::make_unique<TcpTransport>(fd, reverse);
}

}  // namespace qv
