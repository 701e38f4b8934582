#include "net/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "config/config_store.hpp"
#include "config/script_runner.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "net/stream_loops.hpp"
#include "net/wire/session.hpp"
#include "runtime/kernel_files.hpp"
#include "runtime/logging.hpp"
#include "runtime/memory.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"
#include "sharing/binding.hpp"
#include "sharing/lifecycle.hpp"

namespace qv {
namespace {

using Registry = LockedList<std::unique_ptr<Connection>>;

// Never destroyed: detached script threads may look a connection up while the process exits.
Registry& registry() {
  static Registry* list = new Registry;
  return *list;
}

std::mutex& idLock() {
  static std::mutex lock;
  return lock;
}
std::uint16_t idCounter = 0;

struct ClientIdPair {
  std::string from, to;
};
LockedList<std::unique_ptr<ClientIdPair>>& clientIdMap() {
  static auto* map = new LockedList<std::unique_ptr<ClientIdPair>>;
  return *map;
}

timespec monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

int pingInterval() {
  // Below 1 a ping thread would spin or stop pinging altogether.
  int interval = config().getInt("PingInterval", 4);
  return interval < 1 ? 1 : interval;
}

bool readUuid(std::uint8_t* uuid) {
  KernelFile generator;
  if (generator.open("/proc/sys/kernel/random/uuid", O_RDONLY) < 0) {
    logError("Error opening uuid generator");
    return false;
  }
  std::string text;
  if (generator.read(&text, 36) != 36) {
    logError("Error obtaining generated uuid");
    return false;
  }
  std::uint8_t bytes[16] = {};
  int out = 0;
  for (int i = 0; i + 1 < 36 && out < 16;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    unsigned long v = strtoul(pair, &end, 16);
    if (end != pair + 2) {
      logError("Error obtaining generated uuid");
      return false;
    }
    bytes[out++] = std::uint8_t(v);
    i += 2;
  }
  if (out != 16) return false;
  std::memcpy(uuid, bytes, 16);
  return true;
}

// An IPv4-mapped IPv6 address as the IPv4 address it carries; other addresses unchanged.
sockaddr_storage unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return address;
  sockaddr_storage out{};
  auto& in4 = reinterpret_cast<sockaddr_in&>(out);
  in4.sin_family = AF_INET;
  in4.sin_port = in6.sin6_port;
  std::memcpy(&in4.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
  return out;
}

bool isLoopback(const sockaddr_storage& address) {
  const sockaddr_storage a = unmapped(address);
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  return false;
}

void findInterface(Transport& transport, char* name, std::size_t size) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (!transport.localAddress(&local, &length)) {
    int err = errno;
    logWarning("Error %d running getsockname to find interface, %s", err, strerror(err));
    return;
  }
  // A dual-stack socket reports IPv4 clients' local address in mapped form; the interface list
  // has the plain IPv4 address.
  local = unmapped(local);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    int err = errno;
    logWarning("Error %d running getifaddrs to find interface, %s", err, strerror(err));
    return;
  }
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != local.ss_family) continue;
    bool same = false;
    if (local.ss_family == AF_INET) {
      same = std::memcmp(&reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr,
                         &reinterpret_cast<sockaddr_in&>(local).sin_addr, sizeof(in_addr)) == 0;
    } else if (local.ss_family == AF_INET6) {
      same = std::memcmp(&reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr,
                         &reinterpret_cast<sockaddr_in6&>(local).sin6_addr, sizeof(in6_addr)) == 0;
    }
    if (same) {
      snprintf(name, size, "%s", ifa->ifa_name);
      break;
    }
  }
  freeifaddrs(list);
}

// Both connection scripts end with the connection's id under its two names.
void runConnectionScript(const char* settingName, std::string script, std::vector<Placeholder> placeholders,
                         std::uint16_t id) {
  const std::string idText = std::to_string(id);
  placeholders.push_back({"$ID$", idText, false});
  placeholders.push_back({"$CONNECTION_ID$", idText, false});
  const std::string command = applyPlaceholders(std::move(script), placeholders);
  const int status = runCommand(command);
  const int err = errno;
  notificationOutcome(settingName, command, status, err);
}

