#include "relay_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qvrelay {
namespace {

// Exchanges that never identified themselves, or were refused, are kept only this long: they are
// cheap to make and nobody keeps them alive.
constexpr std::chrono::seconds kUnidentifiedLifetime{10};

qv::Endpoint4 toWire(const Endpoint& e) { return qv::Endpoint4{e.address, e.port}; }
Endpoint fromWire(const qv::Endpoint4& e) { return Endpoint{e.address, e.port}; }

// The same amount of work whatever the bytes, so that timing tells nothing about a PIN.
bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= std::uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

std::string idText(const qv::RelayId& id) { return qv::encodeBase58(id); }

std::uint32_t nonZeroNumber(qv::RandomSource& random) {
  for (int tries = 0; tries < 8; ++tries) {
    std::uint8_t b[4];
    if (!random.fill(b, sizeof b)) return 0;
    const std::uint32_t n = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    if (n) return n;
  }
  return 0;
}

}  // namespace

std::string endpointText(const Endpoint& e) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", e.address >> 24, (e.address >> 16) & 0xff,
                (e.address >> 8) & 0xff, e.address & 0xff, unsigned(e.port));
  return text;
}

RelayTable::RelayTable(const Limits& limits, qv::RandomSource& random, Log log)
    : limits_(limits), random_(random), log_(std::move(log)) {}

Outgoing RelayTable::sealed(const Endpoint& to, const RelayKey& key, const Datagram& clear) {
  return Outgoing{to, qv::encryptDatagram(clear, key)};
}

std::vector<Outgoing> RelayTable::handle(const Endpoint& from, const std::uint8_t* data, std::size_t length,
                                         Clock::time_point now) {
  if (length != qv::kRelayDatagramSize) {
    log_("ignored a datagram of " + std::to_string(length) + " bytes from " + endpointText(from));
    return {};
  }
  Datagram wire;
  std::memcpy(wire.data(), data, wire.size());
  // Byte 0 of an enciphered datagram is 1 one time in 256, so a clear key offer is told from it
  // only by first trying the sender's key and registration number.
  auto it = exchanges_.find(from);
  if (it != exchanges_.end()) {
    Exchange& x = it->second;
    const Datagram d = qv::decryptDatagram(wire, x.key);
    const auto type = qv::RelayType(qv::datagramType(d));
    if (qv::readRegistrationNumber(d) == x.number) {
      if (type == qv::RelayType::Registration) {
        if (x.state != State::KeyAgreed) {
          log_("ignored a second identification from " + endpointText(from));
          return {};
        }
        x.lastHeard = now;
        return identify(from, x, qv::readRegistration(d));
      }
      if (type == qv::RelayType::KeepAlive && (x.state == State::Server || x.state == State::Client)) {
        x.lastHeard = now;
        return {sealed(from, x.key, qv::makeKeepAliveAnswer())};
      }
      log_("ignored a type " + std::to_string(qv::datagramType(d)) + " datagram from " + endpointText(from));
      return {};
    }
  }
  if (qv::datagramType(wire) == std::uint8_t(qv::RelayType::KeyOffer)) return startExchange(from, wire, now);
  log_("ignored a datagram from " + endpointText(from) +
       (it == exchanges_.end() ? ": no key exchange with it" : ": not under its key and number"));
  return {};
}

