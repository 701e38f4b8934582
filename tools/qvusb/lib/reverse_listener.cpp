/*
 * Opens a listening TCP socket on a numeric address and turns incoming connections into Connection
 * objects. listen must succeed once before accept is of use; it stores the socket and the port
 * really bound. accept spends one time budget on both waiting for a peer and setting up the
 * connection.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "client.hpp"
#include "stream.hpp"

namespace qvusb {

ReverseListener::~ReverseListener() {
  if (fd_ >= 0) close(fd_);
}

bool ReverseListener::listen(const std::string& address, int port, std::string* error) {
  auto failWith = [&](const std::string& reason) {
    if (error) *error = reason;
    return false;
  };
  if (fd_ >= 0) return failWith("already listening");
  if (port < 0 || port > 65535) return failWith("invalid port " + std::to_string(port));
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton takes numeric addresses only, so host names end in the error below and no lookup is
  // made.
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(std::uint16_t(port));
    length = sizeof *in;
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(std::uint16_t(port));
    length = sizeof *in6;
  } else {
    return failWith("not a numeric address: " + address);
  }
  // Non-blocking, because a peer may vanish between poll and accept4; accept4 then returns EAGAIN
  // instead of hanging past the deadline.
  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith(std::string("cannot create a socket: ") + std::strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 lets the kernel choose, and getsockname writes the chosen port into `storage`.
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    // Built before close, which may change errno.
    std::string reason = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                         std::strerror(errno);
    close(fd);
    return failWith(reason);
  }
  // Set only after every step worked, so a failed listen can be tried again.
  fd_ = fd;
  port_ = ntohs(storage.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
  return true;
}

int ReverseListener::port() const { return port_; }

std::unique_ptr<Connection> ReverseListener::accept(const TlsOptions* tls, int timeoutMs, std::string* error) {
  if (fd_ < 0) {
    if (error) *error = "not listening";
    return nullptr;
  }
  Deadline deadline(timeoutMs);
  for (;;) {
    int ready = waitFor(fd_, POLLIN, deadline);
    if (ready <= 0) {
      if (error) *error = ready == 0 ? "no connection in time" : std::string("poll: ") + std::strerror(errno);
      return nullptr;
    }
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The pending connection was lost or a signal came; wait again with the time that is left.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (error) *error = std::string("accept: ") + std::strerror(errno);
      return nullptr;
    }
    // Counted before the setup, so connections whose adopt fails are included. With 5000 ms
    // allowed and a peer after 2000, adopt gets about 3000.
    ++accepted_;
    return Connection::adopt(fd, tls, error, deadline.remainingMs());
  }
}

int ReverseListener::acceptedCount() const { return accepted_; }

}  // namespace qvusb