void runConnectScript(std::string script, std::string address, std::uint16_t id) {
  runConnectionScript("onClientConnect", std::move(script),
                      {{"$ADDRESS$", address, false}, {"$CLIENT_IP$", address, false}}, id);
}

void runDisconnectScript(std::string script, std::uint16_t id, std::string reason, std::string clientName,
                         std::string address) {
  runConnectionScript("onClientDisconnect", std::move(script),
                      {{"$REASON$", std::move(reason), false},
                       {"$CLIENT_IP$", std::move(address), false},
                       {"$CLIENT_ID$", std::move(clientName), true}},
                      id);
}

// Asks the DeviceManager, once, to remove connection `id` and does not wait: the caller is one
// of the threads that removal joins. The reason stays "timeout" whether the stream ended or fell
// silent, as scripts and logs have always seen it.
void askForRemoval(std::uint16_t id) {
  bool first = false;
  withConnection(id, [&](Connection& c) { first = !c.removalRequested.exchange(true); });
  if (!first) return;
  auto event = std::make_unique<DeviceEvent>();
  event->kind = DeviceEventKind::ClientDisconnected;
  event->connectionId = id;
  event->reason = "timeout";
  postDeviceEventNoWait(std::move(event));
}

// The transmit or receive loop has ended while the connection is not closing: nothing more can
// travel on the stream. A stop marker behind the requests already received lets the dispatch
// thread finish them; it then asks for the removal.
void streamEnded(std::uint16_t id) {
  withConnection(id, [](Connection& c) { c.incoming.append(nullptr); });
}

// Pings every PingInterval seconds and watches for silence: past PingInterval seconds without
// a sign of life the receive loop refreshes lastRx on the next message; past PingTimeout the
// connection asks for its removal. Waits on `wake`, which removal signals.
void pingLoop(std::uint16_t id) {
  const int interval = pingInterval();
  const int timeout = startupSettings().pingTimeout;
  int seconds = 0;
  for (;;) {
    std::condition_variable* wake = nullptr;
    std::mutex* wakeLock = nullptr;
    if (!withConnection(id, [&](Connection& c) {
          wake = &c.wake;
          wakeLock = &c.wakeLock;
        }))
      return;
    {
      // The record outlives this thread: removal joins it before freeing the record.
      std::unique_lock<std::mutex> guard(*wakeLock);
      wake->wait_for(guard, std::chrono::seconds(1));
    }
    long elapsed = -1;
    const timespec now = monotonicNow();
    if (!withConnection(id, [&](Connection& c) {
          std::lock_guard<std::mutex> guard(c.rxTimeLock);
          elapsed = long(now.tv_sec - c.lastRx.tv_sec);
          if (now.tv_nsec < c.lastRx.tv_nsec) --elapsed;
          if (elapsed > interval) c.refreshRxTime = true;
        }))
      return;
    if (elapsed > timeout) {
      askForRemoval(id);
      return;
    }
    if (++seconds < interval) continue;
    seconds = 0;
    queueMessage(id, proto::encodePing(std::uint32_t(time(nullptr))));
  }
}

// The next id from the shared counter that no registered connection has. The counter wraps after
// 65535, and a connection that stays up would otherwise share its id with a newcomer, whose
// threads and removal would then act on the older record. Admission keeps the live connections
// far below 65535, so the search ends after a few steps.
std::uint16_t freeConnectionId() {
  for (int attempt = 0;; ++attempt) {
    const std::uint16_t id = nextConnectionId();
    if (!withAnyConnection(id, [](Connection&) {}) || attempt >= 65535) return id;
  }
}

// Live connections, counted in total and per peer address. Taken alone (the log lock aside).
struct Admission {
  std::mutex lock;
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> perAddress;
  // When each refused address was last logged, so a flood gives one line a second per address.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastRefusal;
  std::chrono::steady_clock::time_point lastPrune;
};
Admission& admission() {
  static auto* a = new Admission;
  return *a;
}

