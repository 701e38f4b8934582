#pragma once
// Connections: one client session over one transport, its four threads, keep-alive, silence
// detection and removal, the registry (`connectionList`) that owns every record, and admission.
//
// Every other thread addresses a connection only by its 16-bit id and looks the record up again
// under the registry lock each time it needs it (withConnection); a record is freed only by
// removeConnection, which runs on the DeviceManager thread after joining the connection's threads.
//
// Threads stay in proportion to live connections. A connection has four joinable threads
// (transmit, receive, dispatch, and a ping thread that also watches for silence) and nothing
// detached. When its stream ends, the dispatch thread finishes the requests already received and
// the connection then asks for its own removal without waiting for it, so a closed connection
// gives back its threads and its descriptor at once instead of lingering until the silence
// limit. Admission caps the live connections (MaxConnections, MaxConnectionsPerAddress): a client
// past either limit is closed before any thread or handshake is started for it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/message.hpp"
#include "net/transport.hpp"
#include "runtime/locked_list.hpp"
#include "runtime/turn_queue.hpp"

namespace qv {

// A password a client supplied for a device (device passwords are checked by the catalogue).
struct DevicePassword {
  std::uint32_t deviceAddress = 0;
  std::string password;
};

// A place among the live connections, taken by admitConnection and held until the connection's
// record is freed (or the client is dropped before it became a connection). Move-only.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();
  explicit operator bool() const { return held_; }

 private:
  friend ConnectionSlot admitConnection(const sockaddr_storage& peerAddress);
  void release();
  std::string address_;
  bool held_ = false;
};

// Takes a place for a client at `peerAddress` while fewer than MaxConnections (default 64)
// connections are live and fewer than MaxConnectionsPerAddress (default 16) come from its
// address; values below 1 mean the default. Otherwise logs "Refused connection from %s: too many
// connections" (at most once a second per address) and returns an empty slot.
ConnectionSlot admitConnection(const sockaddr_storage& peerAddress);
// Live connections and admitted clients still in their handshake (tests).
std::size_t liveConnectionCount();

// What is left of a frame whose start a direct write put on the stream: the transmit thread
// writes the rest before anything else.
struct FrameRest {
  std::uint8_t prefix[8] = {};
  std::unique_ptr<std::uint8_t[]> block;  // the compressed body, or null: the message's bytes
  std::size_t bodyLength = 0;
  std::size_t written = 0;  // bytes of prefix and body already on the stream
};

// An item of a connection's outgoing queue: a message, with the rest of its frame when it was
// started by a direct write. No message: the stop marker.
struct OutgoingFrame {
  OutgoingFrame() = default;
  OutgoingFrame(std::nullptr_t) {}
  OutgoingFrame(MessagePtr m) : message(std::move(m)) {}
  MessagePtr message;
  std::unique_ptr<FrameRest> rest;
  explicit operator bool() const { return message != nullptr; }
};

struct Connection {
  std::uint16_t id = 0;
  std::uint8_t uuid[16] = {};
  sockaddr_storage peerAddress = {};
  char clientName[64] = {};
  char clientHost[64] = {};
  char interfaceName[256] = {};
  // Written by the transmit thread, or directly by the thread that queues a reply when the queue
  // is empty and nobody is writing (the turn: runtime/turn_queue.hpp).
  TurnQueue<OutgoingFrame> outgoing;
  int compressionLimit = 384;  // CompressionLimit when the connection started
  bool fastLink = false;       // loopback: compression pays only for near-empty data
  // Handled by the dispatch thread, or by the receive thread itself for a transfer request that
  // finds the queue empty and the dispatch thread idle (see handledOnReceive).
  TurnQueue<MessagePtr> incoming;
  // Monotonic time of the last sign of life; guarded by rxTimeLock.
  std::mutex rxTimeLock;
  timespec lastRx = {};
  std::thread txThread, rxThread, dispatchThread, pingThread;
  std::mutex threadsLock;  // held by addConnection while it starts the four threads
  std::unique_ptr<Transport> transport;
  ConnectionSlot slot;
  std::atomic<bool> closing{false};
  // Set once the connection has asked for its own removal (stream ended or silent too long).
  std::atomic<bool> removalRequested{false};
  std::atomic<bool> txEnded{false}, rxEnded{false}, dispatchEnded{false};
  std::atomic<bool> refreshRxTime{false};
  LockedList<std::unique_ptr<DevicePassword>> devicePasswords;
  std::uint8_t clientVersion[3] = {};
  std::uint8_t speedMask = 0;
  // Wakes the ping thread early when the connection starts closing.
  std::mutex wakeLock;
  std::condition_variable wake;

