// Relay transports. Both sit on a PacketLink, whose reads must line up with the peer's packets:
// the client protocol's frame prefix and body, or (TLS) each record the peer's TLS layer sent,
// which the TLS library reads as a 5-byte header and then the rest.
//
// The TLS handshake reads from the link without a timeout of its own, so a watchdog shuts the
// link down when the handshake takes longer than ten seconds or the relay is switched off; the
// blocked read then sees the end of the stream and the handshake fails.

#include "relay/peer_link.hpp"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/connection.hpp"
#include "net/tls.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"

namespace qv {
namespace {

std::string tlsErrorText(int code) {
  char text[200];
  mbedtls_strerror(code, text, sizeof(text));
  return text;
}

unsigned magnitude(int code) { return code < 0 ? 0u - unsigned(code) : unsigned(code); }

bool copyLocalAddress(const PacketLink& link, sockaddr_storage* out, socklen_t* length) {
  if (*length < sizeof(sockaddr_storage)) {
    errno = EINVAL;
    return false;
  }
  std::memcpy(out, &link.localAddress(), sizeof(sockaddr_storage));
  *length = sizeof(sockaddr_storage);
  return true;
}

// A read that does not line up with the peer's packets, or a write to a link that is gone:
// the connection treats either as a broken stream.
ssize_t linkResult(ssize_t n, int error) { return n < 0 ? -error : n; }

class RelayTransport final : public Transport {
 public:
  explicit RelayTransport(std::unique_ptr<PacketLink> link) : link_(std::move(link)) {}
  bool setNoDelay() override { return true; }
  void shutdown() override { link_->shutdown(); }
  bool localAddress(sockaddr_storage* out, socklen_t* length) override {
    return copyLocalAddress(*link_, out, length);
  }
  bool handshake() override { return true; }
  ssize_t read(void* buffer, std::size_t length) override { return linkResult(link_->read(buffer, length), EPROTO); }
  ssize_t write(const void* buffer, std::size_t length, bool) override {
    return linkResult(link_->write(buffer, length), EPIPE);
  }
  void close() override {}
  std::string describe() override { return "(Tethra)"; }

 private:
  std::unique_ptr<PacketLink> link_;
};

bool retryable(int ret) { return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE; }

class RelayTlsTransport final : public Transport {
 public:
  RelayTlsTransport(std::unique_ptr<PacketLink> link, TlsState& tls, const std::atomic<bool>* abort)
      : link_(std::move(link)), tls_(tls), abort_(abort) {
    mbedtls_ssl_init(&ssl_);
  }
  ~RelayTlsTransport() override { close(); }

  bool setNoDelay() override { return true; }
  void shutdown() override { link_->shutdown(); }
  bool localAddress(sockaddr_storage* out, socklen_t* length) override {
    return copyLocalAddress(*link_, out, length);
  }
  bool handshake() override;

  ssize_t read(void* buffer, std::size_t length) override {
    if (!established_) return -ENOTCONN;
    if (length == 0) return 0;
    const std::size_t chunk = std::min<std::size_t>(length, INT_MAX);
    for (;;) {
      const int ret = mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(buffer), chunk);
      if (ret > 0) return ret;
      if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
      if (!retryable(ret)) return -EIO;
    }
  }

  ssize_t write(const void* buffer, std::size_t length, bool) override {
    if (!established_) return -ENOTCONN;
    const std::size_t chunk = std::min<std::size_t>(length, INT_MAX);
    for (;;) {
      const int ret = mbedtls_ssl_write(&ssl_, static_cast<const unsigned char*>(buffer), chunk);
      if (ret >= 0) return ret;
      if (!retryable(ret)) return -EIO;
    }
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    established_ = false;
    mbedtls_ssl_free(&ssl_);
  }

  std::string describe() override {
    return describeTlsPeer(established_ ? &ssl_ : nullptr, "(Tethra SSL with Client Certificate:",
                           "(Tethra SSL with no Client Certificate)");
  }

 private:
  static int send(void* context, const unsigned char* buffer, std::size_t length) {
    const ssize_t n = static_cast<RelayTlsTransport*>(context)->link_->write(buffer, length);
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(n);
  }
  static int receive(void* context, unsigned char* buffer, std::size_t length) {
    const ssize_t n = static_cast<RelayTlsTransport*>(context)->link_->read(buffer, length);
    return n < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(n);  // 0: end of stream
  }

  std::unique_ptr<PacketLink> link_;
  TlsState& tls_;
  const std::atomic<bool>* abort_;
  mbedtls_ssl_context ssl_;
  bool established_ = false;
  bool closed_ = false;
};

bool RelayTlsTransport::handshake() {
  if (!tls_.loaded()) {
    const int code = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    logError("Error 0x%04x calling ssl_setup, %s", magnitude(code), tlsErrorText(code).c_str());
    return false;
  }
  int ret = mbedtls_ssl_setup(&ssl_, tls_.sslConfig());
  if (ret != 0) {
    logError("Error 0x%04x calling ssl_setup, %s", magnitude(ret), tlsErrorText(ret).c_str());
    return false;
  }
  mbedtls_ssl_set_hs_authmode(&ssl_, startupSettings().sslUseClientCerts ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                                         : MBEDTLS_SSL_VERIFY_OPTIONAL);
  mbedtls_ssl_set_bio(&ssl_, this, send, receive, nullptr);

  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRelayHandshakeSeconds);
    std::unique_lock<std::mutex> guard(lock);
    while (!done && std::chrono::steady_clock::now() < deadline && !(abort_ && abort_->load()))
      wake.wait_for(guard, std::chrono::milliseconds(250));
    if (!done) link_->shutdown();
  });
  while ((ret = mbedtls_ssl_handshake(&ssl_)) != 0 && retryable(ret)) {
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  wake.notify_all();
  watchdog.join();
  if (ret != 0) {
    logError("Error -0x%04x during SSL handshake, %s", magnitude(ret), tlsErrorText(ret).c_str());
    return false;
  }
  established_ = true;
  return true;
}

}  // namespace

std::unique_ptr<Transport> makeRelayTransport(std::unique_ptr<PacketLink> link) {
  return std::make_unique<RelayTransport>(std::move(link));
}

std::unique_ptr<Transport> makeRelayTlsTransport(std::unique_ptr<PacketLink> link, TlsState& tls,
                                                 const std::atomic<bool>* abort) {
  return std::make_unique<RelayTlsTransport>(std::move(link), tls, abort);
}

bool openPeerLink(const PeerLinkRequest& request, TlsState* tls, const std::atomic<bool>* abort) {
  // A relay client counts among the live connections; past the limits no link is opened for it.
  ConnectionSlot slot = admitConnection(request.peerEndpoint);
  if (!slot) return false;
  PacketLinkSetup setup;
  setup.socket = request.socket;
  setup.peerEndpoint = request.peerEndpoint;
  setup.localAddress = request.localAddress;
  setup.waitForPeer = request.peerMode == 1;
  setup.peerName = encodeBase58(request.peerId);
  setup.abort = abort;
  std::string failure;
  std::unique_ptr<PacketLink> link = PacketLink::open(setup, &failure);
  if (!link) {
    logInfo("%s", failure.c_str());
    return false;
  }
  std::unique_ptr<Transport> transport =
      tls ? makeRelayTlsTransport(std::move(link), *tls, abort) : makeRelayTransport(std::move(link));
  if (!transport->handshake()) {
    transport->shutdown();
    transport->close();
    return false;
  }
  if (!addConnection(std::move(transport), request.peerEndpoint, std::move(slot))) return false;
  return true;
}

}  // namespace qv
