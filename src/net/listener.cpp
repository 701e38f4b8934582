// The listener services. Each owns one listening socket and one accept thread that waits for
// the socket at most a second at a time, so that stop() is seen within a second.
//
// Plain TCP clients are set up on the accept thread (there is nothing to wait for). A TLS
// client's handshake runs on a detached thread of its own, bounded by the transport's handshake
// deadline, so that a client that connects and stays silent delays nobody else. Those threads
// share one counted block with the service: stop() ends the handshakes still in progress by
// shutting their sockets down and waits for their threads (bounded), a handshake that completes
// after stop() began drops its client, and the block keeps the TLS state alive for a straggler.

#include "net/listener.hpp"

#include <fcntl.h>
#include <mbedtls/net_sockets.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/tcp_transport.hpp"
#include "net/tls.hpp"
#include "net/tls_session.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"

namespace qv {
namespace {

constexpr int kBacklog = 10;
constexpr int kAcceptWaitMs = 1000;
// A handshake ends within its 10-second deadline, or at once when stop() shuts its socket down;
// stop() waits no longer than the deadline and a little more.
constexpr auto kHandshakeDrain = std::chrono::seconds(11);

const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

// The listening address and port and their resolution. An empty NetworkInterface counts as unset.
struct ListenTarget {
  std::optional<std::string> address;
  std::optional<std::string> port;  // none for port 0
  int resolverCode = 0;
  int resolverErrno = 0;
  AddrInfoList candidates;

  ListenTarget(const char* portKey, int defaultPort) {
    address = config().getString("NetworkInterface");
    if (address && address->empty()) address.reset();
    const int number = config().getInt(portKey, defaultPort);
    if (number != 0) port = std::to_string(number);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    errno = 0;
    resolverCode = getaddrinfo(address ? address->c_str() : nullptr, port ? port->c_str() : nullptr, &hints,
                               &candidates.head);
    resolverErrno = errno;
  }

  addrinfo* first(bool preferIPv6) const {
    if (preferIPv6)
      for (addrinfo* p = candidates.head; p; p = p->ai_next)
        if (p->ai_family == AF_INET6) return p;
    return candidates.head;
  }
};

// Port and numeric address of a bound socket; false if it cannot be read back.
bool boundAddress(int fd, int* port, std::string* host, int* family) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  char hostText[NI_MAXHOST], portText[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&local), length, hostText, sizeof(hostText), portText,
                  sizeof(portText), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  *port = atoi(portText);
  *host = hostText;
  *family = local.ss_family;
  return true;
}

// Reads back the port the socket is bound to, reports it in `listenPort` and logs where the
// listener serves. Nothing is reported when the address cannot be read back.
void reportListening(int fd, const char* kind, const ListenTarget& target, int* listenPort) {
  int port = 0, family = AF_UNSPEC;
  std::string host;
  if (!boundAddress(fd, &port, &host, &family)) return;
  if (listenPort) *listenPort = port;
  if (target.address)
    logInfo("Listening on %s at %s port %d %s", host.c_str(), kind, port, "");
  else
    logInfo("Listening on %s at %s port %d %s", "all network interfaces", kind, port,
            family == AF_INET6 ? "(IPv6 dual-stack)" : "");
}

// What the listener shares with its in-flight TLS handshake threads.
struct HandshakeShare {
  TlsState tls;
  std::atomic<bool> accepting{false};
  std::mutex lock;
  std::condition_variable idle;
  int inFlight = 0;
  // Sockets whose handshake is running; a thread takes its socket out before closing it, so
  // abortHandshakes never touches a descriptor that was closed and reused.
  std::set<int> handshaking;

  void abortHandshakes() {
    std::lock_guard<std::mutex> l(lock);
    for (int fd : handshaking) ::shutdown(fd, SHUT_RDWR);
  }

