#pragma once
// One TLS session (one mbedTLS context) over a byte stream of the caller's: a socket with the
// caller's own waits and flags, or a relay packet link. The daemon's TLS transports and the
// client's TLS stream all read, write and shake hands through it; each keeps its configuration,
// its locking and its waits for the network to itself. It knows neither the daemon's logging nor
// its settings, so the client links it too.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

struct mbedtls_ssl_config;
struct mbedtls_ssl_context;

namespace qv {

// What a ByteIo call returns when it moved nothing.
enum ByteIoStatus : int {
  kIoAgain = -1,   // not now: the library asks again (it wants to read or write)
  kIoReset = -2,   // the peer reset the connection
  kIoFailed = -3,  // any other failure; the session fails with it
};

// The stream under a TLS session. Each call moves up to `length` bytes and returns the count
// (receive: 0 is the end of the stream) or a ByteIoStatus.
class ByteIo {
 public:
  virtual ~ByteIo() = default;
  virtual int send(const unsigned char* buffer, std::size_t length) = 0;
  virtual int receive(unsigned char* buffer, std::size_t length) = 0;
};

// The ByteIo result of a socket send or recv that returned `n` (errno set when negative). EINTR
// is kIoAgain; EAGAIN is kIoAgain on a non-blocking socket, and a failure (a timeout) on a
// blocking one.
int socketIoResult(ssize_t n, bool nonBlocking);

class TlsSession {
 public:
  // `io` must outlive the session.
  explicit TlsSession(ByteIo& io);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Binds the session to `config`, which must outlive it: 0 or the library's error code.
  int setup(const mbedtls_ssl_config* config);

  // One library call each: its result (0 or a count on success; tlsRetryable() codes when it
  // wants to be called again; else the library's error code).
  int handshakeStep();
  int readStep(unsigned char* buffer, std::size_t length);
  int writeStep(const unsigned char* buffer, std::size_t length);
  int closeNotify();

  // Over blocking I/O: the steps repeated while the library asks for it.
  // The handshake: 0 or the library's error code.
  int handshake();
  // At most INT_MAX bytes: the count read (0 at the end of the stream: close notification or
  // end of the underlying stream; 0 also for an empty buffer), or -ECONNRESET / -EIO;
  // -ENOTCONN before the handshake has completed.
  ssize_t read(void* buffer, std::size_t length);
  // At most INT_MAX bytes: the count written, or -ECONNRESET / -EIO; -ENOTCONN before the
  // handshake has completed.
  ssize_t write(const void* buffer, std::size_t length);

  // True from a completed handshake until release().
  bool established() const { return established_; }

  // Frees the library's context early (the session is unusable afterwards); the destructor
  // does it otherwise.
  void release();

  mbedtls_ssl_context* context() { return ssl_.get(); }
  const mbedtls_ssl_context* context() const { return ssl_.get(); }

 private:
  static int sendCallback(void* context, const unsigned char* buffer, std::size_t length);
  static int receiveCallback(void* context, unsigned char* buffer, std::size_t length);

  ByteIo& io_;
  std::unique_ptr<mbedtls_ssl_context> ssl_;
  bool established_ = false;
  bool released_ = false;
};

// A result the library wants the call repeated for (it wants to read or write first).
bool tlsRetryable(int code);

// The library's text for an error code.
std::string tlsErrorText(int code);

// The magnitude of a (negative) library code, as the log shows it after "-0x".
unsigned tlsCodeMagnitude(int code);

}  // namespace qv
