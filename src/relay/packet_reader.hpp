#pragma once
// Re-framing of a packet stream into the reads of a byte-stream reader. Part of the relay link
// library.
//
// The peer writes each frame prefix and each body as a packet of its own; the reader reads them
// the same way. A read takes a whole packet, or the leading part of one (the rest is kept as the
// pending packet), and a read of a pending packet must take exactly what is left of it. Any read
// that does not line up with the packets fails (-1) and drops the packet: the connection then
// treats the stream as broken, which is right, since the framing is lost. Cost: one copy per byte.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qv {

// A received packet; a null Packet marks the end of the stream.
using Packet = std::unique_ptr<std::vector<std::uint8_t>>;

class PacketReader {
 public:
  // Reads `length` bytes into `buffer`, taking the next packet from `next` (which may block)
  // when none is pending. Returns `length`, 0 at the end of the stream, or -1 when the read does
  // not line up with the packet.
  ssize_t read(void* buffer, std::size_t length, const std::function<Packet()>& next);
  bool hasPending() const { return pending_ != nullptr; }
  std::size_t pendingLeft() const { return pending_ ? pending_->size() - offset_ : 0; }

 private:
  Packet pending_;
  std::size_t offset_ = 0;
};

}  // namespace qv
