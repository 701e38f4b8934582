#include "relay_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qvrelay {
namespace {

// Exchanges that never identified themselves, or were refused, are kept only this long: they are
// cheap to make and nobody keeps them alive.
constexpr std::chrono::seconds kUnidentifiedLifetime{10};

std::uint32_t readNumber(const Datagram& d, std::size_t at) {
  return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 | d[at + 3];
}

void writeNumber(Datagram& d, std::size_t at, std::uint32_t n) {
  d[at] = std::uint8_t(n >> 24);
  d[at + 1] = std::uint8_t(n >> 16);
  d[at + 2] = std::uint8_t(n >> 8);
  d[at + 3] = std::uint8_t(n);
}

// Port then address, both in network order, as the introduction carries them.
void writeEndpoint(Datagram& d, std::size_t at, const Endpoint& e) {
  d[at] = std::uint8_t(e.port >> 8);
  d[at + 1] = std::uint8_t(e.port);
  writeNumber(d, at + 2, e.address);
}

// The same amount of work whatever the bytes, so that timing tells nothing about a PIN.
bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= std::uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

std::string hexId(const std::array<std::uint8_t, 16>& id) {
  std::string text;
  char digits[3];
  for (std::uint8_t b : id) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

}  // namespace

std::string endpointText(const Endpoint& e) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", e.address >> 24, (e.address >> 16) & 0xff,
                (e.address >> 8) & 0xff, e.address & 0xff, unsigned(e.port));
  return text;
}

RelayTable::RelayTable(const Limits& limits, KeyMaker& keys, Log log)
    : limits_(limits), keys_(keys), log_(std::move(log)) {}

Outgoing RelayTable::sealed(const Endpoint& to, const Key& key, Datagram d) const {
  encryptDatagram(key, d);
  return Outgoing{to, d};
}

std::vector<Outgoing> RelayTable::handle(const Endpoint& from, const std::uint8_t* data, std::size_t length,
                                         Clock::time_point now) {
  if (length != kDatagramLength) {
    log_("ignored a datagram of " + std::to_string(length) + " bytes from " + endpointText(from));
    return {};
  }
  Datagram d;
  std::memcpy(d.data(), data, d.size());
  if (d[0] == 1) return startExchange(from, d, now);

  auto it = exchanges_.find(from);
  if (it == exchanges_.end()) {
    log_("ignored a datagram from " + endpointText(from) + ": no key exchange with it");
    return {};
  }
  Exchange& x = it->second;
  decryptDatagram(x.key, d);
  if (readNumber(d, 1) != x.number) {
    log_("ignored a datagram from " + endpointText(from) + ": not under its key and number");
    return {};
  }
  if (d[0] == 3) {
    if (x.state != State::KeyAgreed) {
      log_("ignored a second identification from " + endpointText(from));
      return {};
    }
    x.lastHeard = now;
    return identify(from, x, d);
  }
  if (d[0] == 5 && (x.state == State::Server || x.state == State::Client)) {
    x.lastHeard = now;
    Datagram answer{};
    answer[0] = 10;
    writeNumber(answer, 1, x.number);
    return {sealed(from, x.key, answer)};
  }
  log_("ignored a type " + std::to_string(d[0]) + " datagram from " + endpointText(from));
  return {};
}

bool RelayTable::spend(std::uint32_t address, Clock::time_point now) {
  const double rate = limits_.exchangesPerMinute / 60.0, capacity = limits_.exchangesPerMinute;
  auto it = budgets_.find(address);
  if (it == budgets_.end()) {
    if (budgets_.size() >= limits_.maxSources) {
      // Full buckets carry no history: dropping them forgets nothing.
      std::erase_if(budgets_, [&](const auto& entry) {
        const Budget& b = entry.second;
        return b.tokens + std::chrono::duration<double>(now - b.at).count() * rate >= capacity;
      });
      if (budgets_.size() >= limits_.maxSources) return false;
    }
    it = budgets_.emplace(address, Budget{capacity, now}).first;
  }
  Budget& b = it->second;
  b.tokens = std::min(capacity, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate);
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
  Key theirs, ours, shared;
  std::memcpy(theirs.data(), d.data() + 5, theirs.size());
  if (!keys_.agree(theirs, &ours, &shared)) {
    log_("ignored a key exchange from " + endpointText(from) + ": unusable public key");
    return {};
  }
  const std::uint32_t number = keys_.nonZeroNumber();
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

  Datagram answer{};
  answer[0] = 2;
  writeNumber(answer, 1, number);
  std::memcpy(answer.data() + 5, ours.data(), ours.size());
  return {Outgoing{from, answer}};
}

