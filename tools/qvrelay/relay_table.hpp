#pragma once
// What qvrelay knows: one exchange per UDP source endpoint, the servers registered under their id,
// and a key-exchange budget per source address. Everything is in memory and dies with the process.
//
// An exchange starts with a clear type 1 (the sender's X25519 public key) answered by a clear type 2
// (a registration number and the relay's public key); everything after that is enciphered with the
// shared key and must carry that number. The type 3 that follows says who the sender is:
//   role 1, a server: registers its id and PIN; answered by type 4, accepted.
//   role 0, a client: asks for the server with that id and PIN. A match is answered by type 4,
//     accepted, followed by a type 7 introduction to each side (the other side's key and its public
//     and local endpoints); anything else by type 4, refused, the same answer whether the id is
//     unknown or the PIN is wrong. An exchange identifies itself once, so each guess costs a new key
//     exchange, and those are limited per source address.
// Registered servers and introduced clients keep their exchange alive with type 5, answered by 10.
// An exchange not heard from for the expiry time is forgotten, and so is its server registration.
//
// Each datagram costs a map look-up, at most one key agreement and one decipherment.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "relay/relay_datagram.hpp"

namespace qvrelay {

using Clock = std::chrono::steady_clock;
using qv::Datagram;
using qv::RelayKey;

// An IPv4 UDP endpoint, both numbers in host order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  auto operator<=>(const Endpoint&) const = default;
};
std::string endpointText(const Endpoint& e);

struct Limits {
  std::chrono::seconds expiry{30};
  int exchangesPerMinute = 60;  // key exchanges one source address may start
  std::size_t maxExchanges = 4096;
  std::size_t maxSources = 4096;  // addresses whose budget is tracked
};

// A datagram to send as it is (already enciphered where its type needs it).
struct Outgoing {
  Endpoint to;
  Datagram bytes{};
};

class RelayTable {
 public:
  using Log = std::function<void(const std::string&)>;
  // `random` (seeded) makes the relay's key pairs and registration numbers.
  RelayTable(const Limits& limits, qv::RandomSource& random, Log log);

  // Acts on one datagram that arrived from `from`; returns what to send in answer.
  std::vector<Outgoing> handle(const Endpoint& from, const std::uint8_t* data, std::size_t length,
                               Clock::time_point now);
  // Forgets exchanges not heard from in time.
  void expire(Clock::time_point now);

  std::size_t exchangeCount() const { return exchanges_.size(); }
  std::size_t serverCount() const { return servers_.size(); }

 private:
  enum class State { KeyAgreed, Server, Client, Refused };
  using Id = qv::RelayId;
  using Pin = qv::RelayPin;
  struct Exchange {
    RelayKey key{};
    std::uint32_t number = 0;
    State state = State::KeyAgreed;
    Clock::time_point lastHeard;
    Id id{};
    Pin pin{};
    Endpoint local;  // the sender's own view of its socket, from its type 3
  };
  struct Budget {
    double tokens = 0;
    Clock::time_point at;
  };

  std::vector<Outgoing> startExchange(const Endpoint& from, const Datagram& d, Clock::time_point now);
  std::vector<Outgoing> identify(const Endpoint& from, Exchange& x, const qv::RegistrationFields& r);
  bool spend(std::uint32_t address, Clock::time_point now);
  void dropServer(const Endpoint& at);
  static Outgoing sealed(const Endpoint& to, const RelayKey& key, const Datagram& clear);

  Limits limits_;
  qv::RandomSource& random_;
  Log log_;
  std::map<Endpoint, Exchange> exchanges_;
  std::map<Id, Endpoint> servers_;
  std::map<std::uint32_t, Budget> budgets_;
};

}  // namespace qvrelay