  // Waits up to `timeout` until no handshake thread is left; true if none is.
  bool waitIdle(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> l(lock);
    return idle.wait_for(l, timeout, [this] { return inFlight == 0; });
  }
  void finished() {
    std::lock_guard<std::mutex> l(lock);
    if (--inFlight == 0) idle.notify_all();
  }
};

void dropClient(Transport& transport) {
  transport.shutdown();
  transport.close();
}

// The body of a TLS client's handshake thread.
void serveTlsClient(HandshakeShare& share, int fd, std::unique_ptr<Transport> transport,
                    const sockaddr_storage& peer, ConnectionSlot slot) {
  if (!transport->setNoDelay()) {
    const int err = errno;
    logError("Error %d setting NODELAY for client, %s", err, strerror(err));
    dropClient(*transport);
    return;
  }
  {
    std::lock_guard<std::mutex> l(share.lock);
    if (!share.accepting) {
      dropClient(*transport);
      return;
    }
    share.handshaking.insert(fd);
  }
  const bool ready = transport->handshake();
  {
    std::lock_guard<std::mutex> l(share.lock);
    share.handshaking.erase(fd);
  }
  if (ready && share.accepting)
    addConnection(std::move(transport), peer, std::move(slot));
  else
    dropClient(*transport);
}

class ListenerService final : public NetworkService {
 public:
  explicit ListenerService(bool tls) : tls_(tls) {
    if (tls_) share_ = std::make_shared<HandshakeShare>();
    mbedtls_net_init(&tlsListen_);
  }
  ~ListenerService() override {
    stop();
    closeListening();
  }

  const char* name() const override { return tls_ ? "TCP SSL Service" : "TCP Service"; }
  bool init() override { return true; }
  void deinit() override {}

  bool start(int* listenPort) override { return tls_ ? startTls(listenPort) : startPlain(listenPort); }

  bool run() override {
    if (tls_) share_->accepting = true;
    int err = 0;
    thread_ = startThread(tls_ ? "sslListen" : "tcpListen", [this] { tls_ ? acceptTls() : acceptPlain(); }, &err);
    if (!thread_.joinable()) {
      logError("Error %d creating the accept thread of %s, %s", err, name(), strerror(err));
      if (tls_) share_->accepting = false;
      return false;
    }
    return true;
  }

  void stop() override {
    stopFlag_ = true;
    if (tls_) share_->accepting = false;
    if (thread_.joinable()) thread_.join();
    if (tls_) {
      share_->abortHandshakes();
      share_->waitIdle(kHandshakeDrain);
    }
    stopFlag_ = false;
  }

  void release() override {
    // A listening socket whose accept loop never ran (another service failed to start).
    if (!thread_.joinable()) closeListening();
    if (!tls_) return;
    // A handshake thread still running past stop() keeps the state; the share frees it last.
    std::lock_guard<std::mutex> l(share_->lock);
    if (share_->inFlight == 0) share_->tls.release();
  }

 private:
  bool startPlain(int* listenPort);
  bool startTls(int* listenPort);
  void acceptPlain();
  void acceptTls();
  // Waits up to a second for a client; 1 ready, 0 nothing yet, -1 a wait error (errno set).
  int waitForClient(int fd) const;
  void closeListening();

  const bool tls_;
  std::thread thread_;
  std::atomic<bool> stopFlag_{false};
  int listenSocket_ = -1;            // plain
  mbedtls_net_context tlsListen_;    // TLS
  std::shared_ptr<HandshakeShare> share_;
};

bool ListenerService::startPlain(int* listenPort) {
  ListenTarget target("TCPPort", 7575);
  if (target.resolverCode != 0) {
    logError("Error '%s' (%d) calling getaddrinfo for %s:%s", gai_strerror(target.resolverCode), target.resolverErrno,
             orNull(target.address), orNull(target.port));
    fprintf(stderr, "Error %d (%d) calling getaddrinfo for %s:%s\n", target.resolverCode, target.resolverErrno,
            orNull(target.address), orNull(target.port));
    return false;
  }
  const bool preferIPv6 = !target.address && startupSettings().preferIPv6;
  for (addrinfo* p = target.first(preferIPv6); p; p = p->ai_next) {
    const int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) continue;
    if (p->ai_family != AF_INET) {
      // Dual stack: IPv4 clients arrive as IPv4-mapped addresses.
      const int off = 0;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
        ::close(fd);
        continue;
      }
    }
    const int on = 1;
    const char* failure = nullptr;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
      failure = "Error %d setting reuse socket, %s";
    else if (bind(fd, p->ai_addr, p->ai_addrlen) != 0)
      failure = "Error %d binding socket, %s";
    else if (listen(fd, kBacklog) != 0)
      failure = "Error %d listening on socket, %s";
    if (failure) {
      const int err = errno;
      logInfo(failure, err, strerror(err));
      ::close(fd);
      continue;
    }
    listenSocket_ = fd;
    break;
  }
  if (listenSocket_ < 0) return false;

  reportListening(listenSocket_, "TCP", target, listenPort);
  return true;
}

