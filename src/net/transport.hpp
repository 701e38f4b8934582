#pragma once
// A transport: one client stream (plain TCP or TLS, accepted or opened towards a reverse client,
// or a relay peer link), so that the connection code works the same over each.
//
// Contract: `read` is used only by the connection's receive thread; `write` and `writeNow` only
// by the holder of the connection's write turn (its transmit thread, or a thread that writes a
// reply directly, see sendMessage), one at a time; `shutdown` may be called from any thread while
// they are blocked and must wake them; `close` is called once, after those threads have been
// joined and no write turn is held.

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>

#include <cerrno>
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
  // Whether writeNow can put bytes on the stream without waiting (a plain socket); a stream that
  // cannot (TLS records, relay links) leaves every write to the transmit thread.
  virtual bool canWriteNow() { return false; }
  // Writes what the stream takes at once from `count` pieces, in order, never waiting: the bytes
  // written (0 when it would block, possibly fewer than offered) or a negative errno.
  virtual ssize_t writeNow(const iovec* /*pieces*/, int /*count*/) { return -EOPNOTSUPP; }
  virtual void close() = 0;
  // How the client is connected, for the log: "(Standard TCP)", "(Reverse TCP)", ...
  virtual std::string describe() = 0;
};

}  // namespace qv
