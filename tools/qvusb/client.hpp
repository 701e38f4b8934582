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
#include <memory>
#include <optional>
#include <string>

#include "net/message.hpp"

namespace qvusb {

struct TlsOptions {
  std::string caFile;             // verify the server against this CA when set; otherwise no verification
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

// Type 1 with payloadLength 724, else nullopt.
std::optional<ServerInfo> parseServerInfo(const qv::Message& m);
// Type 41 with payloadLength 192, else nullopt. Fields the notice does not carry stay empty.
std::optional<ServerInfo> parseServerInfoChanged(const qv::Message& m);
// 8-4-4-4-12 lowercase hex.
std::string uuidText(const std::array<uint8_t, 16>& bytes);
// A one-line summary of a message for people: type and its name, address, payload size.
std::string describeMessage(const qv::Message& m);
// A message of `type` with a fresh random 20-byte tag and a copy of the payload.
qv::MessagePtr makeRequest(uint8_t type, const void* payload, size_t length);

// One client session. One thread may send while another receives; receive calls among themselves
// and send calls among themselves are serialised.
class Connection {
 public:
  // host: numeric IPv4/IPv6 text or a name the system resolver knows ("localhost"). timeoutMs
  // bounds connect and handshake together. nullptr on failure, with a one-line reason in *error.
  static std::unique_ptr<Connection> connect(const std::string& host, int port, const TlsOptions* tls,
                                             std::string* error, int timeoutMs = 5000);
  // Takes over an already-connected socket (closed on failure); with tls runs the client handshake.
  static std::unique_ptr<Connection> adopt(int fd, const TlsOptions* tls, std::string* error,
                                           int timeoutMs = 5000);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One frame; false when the message is malformed or over the size limit, or the stream failed.
  bool send(const qv::Message& m, Compression c = Compression::Auto);
  // Raw bytes to the stream, for tests of hostile input.
  bool sendRaw(const void* bytes, size_t length);

  // Next message of any type (kept ones first). nullptr on timeout (a partly read frame is kept
  // for the next call), end of stream, or a malformed, oversize or corrupt frame, after which the
  // connection is shut down and closed() is true. A negative timeout waits without limit.
  qv::MessagePtr receive(int timeoutMs);
  // Next message of `type`; others arriving meanwhile are kept, in arrival order, for later calls.
  qv::MessagePtr receiveType(uint8_t type, int timeoutMs);

  bool closed() const;
  bool lastFrameCompressed() const;
  // On: every ping is answered at once with a liveness message (type 15) and dropped.
  void setAutoLiveness(bool on);
  int pingsReceived() const;
  std::string describePeer() const;  // "127.0.0.1:7575", "[::1]:7575"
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
