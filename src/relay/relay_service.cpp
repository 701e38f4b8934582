// The relay service and its client thread. One relay client exists while the relay is on; its
// thread loops: register (one attempt over every local and relay address), on failure wait ten
// seconds in half-second steps, on success run the rendezvous and then either hand the socket to
// the peer link or close it. Every pause polls the stop flag at least every half second; an
// attempt in progress finishes first (at most a second per relay answer awaited).

#include "relay/relay_service.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/management.hpp"
#include "net/payload_reader.hpp"
#include "net/tls.hpp"
#include "net/wire/relay_switch.hpp"
#include "relay/peer_link.hpp"
#include "relay/registration.hpp"
#include "relay/relay_state.hpp"
#include "relay/rendezvous.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"

namespace qv {
namespace {

constexpr int kRetrySeconds = 10;
constexpr std::uint8_t kKeepaliveSeconds = 6;

void relayLog(int severity, const std::string& line) { logAt(severity, "%s", line.c_str()); }

void announceChange() { broadcastMessage(buildServerInfoChanged()); }

// The configured relay host, or none when it is unset, empty or "none".
std::optional<std::string> relayHost() {
  auto host = config().getString("TethraHostname");
  if (!host || host->empty() || *host == "none") return std::nullopt;
  return host;
}

// The DRBG, or the C library's generator when the DRBG could not be seeded (PIN only).
void randomBytes(SeededRandom& random, std::uint8_t* out, std::size_t length) {
  if (random.seeded() && random.fill(out, length)) return;
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(std::rand() >> 7);
}

struct RelayClient {
  std::atomic<bool> stopRequested{false};
  std::string host, port;
  RelayId id{};
  RelayPin pin{};
  std::uint32_t account = 0;
  RendezvousState rendezvous;
  std::thread thread;
};

class RelayServiceImpl final : public RelayService {
 public:
  explicit RelayServiceImpl(bool tls) : tls_(tls) {}
  ~RelayServiceImpl() override { stopRelay(true); }

  const char* name() const override { return tls_ ? "Tethra SSL Service" : "Tethra Service"; }
  bool init() override { return true; }
  void deinit() override {}

  bool start(int*) override {
    const int rc = random_.seed("qvusbd relay");
    if (rc != 0) {
      logInfo("Error %d initializing entropy", rc);
      if (tls_) return false;
    }
    loadIdentity();
    if (tls_ && !tlsState_.load()) return false;
    return rc == 0;
  }

  bool run() override {
    const auto setting = config().getString("Tethra");
    if (!setting || *setting != "1") return true;
    std::lock_guard<std::mutex> guard(clientLock_);
    if (client_) {
      logInfo("Tethra client is already running");
      return true;
    }
    const auto idText = config().getString("TethraId");
    logInfo("Your Tethra Id : %s", idText ? idText->c_str() : "");
    logInfo("Your Tethra Pin: (hidden, see TethraPin)");
    auto client = std::make_unique<RelayClient>();
    client->host = relayHost().value_or("");
    client->port = config().getString("TethraPort", "443").value_or("443");
    client->id = id_;
    client->pin = pin_;
    client->account = 0;
    RelayClient* raw = client.get();
    int err = 0;
    client->thread = startThread("TethraClient", [this, raw] { clientLoop(*raw); }, &err);
    if (!client->thread.joinable()) {
      logError("Error %d creating the Tethra client thread, %s", err, strerror(err));
      return false;
    }
    client_ = std::move(client);
    announceChange();
    return true;
  }

  void stop() override { stopRelay(true); }

  void stopRelay(bool keepSetting) override {
    std::unique_ptr<RelayClient> client;
    {
      std::lock_guard<std::mutex> guard(clientLock_);
      client = std::move(client_);
    }
    // Switching off saves "0" even when no client ran, so the relay stays off after a restart.
    if (!keepSetting) config().set("Tethra", "0");
    if (!client) return;
    client->stopRequested = true;
    client->rendezvous.wakeSender();
    if (client->thread.joinable()) client->thread.join();
    client->rendezvous.outQueue.clearFree();
    announceChange();
  }

  void release() override {
    if (tls_) tlsState_.release();
  }

  bool clientRunning() const override {
    std::lock_guard<std::mutex> guard(clientLock_);
    return client_ != nullptr;
  }
  RelayId relayId() const override { return id_; }
  RelayPin relayPin() const override { return pin_; }

