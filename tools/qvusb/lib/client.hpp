#pragma once
// The client side of the qvusbd protocol: one session over TCP or TLS (Connection), a listener that
// waits for the server to call back (ReverseListener), and the parsers of the server information
// messages. Used by the `qvusb` tool, the process tests and the benchmarks.
//
// The server is always the TLS server, also when it opens the TCP connection itself, so every TLS
// handshake here is a client handshake.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/message.hpp"
#include "net/wire/catalogue.hpp"

namespace qvusb {

struct TlsOptions {
  // Verify the server against this CA when set; otherwise the handshake accepts any certificate,
  // and the caller may hold its fingerprint (Connection::peerFingerprint) against the ones it knows.
  std::string caFile;
  std::string certFile, keyFile;  // client certificate and key (PEM) to present, when set
};

// Auto: compress messages longer than 384 bytes (the server's default CompressionLimit);
// Always: compress whenever LZ4 gives a block that fits; Never: plain.
enum class Compression { Auto, Always, Never };

// The introduction every session starts with. Texts longer than 63 bytes are cut.
struct Hello {
  std::string clientName = "qvusb";
  std::string clientHost;  // empty: this machine's host name
  uint8_t version[3] = {5, 5, 8};
  uint8_t speedMask = 0x0f;
};

// Parsed from the server information message (type 1) or its change notice (type 41).
struct ServerInfo {
  uint8_t marker = 0;  // payload byte 0 of type 1 (the server sends 8)
  std::string name, serial, hostName, interfaceName;
  std::array<uint8_t, 16> uuid{};
  uint8_t version[3] = {0, 0, 0};
  bool remoteAdmin = false;
  uint16_t deviceLimit = 0;
  bool relayPresent = false, relayEnabled = false, relayAccepted = false;
  std::array<uint8_t, 16> relayId{};
  uint32_t relayPin = 0;  // the 4 wire bytes, most significant first
};

// One device as a description message (type 16) tells it (net/wire/catalogue.hpp). Texts end at
// the first NUL of their field.
using DeviceDescription = qv::proto::DeviceDescription;

// The notice text of a request the operator's script refused.
inline constexpr const char* kInsufficientPermissions = "INSUFFICIENT_PERMISSIONS_MSG";

// Type 16 with payloadLength 539, else nullopt.
std::optional<DeviceDescription> parseDeviceDescription(const qv::Message& m);
// The text of a notice (type 24) up to its NUL, else nullopt.
std::optional<std::string> parseNotice(const qv::Message& m);
// Bytes 5 to 24 are all zero: a description the server pushed rather than one answering a request.
bool hasZeroTag(const qv::Message& m);

// Type 1 with payloadLength 724, else nullopt.
std::optional<ServerInfo> parseServerInfo(const qv::Message& m);
// Type 41 with payloadLength 192, else nullopt. Fields the notice does not carry stay empty.
std::optional<ServerInfo> parseServerInfoChanged(const qv::Message& m);
// 8-4-4-4-12 lowercase hex.
std::string uuidText(const std::array<uint8_t, 16>& bytes);
// A one-line summary of a message for people: type and its name, address, payload size.
std::string describeMessage(const qv::Message& m);
// A message of `type` with a fresh random 20-byte tag and a copy of the payload.
qv::MessagePtr makeRequest(qv::MessageType type, const void* payload, size_t length);

// One client session. One thread may send while another receives; receive calls among themselves
// and send calls among themselves are serialised.
class Connection {
 public:
  // host: numeric IPv4/IPv6 text or a name the system resolver knows ("localhost"). timeoutMs
  // bounds connect and handshake together. nullptr on failure, with a one-line reason in *error.
  static std::unique_ptr<Connection> connect(const std::string& host, int port, const TlsOptions* tls,
                                             std::string* error, int timeoutMs = 5000);
  // Takes over an already-connected socket (closed on failure); with tls runs the client handshake.
  // `peer` names the other end in texts; empty: the socket's peer address.
  static std::unique_ptr<Connection> adopt(int fd, const TlsOptions* tls, std::string* error,
                                           int timeoutMs = 5000, const std::string& peer = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One frame; false when the message is malformed or over the size limit, or the stream failed.
  bool send(const qv::Message& m, Compression c = Compression::Auto);
  // Several frames in this order, the small ones in one write; false as for send(), checked for
  // all of them before anything is written.
  bool sendAll(std::span<const qv::MessagePtr> messages, Compression c = Compression::Auto);
  // Raw bytes to the stream, for tests of hostile input.
  bool sendRaw(const void* bytes, size_t length);

  // Next message of any type (kept ones first). nullptr on timeout (a partly read frame is kept
  // for the next call), end of stream, or a malformed, oversize or corrupt frame, after which the
  // connection is shut down and closed() is true. A negative timeout waits without limit.
  qv::MessagePtr receive(int timeoutMs);
  // Next message of `type`; others arriving meanwhile are kept, in arrival order, for later calls.
  qv::MessagePtr receiveType(qv::MessageType type, int timeoutMs);
  // Next message `wanted` accepts, kept ones first; the others are kept as by receiveType.
  qv::MessagePtr receiveMatching(const std::function<bool(const qv::Message&)>& wanted, int timeoutMs);

  bool closed() const;
  bool lastFrameCompressed() const;
  // On: every ping is answered at once with a liveness message (type 15) and dropped.
  void setAutoLiveness(bool on);
  int pingsReceived() const;
  std::string describePeer() const;  // "127.0.0.1:7575", "[::1]:7575"
  // The socket, for a caller that waits on it together with others (poll for POLLIN). Data may
  // wait inside the session already: drain it with receive(0) until that gives nullptr, before
  // and after each wait.
  int pollFd() const;
  // The SHA-256 of the server's TLS certificate, 64 lower-case hex digits; "" without TLS.
  std::string peerFingerprint() const;
  // Shuts the stream down in both directions, which wakes a receive blocked in another thread.
  void shutdown();

  // Requests with a fresh random tag; answers are matched by that tag.
  std::optional<ServerInfo> hello(const Hello& h, int timeoutMs = 5000);  // 0 -> 1
  bool echo(int timeoutMs = 5000);                                        // 2 -> 17
  bool rename(const std::string& name);                                   // 40
  bool customEvent(const std::string& nameEqualsValue);                   // 47
  bool addReverseClient(const std::string& hostPort);                     // 62
  bool removeReverseClient(const std::string& hostPort);                  // 63
  std::optional<std::string> reverseClientList(int timeoutMs = 5000);     // 64 -> 65
  // An echo that also collects the notices (type 24) arriving before its reply, kept ones
  // included: what the server said about the requests sent before it. nullopt without a reply.
  std::optional<std::vector<std::string>> echoCollectingNotices(int timeoutMs = 5000);

  // The device catalogue (devices.cpp).
  //
  // Every description answering the list request (type 9), in the server's order. The server
  // handles a connection's messages in order, so an echo sent after the request marks the end of
  // the answers; pushed descriptions arriving meanwhile are kept for later receive calls.
  std::optional<std::vector<DeviceDescription>> listDevices(int timeoutMs = 5000);
  // Type 42: 72 bytes, or 200 with the serial, which keys the nickname by serial number. Texts are
  // cut to their fields (63 and 127 bytes); an empty nickname removes the device's nickname.
  bool setNickname(uint16_t vendorId, uint16_t productId, uint32_t address, const std::string& nickname,
                   const std::optional<std::string>& serial = std::nullopt);
  // Type 61 (133 bytes; the serial is cut to 127 bytes). Answered only by a notice on refusal.
  bool ignoreDevice(uint16_t vendorId, uint16_t productId, const std::optional<std::string>& serial = std::nullopt);
  bool unignoreDevice(const std::string& entry);                       // 80, "VID/PID[/SERIAL]"
  std::optional<std::string> ignoredDevices(int timeoutMs = 5000);     // 78 -> 79
  // Type 66, kept by the server for this connection only; true once the answer (67) for this
  // address arrived, which the server sends also when it refuses a password over 127 bytes.
  bool setDevicePassword(uint32_t address, const std::string& password, int timeoutMs = 5000);
  bool claimPort(uint32_t address);    // 83
  bool releasePort(uint32_t address);  // 84
  bool setAutoprobe(bool on);          // 87 off, 88 on

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Waits for the server to connect to this client (reverse clients).
class ReverseListener {
 public:
  ReverseListener() = default;
  ~ReverseListener();
  ReverseListener(const ReverseListener&) = delete;
  ReverseListener& operator=(const ReverseListener&) = delete;

  // address: numeric IPv4 or IPv6 text ("127.0.0.1", "::1"); port 0 picks a free one.
  bool listen(const std::string& address, int port, std::string* error);
  int port() const;
  // Accepts one connection; with tls runs the client handshake on it. nullptr on timeout or failure.
  std::unique_ptr<Connection> accept(const TlsOptions* tls, int timeoutMs, std::string* error);
  int acceptedCount() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
};

}  // namespace qvusb
