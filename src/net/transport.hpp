#pragma once
// A transport: one client stream (plain TCP or TLS, accepted or opened towards a reverse client,
// or a relay peer link), so that the connection code works the same over each.
//
// Contract: `read` is used only by the connection's receive thread and `write` only by its
// transmit thread; `shutdown` may be called from any thread while both are blocked and must wake
// them; `close` is called once, after those threads have been joined.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qv {

class Transport {
 public:
  virtual ~Transport() = default;
  // Enables TCP_NODELAY; false with errno set on failure.
  virtual bool setNoDelay() = 0;
  virtual void shutdown() = 0;
  // The stream's local address; false with errno set on failure.
  virtual bool localAddress(sockaddr_storage* out, socklen_t* length) = 0;
  // The server side of the handshake (TLS); a plain stream has none and succeeds.
  virtual bool handshake() = 0;
  // Up to `length` bytes (a plain stream waits for all of them): the count read, 0 at the end of
  // the stream, or a negative errno (-ECONNRESET when the peer reset it).
  virtual ssize_t read(void* buffer, std::size_t length) = 0;
  // Like read; `more` tells the stream that more data follow at once, so it may hold this back to
  // fill a packet.
  virtual ssize_t write(const void* buffer, std::size_t length, bool more) = 0;
  virtual void close() = 0;
  // How the client is connected, for the log: "(Standard TCP)", "(Reverse TCP)", ...
  virtual std::string describe() = 0;
};

}  // namespace qv
