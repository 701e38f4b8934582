// Reverse clients. One thread makes passes over the list in use (ReverseClients, or
// SSLReverseClients with TLS): each entry is resolved, skipped when a connection to one of its
// addresses is up, and otherwise connected to with a 4-second limit per address; the stream then
// becomes an ordinary connection. A pass costs one resolver call per entry plus one walk of the
// connection list per resolved address; between passes the thread sleeps the retry period.
//
// Types 62 and 63 edit the list through the store's update, so concurrent edits never lose one
// another; the thread only ever reads a copy of the list.

#include "net/reverse_clients.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "config/script_runner.hpp"
#include "net/connection.hpp"
#include "net/message.hpp"
#include "net/payload_reader.hpp"
#include "net/tcp_transport.hpp"
#include "net/tls.hpp"
#include "net/wire/management.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"

namespace qv {
namespace {

constexpr std::size_t kMaxEntryLength = 255;
constexpr int kConnectTimeoutMs = 4000;

struct Mode {
  const char* listKey;
  const char* portKey;
  int defaultPort;
};

Mode modeFor(bool tls) {
  return tls ? Mode{"SSLReverseClients", "SSLReverseClientsPort", 7572}
             : Mode{"ReverseClients", "ReverseClientsPort", 7573};
}

// The handlers have no service at hand; the mode is the one the whole server runs in.
bool serverUsesTls() { return startupSettings().sslCert.has_value(); }

std::string defaultPortText(const Mode& mode) {
  return std::to_string(static_cast<unsigned>(config().getInt(mode.portKey, mode.defaultPort)));
}

// Host and port of an entry; the port follows the last ':', so an IPv6 literal needs one.
struct HostPort {
  std::string host;
  std::optional<std::string> port;
};

HostPort splitEntry(std::string_view entry) {
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {std::string(entry), std::nullopt};
  return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> entries;
  for (;;) {
    const auto comma = list.find(',');
    entries.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return entries;
    list.remove_prefix(comma + 1);
  }
}

// The entry a request of type 62 or 63 names: the client's host with the mode's default port
// (whatever port the client asked for). Nothing when the entry could not live in the list.
std::optional<std::string> entryFromRequest(const Message& request, const Mode& mode) {
  PayloadReader reader(request);
  const std::string hostPort = proto::readTextRequest(reader, reader.payloadLength(), false);

  const std::string host = splitEntry(hostPort).host;
  if (host.empty()) {
    logWarning("Refusing a reverse client without a host");
    return std::nullopt;
  }
  // Commas separate the entries and the list is one config.ini line.
  if (host.find_first_of(",=\r\n") != std::string::npos) {
    logWarning("Refusing a reverse client holding a comma, '=' or a line break");
    return std::nullopt;
  }
  std::string entry = host + ":" + defaultPortText(mode);
  if (entry.size() > kMaxEntryLength) {
    logWarning("Refusing a reverse client of %zu characters (at most %zu)", entry.size(),
               kMaxEntryLength);
    return std::nullopt;
  }
  return entry;
}

void addEntry(std::string& list, const std::string& entry) {
  for (std::string_view existing : splitList(list))
    if (existing == entry) return;
  if (!list.empty()) list.push_back(',');
  list += entry;
}

void removeEntry(std::string& list, const std::string& entry) {
  std::string kept;
  bool first = true;
  for (std::string_view existing : splitList(list)) {
    if (existing == entry) continue;
    if (!first) kept.push_back(',');
    kept += existing;
    first = false;
  }
  list = std::move(kept);
}

// Types 62 and 63: build the entry, ask the operator's script, then edit the list in one update.
void editList(std::uint16_t connectionId, const Message& request, const char* eventName,
              void (*edit)(std::string&, const std::string&)) {
  const Mode mode = modeFor(serverUsesTls());
  const std::optional<std::string> entry = entryFromRequest(request, mode);
  if (!entry) return;
  if (const auto script = config().getString(eventName))
    if (!runApprovalScript(eventName, *script, connectionId)) return;
  config().update(mode.listKey, [&](std::string& list) { edit(list, *entry); });
}

}  // namespace

bool handleAddReverseClient(std::uint16_t connectionId, MessagePtr& message) {
  editList(connectionId, *message, "OnAddReverseClient", addEntry);
  return true;
}

bool handleRemoveReverseClient(std::uint16_t connectionId, MessagePtr& message) {
  editList(connectionId, *message, "OnRemoveReverseClient", removeEntry);
  return true;
}

// Clients know this reply by its type alone: unlike other replies it copies no tag from the request.
bool handleReverseClientList(std::uint16_t connectionId, MessagePtr&) {
  const std::string list = config().getRaw(modeFor(serverUsesTls()).listKey).value_or("");
  queueMessage(connectionId, proto::encodeReverseClientList(list));
  return true;
}

namespace {

// Connects within kConnectTimeoutMs and leaves the socket blocking; false on any failure.
bool connectWithin(int fd, const sockaddr* address, socklen_t length) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    pollfd p = {fd, POLLOUT, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready > 0) break;
      if (ready == 0 || errno != EINTR) return false;
    }
    int pending = 0;
    socklen_t size = sizeof(pending);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) return false;
  }
  return fcntl(fd, F_SETFL, flags) == 0;
}

