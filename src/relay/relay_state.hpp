#pragma once
// State of the relay client that other parts of the server report to clients.

#include <atomic>

namespace qv {

// True once the relay service has accepted this server.
inline std::atomic<bool>& relayAccepted() {
  static std::atomic<bool> accepted{false};
  return accepted;
}

}  // namespace qv
