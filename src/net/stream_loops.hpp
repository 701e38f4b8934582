#pragma once
// The bodies of a connection's transmit and receive threads, and readExact.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace qv {

// Fills `buffer` with exactly `length` bytes from connection `id`'s transport. Returns the size of
// the last read (> 0) on success, 0 at the end of the stream or when the connection is gone or
// closing, or the negative errno of a failed read.
ssize_t readExact(std::uint16_t id, void* buffer, std::size_t length);

void sendLoop(std::uint16_t id);
void receiveLoop(std::uint16_t id);

}  // namespace qv
