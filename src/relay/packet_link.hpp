#pragma once
// The packet link: a reliable, ordered packet stream (ENet, one peer, one channel, MTU 900) on
// the UDP socket that a rendezvous punched through. Part of the relay link library; the server's
// relay transports and `qvusb --relay` both run their byte streams over it.
//
// API in short:
//   - PacketLink::open takes the socket over (also on failure, when it is closed), connects to
//     the peer or waits for it for up to openTimeoutMs, and starts the service thread
//     ("TethraLink") that drives the host. Only the rendezvous peer's endpoint may connect.
//   - read: the re-framing rule of packet_reader.hpp (a read must line up with the peer's
//     writes); 0 at the end of the stream; blocks while nothing has arrived.
//   - write: one reliable packet per call, flushed at once; -1 when the peer is gone, the link
//     is shut down or the packet is larger than ENet's maximum.
//   - shutdown: wakes a blocked reader (which then sees the end of the stream), disconnects the
//     peer, stops the service thread and destroys the host, which closes the socket. Safe from
//     any thread, more than once; the destructor calls it.
// Every call into the ENet host or its peer holds one mutex (hostLock); the service thread drops
// it only while it waits for the socket.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace qv {

inline constexpr std::size_t kPacketLinkMtu = 900;

struct PacketLinkSetup {
  int socket = -1;                // the punched socket; owned by the link from now on
  sockaddr_storage peerEndpoint{};  // the peer's IPv4 endpoint
  sockaddr_storage localAddress{};  // the socket's own address, as the rendezvous saw it
  bool waitForPeer = false;       // peerMode 1: wait; 0: connect
  std::string peerName;           // for the failure texts (the peer id in Base58)
  int openTimeoutMs = 3000;
  // Ends the wait for the peer early when set; may be null.
  const std::atomic<bool>* abort = nullptr;
};

class PacketLink {
 public:
  // Null on failure, with the reason in *failure (when given) and the socket closed.
  static std::unique_ptr<PacketLink> open(const PacketLinkSetup& setup, std::string* failure);
  ~PacketLink();
  PacketLink(const PacketLink&) = delete;
  PacketLink& operator=(const PacketLink&) = delete;

  ssize_t read(void* buffer, std::size_t length);
  ssize_t write(const void* buffer, std::size_t length);
  void shutdown();
  const sockaddr_storage& localAddress() const;
  const sockaddr_storage& peerEndpoint() const;

  struct Impl;

 private:
  explicit PacketLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