  void touchRx();  // lastRx = now
};

// --- registry ------------------------------------------------------------------------------------

void createConnectionList();
// Removes every connection, one after the other, each with `reason`, until none is left.
void removeAllConnections(const char* reason);
void destroyConnectionList();

// 16 bytes from the kernel's UUID source (/proc/sys/kernel/random/uuid); false, with an error
// line and `uuid` unchanged, when it cannot be read.
bool readKernelUuid(std::uint8_t* uuid);

// Creates, registers and starts a connection over a ready transport (after its handshake) in the
// place `slot` holds. Without a slot it asks admitConnection for one; when that refuses, the
// transport is shut down and closed and the result is false.
bool addConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress,
                   ConnectionSlot slot);
bool addConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress);

// Runs fn(Connection&) with the registry locked when a connection with `id` exists and is not
// closing; false otherwise. fn must not block, run scripts or call back into the registry.
bool withConnection(std::uint16_t id, const std::function<void(Connection&)>& fn);
// Like withConnection, also for a connection that is closing.
bool withAnyConnection(std::uint16_t id, const std::function<void(Connection&)>& fn);
// Ids of every registered connection, in order of creation.
std::vector<std::uint16_t> connectionIds();
// Runs fn(Connection&) for every registered connection with the registry locked.
void forEachConnection(const std::function<void(Connection&)>& fn);

// The next id from the 16-bit counter shared with device bindings: never 0, wraps to 1 after
// 65535. addConnection passes over the ids of registered connections.
std::uint16_t nextConnectionId();
// For tests: sets the counter (the next id is value + 1, or 1 after 65535).
void setConnectionIdCounter(std::uint16_t value);

// Appends `message` to the outgoing queue of connection `id`; discarded when there is none.
void queueMessage(std::uint16_t id, MessagePtr message);
// As queueMessage, but when the outgoing queue is empty and nobody is writing, the calling thread
// writes the message itself, as far as the stream takes it without waiting; the transmit thread
// writes the rest. For replies completed on device threads: one thread hand-over less each, and
// never a wait on a slow client. Defined with the transmit loop (net/stream_loops.cpp).
void sendMessage(std::uint16_t id, MessagePtr message);
// Queues a copy of `message` to every connection registered at the moment of the call.
void broadcastMessage(MessagePtr message);

// Asks the DeviceManager to remove connection `id` and waits until it has.
void requestRemoval(std::uint16_t id, const char* reason);
// The removal sequence; runs only on the DeviceManager thread.
void removeConnection(std::uint16_t id, const char* reason);

// The numeric text of an address ("127.0.0.1", "::1"); an IPv4-mapped IPv6 address in IPv4 form.
std::string addressText(const sockaddr_storage& address);
// Connection `id`'s peer address text, if the connection exists.
std::optional<std::string> connectionAddressText(std::uint16_t id);

// --- client id map ---------------------------------------------------------------------------------

// Parses the raw ClientIdMap setting into the client id map; freeClientIdMap empties it.
void loadClientIdMap();
void freeClientIdMap();
// The name `clientName` maps to (compared without regard to case), if any.
std::optional<std::string> mapClientId(const std::string& clientName);

}  // namespace qv
