#include "sharing/script_values.hpp"

#include <cstdio>
#include <cstring>

#include "net/connection.hpp"

namespace qv {

std::string hex4(std::uint16_t value) {
  char text[8];
  snprintf(text, sizeof text, "%04x", value);
  return text;
}

ClientValues clientValues(std::uint16_t connectionId) {
  ClientValues v;
  v.present = withAnyConnection(connectionId, [&](Connection& c) {
    v.name.assign(c.clientName, strnlen(c.clientName, sizeof c.clientName));
    v.host.assign(c.clientHost, strnlen(c.clientHost, sizeof c.clientHost));
    v.peer = c.peerAddress;
  });
  if (v.present) v.address = addressText(v.peer);
  return v;
}

}  // namespace qv
