#pragma once
// Values that the sharing engine's operator scripts and hooks are given: ids as four lower-case
// hex digits, and a connection's name, host and address as the scripts see them.

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace qv {

// "046d" for 0x046D.
std::string hex4(std::uint16_t value);

// A connection's values; all empty (present false) when it is gone.
struct ClientValues {
  bool present = false;
  std::string name, host, address;  // clientName, clientHost, peer address as text
  sockaddr_storage peer{};
};
ClientValues clientValues(std::uint16_t connectionId);

}  // namespace qv
