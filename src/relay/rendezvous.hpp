#pragma once
// The rendezvous after a registration: keep the registration alive, wait for the relay's
// introduction of a peer, meet the peer by UDP hole punching and agree who opens the link. Part
// of the relay link library; the server (role 1) and the client (role 0) run the same code.
//
// API in short:
//   - RendezvousSetup: what one side knows about itself (socket, relay, keys, role); read-only
//     while the rendezvous runs.
//   - RendezvousState: the flags, the peer record and the outgoing queue the three threads share.
//     It lives as long as the relay client and is reset() before each rendezvous; a stopper sets
//     its stop flag and calls wakeSender().
//   - actOnDatagram: the pure step, one received datagram in, what to send and how the flags
//     change out. It does no I/O, so tests and the fuzzer drive it directly.
//   - runRendezvous: the sender, receiver and keep-alive threads around the step; returns once
//     all three have ended. Afterwards complete() and peerMode say whether and how to open the
//     packet link.
//
// Which datagrams are acted on, and from whom:
//   - 7 (introduction), 10 (keep-alive answer) and 12 only from the relay's address;
//   - 8 and 9 only after an introduction, and only when they carry the key the relay introduced
//     (the peer's own relay key), so that a stranger on the path cannot pose as the peer;
//   - 11 only from the endpoint that was answered.
// Completion counts an answer (9 or 11) once it is queued, so that two sides whose 9s cross both
// see the crossing and pick opposite modes.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/relay_datagram.hpp"
#include "runtime/locked_list.hpp"

namespace qv {

// Log sink of the relay link library: severity as in syslog (3 error, 4 warning, 6 info, 7 debug).
using RelayLog = std::function<void(int severity, const std::string& line)>;

// One datagram for the sender: in clear, with its destination and the key to encrypt it with.
struct OutgoingDatagram {
  Datagram clear{};
  sockaddr_storage to{};
  RelayKey key{};
};
// A null entry tells the sender to stop.
using OutgoingEntry = std::unique_ptr<OutgoingDatagram>;

// What the peer told about itself, and where it was met.
struct PeerRecord {
  sockaddr_storage endpoint{};  // where its datagram came from
  sockaddr_storage local{};     // this socket's own address at that moment
  RelayId id{};
  std::string text;             // the peer's text (server serial or client name)
  RelayKey key{};               // encrypt towards the peer with this
};

// Link modes (peerMode): who opens the packet link.
inline constexpr std::uint8_t kPeerConnect = 0;  // this side connects to the peer
inline constexpr std::uint8_t kPeerWait = 1;     // this side waits for the peer

struct RendezvousSetup {
  std::uint8_t role = kRoleServer;
  int keepaliveSeconds = 6;
  int socket = -1;  // the registered socket, with a receive timeout of about a second
  sockaddr_storage relayAddress{};
  std::uint32_t registrationNumber = 0;
  RelayId id{};
  RelayKey relayKey{};
  std::string text;  // sent in type 8 (at most 36 characters are used)
  // Type 12 from the relay; may be empty.
  std::function<void(const Datagram& clear)> onNotice;
  RelayLog log;  // may be empty
};

struct RendezvousState {
  std::atomic<bool> failed{false};
  std::atomic<bool> sentConfirmation{false};  // a 9 or 11 went out (set by the sender)
  std::atomic<bool> gotConfirmation{false};   // a 9 or 11 came in
  std::atomic<bool> answered{false};          // a 9 or 11 is queued (set by the step)
  std::atomic<bool> peerFound{false};
  std::atomic<std::uint8_t> peerMode{kPeerConnect};
  // The receiver's alone while the rendezvous runs; read by others after the joins.
  bool introduced = false;
  RelayKey introducedKey{};
  PeerRecord peer;
  // Monotonic time of the last answer of the relay.
  std::atomic<std::chrono::steady_clock::rep> lastHeard{0};
  LockedList<OutgoingEntry> outQueue;

  bool complete() const { return sentConfirmation && gotConfirmation; }
  // Clears the flags and the peer record, frees what is queued, and sets lastHeard to now.
  void reset();
  // Appends a stop entry to outQueue (wakes a waiting sender).
  void wakeSender();
  void heardRelayNow();
  double secondsSinceHeard() const;
};

// What one datagram changes, besides the flags and the peer record in the state.
struct StepResult {
  std::vector<OutgoingDatagram> send;  // queue these in order
  bool endSender = false;              // then queue a stop entry
  bool heardRelay = false;             // a keep-alive answer: lastHeard = now
  bool notice = false;                 // a type 12 for onNotice
  Datagram clear{};                    // the datagram decrypted
  const char* ignored = nullptr;       // why it was ignored, or null
};

// Acts on one received datagram of exactly 90 bytes (`wire`, encrypted with the setup's relay
// key) that came from `from`; `local` is the socket's own address now.
StepResult actOnDatagram(const RendezvousSetup& setup, RendezvousState& state, const Datagram& wire,
                         const sockaddr_storage& from, const sockaddr_storage& local);

// Runs the three threads ("TethraSend", "TethraRecv", "TethraKeep") until the rendezvous is
// complete, fails (send or receive error, relay silent for 1.5 x keepaliveSeconds) or `stop` is
// set; returns after joining all three and freeing whatever is still queued. The caller must have
// called state.reset() first.
void runRendezvous(const RendezvousSetup& setup, RendezvousState& state, const std::atomic<bool>& stop);

}  // namespace qv