std::size_t limitSetting(const char* key, int fallback) {
  const int value = config().getInt(key, fallback);
  return std::size_t(value < 1 ? fallback : value);
}

}  // namespace

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : address_(std::move(other.address_)), held_(other.held_) {
  other.held_ = false;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::move(other.address_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
  if (!held_) return;
  held_ = false;
  Admission& a = admission();
  std::lock_guard<std::mutex> guard(a.lock);
  --a.total;
  auto it = a.perAddress.find(address_);
  if (it != a.perAddress.end() && --it->second == 0) a.perAddress.erase(it);
}

ConnectionSlot admitConnection(const sockaddr_storage& peerAddress) {
  const std::size_t maxTotal = limitSetting("MaxConnections", 64);
  const std::size_t maxPerAddress = limitSetting("MaxConnectionsPerAddress", 16);
  std::string address = addressText(peerAddress);
  bool logRefusal = false;
  {
    Admission& a = admission();
    std::lock_guard<std::mutex> guard(a.lock);
    std::size_t& fromAddress = a.perAddress[address];
    if (a.total < maxTotal && fromAddress < maxPerAddress) {
      ++a.total;
      ++fromAddress;
      ConnectionSlot slot;
      slot.address_ = std::move(address);
      slot.held_ = true;
      return slot;
    }
    if (fromAddress == 0) a.perAddress.erase(address);
    const auto now = std::chrono::steady_clock::now();
    if (a.lastRefusal.size() > 1024 && now - a.lastPrune >= std::chrono::seconds(1)) {
      // Forget addresses whose last line is over a second old, so the table stays small; at
      // most once a second, so a flood from many addresses costs no walk per refusal.
      a.lastPrune = now;
      for (auto it = a.lastRefusal.begin(); it != a.lastRefusal.end();)
        it = now - it->second >= std::chrono::seconds(1) ? a.lastRefusal.erase(it) : std::next(it);
    }
    auto [it, added] = a.lastRefusal.try_emplace(address, now);
    if (added || now - it->second >= std::chrono::seconds(1)) {
      it->second = now;
      logRefusal = true;
    }
  }
  if (logRefusal) logWarning("Refused connection from %s: too many connections", address.c_str());
  return ConnectionSlot();
}

std::size_t liveConnectionCount() {
  Admission& a = admission();
  std::lock_guard<std::mutex> guard(a.lock);
  return a.total;
}

void Connection::touchRx() {
  timespec now = monotonicNow();
  std::lock_guard<std::mutex> guard(rxTimeLock);
  lastRx = now;
}

std::string addressText(const sockaddr_storage& address) {
  sockaddr_storage a = unmapped(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(a).sin_addr, text, sizeof(text));
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr, text, sizeof(text));
  }
  return text;
}

std::optional<std::string> connectionAddressText(std::uint16_t id) {
  std::optional<std::string> text;
  withAnyConnection(id, [&](Connection& c) { text = addressText(c.peerAddress); });
  if (text && text->empty()) text.reset();
  return text;
}

void createConnectionList() { registry(); }

void destroyConnectionList() {
  // Normally empty by now; a record with running threads must still be taken down in order.
  removeAllConnections("server shutdown");
}

std::uint16_t nextConnectionId() {
  std::lock_guard<std::mutex> guard(idLock());
  idCounter = std::uint16_t(idCounter + 1);
  if (idCounter == 0) idCounter = 1;
  return idCounter;
}

void setConnectionIdCounter(std::uint16_t value) {
  std::lock_guard<std::mutex> guard(idLock());
  idCounter = value;
}

bool withAnyConnection(std::uint16_t id, const std::function<void(Connection&)>& fn) {
  return registry().withLock([&](Registry::Chain& chain) {
    auto* found = chain.find([id](const std::unique_ptr<Connection>& c) { return c->id == id; });
    if (!found) return false;
    fn(**found);
    return true;
  });
}

bool withConnection(std::uint16_t id, const std::function<void(Connection&)>& fn) {
  return registry().withLock([&](Registry::Chain& chain) {
    auto* found = chain.find([id](const std::unique_ptr<Connection>& c) { return c->id == id; });
    if (!found || (*found)->closing) return false;
    fn(**found);
    return true;
  });
}

