// The ENet host is created unbound and then given the punched socket in place of its own, so
// that the mapping both routers opened for that socket carries the link. ENet copies the host's
// MTU into a peer only at connect time, so the peer slot gets it too, and an accepted peer
// (which takes the connector's) gets it after the connection.
//
// The service thread calls the host in short slices (never blocking inside ENet with hostLock
// held) and waits for the socket with poll outside the lock, so a writer gets the lock within a
// slice and flushes its packet at once.

#include "relay/packet_link.hpp"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "relay/packet_reader.hpp"
#include "runtime/locked_list.hpp"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSocketBuffer = 256 * 1024;
// How long the service thread waits for the socket between two calls into the host; ENet's
// resends and pings need a call at least this often.
constexpr int kServiceSliceMs = 20;

bool initialiseEnet() {
  static const bool ok = enet_initialize() == 0;
  return ok;
}

ENetAddress enetAddress(const sockaddr_storage& s) {
  ENetAddress a{};
  if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    a.host = in->sin_addr.s_addr;  // ENet keeps the address in network order
    a.port = ntohs(in->sin_port);
  }
  return a;
}

std::string addressText(const sockaddr_storage& s) {
  char text[INET_ADDRSTRLEN] = "?";
  if (s.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, text, sizeof(text));
  return text;
}

// The host on the given socket, or null (the socket is then closed).
ENetHost* hostOnSocket(int fd) {
  ENetHost* host = initialiseEnet() ? enet_host_create(nullptr, 1, 1, 0, 0) : nullptr;
  if (!host) {
    close(fd);
    return nullptr;
  }
  enet_socket_destroy(host->socket);
  host->socket = fd;
  enet_socket_set_option(fd, ENET_SOCKOPT_NONBLOCK, 1);
  enet_socket_set_option(fd, ENET_SOCKOPT_BROADCAST, 1);
  enet_socket_set_option(fd, ENET_SOCKOPT_RCVBUF, kSocketBuffer);
  enet_socket_set_option(fd, ENET_SOCKOPT_SNDBUF, kSocketBuffer);
  enet_socket_get_address(fd, &host->address);
  host->mtu = kPacketLinkMtu;
  for (std::size_t i = 0; i < host->peerCount; ++i) host->peers[i].mtu = kPacketLinkMtu;
  return host;
}

}  // namespace

struct PacketLink::Impl {
  PacketLinkSetup setup;
  ENetHost* host = nullptr;  // guarded by hostLock; null once destroyed
  ENetPeer* peer = nullptr;  // guarded by hostLock
  std::mutex hostLock;
  std::atomic<bool> closing{false};
  LockedList<Packet> receiveQueue;
  std::thread serviceThread;
  std::mutex shutdownLock;  // one shutdown at a time
  PacketReader reader;      // the single reader's
  bool ended = false;       // the reader saw the end of the stream

  void destroyHostLocked() {
    if (!host) return;
    if (peer && peer->state == ENET_PEER_STATE_CONNECTED) enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(host);  // closes the socket
    host = nullptr;
    peer = nullptr;
  }

  void service() {
    pthread_setname_np(pthread_self(), "TethraLink");
    int fd = -1;
    {
      std::lock_guard<std::mutex> guard(hostLock);
      if (host) fd = host->socket;
    }
    while (!closing) {
      ENetEvent event{};
      int r;
      {
        std::lock_guard<std::mutex> guard(hostLock);
        if (!host) break;
        r = enet_host_service(host, &event, 0);
        if (r < 0) {
          destroyHostLocked();
          receiveQueue.append(nullptr);
          break;
        }
        if (r > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
          auto data = std::make_unique<std::vector<std::uint8_t>>(event.packet->data,
                                                                  event.packet->data + event.packet->dataLength);
          enet_packet_destroy(event.packet);
          receiveQueue.append(std::move(data));
          continue;
        }
        if (r > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) {
          if (event.peer == peer) peer = nullptr;
          receiveQueue.append(nullptr);
          continue;
        }
        if (r > 0 && event.type == ENET_EVENT_TYPE_CONNECT && event.peer != peer) {
          enet_peer_reset(event.peer);  // a late stranger; the link has its peer
          continue;
        }
        if (r > 0) continue;
      }
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, kServiceSliceMs);
    }
    std::lock_guard<std::mutex> guard(hostLock);
    destroyHostLocked();
  }
};

