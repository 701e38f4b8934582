// Relay transports. Both sit on a PacketLink, whose reads must line up with the peer's packets:
// the client protocol's frame prefix and body, or (TLS) each record the peer's TLS layer sent,
// which the TLS library reads as a 5-byte header and then the rest.
//
// The TLS handshake reads from the link without a timeout of its own, so a watchdog shuts the
// link down when the handshake takes longer than ten seconds or the relay is switched off; the
// blocked read then sees the end of the stream and the handshake fails.

#include "relay/peer_link.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/connection.hpp"
#include "net/tls.hpp"
#include "net/tls_session.hpp"
#include "runtime/logging.hpp"

namespace qv {
namespace {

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

class RelayTlsTransport final : public Transport, private ByteIo {
 public:
  RelayTlsTransport(std::unique_ptr<PacketLink> link, TlsState& tls, const std::atomic<bool>* abort)
      : link_(std::move(link)), tls_(tls), abort_(abort), session_(*this) {}
  ~RelayTlsTransport() override { close(); }

  bool setNoDelay() override { return true; }
  void shutdown() override { link_->shutdown(); }
  bool localAddress(sockaddr_storage* out, socklen_t* length) override {
    return copyLocalAddress(*link_, out, length);
  }
  bool handshake() override;

  ssize_t read(void* buffer, std::size_t length) override {
    return session_.read(buffer, length);
  }

  ssize_t write(const void* buffer, std::size_t length, bool) override {
    return session_.write(buffer, length);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    session_.release();
  }

  std::string describe() override {
    return describeTlsPeer(session_.established() ? session_.context() : nullptr, "(Tethra SSL with Client Certificate:",
                           "(Tethra SSL with no Client Certificate)");
  }

 private:
  int send(const unsigned char* buffer, std::size_t length) override {
    const ssize_t n = link_->write(buffer, length);
    return n < 0 ? kIoFailed : static_cast<int>(n);
  }
  int receive(unsigned char* buffer, std::size_t length) override {
    const ssize_t n = link_->read(buffer, length);
    return n < 0 ? kIoFailed : static_cast<int>(n);  // 0: end of stream
  }

  std::unique_ptr<PacketLink> link_;
  TlsState& tls_;
  const std::atomic<bool>* abort_;
  TlsSession session_;
  bool closed_ = false;
};

bool RelayTlsTransport::handshake() {
  if (!setupServerSession(tls_, session_)) return false;

  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  std::thread watchdog;
  try {
    watchdog = std::thread([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRelayHandshakeSeconds);
      std::unique_lock<std::mutex> guard(lock);
      while (!done && std::chrono::steady_clock::now() < deadline && !(abort_ && abort_->load()))
        wake.wait_for(guard, std::chrono::milliseconds(250));
      if (!done) link_->shutdown();
    });
  } catch (const std::system_error& e) {
    // Without its watchdog the handshake could wait for a silent peer for ever.
    const int err = e.code().value();
    logError("Error %d creating the Tethra SSL handshake watchdog thread, %s", err, strerror(err));
    return false;
  }
  const int ret = session_.handshake();
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  wake.notify_all();
  watchdog.join();
  if (ret != 0) {
    logHandshakeFailure(ret);
    return false;
  }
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
