// The session's send and receive callbacks turn ByteIo results into the codes the library
// expects from a network layer; everything else is the library's own state machine.

#include "net/tls_session.hpp"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace qv {
namespace {

// Any other library failure of a read or write, as a negative errno.
ssize_t streamError(int ret) { return ret == MBEDTLS_ERR_NET_CONN_RESET ? -ECONNRESET : -EIO; }

}  // namespace

int socketIoResult(ssize_t n, bool nonBlocking) {
  if (n >= 0) return int(n);
  if (errno == EINTR) return kIoAgain;
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && nonBlocking) return kIoAgain;
  if (errno == EPIPE || errno == ECONNRESET) return kIoReset;
  return kIoFailed;
}

TlsSession::TlsSession(ByteIo& io) : io_(io), ssl_(std::make_unique<mbedtls_ssl_context>()) {
  mbedtls_ssl_init(ssl_.get());
}

TlsSession::~TlsSession() { release(); }

void TlsSession::release() {
  if (released_) return;
  released_ = true;
  established_ = false;
  mbedtls_ssl_free(ssl_.get());
}

int TlsSession::setup(const mbedtls_ssl_config* config) {
  const int ret = mbedtls_ssl_setup(ssl_.get(), config);
  if (ret == 0) mbedtls_ssl_set_bio(ssl_.get(), this, sendCallback, receiveCallback, nullptr);
  return ret;
}

int TlsSession::sendCallback(void* context, const unsigned char* buffer, std::size_t length) {
  const int n = static_cast<TlsSession*>(context)->io_.send(buffer, length);
  if (n >= 0) return n;
  if (n == kIoAgain) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return n == kIoReset ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int TlsSession::receiveCallback(void* context, unsigned char* buffer, std::size_t length) {
  const int n = static_cast<TlsSession*>(context)->io_.receive(buffer, length);
  if (n >= 0) return n;
  if (n == kIoAgain) return MBEDTLS_ERR_SSL_WANT_READ;
  return n == kIoReset ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

int TlsSession::handshakeStep() {
  const int ret = mbedtls_ssl_handshake(ssl_.get());
  if (ret == 0) established_ = true;
  return ret;
}

int TlsSession::readStep(unsigned char* buffer, std::size_t length) {
  return mbedtls_ssl_read(ssl_.get(), buffer, length);
}

int TlsSession::writeStep(const unsigned char* buffer, std::size_t length) {
  return mbedtls_ssl_write(ssl_.get(), buffer, length);
}

int TlsSession::closeNotify() { return mbedtls_ssl_close_notify(ssl_.get()); }

int TlsSession::handshake() {
  int ret;
  while ((ret = handshakeStep()) != 0 && tlsRetryable(ret)) {
  }
  return ret;
}

ssize_t TlsSession::read(void* buffer, std::size_t length) {
  if (!established_) return -ENOTCONN;
  if (length == 0) return 0;
  const std::size_t chunk = std::min<std::size_t>(length, INT_MAX);
  for (;;) {
    const int ret = readStep(static_cast<unsigned char*>(buffer), chunk);
    if (ret > 0) return ret;
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    if (!tlsRetryable(ret)) return streamError(ret);
  }
}

ssize_t TlsSession::write(const void* buffer, std::size_t length) {
  if (!established_) return -ENOTCONN;
  const std::size_t chunk = std::min<std::size_t>(length, INT_MAX);
  for (;;) {
    const int ret = writeStep(static_cast<const unsigned char*>(buffer), chunk);
    if (ret >= 0) return ret;
    if (!tlsRetryable(ret)) return streamError(ret);
  }
}

bool tlsRetryable(int code) { return code == MBEDTLS_ERR_SSL_WANT_READ || code == MBEDTLS_ERR_SSL_WANT_WRITE; }

std::string tlsErrorText(int code) {
  char text[200];
  mbedtls_strerror(code, text, sizeof(text));
  return text;
}

unsigned tlsCodeMagnitude(int code) { return code < 0 ? 0u - unsigned(code) : unsigned(code); }

}  // namespace qv