 private:
  void loadIdentity() {
    if (!loadField("TethraId", "Your TethraId could not be decoded, regenerating...", id_)) {
      std::uint8_t uuid[16];
      if (readKernelUuid(uuid))
        std::memcpy(id_.data(), uuid, sizeof(uuid));
      else
        randomBytes(random_, id_.data(), id_.size());
      config().set("TethraId", encodeBase58(id_));
    }
    if (!loadField("TethraPin", "Your TethraPin could not be decoded, regenerating...", pin_)) {
      do {
        randomBytes(random_, pin_.data(), pin_.size());
      } while (pin_ == RelayPin{});
      config().set("TethraPin", encodeBase58(pin_));
    }
  }

  // The setting decoded into `field`; false when it is missing, empty, zero or undecodable (the
  // last logged), so that a fresh value is made.
  template <std::size_t N>
  bool loadField(const char* key, const char* undecodable, std::array<std::uint8_t, N>& field) {
    const auto text = config().getString(key);
    if (!text || text->empty()) return false;
    if (!decodeBase58(*text, field)) {
      logError("%s", undecodable);
      return false;
    }
    return field != std::array<std::uint8_t, N>{};
  }

  // Waits up to `seconds` in half-second steps; false once stop is requested.
  static bool pause(RelayClient& c, int seconds) {
    for (int i = 0; i < seconds * 2; ++i) {
      if (c.stopRequested) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return !c.stopRequested;
  }

  void clientLoop(RelayClient& c) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (c.host.empty()) logWarning("TethraHostname is not set, the Tethra client contacts no relay");
    while (!c.stopRequested) {
      if (c.host.empty()) {
        if (!pause(c, kRetrySeconds)) break;
        continue;
      }
      RegistrationRequest request;
      request.host = c.host;
      request.port = c.port;
      request.id = c.id;
      request.pin = c.pin;
      request.account = c.account;
      request.role = kRoleServer;
      request.random = &random_;
      request.log = relayLog;
      request.stop = &c.stopRequested;
      Registration registration;
      const RegistrationOutcome outcome = registerWithRelay(request, &registration);
      if (outcome != RegistrationOutcome::Accepted) {
        // Overlong settings stay overlong: stop asking until the relay is switched again.
        if (outcome == RegistrationOutcome::BadSettings) c.host.clear();
        if (!pause(c, kRetrySeconds)) break;
        continue;
      }
      if (!relayAccepted().exchange(true)) announceChange();
      meetPeer(c, registration);
    }
  }

  void meetPeer(RelayClient& c, const Registration& registration) {
    RendezvousSetup setup;
    setup.role = kRoleServer;
    setup.keepaliveSeconds = kKeepaliveSeconds;
    setup.socket = registration.socket;
    setup.relayAddress = registration.relayAddress;
    setup.registrationNumber = registration.number;
    setup.id = c.id;
    setup.relayKey = registration.key;
    setup.text = serverSerial();
    setup.log = relayLog;
    c.rendezvous.reset();
    runRendezvous(setup, c.rendezvous, c.stopRequested);
    if (c.rendezvous.complete() && !c.stopRequested) {
      PeerLinkRequest link;
      link.socket = registration.socket;
      link.peerEndpoint = c.rendezvous.peer.endpoint;
      link.localAddress = c.rendezvous.peer.local;
      link.peerId = c.rendezvous.peer.id;
      link.peerMode = c.rendezvous.peerMode;
      openPeerLink(link, tls_ ? &tlsState_ : nullptr, &c.stopRequested);
    } else {
      ::shutdown(registration.socket, SHUT_RDWR);
      ::close(registration.socket);
    }
    c.rendezvous.reset();
  }

  const bool tls_;
  SeededRandom random_;  // start() and then the one relay client thread
  RelayId id_{};
  RelayPin pin_{};
  TlsState tlsState_;
  mutable std::mutex clientLock_;
  std::unique_ptr<RelayClient> client_;  // guarded by clientLock_
};

}  // namespace

// Type 75 (net/wire/relay_switch.hpp): on or off. No reply.
bool handleRelaySwitch(std::uint16_t connectionId, MessagePtr& message) {
  PayloadReader reader(*message);
  const bool on = proto::readRelaySwitch(reader);
  if (!reader.valid("relay switch", connectionId)) return true;
  if (on) {
    config().set("Tethra", "1");
    withNetworkService("Tethra", [](NetworkService& service) { service.run(); });
  } else {
    const bool found = withNetworkService("Tethra", [](NetworkService& service) {
      if (auto* relay = dynamic_cast<RelayService*>(&service)) relay->stopRelay(false);
    });
    if (!found) config().set("Tethra", "0");
  }
  return true;
}

std::unique_ptr<RelayService> createRelayService(bool tls) { return std::make_unique<RelayServiceImpl>(tls); }

}  // namespace qv
