/*
 * Browses the local network over multicast DNS, resolves each instance that shows up and merges
 * the answers into two lists that differ in what counts as the same server. One entry point runs
 * for a fixed time and returns the per-instance list. The other asks after events whether a given
 * name has matched, and can stop early. Library callbacks arrive while the poll loop iterates on
 * the calling thread, so the lists need no lock. The remaining functions merge, pick and drop
 * entries, or print them as text or JSON.
 */
#include "discover.hpp"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "cli_text.hpp"

namespace qvusb {

namespace {

// Swallows the library's log lines, which would otherwise go to stderr. The setting is
// process-wide, so both entry points install it before the library starts.
void quiet(AvahiLogLevel, const char*) {}

bool isLoopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

// One browse: the library's server (publishing nothing), a browser per service type and a
// resolver per instance seen. Everything runs on the calling thread.
class Browse {
 public:
  // Resolvers and browsers belong to the server, and the server has its watches on the poll
  // object, so they are freed in that order. The null checks matter when start() stopped halfway.
  ~Browse() {
    for (AvahiSServiceResolver* r : resolvers_) avahi_s_service_resolver_free(r);
    for (AvahiSServiceBrowser* b : browsers_) avahi_s_service_browser_free(b);
    if (server_) avahi_server_free(server_);
    if (poll_) avahi_simple_poll_free(poll_);
  }

  // On failure whatever was already created stays in the members, and the destructor frees it.
  bool start(std::string* error) {
    poll_ = avahi_simple_poll_new();
    if (!poll_) {
      *error = "cannot create the multicast DNS event loop";
      return false;
    }
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.disable_publishing = 1;
    config.enable_wide_area = 0;
    int err = 0;
    server_ = avahi_server_new(avahi_simple_poll_get(poll_), &config, nullptr, nullptr, &err);
    // The server made its own copy of the config, so this one is released whether or not the
    // server started.
    avahi_server_config_free(&config);
    if (!server_) {
      *error = std::string("cannot start multicast DNS: ") + avahi_strerror(err);
      return false;
    }
    for (const char* type : {kPlainServiceType, kTlsServiceType}) {
      // The library hands `this` back to the callbacks, so a Browse must stay at one address from
      // here on.
      AvahiSServiceBrowser* b = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type,
                                                            "local", AvahiLookupFlags(0), browsed, this);
      if (!b) {
        *error = std::string("cannot browse for ") + type + ": " + avahi_strerror(avahi_server_errno(server_));
        return false;
      }
      browsers_.push_back(b);
    }
    return true;
  }

  // Runs for `ms`, or until `done` says so after an event (it is asked at least every 100 ms).
  void run(int ms, const std::function<bool()>& done = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // The cast cuts off fractions, so less than one millisecond left counts as none. Time is
      // checked before `done`, which is therefore not asked again once the deadline has passed.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (done && done())) return;
      const long long slice = done ? 100 : 1000;
      // Without `done`, run(2500) waits in slices of at most 1000, 1000 and 500 ms; an event ends
      // a slice sooner. A non-zero result means the loop quit or failed, and the run ends early.
      if (avahi_simple_poll_iterate(poll_, static_cast<int>(std::min<long long>(left.count(), slice))) != 0) return;
    }
  }

  std::vector<DiscoveredServer> servers;   // one per instance name and type (mergeDiscovered)
  std::vector<DiscoveredServer> distinct;  // one per server (mergeDistinct)

 private:
  static void browsed(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                      const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<Browse*>(data);
    if (event == AVAHI_BROWSER_NEW) {
      // An instance is announced once per interface, so one name can get several resolvers; the
      // merge functions join their answers. A resolver stays until the destructor runs and may
      // report again when the data changes.
      AvahiSServiceResolver* r = avahi_s_service_resolver_new(self->server_, interface, protocol, name, type, domain,
                                                              AVAHI_PROTO_INET, AvahiLookupFlags(0), resolved, self);
      if (r) self->resolvers_.push_back(r);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      forgetDiscovered(self->servers, name, type);
      forgetDiscovered(self->distinct, name, type);
    }
  }

  static void resolved(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                       const char* name, const char* type, const char*, const char* host, const AvahiAddress* a,
                       uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
    // A resolver that fails or times out adds nothing, so an instance that was seen but not
    // resolved stays out of both lists.
    if (event != AVAHI_RESOLVER_FOUND || !name || !type) return;
    DiscoveredServer s;
    s.name = name;
    s.type = type;
    s.host = host ? host : "";
    char address[AVAHI_ADDRESS_STR_MAX] = "";
    if (a) avahi_address_snprint(address, sizeof address, a);
    s.address = address;
    s.port = port;
    s.tls = s.type == kTlsServiceType;
    // TXT strings carry a length and may hold zero bytes, so the size is passed along instead of
    // relying on a terminator.
    if (txt) s.serial.assign(reinterpret_cast<const char*>(avahi_string_list_get_text(txt)),
                             avahi_string_list_get_size(txt));
    // Both lists get the same record; they differ only in the test for an entry that already
    // exists.
    mergeDiscovered(static_cast<Browse*>(data)->servers, s);
    mergeDistinct(static_cast<Browse*>(data)->distinct, s);
  }

  AvahiSimplePoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  std::vector<AvahiSServiceBrowser*> browsers_;
  std::vector<AvahiSServiceResolver*> resolvers_;
};