std::vector<Outgoing> RelayTable::identify(const Endpoint& from, Exchange& x, const Datagram& d) {
  std::memcpy(x.id.data(), d.data() + 5, x.id.size());
  std::memcpy(x.pin.data(), d.data() + 21, x.pin.size());
  const std::uint8_t role = d[29];
  x.local.port = std::uint16_t(d[30] << 8 | d[31]);
  x.local.address = readNumber(d, 32);
  // A sender that does not know its own address is reached at the one the relay sees.
  if (x.local.address == 0 || x.local.port == 0) x.local = from;

  Datagram answer{};
  answer[0] = 4;
  writeNumber(answer, 1, x.number);
  std::memcpy(answer.data() + 5, d.data() + 25, 4);  // the account value, echoed
  auto refuse = [&](const std::string& why) {
    x.state = State::Refused;
    log_(why);
    return std::vector<Outgoing>{sealed(from, x.key, answer)};
  };

  auto registered = servers_.find(x.id);
  const Exchange* server = nullptr;
  if (registered != servers_.end()) {
    auto s = exchanges_.find(registered->second);
    if (s != exchanges_.end() && s->second.state == State::Server) server = &s->second;
  }
  const Pin noPin{};
  const bool pinMatches = sameBytes(x.pin.data(), server ? server->pin.data() : noPin.data(), x.pin.size());

  if (role == 1) {
    // An id stays with the PIN that registered it until that registration expires.
    if (server && registered->second != from && !pinMatches)
      return refuse("refused the server registration of " + endpointText(from) + ": its id is registered with another PIN");
    x.state = State::Server;
    servers_[x.id] = from;
    answer[9] = 1;
    log_("registered server " + hexId(x.id) + " at " + endpointText(from) + " (local " + endpointText(x.local) + ")");
    return {sealed(from, x.key, answer)};
  }
  if (role != 0) return refuse("refused the exchange of " + endpointText(from) + ": unknown role " + std::to_string(role));
  if (!server || !pinMatches) return refuse("refused a lookup from " + endpointText(from));

  x.state = State::Client;
  answer[9] = 1;
  const Endpoint serverAt = registered->second;
  Datagram toServer{}, toClient{};
  toServer[0] = toClient[0] = 7;
  writeNumber(toServer, 1, server->number);
  std::memcpy(toServer.data() + 5, x.key.data(), x.key.size());
  writeEndpoint(toServer, 37, from);
  writeEndpoint(toServer, 43, x.local);
  writeNumber(toClient, 1, x.number);
  std::memcpy(toClient.data() + 5, server->key.data(), server->key.size());
  writeEndpoint(toClient, 37, serverAt);
  writeEndpoint(toClient, 43, server->local);
  log_("introduced " + endpointText(from) + " to server " + hexId(x.id) + " at " + endpointText(serverAt));
  return {sealed(from, x.key, answer), sealed(serverAt, server->key, toServer), sealed(from, x.key, toClient)};
}

void RelayTable::expire(Clock::time_point now) {
  for (auto it = exchanges_.begin(); it != exchanges_.end();) {
    const Exchange& x = it->second;
    const bool kept = x.state == State::Server || x.state == State::Client;
    const auto lifetime = kept ? std::chrono::duration_cast<Clock::duration>(limits_.expiry)
                               : std::chrono::duration_cast<Clock::duration>(
                                     std::min<std::chrono::seconds>(limits_.expiry, kUnidentifiedLifetime));
    if (now - x.lastHeard <= lifetime) {
      ++it;
      continue;
    }
    if (x.state == State::Server) {
      dropServer(it->first);
      log_("forgot server " + hexId(x.id) + " at " + endpointText(it->first) + ": no keep-alive");
    }
    it = exchanges_.erase(it);
  }
}

}  // namespace qvrelay
