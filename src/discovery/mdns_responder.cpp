#include "discovery/mdns_responder.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "discovery/service_names.hpp"
#include "runtime/logging.hpp"

namespace qv {

namespace {

// The error number the start-up failure has always been reported with.
constexpr int kInitFailedStatus = -65537;

// A poll() for the responder's loop that treats a signal as "nothing ready", so that a signal
// never ends the loop.
int pollRetryingSignals(struct pollfd* fds, unsigned int count, int timeout, void*) {
  const int ready = poll(fds, count, timeout);
  if (ready < 0 && errno == EINTR) return 0;
  return ready;
}

// The system host name up to its first dot, as one DNS label; "Computer" when there is none.
std::string hostLabel() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::string label(name);
  label = cutToLabel(label.substr(0, label.find('.')));
  return label.empty() ? "Computer" : label;
}

class Responder {
 public:
  explicit Responder(const ServiceRecord& service) : service_(service), name_(service.name) {}

  ResponderEnd run(const std::function<bool()>& keepRunning) {
    poll_ = avahi_simple_poll_new();
    if (!poll_) {
      logError("mDNS responder: cannot create its event loop");
      logError("Error %d initializing the mDNS system", kInitFailedStatus);
      return ResponderEnd::InitFailed;
    }
    avahi_simple_poll_set_func(poll_, pollRetryingSignals, nullptr);

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    const std::string host = hostLabel();
    config.host_name = avahi_strdup(host.c_str());
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_addresses = 1;
    config.publish_aaaa_on_ipv4 = 0;
    config.enable_wide_area = 0;
    // Shares port 5353 with any other responder on the host (SO_REUSEPORT).
    config.disallow_other_stacks = 0;
    int error = 0;
    server_ = avahi_server_new(avahi_simple_poll_get(poll_), &config, serverCallback, this, &error);
    avahi_server_config_free(&config);
    if (!server_) {
      logError("mDNS responder: %s", avahi_strerror(error));
      logError("Error %d initializing the mDNS system", kInitFailedStatus);
      avahi_simple_poll_free(poll_);
      return ResponderEnd::InitFailed;
    }

    while (!failed_ && keepRunning()) {
      const int result = avahi_simple_poll_iterate(poll_, 1000);
      if (result < 0) {
        const int err = errno;
        logError("Error %d waiting for mDNS traffic, %s", err, strerror(err));
        break;
      }
      if (result > 0) break;
    }
    // Withdrawing the group and freeing the server send the goodbye packets.
    if (group_) avahi_s_entry_group_free(group_);
    group_ = nullptr;
    avahi_server_free(server_);
    server_ = nullptr;
    avahi_simple_poll_free(poll_);
    poll_ = nullptr;
    return ResponderEnd::Closed;
  }

 private:
  static void serverCallback(AvahiServer* s, AvahiServerState state, void* data) {
    static_cast<Responder*>(data)->serverChanged(s, state);
  }
  static void groupCallback(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* data) {
    static_cast<Responder*>(data)->groupChanged(s, g, state);
  }

  void serverChanged(AvahiServer* s, AvahiServerState state) {
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        // The host name is established: (re)register the service under it.
        if (!group_ || avahi_s_entry_group_is_empty(group_)) {
          const int err = addService(s);
          if (err < 0) {
            logError("There was an error registering the dnssd service %ld", static_cast<long>(err));
            failed_ = true;
          }
        }
        break;
      case AVAHI_SERVER_COLLISION: {
        // Another host on the link uses our host name: take the next one ("name-2"...) and go on.
        char* other = avahi_alternative_host_name(avahi_server_get_host_name(s));
        logWarning("mDNS host name %s is taken, using %s", avahi_server_get_host_name(s), other);
        if (group_) avahi_s_entry_group_reset(group_);
        const int err = avahi_server_set_host_name(s, other);
        avahi_free(other);
        if (err < 0) {
          logError("mDNS responder: cannot change its host name, %s", avahi_strerror(err));
          failed_ = true;
        }
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        if (group_) avahi_s_entry_group_reset(group_);
        break;
      case AVAHI_SERVER_FAILURE:
        logError("mDNS responder failed, %s", avahi_strerror(avahi_server_errno(s)));
        failed_ = true;
        break;
      case AVAHI_SERVER_INVALID:
        break;
    }
  }

  void groupChanged(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state) {
    switch (state) {
      case AVAHI_ENTRY_GROUP_COLLISION: {
        name_ = nextConflictName(name_);
        avahi_s_entry_group_reset(g);
        const int err = addService(s);
        if (err < 0) {
          logError("Error %d renaming dnssd service", err);
          failed_ = true;
        } else {
          logInfo("mDNS service name in use, renamed to %s", name_.c_str());
        }
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE: {
        char full[AVAHI_DOMAIN_NAME_MAX] = "";
        avahi_service_name_join(full, sizeof full, name_.c_str(), service_.type.c_str(), "local");
        logWarning("mdns callback: %s. Unknown Status %ld", full, static_cast<long>(avahi_server_errno(s)));
        // The group is withdrawn for good: end this life so that the next one registers afresh.
        failed_ = true;
        break;
      }
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        break;
    }
  }

  // Adds the service to the (new or reset) entry group and commits it; 0 or an avahi error.
  int addService(AvahiServer* s) {
    if (!group_) {
      group_ = avahi_s_entry_group_new(s, groupCallback, this);
      if (!group_) return avahi_server_errno(s);
    }
    AvahiStringList* txt = avahi_string_list_new(service_.txt.c_str(), nullptr);
    int err = avahi_server_add_service_strlst(s, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                              name_.c_str(), service_.type.c_str(), "local", nullptr,
                                              service_.port, txt);
    avahi_string_list_free(txt);
    if (err >= 0) err = avahi_s_entry_group_commit(group_);
    if (err < 0) avahi_s_entry_group_reset(group_);
    return err;
  }

  ServiceRecord service_;
  std::string name_;  // after renames
  AvahiSimplePoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  bool failed_ = false;
};

void logFromResponder(AvahiLogLevel level, const char* text) {
  if (level == AVAHI_LOG_ERROR)
    logError("mDNS responder: %s", text);
  else if (level == AVAHI_LOG_WARN)
    logWarning("mDNS responder: %s", text);
}

}  // namespace

ResponderEnd runResponder(const ServiceRecord& service, const std::function<bool()>& keepRunning) {
  Responder responder(service);
  return responder.run(keepRunning);
}

void routeResponderLog() { avahi_set_log_function(logFromResponder); }

}  // namespace qv
