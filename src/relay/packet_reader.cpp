#include "relay/packet_reader.hpp"

#include <cstring>

namespace qv {

ssize_t PacketReader::read(void* buffer, std::size_t length, const std::function<Packet()>& next) {
  if (pending_) {
    Packet packet = std::move(pending_);
    const std::size_t left = packet->size() - offset_;
    const std::size_t offset = offset_;
    offset_ = 0;
    if (length != left) return -1;
    std::memcpy(buffer, packet->data() + offset, length);
    return static_cast<ssize_t>(length);
  }
  Packet packet = next();
  if (!packet) return 0;
  if (length > packet->size()) return -1;
  // An empty packet matches only an empty read; it is never kept pending.
  if (length > 0) std::memcpy(buffer, packet->data(), length);
  if (length < packet->size()) {
    pending_ = std::move(packet);
    offset_ = length;
  }
  return static_cast<ssize_t>(length);
}

}  // namespace qv
