#pragma once
// Registration with a relay server: the 1 -> 2 -> 3 -> 4 exchange that yields a UDP socket, the
// key shared with the relay and a registration number. Part of the relay link library; the
// server registers with role 1 and its own id and PIN, a client with role 0 and the id and PIN
// of the server it wants.
//
// One attempt: for each local IPv4 address (the host's interface addresses but 127.0.0.1, at
// most 8), a UDP socket bound there; for each IPv4 address the relay's name resolves to, send
// type 1, await type 2 (one second), derive the key, send type 3 encrypted, await type 4. Answers
// count only from the address the request went to. An acceptance ends the attempt; a refusal
// closes the socket and goes on with the next local address. Cost: at most one second per relay
// answer awaited, per local and relay address.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/relay_datagram.hpp"
#include "relay/rendezvous.hpp"

namespace qv {

// Longest relay host and port texts used; longer ones are refused.
inline constexpr std::size_t kMaxRelayHostLength = 254;
inline constexpr std::size_t kMaxRelayPortLength = 8;
// Local addresses tried per attempt.
inline constexpr std::size_t kMaxRegistrationAddresses = 8;

struct RegistrationRequest {
  std::string host;  // name or IPv4 address of the relay server
  std::string port;  // its UDP port, as text
  RelayId id{};
  RelayPin pin{};
  std::uint32_t account = 0;
  std::uint8_t role = kRoleServer;
  RandomSource* random = nullptr;  // for the key pair; required
  RelayLog log;                    // may be empty
  // Local addresses to bind; empty: registrationAddresses().
  std::vector<in_addr> localAddresses;
  int answerTimeoutMs = 1000;
  // Checked between addresses; may be null.
  const std::atomic<bool>* stop = nullptr;
};

enum class RegistrationOutcome {
  Accepted,
  Refused,   // the relay answered type 4 with acceptance zero on every address that got that far
  NoAnswer,  // nothing usable came back (or no address to try)
  KeyError,  // the key pair could not be made (logged)
  BadSettings,  // host or port text empty or too long (logged)
};

struct Registration {
  int socket = -1;  // owned by the caller from now on; the one-second receive timeout is set
  RelayKey key{};
  std::uint32_t number = 0;
  sockaddr_storage relayAddress{};  // where the acceptance came from
  sockaddr_storage localAddress{};
  std::uint32_t account = 0;        // what type 4 carried
};

RegistrationOutcome registerWithRelay(const RegistrationRequest& request, Registration* out);

// The host's IPv4 interface addresses without 127.0.0.1, in the system's order, at most 8.
std::vector<in_addr> registrationAddresses();

}  // namespace qv
