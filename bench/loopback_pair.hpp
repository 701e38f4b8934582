#pragma once
// A connected pair of loopback TCP sockets for the benchmarks' raw streams and sinks.

#include <utility>

namespace qvbench {

// {client, server}, both with TCP_NODELAY; {-1, -1} (errno set) when the pair cannot be made.
std::pair<int, int> loopbackPair();

}  // namespace qvbench