std::vector<std::uint16_t> connectionIds() {
  std::vector<std::uint16_t> ids;
  registry().forEach(nullptr, [&](std::unique_ptr<Connection>& c) { ids.push_back(c->id); }, false);
  return ids;
}

void forEachConnection(const std::function<void(Connection&)>& fn) {
  registry().forEach(nullptr, [&](std::unique_ptr<Connection>& c) { fn(*c); }, false);
}

void queueMessage(std::uint16_t id, MessagePtr message) {
  // Lock order: the registry, then the connection's own queue.
  withAnyConnection(id, [&](Connection& c) { c.outgoing.append(std::move(message)); });
}

void broadcastMessage(MessagePtr message) {
  for (std::uint16_t id : connectionIds()) queueMessage(id, message->copy());
}

bool readKernelUuid(std::uint8_t* uuid) { return readUuid(uuid); }

bool addConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress) {
  ConnectionSlot slot = admitConnection(peerAddress);
  if (!slot) {
    transport->shutdown();
    transport->close();
    return false;
  }
  return addConnection(std::move(transport), peerAddress, std::move(slot));
}

bool addConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress,
                   ConnectionSlot slot) {
  auto connection = std::make_unique<Connection>();
  Connection& c = *connection;
  c.slot = std::move(slot);
  c.id = freeConnectionId();
  readUuid(c.uuid);
  c.peerAddress = peerAddress;
  findInterface(*transport, c.interfaceName, sizeof(c.interfaceName));
  c.transport = std::move(transport);
  c.compressionLimit = config().getInt("CompressionLimit", kDefaultCompressionLimit);
  c.fastLink = isLoopback(peerAddress);
  c.touchRx();

  const std::uint16_t id = c.id;
  std::string address = addressText(peerAddress);
  logInfo("%s connected as connection %u %s", address.c_str(), id, c.transport->describe().c_str());

  if (auto script = config().getString("onClientConnect")) {
    int err = 0;
    if (!startDetached("onClientConnect", [s = std::move(*script), address, id]() mutable {
          runConnectScript(std::move(s), std::move(address), id);
        }, &err))
      logError("Error %d creating the onClientConnect thread of connection %u, %s", err, id, strerror(err));
  }

  // Threads start after the record is registered, so their first lookup finds it. A removal may
  // be asked for as soon as they run (a stream that ends at once); it waits on threadsLock until
  // every handle below is in place.
  Connection* raw = connection.get();
  std::unique_lock<std::mutex> starting(raw->threadsLock);
  registry().append(std::move(connection));
  int err = 0;
  // All four are joined by the connection's removal on the DeviceManager: marked, so that a
  // device event they post never waits for that removal (see postDeviceEvent).
  raw->txThread = startThread("tx" + std::to_string(id), [id] {
    markConnectionThread(id);
    sendLoop(id);
    streamEnded(id);
  }, &err);
  raw->rxThread = startThread("rx" + std::to_string(id), [id] {
    markConnectionThread(id);
    receiveLoop(id);
    streamEnded(id);
  }, &err);
  raw->dispatchThread = startThread("msgRx" + std::to_string(id), [id] {
    markConnectionThread(id);
    dispatchLoop(id);
    askForRemoval(id);  // nothing if the removal is already under way
  }, &err);
  raw->pingThread = startThread("ping" + std::to_string(id), [id] { markConnectionThread(id); pingLoop(id); }, &err);
  const bool complete = raw->txThread.joinable() && raw->rxThread.joinable() && raw->dispatchThread.joinable() &&
                        raw->pingThread.joinable();
  starting.unlock();
  if (!complete) {
    // A connection without all its threads could never be served nor noticed as silent.
    logError("Error %d creating the threads of connection %u, %s", err, id, strerror(err));
    askForRemoval(id);
  }
  return true;
}