bool ListenerService::startTls(int* listenPort) {
  if (!share_->tls.load()) return false;
  ListenTarget target("SSLPort", 7574);
  if (target.resolverCode != 0) return false;
  // TLS prefers IPv6 whatever -i says.
  for (addrinfo* p = target.first(true); p; p = p->ai_next) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    const int rc =
        getnameinfo(p->ai_addr, p->ai_addrlen, host, sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
      logError("Error -0x%04x calling getnameinfo for ssl, %s", tlsCodeMagnitude(rc), gai_strerror(rc));
      continue;
    }
    const int ret = mbedtls_net_bind(&tlsListen_, host, port, MBEDTLS_NET_PROTO_TCP);
    if (ret != 0) {
      logError("Error -0x%04x calling mbedtls_net_bind for ssl, %s", tlsCodeMagnitude(ret), tlsErrorText(ret).c_str());
      continue;
    }
    // Operator scripts are started with popen; they must not inherit the listening socket.
    fcntl(tlsListen_.fd, F_SETFD, FD_CLOEXEC);
    listenSocket_ = tlsListen_.fd;
    break;
  }
  if (listenSocket_ < 0) return false;

  reportListening(listenSocket_, "TCP SSL", target, listenPort);
  return true;
}

int ListenerService::waitForClient(int fd) const {
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = poll(&pfd, 1, kAcceptWaitMs);
    // A stop signal may land on this thread; the stop flag, not the interruption, ends the loop.
    if (r < 0 && errno == EINTR) {
      if (stopFlag_) return 0;
      continue;
    }
    return r > 0 ? 1 : r;
  }
}

void ListenerService::acceptPlain() {
  while (!stopFlag_) {
    const int ready = waitForClient(listenSocket_);
    if (ready < 0) {
      const int err = errno;
      logError("Error %d selecting server socket, %s", err, strerror(err));
      break;
    }
    if (ready == 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int fd = accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) break;
      logError("Error %d accepting a new socket, %s", err, strerror(err));
      continue;
    }
    ConnectionSlot slot = admitConnection(peer);
    if (!slot) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<Transport> transport = makeTcpTransport(fd, false);
    if (!transport->setNoDelay()) {
      const int err = errno;
      logError("Error %d setting NODELAY for client, %s", err, strerror(err));
      dropClient(*transport);
      continue;
    }
    if (!transport->handshake()) {
      dropClient(*transport);
      continue;
    }
    addConnection(std::move(transport), peer, std::move(slot));
  }
  closeListening();
}

void ListenerService::acceptTls() {
  while (!stopFlag_) {
    const int ready = waitForClient(tlsListen_.fd);
    if (ready < 0) {
      const int err = errno;
      logError("Error %d selecting server SSL socket, %s", err, strerror(err));
      break;
    }
    if (ready == 0) continue;
    mbedtls_net_context client;
    mbedtls_net_init(&client);
    const int ret = mbedtls_net_accept(&tlsListen_, &client, nullptr, 0, nullptr);
    if (ret != 0) {
      logError("Error 0x%04x accepting a new SSL socket, %s", tlsCodeMagnitude(ret), tlsErrorText(ret).c_str());
      continue;
    }
    fcntl(client.fd, F_SETFD, FD_CLOEXEC);
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(client.fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      mbedtls_net_free(&client);
      continue;
    }
    // Before the handshake thread: a client past the limits costs no thread at all.
    ConnectionSlot slot = admitConnection(peer);
    if (!slot) {
      mbedtls_net_free(&client);
      continue;
    }
    std::unique_ptr<Transport> transport = makeTlsTransport(client.fd, share_->tls, false);
    {
      std::lock_guard<std::mutex> l(share_->lock);
      ++share_->inFlight;
    }
    int err = 0;
    // The thread holds the share, so the TLS state outlives it even past release().
    const bool started = startDetached(
        "sslAccept",
        [share = share_, fd = client.fd, transport = std::move(transport), peer, slot = std::move(slot)]() mutable {
          serveTlsClient(*share, fd, std::move(transport), peer, std::move(slot));
          share->finished();
        },
        &err);
    if (!started) {
      // The transport went with the thread that never ran, which closed its socket.
      share_->finished();
      logError("Error %d creating the handshake thread for a client, %s", err, strerror(err));
    }
  }
  closeListening();
}

void ListenerService::closeListening() {
  if (tls_) {
    mbedtls_net_free(&tlsListen_);
  } else if (listenSocket_ >= 0) {
    ::shutdown(listenSocket_, SHUT_RDWR);
    ::close(listenSocket_);
  }
  listenSocket_ = -1;
}

}  // namespace

std::unique_ptr<NetworkService> createListenerService(bool tls) { return std::make_unique<ListenerService>(tls); }

}  // namespace qv
