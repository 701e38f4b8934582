#include "relay/rendezvous.hpp"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

socklen_t addressLength(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return sizeof(sockaddr_in);
  if (a.ss_family == AF_INET6) return sizeof(sockaddr_in6);
  return sizeof(sockaddr_storage);
}

void say(const RendezvousSetup& setup, int severity, const std::string& line) {
  if (setup.log) setup.log(severity, line);
}

bool running(const RendezvousState& state, const std::atomic<bool>& stop) {
  return !stop && !state.failed && !state.complete();
}

OutgoingDatagram outgoing(const Datagram& clear, const sockaddr_storage& to, const RelayKey& key) {
  return OutgoingDatagram{clear, to, key};
}

// A peer endpoint as the relay gave it; an unset one (zero address or port) is not sent to.
bool usable(const Endpoint4& e) { return e.address != 0 && e.port != 0; }

StepResult ignored(StepResult r, const char* why) {
  r.ignored = why;
  return r;
}

void recordPeer(RendezvousState& state, const sockaddr_storage& from, const sockaddr_storage& local,
                const PeerFields& f) {
  state.peer.endpoint = from;
  state.peer.local = local;
  state.peer.id = f.id;
  state.peer.text = f.textString();
  state.peer.key = f.key;
  state.peerFound = true;
}

std::thread namedThread(const char* name, std::function<void()> body) {
  return std::thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
}

void sender(const RendezvousSetup& setup, RendezvousState& state, const std::atomic<bool>& stop) {
  while (running(state, stop)) {
    OutgoingEntry entry = state.outQueue.pop();
    if (!entry) break;
    const Datagram wire = encryptDatagram(entry->clear, entry->key);
    const ssize_t n = sendto(setup.socket, wire.data(), wire.size(), 0,
                             reinterpret_cast<const sockaddr*>(&entry->to), addressLength(entry->to));
    if (n != static_cast<ssize_t>(wire.size())) {
      const int err = n < 0 ? errno : EMSGSIZE;
      say(setup, 6, "Error " + std::to_string(err) + " sending Tethra datagram, " + strerror(err));
      state.failed = true;
      break;
    }
    const auto type = static_cast<RelayType>(entry->clear[0]);
    if (type == RelayType::PeerReply || type == RelayType::PeerConfirm) state.sentConfirmation = true;
  }
}

void receiver(const RendezvousSetup& setup, RendezvousState& state, const std::atomic<bool>& stop) {
  std::uint8_t buffer[2048];
  while (running(state, stop)) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = recvfrom(setup.socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      say(setup, 6, "Error " + std::to_string(err) + " receiving Tethra datagram, " + strerror(err));
      state.failed = true;
      break;
    }
    if (n != static_cast<ssize_t>(kRelayDatagramSize)) continue;
    Datagram wire;
    std::memcpy(wire.data(), buffer, wire.size());
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    if (getsockname(setup.socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) local = {};
    StepResult r = actOnDatagram(setup, state, wire, from, local);
    if (r.ignored) continue;
    if (r.heardRelay) state.heardRelayNow();
    if (r.notice && setup.onNotice) setup.onNotice(r.clear);
    for (const auto& d : r.send) state.outQueue.append(std::make_unique<OutgoingDatagram>(d));
    if (r.endSender) state.wakeSender();
  }
}

void keeper(const RendezvousSetup& setup, RendezvousState& state, const std::atomic<bool>& stop) {
  const int steps = setup.keepaliveSeconds * 2;
  while (running(state, stop)) {
    bool full = true;
    for (int i = 0; i < steps; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (!running(state, stop)) {
        full = false;
        break;
      }
    }
    if (full)
      state.outQueue.append(std::make_unique<OutgoingDatagram>(
          outgoing(makeKeepAlive(setup.registrationNumber), setup.relayAddress, setup.relayKey)));
    if (!state.complete() && state.secondsSinceHeard() >= 1.5 * setup.keepaliveSeconds) {
      say(setup, 6, "Tethra server stopped answering, registering again");
      state.failed = true;
    }
  }
}

}  // namespace

void RendezvousState::reset() {
  failed = false;
  sentConfirmation = false;
  gotConfirmation = false;
  answered = false;
  peerFound = false;
  peerMode = kPeerConnect;
  introduced = false;
  introducedKey = {};
  peer = PeerRecord{};
  outQueue.clearFree();
  heardRelayNow();
}

void RendezvousState::wakeSender() { outQueue.append(nullptr); }

void RendezvousState::heardRelayNow() { lastHeard = Clock::now().time_since_epoch().count(); }

double RendezvousState::secondsSinceHeard() const {
  const Clock::time_point then{Clock::duration(lastHeard.load())};
  return std::chrono::duration<double>(Clock::now() - then).count();
}

