/*
 * Moves bytes over a non-blocking socket and does the waiting around it. openStream picks a plain
 * or a TLS stream; readUntil and writeAll repeat its single steps and, when a step wants the
 * socket, wait in waitFor for the direction it names. A Deadline fixes the end time once, so
 * repeated waits share one budget.
 */
#include "stream.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tls_client.hpp"

namespace qvusb {

Deadline::Deadline(int timeoutMs)
    : unlimited_(timeoutMs < 0),
      at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}

int Deadline::remainingMs() const {
  if (unlimited_) return -1;
  // Rounded up: with 0.4 ms left poll gets 1, not 0, and does not report a timeout too early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

int waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is taken afresh each round, so signals do not lengthen the wait. A passed
    // deadline still polls once with 0 and finds a descriptor that is ready.
    int n = poll(&p, 1, deadline.remainingMs());
    if (n > 0) return 1;  // POLLHUP/POLLERR count as ready: the next step reports them
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

Stream::~Stream() {
  if (fd_ >= 0) close(fd_);
}

// The descriptor stays open until the destructor, so its number cannot be reused while another
// thread still waits on it.
void Stream::shutdownSocket() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : Stream(fd) {}

  Io readSome(std::uint8_t* buffer, std::size_t length, std::size_t* moved) override {
    for (;;) {
      ssize_t n = recv(fd_, buffer, length, 0);
      if (n > 0) {
        *moved = std::size_t(n);
        return Io::Done;
      }
      // recv also returns 0 for a zero length, so callers must ask for at least one byte, as
      // readUntil does.
      if (n == 0) return Io::End;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantRead : Io::Failed;
    }
  }

  Io writeSome(const std::uint8_t* buffer, std::size_t length, std::size_t* moved) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process.
      ssize_t n = ::send(fd_, buffer, length, MSG_NOSIGNAL);
      if (n > 0) {
        *moved = std::size_t(n);
        return Io::Done;
      }
      if (n == 0) return Io::Failed;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantWrite : Io::Failed;
    }
  }
};

}  // namespace

std::unique_ptr<Stream> openStream(int fd, const TlsOptions* tls, const Deadline& deadline,
                                   std::string* error) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    if (error) *error = std::string("cannot make the socket non-blocking: ") + std::strerror(errno);
    // No Stream owns the socket yet, so it is closed by hand.
    close(fd);
    return nullptr;
  }
  if (!tls) return std::make_unique<PlainStream>(fd);
  return tlsClientHandshake(fd, *tls, deadline, error);
}

long readUntil(Stream& s, std::uint8_t* buffer, std::size_t length, const Deadline& deadline) {
  std::size_t got = 0;
  while (got < length) {
    std::size_t n = 0;
    // Always try the read first: TLS may hold decrypted bytes the socket no longer shows.
    Io r = s.readSome(buffer + got, length - got, &n);
    switch (r) {
      case Io::Done:
        got += n;
        continue;
      case Io::WantRead:
      case Io::WantWrite: {
        int ready = waitFor(s.fd(), r == Io::WantRead ? POLLIN : POLLOUT, deadline);
        if (ready < 0) return -1;
        // The deadline matters only when a step would block. If 5 of 8 bytes came in time the
        // result is 5, but an end of stream after those 5 gives -1.
        if (ready == 0) return long(got);
        continue;
      }
      case Io::End:
      case Io::Failed:
        return -1;
    }
  }
  return long(got);
}

bool writeAll(Stream& s, const std::uint8_t* buffer, std::size_t length) {
  const Deadline forever(-1);
  std::size_t sent = 0;
  while (sent < length) {
    std::size_t n = 0;
    switch (s.writeSome(buffer + sent, length - sent, &n)) {
      case Io::Done:
        sent += n;
        continue;
      case Io::WantWrite:
        // Without a limit waitFor cannot return 0. A shutdownSocket from another thread ends the
        // wait, and the next step then fails.
        if (waitFor(s.fd(), POLLOUT, forever) < 0) return false;
        continue;
      case Io::WantRead:
        if (waitFor(s.fd(), POLLIN, forever) < 0) return false;
        continue;
      case Io::End:
      case Io::Failed:
        return false;
    }
  }
  return true;
}

}  // namespace qvusb