bool RelayTable::spend(std::uint32_t address, Clock::time_point now) {
  const double rate = limits_.exchangesPerMinute / 60.0, capacity = limits_.exchangesPerMinute;
  auto refilled = [&](const Budget& b) {
    return std::min(capacity, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate);
  };
  auto it = budgets_.find(address);
  if (it == budgets_.end()) {
    if (budgets_.size() >= limits_.maxSources) {
      // Full budgets carry no history: dropping them forgets nothing.
      std::erase_if(budgets_, [&](const auto& entry) { return refilled(entry.second) >= capacity; });
      if (budgets_.size() >= limits_.maxSources) return false;
    }
    it = budgets_.emplace(address, Budget{capacity, now}).first;
  }
  Budget& b = it->second;
  b.tokens = refilled(b);
  b.at = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void RelayTable::dropServer(const Endpoint& at) {
  std::erase_if(servers_, [&](const auto& entry) { return entry.second == at; });
}

std::vector<Outgoing> RelayTable::startExchange(const Endpoint& from, const Datagram& d, Clock::time_point now) {
  if (!exchanges_.count(from) && exchanges_.size() >= limits_.maxExchanges) {
    log_("ignored a key exchange from " + endpointText(from) + ": too many exchanges open");
    return {};
  }
  if (!spend(from.address, now)) {
    log_("ignored a key exchange from " + endpointText(from) + ": over its rate limit");
    return {};
  }
  qv::X25519KeyPair ours;
  RelayKey shared;
  if (qv::makeX25519KeyPair(random_, &ours).error != 0) {
    log_("cannot make a key pair");
    return {};
  }
  if (qv::x25519SharedSecret(ours, qv::readKeyOffer(d), random_, &shared) != 0) {
    log_("ignored a key exchange from " + endpointText(from) + ": unusable public key");
    return {};
  }
  const std::uint32_t number = nonZeroNumber(random_);
  if (number == 0) {
    log_("cannot draw a registration number");
    return {};
  }
  // A new exchange from the same socket replaces the old one, registration included.
  dropServer(from);
  Exchange x;
  x.key = shared;
  x.number = number;
  x.lastHeard = now;
  exchanges_[from] = x;
  return {Outgoing{from, qv::makeKeyAnswer({number, ours.publicKey})}};
}

std::vector<Outgoing> RelayTable::identify(const Endpoint& from, Exchange& x, const qv::RegistrationFields& r) {
  x.id = r.id;
  x.pin = r.pin;
  x.local = fromWire(r.local);
  // A sender that does not know its own address is reached at the one the relay sees.
  if (x.local.address == 0 || x.local.port == 0) x.local = from;

  qv::RegistrationAnswerFields answer;
  answer.account = r.account;  // echoed: this relay keeps no accounts
  auto refuse = [&](const std::string& why) {
    x.state = State::Refused;
    log_(why);
    answer.accepted = false;
    return std::vector<Outgoing>{sealed(from, x.key, qv::makeRegistrationAnswer(answer))};
  };

  auto registered = servers_.find(x.id);
  const Exchange* server = nullptr;
  if (registered != servers_.end()) {
    auto s = exchanges_.find(registered->second);
    if (s != exchanges_.end() && s->second.state == State::Server) server = &s->second;
  }
  const Pin noPin{};
  const bool pinMatches = sameBytes(x.pin.data(), server ? server->pin.data() : noPin.data(), x.pin.size());

  if (r.role == qv::kRoleServer) {
    // An id stays with the PIN that registered it until that registration expires.
    if (server && registered->second != from && !pinMatches)
      return refuse("refused the server registration of " + endpointText(from) +
                    ": its id is registered with another PIN");
    x.state = State::Server;
    servers_[x.id] = from;
    answer.accepted = true;
    log_("registered server " + idText(x.id) + " at " + endpointText(from) + " (local " + endpointText(x.local) + ")");
    return {sealed(from, x.key, qv::makeRegistrationAnswer(answer))};
  }
  if (r.role != qv::kRoleClient)
    return refuse("refused the exchange of " + endpointText(from) + ": unknown role " + std::to_string(r.role));
  if (!server || !pinMatches) return refuse("refused a lookup from " + endpointText(from));

  x.state = State::Client;
  answer.accepted = true;
  const Endpoint serverAt = registered->second;
  qv::IntroductionFields toServer{x.key, toWire(from), toWire(x.local)};
  qv::IntroductionFields toClient{server->key, toWire(serverAt), toWire(server->local)};
  log_("introduced " + endpointText(from) + " to server " + idText(x.id) + " at " + endpointText(serverAt));
  return {sealed(from, x.key, qv::makeRegistrationAnswer(answer)),
          sealed(serverAt, server->key, qv::makeIntroduction(toServer)),
          sealed(from, x.key, qv::makeIntroduction(toClient))};
}

void RelayTable::expire(Clock::time_point now) {
  for (auto it = exchanges_.begin(); it != exchanges_.end();) {
    const Exchange& x = it->second;
    const bool kept = x.state == State::Server || x.state == State::Client;
    const std::chrono::seconds lifetime = kept ? limits_.expiry : std::min(limits_.expiry, kUnidentifiedLifetime);
    if (now - x.lastHeard <= lifetime) {
      ++it;
      continue;
    }
    if (x.state == State::Server) {
      dropServer(it->first);
      log_("forgot server " + idText(x.id) + " at " + endpointText(it->first) + ": no keep-alive");
    }
    it = exchanges_.erase(it);
  }
}

}  // namespace qvrelay
