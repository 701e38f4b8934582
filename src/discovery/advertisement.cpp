#include "discovery/advertisement.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "config/config_store.hpp"
#include "discovery/mdns_responder.hpp"
#include "discovery/network_change.hpp"
#include "discovery/service_names.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"

namespace qv {

namespace {

constexpr int kRestartPauseSeconds = 5;

// Shared between shutdown, the advertisement thread and the monitor; each reader polls its flag at
// least once a second.
struct Advertisement {
  bool enabled = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> restart{false};
  std::atomic<bool> monitorStop{false};
  std::string friendlyName;  // worked out once at start-up
  bool tls = false;
  int port = 0;
  std::thread thread;
  // Wakes the pause between two announcements at once when stop is set.
  std::mutex pauseLock;
  std::condition_variable pauseWake;
};

// Never destroyed: an exit() while the thread runs must not meet a joinable std::thread.
Advertisement& advertisement() {
  static Advertisement* a = new Advertisement;
  return *a;
}

void runAdvertisement() {
  Advertisement& a = advertisement();
  int err = 0;
  std::thread monitor = startThread("ipChange", [&a] { runNetworkChangeMonitor(a.monitorStop, a.restart); }, &err);
  if (!monitor.joinable()) logError("Error %d creating the ipChange thread, %s", err, strerror(err));

  while (!a.stop) {
    a.restart = false;
    ServiceRecord service;
    service.name = cutToLabel(a.friendlyName);
    service.type = advertisedServiceType(config().getString("MDNSServiceName", "_qvusb._tcp").value_or(""), a.tls);
    service.port = static_cast<std::uint16_t>(a.port);
    service.txt = serverSerial();
    const ResponderEnd end = runResponder(service, [&a] { return !a.stop && !a.restart; });
    // Not retried: a responder that cannot start now will not start later either.
    if (end == ResponderEnd::InitFailed) break;
    // The pause lets changed addresses and interfaces settle before the responder starts again.
    std::unique_lock<std::mutex> lock(a.pauseLock);
    if (a.pauseWake.wait_for(lock, std::chrono::seconds(kRestartPauseSeconds), [&a] { return a.stop.load(); })) break;
  }

  a.monitorStop = true;
  if (monitor.joinable()) monitor.join();
}

}  // namespace

void startAdvertising(int port) {
  Advertisement& a = advertisement();
  a.enabled = config().getBool("UseAVAHI", "1");
  if (!a.enabled) return;
  a.stop = false;
  a.restart = false;
  a.monitorStop = false;
  a.tls = startupSettings().sslCert.has_value();
  a.friendlyName =
      advertisedFriendlyName(config().getString("DNSFriendlyName", "Quorvane USB Sharing").value_or(""), a.tls);
  a.port = port;
  routeResponderLog();
  int err = 0;
  a.thread = startThread("advertise", runAdvertisement, &err);
  if (!a.thread.joinable()) logError("Error %d creating the advertise thread, %s", err, strerror(err));
}

void stopAdvertising() {
  Advertisement& a = advertisement();
  if (!a.enabled) return;
  {
    std::lock_guard<std::mutex> lock(a.pauseLock);
    a.stop = true;
  }
  a.pauseWake.notify_all();
  if (a.thread.joinable()) a.thread.join();
  a.enabled = false;
}

}  // namespace qv