sockaddr_storage paddedAddress(const addrinfo& candidate) {
  sockaddr_storage address = {};
  std::memcpy(&address, candidate.ai_addr,
              std::min<std::size_t>(candidate.ai_addrlen, sizeof(address)));
  return address;
}

bool alreadyConnected(const addrinfo* candidates) {
  bool found = false;
  for (const addrinfo* a = candidates; a && !found; a = a->ai_next) {
    const sockaddr_storage address = paddedAddress(*a);
    forEachConnection([&](Connection& c) {
      if (std::memcmp(&c.peerAddress, &address, sizeof(address)) == 0) found = true;
    });
  }
  return found;
}

class ReverseClientService final : public NetworkService {
 public:
  explicit ReverseClientService(bool tls) : tls_(tls) {
    if (tls_) tlsState_ = std::make_unique<TlsState>();
  }
  ~ReverseClientService() override { stop(); }

  const char* name() const override {
    return tls_ ? "TCP SSL Reverse Service" : "TCP Reverse Service";
  }
  bool init() override { return true; }
  bool start(int* /*listenPort*/) override { return !tls_ || tlsState_->load(); }
  bool run() override {
    int err = 0;
    thread_ = startThread("reverseClients", [this] { loop(); }, &err);
    if (!thread_.joinable()) {
      logError("Error %d starting the reverse client thread, %s", err, strerror(err));
      return false;
    }
    return true;
  }
  void stop() override {
    if (!thread_.joinable()) return;
    {
      // A TLS handshake may wait its whole deadline on a silent peer; ending its stream ends it.
      std::lock_guard<std::mutex> guard(handshakeLock_);
      stopFlag_ = true;
      if (handshakeFd_ >= 0) ::shutdown(handshakeFd_, SHUT_RDWR);
    }
    thread_.join();
    stopFlag_ = false;
  }
  void release() override {
    if (tls_) tlsState_->release();
  }
  void deinit() override {}

 private:
  void loop() {
    // The period is read once per start: a change applies from the next start on.
    const int period = std::max(config().getInt("ReverseClientsRetryPeriod", 15), 1);
    const Mode mode = modeFor(tls_);
    while (!stopFlag_) {
      const std::string list = config().getRaw(mode.listKey).value_or("");
      for (std::string_view entry : splitList(list)) {
        if (stopFlag_) break;
        if (!entry.empty()) reach(entry, mode);
      }
      sleepUnlessStopped(stopFlag_, period);
    }
  }

  void reach(std::string_view entry, const Mode& mode) {
    HostPort target = splitEntry(entry);
    const std::string port = target.port ? *target.port : defaultPortText(mode);

    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* candidates = nullptr;
    if (const int rc = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &candidates); rc != 0) {
      logWarning(tls_ ? "Error '%s' (%d) calling getaddrinfo for reverse SSL client %s:%s"
                      : "Error '%s' (%d) calling getaddrinfo for reverse client %s:%s",
                 gai_strerror(rc), rc, target.host.c_str(), port.c_str());
      return;
    }
    if (!alreadyConnected(candidates)) {
      for (const addrinfo* a = candidates; a && !stopFlag_; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (!connectWithin(fd, a->ai_addr, a->ai_addrlen)) {
          ::close(fd);
          continue;
        }
        hand(fd, paddedAddress(*a));
        break;
      }
    }
    freeaddrinfo(candidates);
  }

  // Wraps a connected socket and hands it to the connection registry.
  void hand(int fd, const sockaddr_storage& peer) {
    std::unique_ptr<Transport> transport =
        tls_ ? makeTlsTransport(fd, *tlsState_, true) : makeTcpTransport(fd, true);
    if (!transport->setNoDelay()) {
      const int err = errno;
      logError("Error %d setting NODELAY for client, %s", err, strerror(err));
      transport->shutdown();
      transport->close();
      return;
    }
    {
      std::lock_guard<std::mutex> guard(handshakeLock_);
      if (stopFlag_) {
        transport->close();
        return;
      }
      handshakeFd_ = fd;
    }
    const bool ready = transport->handshake();
    {
      std::lock_guard<std::mutex> guard(handshakeLock_);
      handshakeFd_ = -1;
    }
    if (!ready) {
      transport->shutdown();
      transport->close();
      return;
    }
    addConnection(std::move(transport), peer);
  }

  const bool tls_;
  std::unique_ptr<TlsState> tlsState_;
  std::atomic<bool> stopFlag_{false};
  std::thread thread_;
  // The socket of a handshake in progress, or -1; stop() shuts it down.
  std::mutex handshakeLock_;
  int handshakeFd_ = -1;
};

}  // namespace

std::unique_ptr<NetworkService> createReverseClientService(bool tls) {
  return std::make_unique<ReverseClientService>(tls);
}

}  // namespace qv
