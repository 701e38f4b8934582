#pragma once
// The embedded multicast DNS responder (libavahi-core, in this process: no system daemon, no
// D-Bus) that announces the server's one DNS-SD service. One call is one life of the responder:
// start it, register the service, run its event loop on the calling thread, then withdraw the
// service and close it, which sends the goodbye packets.

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

struct ServiceRecord {
  std::string name;  // instance label
  std::string type;  // e.g. "_qvusb._tcp"
  std::uint16_t port = 0;
  std::string txt;   // the one bare TXT string
};

enum class ResponderEnd {
  InitFailed,  // the responder could not start (logged); starting it again is pointless
  Closed,      // it ran and has been closed: stop requested, or a failure that a new start may cure
};

// Runs the responder until `keepRunning` returns false (asked at least once a second) or the
// registration fails for good in this life (a refused registration or rename, a failed entry
// group, a failed responder, a poll error; each logged). Name conflicts are renamed "Name (2)",
// "Name (3)"...; a host-name conflict picks another host name and registers again.
ResponderEnd runResponder(const ServiceRecord& service, const std::function<bool()>& keepRunning);

// The responder's own diagnostics go to the server log (errors and warnings; the rest is dropped).
void routeResponderLog();

}  // namespace qv
