#pragma once
// The plain TCP transport. It owns the socket.

#include <memory>

#include "net/transport.hpp"

namespace qv {

// `reverse`: the server opened the stream towards a reverse client ("(Reverse TCP)").
std::unique_ptr<Transport> makeTcpTransport(int fd, bool reverse);

}  // namespace qv