StepResult actOnDatagram(const RendezvousSetup& setup, RendezvousState& state, const Datagram& wire,
                         const sockaddr_storage& from, const sockaddr_storage& local) {
  StepResult r;
  r.clear = decryptDatagram(wire, setup.relayKey);
  const bool fromRelay = sameEndpoint(from, setup.relayAddress);
  switch (static_cast<RelayType>(r.clear[0])) {
    case RelayType::Introduction: {
      if (!fromRelay) return ignored(std::move(r), "introduction not from the relay");
      const IntroductionFields intro = readIntroduction(r.clear);
      // A new peer (another key) starts the meeting afresh, so that a peer which went quiet
      // half-way does not block the next one; a repeated introduction changes nothing.
      if (state.introduced && intro.peerKey != state.introducedKey) {
        state.peerFound = false;
        state.answered = false;
        state.gotConfirmation = false;
        state.sentConfirmation = false;
        state.peerMode = kPeerConnect;
        state.peer = PeerRecord{};
      }
      state.introduced = true;
      state.introducedKey = intro.peerKey;
      PeerFields mine;
      mine.registrationNumber = setup.registrationNumber;
      mine.id = setup.id;
      mine.key = setup.relayKey;
      mine.text = peerText(setup.text);
      const Datagram hello = makePeerHello(mine);
      if (usable(intro.second)) r.send.push_back(outgoing(hello, toSockaddr(intro.second), intro.peerKey));
      if (usable(intro.first)) r.send.push_back(outgoing(hello, toSockaddr(intro.first), intro.peerKey));
      return r;
    }
    case RelayType::PeerHello: {
      if (!state.introduced) return ignored(std::move(r), "peer hello before an introduction");
      if (state.peerFound) return ignored(std::move(r), "peer hello after the peer was found");
      const PeerFields f = readPeerHello(r.clear);
      if (f.key != state.introducedKey) return ignored(std::move(r), "peer hello from a peer not introduced");
      recordPeer(state, from, local, f);
      state.answered = true;
      PeerFields answer;
      answer.registrationNumber = setup.registrationNumber;
      answer.id = setup.id;
      answer.key = setup.relayKey;
      answer.text = f.text;  // the hello's own text goes back
      r.send.push_back(outgoing(makePeerReply(answer), from, f.key));
      return r;
    }
    case RelayType::PeerReply: {
      if (!state.introduced) return ignored(std::move(r), "peer reply before an introduction");
      if (state.gotConfirmation) return ignored(std::move(r), "second peer confirmation");
      const PeerFields f = readPeerReply(r.clear);
      if (f.key != state.introducedKey) return ignored(std::move(r), "peer reply from a peer not introduced");
      state.gotConfirmation = true;
      if (state.answered) {
        // Both sides answered each other's hello: the server connects, the client waits.
        state.peerMode = setup.role == kRoleClient ? kPeerWait : kPeerConnect;
        r.endSender = true;
        return r;
      }
      recordPeer(state, from, local, f);
      state.peerMode = kPeerConnect;
      state.answered = true;
      r.send.push_back(outgoing(makePeerConfirm(setup.registrationNumber), from, f.key));
      return r;
    }
    case RelayType::KeepAliveAnswer:
      if (!fromRelay) return ignored(std::move(r), "keep-alive answer not from the relay");
      r.heardRelay = true;
      return r;
    case RelayType::PeerConfirm:
      if (!state.peerFound || !sameEndpoint(from, state.peer.endpoint))
        return ignored(std::move(r), "peer confirmation not from the peer answered");
      if (state.gotConfirmation) return ignored(std::move(r), "second peer confirmation");
      state.gotConfirmation = true;
      state.peerMode = kPeerWait;
      if (state.sentConfirmation) r.endSender = true;
      return r;
    case RelayType::RelayNotice:
      if (!fromRelay) return ignored(std::move(r), "notice not from the relay");
      r.notice = true;
      return r;
    default:
      return ignored(std::move(r), "datagram of an unknown type");
  }
}

void runRendezvous(const RendezvousSetup& setup, RendezvousState& state, const std::atomic<bool>& stop) {
  // Every wait on the socket must end within a second so that the loops see their flags.
  timeval timeout{1, 0};
  setsockopt(setup.socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::thread send, receive, keep;
  try {
    send = namedThread("TethraSend", [&] { sender(setup, state, stop); });
    receive = namedThread("TethraRecv", [&] { receiver(setup, state, stop); });
    keep = namedThread("TethraKeep", [&] { keeper(setup, state, stop); });
  } catch (const std::system_error& e) {
    say(setup, 3, std::string("Error starting the Tethra rendezvous threads, ") + e.what());
    state.failed = true;
  }
  if (receive.joinable()) receive.join();
  if (keep.joinable()) keep.join();
  state.wakeSender();
  if (send.joinable()) send.join();
  state.outQueue.clearFree();
}

}  // namespace qv