std::unique_ptr<PacketLink> PacketLink::open(const PacketLinkSetup& setup, std::string* failure) {
  auto fail = [&](const std::string& text) -> std::unique_ptr<PacketLink> {
    if (failure) *failure = text;
    return nullptr;
  };
  if (setup.socket < 0) return fail("No socket for the Tethra peer link");
  ENetHost* host = hostOnSocket(setup.socket);
  if (!host) return fail("Error creating the Tethra peer link host");
  const ENetAddress peerAddress = enetAddress(setup.peerEndpoint);
  const auto deadline = Clock::now() + std::chrono::milliseconds(setup.openTimeoutMs);
  auto timeLeft = [&] {
    return Clock::now() < deadline && !(setup.abort && setup.abort->load());
  };

  ENetPeer* peer = nullptr;
  ENetPeer* connecting = nullptr;
  if (!setup.waitForPeer) {
    connecting = enet_host_connect(host, &peerAddress, 1, 0);
    if (!connecting) {
      enet_host_destroy(host);
      return fail("(Server Mode) Peer error while trying Tethra at " + addressText(setup.peerEndpoint) + ":" +
                  std::to_string(peerAddress.port));
    }
  }
  // Short slices rather than one long call: ENet resends a lost connect only when serviced.
  while (!peer && timeLeft()) {
    ENetEvent event{};
    const int r = enet_host_service(host, &event, 50);
    if (r < 0) break;
    if (r == 0) continue;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      enet_packet_destroy(event.packet);
    } else if (event.type == ENET_EVENT_TYPE_CONNECT) {
      const bool fromPeer = event.peer->address.host == peerAddress.host && event.peer->address.port == peerAddress.port;
      if (setup.waitForPeer ? fromPeer : event.peer == connecting) {
        peer = event.peer;
        peer->mtu = kPacketLinkMtu;
      } else {
        enet_peer_reset(event.peer);  // only the rendezvous peer may open the link
      }
    }
  }
  if (!peer) {
    if (connecting) enet_peer_reset(connecting);
    enet_host_destroy(host);
    return fail(std::string(setup.waitForPeer ? "(Client Mode)" : "(Server Mode)") + " Connection to Tethra peer " +
                setup.peerName + " timed out");
  }

  auto impl = std::make_unique<Impl>();
  impl->setup = setup;
  impl->host = host;
  impl->peer = peer;
  Impl* raw = impl.get();
  try {
    impl->serviceThread = std::thread([raw] { raw->service(); });
  } catch (const std::system_error&) {
    raw->destroyHostLocked();
    return fail("Error starting the Tethra peer link thread");
  }
  return std::unique_ptr<PacketLink>(new PacketLink(std::move(impl)));
}

PacketLink::PacketLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PacketLink::~PacketLink() { shutdown(); }

ssize_t PacketLink::read(void* buffer, std::size_t length) {
  Impl& l = *impl_;
  return l.reader.read(buffer, length, [&l]() -> Packet {
    if (l.ended) return nullptr;
    Packet p = l.receiveQueue.pop();
    if (!p) l.ended = true;
    return p;
  });
}

ssize_t PacketLink::write(const void* buffer, std::size_t length) {
  Impl& l = *impl_;
  std::lock_guard<std::mutex> guard(l.hostLock);
  if (l.closing || !l.host || !l.peer || l.peer->state != ENET_PEER_STATE_CONNECTED) return -1;
  if (length > l.host->maximumPacketSize) return -1;
  ENetPacket* packet = enet_packet_create(buffer, length, ENET_PACKET_FLAG_RELIABLE);
  if (!packet) return -1;
  if (enet_peer_send(l.peer, 0, packet) != 0) {
    enet_packet_destroy(packet);
    return -1;
  }
  enet_host_flush(l.host);  // sets the host's service time, then sends what is queued
  return static_cast<ssize_t>(length);
}

void PacketLink::shutdown() {
  Impl& l = *impl_;
  std::lock_guard<std::mutex> guard(l.shutdownLock);
  l.receiveQueue.append(nullptr);
  l.closing = true;
  if (l.serviceThread.joinable() && l.serviceThread.get_id() != std::this_thread::get_id()) l.serviceThread.join();
  std::lock_guard<std::mutex> host(l.hostLock);
  l.destroyHostLocked();
}

const sockaddr_storage& PacketLink::localAddress() const { return impl_->setup.localAddress; }
const sockaddr_storage& PacketLink::peerEndpoint() const { return impl_->setup.peerEndpoint; }

}  // namespace qv
