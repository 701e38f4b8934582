#pragma once
// Finding qvusbd servers on the local network: a multicast DNS browse for the plain and the TLS
// service types with the embedded responder library, in this process and publishing nothing.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvusb {

struct DiscoveredServer {
  std::string name;     // instance name, e.g. "Quorvane USB Sharing"
  std::string type;     // "_qvusb._tcp" or "_ssl_qvusb._tcp"
  std::string host;     // the responder's host name, e.g. "hub.local"
  std::string address;  // IPv4 address text
  int port = 0;
  bool tls = false;
  std::string serial;   // the TXT record's first string
};

// The service types browsed for.
inline constexpr const char* kPlainServiceType = "_qvusb._tcp";
inline constexpr const char* kTlsServiceType = "_ssl_qvusb._tcp";

// Browses for `seconds` and returns what answered, sorted by name and type, one entry per
// instance. nullopt (and `error`) when the multicast DNS library cannot start.
std::optional<std::vector<DiscoveredServer>> discoverServers(int seconds, std::string* error);

// Adds `found` to `servers`, keeping one entry per name and type: an instance seen on several
// interfaces keeps its first address that is not loopback, and the latest of everything else.
void mergeDiscovered(std::vector<DiscoveredServer>& servers, const DiscoveredServer& found);
// Drops the instance, for a browser that saw it leave.
void forgetDiscovered(std::vector<DiscoveredServer>& servers, const std::string& name, const std::string& type);

// Adds `found` to `servers`, keeping one entry per server rather than per instance name: the
// name, the type and the serial (the host and address when it has none) tell servers apart, so
// two servers that announce one name on separate links stay two, while one server seen on
// several interfaces stays one (its first address that is not loopback kept, as above).
void mergeDistinct(std::vector<DiscoveredServer>& servers, const DiscoveredServer& found);

// The servers of `seen` (kept by mergeDistinct) that `--server NAME` means. With tls, the TLS
// services called NAME, or NAME with the " (SSL)" a server in TLS mode appends. Without, the
// plain services called NAME; when there is none, those TLS services: a server in TLS mode
// announces no plain service, and its name is still the one its operator gave it.
std::vector<DiscoveredServer> serversCalled(const std::vector<DiscoveredServer>& seen, const std::string& name,
                                            bool tls);
// Browses until a server that `name` means (as serversCalled) has answered and settleMs more
// have passed, for other servers of that name to answer too, or until timeoutMs. What it means,
// possibly nothing; nullopt (and `error`) when the multicast DNS library cannot start.
std::optional<std::vector<DiscoveredServer>> findServersCalled(const std::string& name, bool tls, int timeoutMs,
                                                               int settleMs, std::string* error);

// One line per server: name, host, address, port, "TLS" or "plain", serial, separated by tabs.
// Texts from the network have their control characters replaced.
std::string discoveredText(const std::vector<DiscoveredServer>& servers);
// {"servers":[{"name":..,"type":..,"host":..,"address":..,"port":N,"tls":B,"serial":..}]}
std::string discoveredJson(const std::vector<DiscoveredServer>& servers);

}  // namespace qvusb
