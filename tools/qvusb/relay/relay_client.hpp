#pragma once
// A client session with a server that is reachable only through a relay: register with the relay
// as a client (role 0) asking for the server's id and PIN, meet the server by UDP hole punching
// (the same rendezvous code the server runs), open the packet link, and run the session over it,
// plain or TLS, exactly as over TCP.

#include <memory>
#include <optional>
#include <string>

#include "client.hpp"
#include "relay/relay_datagram.hpp"

namespace qvusb {

class LinkBridge;

struct RelayTarget {
  std::string host;         // the relay server's name or IPv4 address
  std::string port = "443";
  qv::RelayId id{};
  qv::RelayPin pin{};
};

// "HOST" or "HOST:PORT" (an IPv4 address or a name; the relay speaks IPv4 only).
std::optional<RelayTarget> parseRelayAddress(const std::string& text);
// The Base58 id and PIN as the server shows them; false when either does not decode.
bool parseRelayIdentity(const std::string& id, const std::string& pin, RelayTarget* target);

enum class RelayOutcome {
  Connected,
  Refused,   // the relay knows no server with this id and PIN
  NoAnswer,  // the relay did not answer
  NoPath,    // the relay introduced us, but no link to the server opened
  Failed,    // the link opened, the session over it did not start (TLS handshake)
};

class RelaySession {
 public:
  // Tries the relay twice within `pathBudgetMs`: right after another client's session the
  // relay may still point at the socket that session took over, until the server registers anew.
  // timeoutMs bounds the TLS handshake. Null on failure, with *outcome and a one-line *error.
  static std::unique_ptr<RelaySession> open(const RelayTarget& target, const TlsOptions* tls, int timeoutMs,
                                            RelayOutcome* outcome, std::string* error, int pathBudgetMs = 15000);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  Connection& connection() { return *connection_; }

 private:
  RelaySession() = default;
  // The bridge outlives the session over it: the session is destroyed first.
  std::unique_ptr<LinkBridge> bridge_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace qvusb
