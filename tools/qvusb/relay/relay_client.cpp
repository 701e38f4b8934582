#include "relay_client.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "link_bridge.hpp"
#include "relay/packet_link.hpp"
#include "relay/registration.hpp"
#include "relay/rendezvous.hpp"

namespace qvusb {
namespace {

using Clock = std::chrono::steady_clock;

// How long one attempt waits for the server to answer the punch once the relay introduced us.
constexpr std::chrono::milliseconds kRendezvousWait{6000};

std::string endpointText(const sockaddr_storage& address) {
  const qv::Endpoint4 e = qv::fromSockaddr(address);
  in_addr a{htonl(e.address)};
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(e.port);
}

// Runs the rendezvous until it completes, fails, or `until` passes.
void meet(const qv::RendezvousSetup& setup, qv::RendezvousState& state, Clock::time_point until) {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable ended;
  bool done = false;
  std::thread runner([&] {
    qv::runRendezvous(setup, state, stop);
    std::lock_guard lock(m);
    done = true;
    ended.notify_all();
  });
  {
    std::unique_lock lock(m);
    ended.wait_until(lock, until, [&] { return done; });
  }
  stop = true;
  state.wakeSender();
  runner.join();
}

// Warnings and errors of the relay code go to stderr; its chatter does not.
void relayLog(int severity, const std::string& line) {
  if (severity <= 4) std::fprintf(stderr, "qvusb: relay: %s\n", line.c_str());
}

}  // namespace

std::optional<RelayTarget> parseRelayAddress(const std::string& text) {
  RelayTarget target;
  const auto colon = text.rfind(':');
  target.host = colon == std::string::npos ? text : text.substr(0, colon);
  if (colon != std::string::npos) {
    target.port = text.substr(colon + 1);
    if (target.port.empty() || target.port.size() > 5 || target.port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const int port = std::stoi(target.port);
    if (port < 1 || port > 65535) return std::nullopt;
  }
  if (target.host.empty() || target.host.size() > qv::kMaxRelayHostLength ||
      target.host.find_first_of(":[] ") != std::string::npos)
    return std::nullopt;
  return target;
}

bool parseRelayIdentity(const std::string& id, const std::string& pin, RelayTarget* target) {
  return !id.empty() && !pin.empty() && qv::decodeBase58(id, target->id) && qv::decodeBase58(pin, target->pin);
}

RelaySession::~RelaySession() = default;

std::unique_ptr<RelaySession> RelaySession::open(const RelayTarget& target, const TlsOptions* tls, int timeoutMs,
                                                 RelayOutcome* outcome, std::string* error, int pathBudgetMs) {
  auto fail = [&](RelayOutcome why, const std::string& reason) -> std::unique_ptr<RelaySession> {
    *outcome = why;
    if (error) *error = reason;
    return nullptr;
  };
  qv::SeededRandom random;
  if (random.seed("qvusb relay client") != 0) return fail(RelayOutcome::NoAnswer, "cannot seed the random generator");

  const auto budgetEnd = Clock::now() + std::chrono::milliseconds(pathBudgetMs);
  std::string lastProblem = "no path to the server opened";
  for (int attempt = 0; attempt < 2 && Clock::now() < budgetEnd; ++attempt) {
    qv::RegistrationRequest request;
    request.host = target.host;
    request.port = target.port;
    request.id = target.id;
    request.pin = target.pin;
    request.role = qv::kRoleClient;
    request.random = &random;
    request.log = relayLog;
    qv::Registration registration;
    switch (qv::registerWithRelay(request, &registration)) {
      case qv::RegistrationOutcome::Accepted:
        break;
      case qv::RegistrationOutcome::Refused:
        return fail(RelayOutcome::Refused, "the relay " + target.host + " refused: no server with that id and PIN");
      default:
        return fail(RelayOutcome::NoAnswer, "no answer from the relay " + target.host + ":" + target.port);
    }

    qv::RendezvousSetup setup;
    setup.role = qv::kRoleClient;
    setup.socket = registration.socket;
    setup.relayAddress = registration.relayAddress;
    setup.registrationNumber = registration.number;
    setup.relayKey = registration.key;
    setup.text = "qvusb";
    setup.log = relayLog;
    qv::RendezvousState state;
    state.reset();
    meet(setup, state, std::min(budgetEnd, Clock::now() + kRendezvousWait));
    if (!state.complete()) {
      close(registration.socket);
      lastProblem = "no path to the server opened through the relay";
      continue;
    }

    qv::PacketLinkSetup link;
    link.socket = registration.socket;  // the link owns it from here on, also on failure
    link.peerEndpoint = state.peer.endpoint;
    link.localAddress = state.peer.local;
    link.waitForPeer = state.peerMode == qv::kPeerWait;
    link.peerName = "server " + endpointText(state.peer.endpoint);
    std::string failure;
    auto packets = qv::PacketLink::open(link, &failure);
    if (!packets) {
      lastProblem = failure;
      continue;
    }
    std::unique_ptr<RelaySession> session(new RelaySession());
    int fd = -1;
    session->bridge_ = LinkBridge::start(std::move(packets), tls ? LinkFraming::TlsRecords : LinkFraming::Frames,
                                         &fd, error);
    if (!session->bridge_) return fail(RelayOutcome::Failed, error ? *error : "cannot bridge the link");
    session->connection_ = Connection::adopt(fd, tls, error, timeoutMs, "relay peer " + endpointText(state.peer.endpoint));
    if (!session->connection_) return fail(RelayOutcome::Failed, error ? *error : "the session did not start");
    *outcome = RelayOutcome::Connected;
    return session;
  }
  return fail(RelayOutcome::NoPath, lastProblem);
}

}  // namespace qvusb