// The texts come from the network, so they go through jsonString, which escapes quotes and control
// characters.
std::string jsonEntry(const DiscoveredServer& s) {
  return "{\"name\":" + jsonString(s.name) + ",\"type\":" + jsonString(s.type) + ",\"host\":" + jsonString(s.host) +
         ",\"address\":" + jsonString(s.address) + ",\"port\":" + std::to_string(s.port) +
         ",\"tls\":" + (s.tls ? "true" : "false") + ",\"serial\":" + jsonString(s.serial) + "}";
}

}  // namespace

namespace {

// Keeps `found` in `servers` as the entry `same` finds, or as a new one.
template <typename Same>
void mergeInto(std::vector<DiscoveredServer>& servers, const DiscoveredServer& found, Same same_) {
  auto same = std::find_if(servers.begin(), servers.end(), same_);
  if (same == servers.end()) {
    servers.push_back(found);
  } else {
    const std::string kept = same->address;
    *same = found;
    if (!kept.empty() && !isLoopback(kept)) same->address = kept;
  }
  // Stable, because the distinct list can hold several entries of one name and type, and those
  // keep their order of arrival.
  std::stable_sort(servers.begin(), servers.end(), [](const DiscoveredServer& a, const DiscoveredServer& b) {
    return a.name != b.name ? a.name < b.name : a.type < b.type;
  });
}

}  // namespace

// Host, address and serial play no part in the match, so a second server using the same name and
// type replaces the first one's details here.
void mergeDiscovered(std::vector<DiscoveredServer>& servers, const DiscoveredServer& found) {
  mergeInto(servers, found, [&](const DiscoveredServer& s) { return s.name == found.name && s.type == found.type; });
}

void mergeDistinct(std::vector<DiscoveredServer>& servers, const DiscoveredServer& found) {
  mergeInto(servers, found, [&](const DiscoveredServer& s) {
    if (s.name != found.name || s.type != found.type || s.serial != found.serial) return false;
    // Two servers called "Desk" with serials A1 and B2 give two entries; A1 seen at two addresses
    // gives one. Without a serial, the host and address must both match.
    return !found.serial.empty() || (s.host == found.host && s.address == found.address);
  });
}

std::vector<DiscoveredServer> serversCalled(const std::vector<DiscoveredServer>& seen, const std::string& name,
                                            bool tls) {
  std::vector<DiscoveredServer> plain, secure;
  for (const DiscoveredServer& s : seen) {
    if (!s.tls && s.name == name) plain.push_back(s);
    if (s.tls && (s.name == name || s.name == name + " (SSL)")) secure.push_back(s);
  }
  // Reads as (tls || plain.empty()) ? secure : plain. Asking for "Desk" without tls returns a TLS
  // "Desk (SSL)" only when no plain "Desk" was seen.
  return tls || plain.empty() ? secure : plain;
}

std::optional<std::vector<DiscoveredServer>> findServersCalled(const std::string& name, bool tls, int timeoutMs,
                                                               int settleMs, std::string* error) {
  avahi_set_log_function(quiet);
  auto browse = std::make_unique<Browse>();
  if (!browse->start(error)) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> firstSeen;
  // With timeoutMs 3000 and settleMs 500, a first match at 1200 ms ends the run at about 1700 ms;
  // one at 2800 ms is cut off at 3000.
  browse->run(timeoutMs, [&] {
    if (serversCalled(browse->distinct, name, tls).empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    // Set once and not moved by later matches, so a steady flow of answers cannot prolong the
    // settling time.
    if (!firstSeen) firstSeen = now;
    return now - *firstSeen >= std::chrono::milliseconds(settleMs);
  });
  // Picked again from the final list, since entries can change or leave while settling. After a
  // timeout without a match this is an empty list, not nullopt.
  return serversCalled(browse->distinct, name, tls);
}

void forgetDiscovered(std::vector<DiscoveredServer>& servers, const std::string& name, const std::string& type) {
  servers.erase(std::remove_if(servers.begin(), servers.end(),
                               [&](const DiscoveredServer& s) { return s.name == name && s.type == type; }),
                servers.end());
}

std::optional<std::vector<DiscoveredServer>> discoverServers(int seconds, std::string* error) {
  avahi_set_log_function(quiet);
  auto browse = std::make_unique<Browse>();
  if (!browse->start(error)) return std::nullopt;
  // The product must fit an int, so `seconds` may be at most 2147483. With no `done` the whole
  // time is used, as nothing tells when the last server has answered.
  browse->run(seconds * 1000);
  return browse->servers;
}

// printable() also replaces tabs and newlines, so a name from the network cannot add a column or a
// line. The address was formatted by the library from its binary form.
std::string discoveredText(const std::vector<DiscoveredServer>& servers) {
  std::string text;
  for (const DiscoveredServer& s : servers)
    text += printable(s.name) + "\t" + printable(s.host) + "\t" + s.address + "\t" + std::to_string(s.port) + "\t" +
            (s.tls ? "TLS" : "plain") + "\t" + printable(s.serial) + "\n";
  return text;
}

std::string discoveredJson(const std::vector<DiscoveredServer>& servers) {
  std::string json = "{\"servers\":[";
  // The comma goes before each entry but the first, so an empty list gives {"servers":[]}.
  for (std::size_t i = 0; i < servers.size(); ++i) json += (i ? "," : "") + jsonEntry(servers[i]);
  return json + "]}";
}

}  // namespace qvusb
