#pragma once
// The byte stream under a client session: a non-blocking socket, plain or wrapped in TLS. Every
// operation is one non-blocking step; callers wait with poll between steps, so no lock is ever held
// while waiting for the network and a shutdown from another thread wakes every waiter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qvusb {

struct TlsOptions;

// A point in time a wait must not pass; a negative budget means no limit.
class Deadline {
 public:
  explicit Deadline(int timeoutMs);
  // Milliseconds left for poll: -1 without limit, 0 once passed.
  int remainingMs() const;

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point at_;
};

// Waits for `events` (POLLIN/POLLOUT) on fd: 1 ready (or hung up), 0 deadline passed, -1 error.
int waitFor(int fd, short events, const Deadline& deadline);

enum class Io { Done, WantRead, WantWrite, End, Failed };

class Stream {
 public:
  virtual ~Stream();
  int fd() const { return fd_; }
  // Non-blocking steps; on Done, *moved bytes were read or written (at least one).
  virtual Io readSome(std::uint8_t* buffer, std::size_t length, std::size_t* moved) = 0;
  virtual Io writeSome(const std::uint8_t* buffer, std::size_t length, std::size_t* moved) = 0;
  // Ends the session politely where the protocol has a way to (TLS close notification).
  virtual void closeNotify() {}
  // TLS: the SHA-256 of the certificate the server presented (DER), as 64 lower-case hex digits;
  // "" for a plain stream.
  virtual std::string peerFingerprint() const { return {}; }
  // Shuts the socket down in both directions; blocked waiters in other threads wake up.
  void shutdownSocket();

 protected:
  explicit Stream(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the socket (closed on failure), makes it non-blocking and, with tls, runs the TLS client
// handshake within the deadline. nullptr with a one-line reason in *error on failure.
std::unique_ptr<Stream> openStream(int fd, const TlsOptions* tls, const Deadline& deadline,
                                   std::string* error);

// Reads until `length` bytes arrived. Returns the count read (less than length when the deadline
// passed), or -1 at end of stream or on failure.
long readUntil(Stream& s, std::uint8_t* buffer, std::size_t length, const Deadline& deadline);
// Writes every byte, waiting as long as it takes; false when the stream failed.
bool writeAll(Stream& s, const std::uint8_t* buffer, std::size_t length);

}  // namespace qvusb
