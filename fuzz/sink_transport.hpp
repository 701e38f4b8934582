#pragma once
// A transport for fuzz targets: it yields nothing until it is shut down and swallows whatever is
// written to it, so a registered connection's threads run without a peer.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "net/transport.hpp"

namespace qvfuzz {

class SinkTransport : public qv::Transport {
 public:
  SinkTransport() {
    if (pipe(wake_) != 0) abort();
  }
  bool setNoDelay() override { return true; }
  void shutdown() override { ::close(wake_[1]); }
  bool localAddress(sockaddr_storage*, socklen_t*) override {
    errno = ENOTSOCK;
    return false;
  }
  bool handshake() override { return true; }
  ssize_t read(void* buffer, std::size_t length) override {
    ssize_t n = ::read(wake_[0], buffer, length);
    return n < 0 ? -errno : n;
  }
  ssize_t write(const void*, std::size_t length, bool) override { return ssize_t(length); }
  void close() override { ::close(wake_[0]); }
  std::string describe() override { return "(Fuzz)"; }

 private:
  int wake_[2] = {-1, -1};
};

}  // namespace qvfuzz
