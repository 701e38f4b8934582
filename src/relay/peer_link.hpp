#pragma once
// The daemon's side of a relay peer link: the transports "(Tethra)" (the client protocol straight
// over the packet link) and "(Tethra SSL ...)" (TLS on top of it, this server the TLS server),
// and the handler that opens the link after a rendezvous and hands it to addConnection.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/transport.hpp"
#include "relay/packet_link.hpp"
#include "relay/relay_datagram.hpp"

namespace qv {

class TlsState;

// A TLS link's handshake that has not finished by then is given up.
inline constexpr int kRelayHandshakeSeconds = 10;

std::unique_ptr<Transport> makeRelayTransport(std::unique_ptr<PacketLink> link);
// `tls` must stay loaded while the transport lives. The handshake also ends early when `abort`
// (may be null) is set.
std::unique_ptr<Transport> makeRelayTlsTransport(std::unique_ptr<PacketLink> link, TlsState& tls,
                                                 const std::atomic<bool>* abort);

struct PeerLinkRequest {
  int socket = -1;  // taken over
  sockaddr_storage peerEndpoint{};
  sockaddr_storage localAddress{};
  RelayId peerId{};
  std::uint8_t peerMode = 0;  // 0 connect, 1 wait
};

// Opens the link, wraps it (TLS when `tls` is given, with its handshake) and adds the connection.
// Failures are logged; the socket is closed. True when a connection was added.
bool openPeerLink(const PeerLinkRequest& request, TlsState* tls, const std::atomic<bool>* abort);

}  // namespace qv
