// Placeholder until the ENet link lands: opening always fails.
#include "relay/packet_link.hpp"

#include <unistd.h>

namespace qv {

struct PacketLink::Impl {
  sockaddr_storage local{}, peer{};
};

std::unique_ptr<PacketLink> PacketLink::open(const PacketLinkSetup& setup, std::string* failure) {
  if (setup.socket >= 0) ::close(setup.socket);
  if (failure) *failure = "packet link not built yet";
  return nullptr;
}

PacketLink::PacketLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PacketLink::~PacketLink() = default;
ssize_t PacketLink::read(void*, std::size_t) { return -1; }
ssize_t PacketLink::write(const void*, std::size_t) { return -1; }
void PacketLink::shutdown() {}
const sockaddr_storage& PacketLink::localAddress() const { return impl_->local; }
const sockaddr_storage& PacketLink::peerEndpoint() const { return impl_->peer; }

}  // namespace qv