void requestRemoval(std::uint16_t id, const char* reason) {
  DeviceEvent event;
  event.kind = DeviceEventKind::ClientDisconnected;
  event.connectionId = id;
  event.reason = reason;
  postDeviceEvent(event);
}

void removeConnection(std::uint16_t id, const char* reason) {
  std::optional<std::string> script = config().getString("onClientDisconnect");
  std::string clientName, address;
  Connection* c = nullptr;
  withAnyConnection(id, [&](Connection& found) {
    c = &found;
    clientName = found.clientName;
    address = addressText(found.peerAddress);
  });
  if (!c) return;

  // Before any join: the connection's own threads must not be left waiting for this thread.
  settleConnectionEvents(id);
  unbindConnectionDevices(id);

  // Only this thread frees connection records, so `c` stays valid until the unlink below.
  withAnyConnection(id, [&](Connection& found) {
    found.closing = true;
    found.transport->shutdown();
  });
  {
    std::lock_guard<std::mutex> guard(c->wakeLock);
    c->wake.notify_all();
  }
  { std::lock_guard<std::mutex> started(c->threadsLock); }
  if (c->rxThread.joinable()) c->rxThread.join();
  c->incoming.append(nullptr);
  if (c->dispatchThread.joinable()) c->dispatchThread.join();
  if (c->pingThread.joinable()) c->pingThread.join();
  c->outgoing.append(nullptr);
  if (c->txThread.joinable()) c->txThread.join();
  // A direct write that began before `closing` was set ends at once (it never waits); the
  // transport and the record stay until it has.
  c->outgoing.waitUntilIdle();
  c->incoming.clearFree();
  c->outgoing.clearFree();
  c->devicePasswords.clearFree();
  endConnectionEvents(id);

  logInfo("Connection %u successfully removed (reason:%s)", id, reason);
  if (script) {
    int err = 0;
    if (!startDetached("onClientDisconnect",
                       [s = std::move(*script), id, r = std::string(reason), clientName, address]() mutable {
                         runDisconnectScript(std::move(s), id, std::move(r), std::move(clientName),
                                             std::move(address));
                       }, &err))
      logError("Error %d creating the onClientDisconnect thread of connection %u, %s", err, id, strerror(err));
  }
  c->transport->close();

  std::unique_ptr<Connection> removed;
  registry().withLock([&](Registry::Chain& chain) {
    chain.removeIf([id](const std::unique_ptr<Connection>& r) { return r->id == id; },
                   [&](std::unique_ptr<Connection>&& r) { removed = std::move(r); });
  });
  // Freed outside the registry lock.
  removed.reset();
  noteMemoryReleased();
}

void removeAllConnections(const char* reason) {
  for (;;) {
    std::optional<std::uint16_t> first;
    registry().withLock([&](Registry::Chain& chain) {
      if (auto* c = chain.first()) first = (*c)->id;
    });
    if (!first) return;
    requestRemoval(*first, reason);
    // Without a DeviceManager (start-up failed after connections came in) remove here.
    if (withAnyConnection(*first, [](Connection&) {})) removeConnection(*first, reason);
  }
}

void loadClientIdMap() {
  auto raw = config().getRaw("ClientIdMap");
  if (!raw) return;
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = raw->find(',', start);
    tokens.push_back(raw->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (std::size_t i = 0; i < tokens.size(); i += 2) {
    if (i + 1 >= tokens.size()) {
      logError("Invalid format for %s", "ClientIdMap");
      return;
    }
    auto pair = std::make_unique<ClientIdPair>();
    pair->from = tokens[i].substr(0, 63);
    pair->to = tokens[i + 1].substr(0, 63);
    clientIdMap().append(std::move(pair));
  }
}

void freeClientIdMap() { clientIdMap().clearFree(); }

std::optional<std::string> mapClientId(const std::string& clientName) {
  std::optional<std::string> to;
  clientIdMap().forEach(
      [&](const std::unique_ptr<ClientIdPair>& p) { return strcasecmp(p->from.c_str(), clientName.c_str()) == 0; },
      [&](const std::unique_ptr<ClientIdPair>& p) { to = p->to; }, true);
  return to;
}

}  // namespace qv
