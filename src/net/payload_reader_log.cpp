// PayloadReader::valid, apart from the reader: it logs through the daemon's log, so it is built
// into the daemon's library, while the reader itself is part of the wire layer the client links.
#include "net/payload_reader.hpp"
#include "runtime/logging.hpp"

namespace qv {

bool PayloadReader::valid(const char* what, std::uint16_t connectionId) {
  if (!failed_) return true;
  if (!logged_) {
    logged_ = true;
    logWarning("Malformed %s request from connection %u", what, connectionId);
  }
  return false;
}

}  // namespace qv
