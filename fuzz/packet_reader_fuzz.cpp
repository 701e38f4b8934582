// The packet reader's re-framing: an input is a run of operations, each one control byte and a
// 16-bit length: an even control byte queues a packet of that length (its bytes taken from the
// input, each packet filled from its own offset so that a misplaced copy shows), an odd one
// reads that many bytes. A read must return its length, 0 (no packet queued: the end of the
// stream) or -1, and a successful read must deliver the packet's bytes in order. Every packet
// and read buffer is an exact-size block, so an over-read or over-write shows.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "relay/packet_reader.hpp"

namespace {

std::uint8_t patternByte(std::size_t packet, std::size_t offset) {
  return static_cast<std::uint8_t>(packet * 131 + offset * 7 + (offset >> 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::PacketReader reader;
  std::deque<std::pair<std::size_t, qv::Packet>> queue;  // packet number and packet
  std::size_t packets = 0;
  // Which packet the reader holds pending, and where its next byte is.
  std::size_t pendingPacket = 0, pendingOffset = 0;
  for (std::size_t at = 0; at + 3 <= size; at += 3) {
    const std::uint8_t op = data[at];
    const std::size_t length = (std::size_t{data[at + 1]} << 8 | data[at + 2]) & 0x3fff;
    if ((op & 1) == 0) {
      auto p = std::make_unique<std::vector<std::uint8_t>>(length);
      for (std::size_t i = 0; i < length; ++i) (*p)[i] = patternByte(packets, i);
      queue.emplace_back(packets++, std::move(p));
      continue;
    }
    const bool hadPending = reader.hasPending();
    const std::size_t left = reader.pendingLeft();
    std::size_t taken = 0, takenSize = 0;
    bool tookOne = false;
    std::vector<std::uint8_t> buffer(length);
    const ssize_t n = reader.read(buffer.data(), length, [&]() -> qv::Packet {
      if (queue.empty()) return nullptr;
      tookOne = true;
      taken = queue.front().first;
      qv::Packet p = std::move(queue.front().second);
      takenSize = p->size();
      queue.pop_front();
      return p;
    });
    if (n != static_cast<ssize_t>(length) && n != 0 && n != -1) abort();
    if (hadPending && tookOne) abort();  // a pending packet is finished first
    if (hadPending) {
      if ((n == static_cast<ssize_t>(length)) != (length == left)) abort();
      if (n > 0)
        for (std::size_t i = 0; i < length; ++i)
          if (buffer[i] != patternByte(pendingPacket, pendingOffset + i)) abort();
      if (reader.hasPending()) abort();
      continue;
    }
    if (!tookOne) {
      if (n != 0) abort();
      continue;
    }
    if ((n == -1) != (length > takenSize)) abort();
    if (n > 0)
      for (std::size_t i = 0; i < length; ++i)
        if (buffer[i] != patternByte(taken, i)) abort();
    if (reader.hasPending() != (n >= 0 && length < takenSize)) abort();
    pendingPacket = taken;
    pendingOffset = length;
  }
  return 0;
}
