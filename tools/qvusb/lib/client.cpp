// A client session: frames out through one lock, frames in through another, over a non-blocking
// stream (stream.hpp). A frame that arrives only in part before a receive times out stays in the
// session's read state, so the next receive goes on where the last one stopped. Messages that a
// receiveType() call passes over wait in a FIFO for later calls.

#include "client.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "net/framing.hpp"
#include "net/wire/management.hpp"
#include "net/wire/message_names.hpp"
#include "net/wire/session.hpp"
#include "stream.hpp"
#include "tls_client.hpp"

namespace qvusb {
namespace {

using qv::MessageType;

// Bytes of the random tag that makeRequest writes and sameTag compares.
constexpr std::size_t kTagLength = 20;
// Prefix and body go out in one write up to this size: one TCP segment or TLS record, not two.
constexpr std::size_t kJoinedWriteLimit = 16384;

// getrandom may deliver fewer bytes than asked for or be interrupted, hence the loop. On any other
// error random_device fills the rest, which also ends the loop.
void fillRandom(std::uint8_t* out, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = getrandom(out + got, length - got, 0);
    if (n > 0) {
      got += std::size_t(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;
      for (; got < length; ++got) out[got] = std::uint8_t(device());
    }
  }
}

// Tells the answer to one particular request from others of the same type, because the server's
// answer repeats the request's tag. Both messages must be long enough to hold it.
bool sameTag(const qv::Message& a, const qv::Message& b) {
  return std::memcmp(a.data() + qv::kTagOffset, b.data() + qv::kTagOffset, kTagLength) == 0;
}

std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    // An IPv4 peer on an IPv6 socket appears as ::ffff:192.0.2.7. Its last four bytes, from offset
    // 12, are shown as plain 192.0.2.7.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    // The brackets keep the port's colon apart from those of the address.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

// The text is for display, so a failed lookup gives "?" and does not stop the session.
std::string peerText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  return addressText(address);
}

// Turns off Nagle's algorithm, which could hold back a small request until earlier data is
// acknowledged. The result is ignored, as the session also works without the option.
void setNoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects one candidate address within the deadline: the socket, or -1 with *reason set.
int connectOne(const addrinfo& candidate, const Deadline& deadline, std::string* reason) {
  // Non-blocking from the start, so that connect() returns at once and the deadline can bound the
  // wait.
  int fd = socket(candidate.ai_family, candidate.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  candidate.ai_protocol);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, candidate.ai_addr, candidate.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    *reason = std::strerror(errno);
    close(fd);
    return -1;
  }
  // The socket turns writable when the attempt ends, whether it worked or not; SO_ERROR then tells
  // which. A value of 0 means connected.
  int ready = waitFor(fd, POLLOUT, deadline);
  int pending = 0;
  socklen_t length = sizeof pending;
  if (ready <= 0) {
    *reason = ready == 0 ? "timed out" : std::strerror(errno);
  } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
    *reason = std::strerror(pending ? pending : errno);
  } else {
    // The caller now owns the open socket. The failing paths close it before they return -1.
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

// Puts a fresh random tag on each request so that its answer can be recognised. `payload` may be
// null when `length` is 0, and the length must fit 32 bits.
qv::MessagePtr makeRequest(MessageType type, const void* payload, size_t length) {
  auto m = std::make_unique<qv::Message>(type, std::uint32_t(length));
  fillRandom(m->data() + qv::kTagOffset, kTagLength);
  if (length) std::memcpy(m->payload(), payload, length);
  return m;
}

std::string describeMessage(const qv::Message& m) {
  std::string text = "type " + std::to_string(m.type());
  // Types without a known name are described by number alone.
  if (const char* name = qv::messageTypeName(m.type())) text += std::string(" (") + name + ")";
  text += ", address " + std::to_string(m.address()) + ", " + std::to_string(m.payloadLength()) +
          " payload bytes";
  return text;
}

// State of one session. Reading and writing have separate locks, so one thread can send while
// another waits for a message. A receiver may take txMutex while it holds rxMutex, to answer a
// ping, so code holding txMutex must not take rxMutex or the two can deadlock. The atomics are
// read without either lock.
struct Connection::Impl {
  std::unique_ptr<Stream> stream;
  std::string peer;
  std::atomic<bool> closed{false}, lastCompressed{false}, autoLiveness{false};
  std::atomic<int> pings{0};

  std::mutex rxMutex;  // guards the read state and `kept`
  std::deque<qv::MessagePtr> kept;
  std::uint8_t prefix[qv::kPrefixLength];
  // Shows where reading stands: below kPrefixLength the prefix is still incomplete; at
  // kPrefixLength `frame`, `bodyGot` and one of the two body buffers are valid.
  std::size_t prefixGot = 0;
  qv::FramePrefix frame;
  qv::MessagePtr plainBody;  // the uncompressed frame being read
  qv::GrowBuffer block;      // the compressed frame being read
  std::size_t bodyGot = 0;

  std::mutex txMutex;  // guards the write side and its buffers
  // Holds the compressed form of one message and is reused by the next, so its content must be
  // copied or written before another is compressed.
  qv::GrowBuffer compressed;
  // Frames waiting to be written. It is empty again whenever sendMessages returns.
  std::vector<std::uint8_t> joined;

  // Ends the session after a broken read: the position in the stream is lost, so no later frame
  // could be found. `closed` is not reset, and later reads return at once.
  qv::MessagePtr fail() {
    closed = true;
    stream->shutdownSocket();
    prefixGot = 0;
    plainBody.reset();
    return nullptr;
  }

  // One whole frame, or nullptr on timeout (state kept) or failure (closed).
  qv::MessagePtr readFrame(const Deadline& deadline) {
    if (closed) return nullptr;
    if (prefixGot < qv::kPrefixLength) {
      long n = readUntil(*stream, prefix + prefixGot, qv::kPrefixLength - prefixGot, deadline);
      if (n < 0) return fail();
      prefixGot += std::size_t(n);
      // Time ran out inside the prefix. The bytes read so far stay, and the next call asks for the
      // remaining ones.
      if (prefixGot < qv::kPrefixLength) return nullptr;
      frame = qv::decodePrefix(prefix);
      // The sizes come from the peer, so they are checked before memory is set aside for them. A
      // message shorter than its own header cannot be valid.
      if (qv::prefixTooBig(frame) || frame.messageLength < qv::kHeaderLength) return fail();
      bodyGot = 0;
      if (frame.compressedLength)
        block.reserve(frame.compressedLength);
      else
        plainBody = qv::Message::forReceive(frame.messageLength);
    }
    // Worked out from the stored prefix on each call, because a resumed read skips the block
    // above.
    const bool isCompressed = frame.compressedLength != 0;
    std::uint8_t* body = isCompressed ? block.data() : plainBody->data();
    std::size_t bodyLength = isCompressed ? frame.compressedLength : frame.messageLength;
    long n = readUntil(*stream, body + bodyGot, bodyLength - bodyGot, deadline);
    if (n < 0) return fail();
    bodyGot += std::size_t(n);
    // Time ran out inside the body. prefixGot stays at its full value, so the next call goes
    // straight on with the body at bodyGot.
    if (bodyGot < bodyLength) return nullptr;
    // The frame is complete, and the next call has to start with a new prefix.
    prefixGot = 0;
    qv::MessagePtr m;
    if (isCompressed) {
      // The prefix gives the unpacked size, so the block is expanded straight into a message of
      // that length.
      m = qv::Message::forReceive(frame.messageLength);
      if (!qv::decompressMessage(block.data(), frame.compressedLength, m->data(), frame.messageLength))
        return fail();
    } else {
      m = std::move(plainBody);
    }
    // A malformed message closes the session instead of being skipped.
    if (!m->wellFormed()) return fail();
    lastCompressed = isCompressed;
    return m;
  }

  // The next message off the stream, answering and dropping pings when asked to.
  qv::MessagePtr nextMessage(const Deadline& deadline) {
    // The deadline is shared by all rounds, so a peer that keeps pinging cannot prolong the wait.
    for (;;) {
      qv::MessagePtr m = readFrame(deadline);
      if (!m || !m->is(MessageType::Ping)) return m;
      ++pings;
      // With automatic answers off, the ping goes to the caller like any other message; it has
      // been counted either way.
      if (!autoLiveness) return m;
      // Called with rxMutex held, and takes txMutex inside. The result is not looked at: a broken
      // connection shows up in the next read.
      sendMessage(qv::Message(MessageType::Liveness, 0), Compression::Never);
    }
  }

  // Finds the first message that `wanted` accepts, among the kept ones and then on the stream. The
  // lock is held for the whole wait, so receivers take turns, and the time spent waiting for the
  // lock counts against timeoutMs. `wanted` runs under the lock and must not receive on the same
  // connection.
  qv::MessagePtr receiveWhere(const std::function<bool(const qv::Message&)>& wanted, int timeoutMs) {
    Deadline deadline(timeoutMs);
    std::lock_guard lock(rxMutex);
    // Oldest first, so messages of one kind come out in the order they arrived. This needs no
    // network, so a kept message can still be fetched after the connection has closed.
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (wanted(**it)) {
        qv::MessagePtr m = std::move(*it);
        // The message was moved out first, because erasing destroys its slot.
        kept.erase(it);
        return m;
      }
    }
    for (;;) {
      qv::MessagePtr m = nextMessage(deadline);
      // nullptr means time ran out or the session closed; closed() tells which.
      if (!m || wanted(*m)) return m;
      // Not what this caller asked for, but another receive may want it.
      kept.push_back(std::move(m));
    }
  }

  bool writeLocked(const std::uint8_t* bytes, std::size_t length) { return writeAll(*stream, bytes, length); }

  // Appends one frame to `joined`, or writes what `joined` holds and then the frame itself when
  // its body is too large to copy (a large OUT data phase). False when a write failed.
  bool frameLocked(const qv::Message& m, Compression c) {
    const auto length = std::uint32_t(m.size());
    std::uint32_t blockLength = 0;
    // Auto leaves messages up to the default limit uncompressed; Always offers any size.
    bool offer = c == Compression::Always || (c == Compression::Auto && length > qv::kDefaultCompressionLimit);
    // A result of 0 means the message goes out as it is. The same 0 in the prefix tells the reader
    // that the body is uncompressed.
    if (offer) blockLength = qv::compressMessage(m.data(), length, compressed);
    std::uint8_t head[qv::kPrefixLength];
    qv::encodePrefix(head, {blockLength, length});
    const std::uint8_t* body = blockLength ? compressed.data() : m.data();
    const std::size_t bodyLength = blockLength ? blockLength : length;
    if (bodyLength > kJoinedWriteLimit) {
      // What was collected must go out first to keep the order. With bodies of 100 and 20000
      // bytes, the first frame is written here, then the prefix and body of the second follow
      // without a copy.
      if (!flushLocked()) return false;
      return writeLocked(head, sizeof head) && writeLocked(body, bodyLength);
    }
    joined.insert(joined.end(), head, head + sizeof head);
    joined.insert(joined.end(), body, body + bodyLength);
    return true;
  }

  bool flushLocked() {
    // Nothing may be waiting, for instance when the last frame was large and was written directly.
    if (joined.empty()) return true;
    const bool ok = writeLocked(joined.data(), joined.size());
    // Cleared after a failed write too, so that bytes already sent in part are not sent again with
    // the next batch.
    joined.clear();
    return ok;
  }

  // Frames in order, the small ones joined into one write: the server reads them in one wake,
  // and nothing it does in between (on this machine, a loopback peer runs as soon as the first
  // write lands) holds up the ones behind.
  bool sendMessages(std::span<const qv::Message* const> messages, Compression c) {
    // The whole batch is checked before the first byte is written, so one bad message leaves the
    // stream as it was.
    for (const qv::Message* m : messages)
      if (!m->wellFormed() || m->size() > qv::kMaxMessageLength) return false;
    // Held for the whole batch, so frames of another sender cannot land between these or inside
    // one.
    std::lock_guard lock(txMutex);
    joined.clear();
    for (const qv::Message* m : messages)
      if (!frameLocked(*m, c)) {
        joined.clear();
        return false;
      }
    return flushLocked();
  }

  bool sendMessage(const qv::Message& m, Compression c) {
    const qv::Message* one[] = {&m};
    return sendMessages(one, c);
  }

  // The encoder supplies the payload, and makeRequest puts it under a new random tag. True means
  // the request was written, not that the server accepted it, since no answer is awaited.
  bool sendRequest(MessageType type, const std::string& text) {
    const auto encoded = qv::proto::encodeTextRequest(type, text);
    auto m = makeRequest(type, encoded->payload(), encoded->payloadLength());
    return sendMessage(*m, Compression::Auto);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // Says goodbye only on a session that is still usable; after fail() the socket has already been
  // shut down.
  if (!impl_->closed) impl_->stream->closeNotify();
}

// Builds a session on a socket that is already connected. The stream, including any TLS handshake,
// must be ready within timeoutMs. A given peerName replaces the socket's address in
// describePeer().
std::unique_ptr<Connection> Connection::adopt(int fd, const TlsOptions* tls, std::string* error, int timeoutMs,
                                              const std::string& peerName) {
  Deadline deadline(timeoutMs);
  setNoDelay(fd);
  std::string peer = peerName.empty() ? peerText(fd) : peerName;
  std::unique_ptr<Stream> stream = openStream(fd, tls, deadline, error);
  if (!stream) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->stream = std::move(stream);
  impl->peer = std::move(peer);
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

std::unique_ptr<Connection> Connection::connect(const std::string& host, int port, const TlsOptions* tls,
                                                std::string* error, int timeoutMs) {
  // One budget for the connection attempts and the handshake. getaddrinfo cannot be interrupted by
  // it, but the time it takes is counted.
  Deadline deadline(timeoutMs);
  auto failWith = [&](const std::string& reason) -> std::unique_ptr<Connection> {
    if (error) *error = reason;
    return nullptr;
  };
  std::string name = host;
  // The resolver expects a bare address, so "[::1]" becomes "::1"; `where` puts the brackets back
  // for error messages.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (port < 1 || port > 65535) return failWith("invalid port " + std::to_string(port));
  std::string setupError;
  // Unusable TLS options are reported before anything touches the network.
  if (tls && !checkTlsOptions(*tls, &setupError)) return failWith(setupError);
  const std::string where = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
                            std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return failWith("cannot resolve " + name + ": " + gai_strerror(rc));
  int fd = -1;
  // Stays as it is if the resolver returns an empty list; otherwise a failed attempt overwrites
  // it, and the last one is reported.
  std::string reason = "no address";
  // Tries the addresses in the resolver's order until one connects. They share the deadline, so an
  // address that does not respond can use up the time of those behind it.
  for (addrinfo* candidate = found; candidate && fd < 0; candidate = candidate->ai_next)
    fd = connectOne(*candidate, deadline, &reason);
  freeaddrinfo(found);
  if (fd < 0) return failWith("cannot connect to " + where + ": " + reason);

  std::string handshakeError;
  // The handshake gets only what the steps before it have left over.
  auto connection = adopt(fd, tls, &handshakeError, deadline.remainingMs());
  if (!connection) return failWith(where + ": " + handshakeError);
  return connection;
}

bool Connection::send(const qv::Message& m, Compression c) { return impl_->sendMessage(m, c); }

bool Connection::sendAll(std::span<const qv::MessagePtr> messages, Compression c) {
  std::vector<const qv::Message*> frames;
  frames.reserve(messages.size());
  for (const auto& m : messages) {
    // A null entry fails the call before anything is sent.
    if (!m) return false;
    frames.push_back(m.get());
  }
  return impl_->sendMessages(frames, c);
}

// Writes the bytes as they are, with no prefix and no checks. The lock keeps them from landing in
// the middle of another sender's frame.
bool Connection::sendRaw(const void* bytes, size_t length) {
  std::lock_guard lock(impl_->txMutex);
  return impl_->writeLocked(static_cast<const std::uint8_t*>(bytes), length);
}

// Accepts anything, so messages passed over by earlier calls come out before new ones.
qv::MessagePtr Connection::receive(int timeoutMs) {
  return impl_->receiveWhere([](const qv::Message&) { return true; }, timeoutMs);
}

qv::MessagePtr Connection::receiveType(MessageType type, int timeoutMs) {
  return impl_->receiveWhere([type](const qv::Message& m) { return m.is(type); }, timeoutMs);
}

qv::MessagePtr Connection::receiveMatching(const std::function<bool(const qv::Message&)>& wanted, int timeoutMs) {
  return impl_->receiveWhere(wanted, timeoutMs);
}

bool Connection::closed() const { return impl_->closed; }
bool Connection::lastFrameCompressed() const { return impl_->lastCompressed; }
void Connection::setAutoLiveness(bool on) { impl_->autoLiveness = on; }
int Connection::pingsReceived() const { return impl_->pings; }
std::string Connection::describePeer() const { return impl_->peer; }
// Readiness of this descriptor says nothing about messages waiting in `kept`: those can be fetched
// while the socket is quiet.
int Connection::pollFd() const { return impl_->stream->fd(); }
std::string Connection::peerFingerprint() const { return impl_->stream->peerFingerprint(); }
// Takes no lock, so it can be called while another thread waits in a receive. `closed` is set only
// when a read then fails.
void Connection::shutdown() { impl_->stream->shutdownSocket(); }

std::optional<ServerInfo> Connection::hello(const Hello& h, int timeoutMs) {
  std::string clientHost = h.clientHost;
  if (clientHost.empty()) {
    // Zero-filled and one byte larger than the size passed, so the name is terminated even if it
    // gets cut off. If the lookup fails, the host stays empty.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) clientHost = name;
  }
  qv::proto::Hello fields;
  fields.name = h.clientName;
  fields.host = clientHost;
  std::copy(h.version, h.version + 3, fields.version.begin());
  fields.speedMask = h.speedMask;
  const auto encoded = qv::proto::encodeHello(fields);
  auto request = makeRequest(MessageType::Hello, encoded->payload(), encoded->payloadLength());
  if (!send(*request)) return std::nullopt;
  // Server information that does not carry this request's tag is not taken as the answer and stays
  // in `kept`.
  auto answer = impl_->receiveWhere(
      [&](const qv::Message& m) { return m.is(MessageType::ServerInfo) && sameTag(m, *request); }, timeoutMs);
  if (!answer) return std::nullopt;
  return parseServerInfo(*answer);
}

bool Connection::echo(int timeoutMs) {
  auto request = makeRequest(MessageType::Echo, nullptr, 0);
  if (!send(*request)) return false;
  // The tag matters after a timeout: a late reply to an earlier echo must not count as the answer
  // to this one.
  return impl_->receiveWhere(
             [&](const qv::Message& m) { return m.is(MessageType::EchoReply) && sameTag(m, *request); },
             timeoutMs) != nullptr;
}

// Uses the echo as an end mark: error notices that come before its reply are returned in order,
// including any already kept from earlier. Other messages stay in `kept`.
std::optional<std::vector<std::string>> Connection::echoCollectingNotices(int timeoutMs) {
  auto request = makeRequest(MessageType::Echo, nullptr, 0);
  if (!send(*request)) return std::nullopt;
  // Covers the whole exchange; each notice leaves less time for the next.
  Deadline deadline(timeoutMs);
  std::vector<std::string> notices;
  for (;;) {
    auto m = impl_->receiveWhere(
        [&](const qv::Message& m) {
          return m.is(MessageType::ErrorText) || (m.is(MessageType::EchoReply) && sameTag(m, *request));
        },
        deadline.remainingMs());
    // Without the reply it is not known whether more notices would follow, so the ones collected
    // are dropped and the caller gets nullopt.
    if (!m) return std::nullopt;
    if (m->is(MessageType::EchoReply)) return notices;
    // A notice that cannot be decoded is listed as an empty string, so the number of entries still
    // equals the number of notices.
    notices.push_back(qv::proto::decodeNotice(*m).value_or(""));
  }
}

// This request and the three after it return once written. A refusal by the server would have to
// be read separately, for instance with echoCollectingNotices.
bool Connection::rename(const std::string& name) { return impl_->sendRequest(MessageType::Rename, name); }
bool Connection::customEvent(const std::string& nameEqualsValue) {
  return impl_->sendRequest(MessageType::CustomEvent, nameEqualsValue);
}
bool Connection::addReverseClient(const std::string& hostPort) {
  return impl_->sendRequest(MessageType::AddReverseClient, hostPort);
}
bool Connection::removeReverseClient(const std::string& hostPort) {
  return impl_->sendRequest(MessageType::RemoveReverseClient, hostPort);
}

std::optional<std::string> Connection::reverseClientList(int timeoutMs) {
  auto request = makeRequest(MessageType::ReverseClientListRequest, nullptr, 0);
  if (!send(*request)) return std::nullopt;
  // The list answer carries no tag: it is the next list to arrive.
  auto answer = receiveType(MessageType::ReverseClientList, timeoutMs);
  if (!answer) return std::nullopt;
  return qv::proto::decodeReverseClientList(*answer);
}

}  // namespace qvusb
