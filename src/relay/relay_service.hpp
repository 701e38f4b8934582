#pragma once
// The relay service ("Tethra Service", or "Tethra SSL Service" with SSLCert): the relay identity
// (TethraId, TethraPin), the relay client thread that registers with the relay server, runs the
// rendezvous and hands each met peer to the peer link, `relayAccepted`, and the switch request
// (type 75) that turns it on and off.
//
// Decisions of this server:
//   - TethraHostname has no default: while it is unset, empty or "none", the relay client runs
//     but contacts nobody (one warning), so no traffic goes to a host nobody configured.
//   - TethraHostname over 254 or TethraPort over 8 characters: refused and logged, no traffic.
//   - The account value is sent as zero; what the relay returns in it is not kept.
//   - Of more than 8 local IPv4 addresses the first 8 are tried.
//   - A switch-on while the client runs changes nothing but the log.
//   - The PIN is a secret: it is never logged.

#include <array>
#include <cstdint>
#include <memory>

#include "net/message.hpp"
#include "net/network_service.hpp"
#include "relay/relay_datagram.hpp"

namespace qv {

class RelayService : public NetworkService {
 public:
  // Stops the relay client if one runs, and then sets Tethra to "0" unless `keepSetting`, and
  // tells every client. stop() is stopRelay(true).
  virtual void stopRelay(bool keepSetting) = 0;
  virtual bool clientRunning() const = 0;
  // The identity start() loaded or made.
  virtual RelayId relayId() const = 0;
  virtual RelayPin relayPin() const = 0;
};

std::unique_ptr<RelayService> createRelayService(bool tls);

// The handler of the switch request (75; the table is in net/dispatch.cpp).
bool handleRelaySwitch(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
