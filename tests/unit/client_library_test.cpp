// The client library against a fake server in the test: a loopback socket whose far end the test
// reads and writes frame by frame (and, for TLS, through an mbedTLS server session).

#include "client.hpp"
#include "cli_text.hpp"
#include "device_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/framing.hpp"
#include "net/message.hpp"
#include "test_support.hpp"

namespace qvusb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using qv::MessageType;

// Generous for a loaded machine; a working client answers in microseconds.
constexpr int kWaitMs = 2000;

// ---- the far end of the stream ----------------------------------------------------------------

// What the fake server reads and writes through: a raw socket or a TLS session on one.
class Peer {
 public:
  // The send-and-receive test holds its peer as a unique_ptr<Peer>, so deleting through the base
  // must reach the derived destructor, which closes the socket and frees any TLS state.
  virtual ~Peer() = default;
  // All or nothing: true means exactly length bytes were read. False covers end of stream, an
  // error and a timeout alike, and bytes read before the failure are not reported.
  virtual bool read(void* buffer, std::size_t length) = 0;
  virtual bool write(const void* buffer, std::size_t length) = 0;
  // A derived class that overrides the two-argument write hides this overload, which is why both
  // peers repeat it with a using declaration.
  bool write(const Bytes& bytes) { return write(bytes.data(), bytes.size()); }
};

// Reads time out instead of hanging a broken test.
void limitReceiveTime(int fd, int ms) {
  // tv_usec must stay below one million, so whole seconds are split off: 2000 ms becomes {2, 0}
  // and 30 ms would become {0, 30000}.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Owns the descriptor from construction on and closes it in the destructor, so a test hands over
// the fd and does not close it itself.
class RawPeer : public Peer {
 public:
  using Peer::write;
  // Only receiving is limited. A test whose client sends nothing fails after two seconds, while a
  // write to a client that does not read can still block.
  explicit RawPeer(int fd) : fd_(fd) { limitReceiveTime(fd, kWaitMs); }
  ~RawPeer() override { close(fd_); }
  bool read(void* buffer, std::size_t length) override {
    auto* p = static_cast<std::uint8_t*>(buffer);
    // TCP keeps no message borders, so one recv may return less than asked for; the loop goes on
    // where the last read stopped. A length of zero succeeds at once without touching the socket.
    while (length) {
      ssize_t n = recv(fd_, p, length, 0);
      // Zero is end of stream and a negative value an error, which includes the receive time limit
      // running out.
      if (n <= 0) return false;
      p += n;
      length -= std::size_t(n);
    }
    return true;
  }
  // On a blocking socket send returns once all bytes are queued, so a short count counts as
  // failure. MSG_NOSIGNAL turns a write to a closed client into an error return; otherwise SIGPIPE
  // would end the whole test program.
  bool write(const void* buffer, std::size_t length) override {
    return ::send(fd_, buffer, length, MSG_NOSIGNAL) == ssize_t(length);
  }
  // True when the client has shut the stream: a read sees end of stream (not a timeout).
  bool seesEndOfStream() {
    // recv tells three cases apart here: 0 when the client has ended the stream, -1 on a timeout
    // or reset, and 1 when unread data is still waiting. Only the first counts, so a test has to
    // read all earlier frames before asking.
    std::uint8_t byte;
    return recv(fd_, &byte, 1, 0) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Returns a listening descriptor, or -1 after closing whatever was opened. The zeroed storage
// leaves the port at 0, so the kernel picks a free one and tests running side by side do not
// collide; *port is written only on success.
int listenOn(const char* address, int* port) {
  sockaddr_storage storage{};
  socklen_t length;
  // Both pointers look at the same storage. Which one is meaningful depends on the family set
  // below, and the last port lookup chooses by that family again.
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    length = sizeof *in;
  } else {
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    in6->sin6_family = AF_INET6;
    length = sizeof *in6;
  }
  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The order matters: the port is known only after bind, so getsockname comes last and overwrites
  // the storage with the address really bound. The || chain stops at the first step that fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(storage.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
  return fd;
}

// Waits at most ms for a caller and returns its descriptor, or -1 when none came or poll failed.
// Polling first keeps accept4 from blocking for good when the client under test does not connect.
int acceptWithin(int listenFd, int ms) {
  pollfd p{listenFd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  // An accepted socket does not inherit close-on-exec from the listening one on Linux, so the flag
  // is asked for again.
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Plays the server that calls a reverse client. It takes numeric IPv4 only and returns a connected
// descriptor that the caller owns, or -1.
int connectTo(const char* address, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(std::uint16_t(port));
  inet_pton(AF_INET, address, &in.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listening socket standing in for qvusbd.
class FakeServer {
 public:
  // A failed listen leaves fd_ at -1 and is not reported here. A test that may run without IPv6
  // asks listening() before it connects.
  explicit FakeServer(const char* address = "127.0.0.1") { fd_ = listenOn(address, &port_); }
  ~FakeServer() {
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Passes on the new connection without keeping it, so the caller owns it and the same fake
  // server can accept again.
  int acceptFd() { return acceptWithin(fd_, kWaitMs); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A plain session: the client and the server's raw end. The kernel completes the TCP connection
// from its backlog, so connect and accept need no second thread.
struct Session {
  // Either pointer may be null when the connection failed, which is why the tests assert both
  // before using the session.
  std::unique_ptr<Connection> client;
  std::unique_ptr<RawPeer> server;
};

// Connects without TLS, then picks the connection up from the backlog. It uses EXPECT rather than
// ASSERT because a fatal assertion returns from its function without a value, which a function
// returning a Session cannot do; the caller's own ASSERT stops the test.
Session openSession(FakeServer& fake, const char* host = "127.0.0.1") {
  Session s;
  std::string error;
  s.client = Connection::connect(host, fake.port(), nullptr, &error, kWaitMs);
  EXPECT_TRUE(s.client) << error;
  int fd = fake.acceptFd();
  EXPECT_GE(fd, 0);
  if (fd >= 0) s.server = std::make_unique<RawPeer>(fd);
  return s;
}

// ---- frames and messages ----------------------------------------------------------------------

qv::MessagePtr message(MessageType type, const Bytes& payload, std::uint32_t address = 0) {
  // The tag is left at zero, which is how the fake server's pushed messages look. Requests with a
  // random tag come from makeRequest, and replyTo or answering copies a request's tag into an
  // answer.
  auto m = std::make_unique<qv::Message>(type, std::uint32_t(payload.size()));
  // An empty vector may hand out a null pointer, and memcpy must not be given one even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(m->payload(), payload.data(), payload.size());
  m->setAddress(address);
  return m;
}

// Header and payload together, without the frame prefix, so a comparison covers tag and address as
// well as the content.
Bytes bytesOf(const qv::Message& m) { return Bytes(m.data(), m.data() + m.size()); }

// Repeats a 13-character phrase, which gives LZ4 matches to work with; the modulo also keeps the
// literal's closing NUL out of the data.
Bytes compressible(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t("usb transfer "[i % 13]);
  return b;
}

// The same seed gives the same bytes in each run and on each call. The send-and-receive test
// relies on that: it builds the payload once to send it and again to check what came back.
Bytes incompressible(std::size_t n, unsigned seed = 7) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& byte : b) byte = std::uint8_t(random());
  return b;
}

// Nothing checks the two lengths against each other or against a limit, so hostile frames can be
// built from it too. A compressedLength of 0 says that the body is the plain message.
Bytes prefix(std::uint32_t compressedLength, std::uint32_t messageLength) {
  Bytes b(qv::kPrefixLength);
  qv::encodePrefix(b.data(), {compressedLength, messageLength});
  return b;
}

// The first argument is taken by value and returned, so nested calls append to a temporary instead
// of changing the caller's bytes.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The frame the server would send: compressed when asked and LZ4 manages it.
Bytes frameOf(const qv::Message& m, bool compress = false) {
  qv::GrowBuffer block;
  // n has two uses: as the block's length and, when 0, as the mark for a plain frame. When
  // compression gives nothing back, body and prefix therefore fall back to the plain form
  // together.
  std::uint32_t n = compress ? qv::compressMessage(m.data(), std::uint32_t(m.size()), block) : 0;
  Bytes body = n ? Bytes(block.data(), block.data() + n) : bytesOf(m);
  return concat(prefix(n, std::uint32_t(m.size())), body);
}

// Keeps the body just as it crossed the wire, so a test can check both the form (compressed or
// not) and, through message(), the content. The accessors decompress again on each call and return
// copies.
struct RawFrame {
  qv::FramePrefix prefix;
  Bytes body;
  // The member named prefix hides the free function inside this struct, so the function needs its
  // qualified name, which also finds it in the unnamed namespace. Because the body is untouched, a
  // frame that is read and written back keeps its form.
  Bytes wire() const { return concat(::qvusb::prefix(prefix.compressedLength, prefix.messageLength), body); }
  // The message inside, decompressed when needed; empty when it cannot be read.
  Bytes message() const {
    if (!prefix.compressedLength) return body;
    Bytes out(prefix.messageLength);
    if (!qv::decompressMessage(body.data(), std::uint32_t(body.size()), out.data(), prefix.messageLength))
      return {};
    return out;
  }
  // at() throws when the message is empty, so a frame that cannot be decompressed fails the test
  // instead of reading past the end.
  std::uint8_t type() const { return message().at(0); }
  bool is(MessageType t) const { return type() == qv::wire(t); }
  // Needs a message of at least a whole header. With the 33-byte header, a 165-byte hello yields
  // its 132 bytes of payload.
  Bytes payload() const {
    Bytes m = message();
    return Bytes(m.begin() + qv::kHeaderLength, m.end());
  }
  // The 20 tag bytes that tie an answer to its request; they open the stretch of
  // kCorrelationLength bytes that replies copy.
  Bytes tag() const {
    Bytes m = message();
    return Bytes(m.begin() + qv::kTagOffset, m.begin() + qv::kTagOffset + 20);
  }
};

// Reads the prefix first because only it tells how many bytes follow: the compressed length when
// that is not 0, otherwise the message length. A prefix of {0, 40} is followed by 40 bytes. The
// result is empty when the stream ends or the time limit passes anywhere in the frame.
std::optional<RawFrame> readFrame(Peer& peer) {
  std::uint8_t head[qv::kPrefixLength];
  if (!peer.read(head, sizeof head)) return std::nullopt;
  RawFrame f{qv::decodePrefix(head), {}};
  f.body.resize(f.prefix.compressedLength ? f.prefix.compressedLength : f.prefix.messageLength);
  if (!peer.read(f.body.data(), f.body.size())) return std::nullopt;
  return f;
}

// A reply to a request the fake server read: bytes 5 to 28 copied from it.
qv::MessagePtr replyTo(const RawFrame& request, MessageType type, const Bytes& payload) {
  // Goes through message() so that the offsets fit even when the request came compressed.
  Bytes m = request.message();
  auto r = message(type, payload);
  std::memcpy(r->data() + qv::kTagOffset, m.data() + qv::kTagOffset, qv::kCorrelationLength);
  return r;
}

// Most texts on the wire end in a NUL. Pass false for the fields and payloads that go without one,
// such as a name placed in a zeroed field.
Bytes text(const std::string& s, bool withNul = true) {
  Bytes b(s.begin(), s.end());
  if (withNul) b.push_back(0);
  return b;
}

// ---- sending ----------------------------------------------------------------------------------

struct SendCase {
  // compressed is the expected outcome, not a setting: the choice in compression may still lead to
  // a plain frame when LZ4 cannot shrink the message.
  const char* name;
  Bytes payload;
  Compression compression;
  bool compressed;
};

TEST(ClientFrames, EachCompressionChoiceGoesOutAndComesBackIntact) {
  // The cases name whole message lengths, so the header is taken off first: 384 gives 351 bytes of
  // payload and 385 gives 352. That puts the two cases on either side of the point where Auto
  // begins to compress.
  auto payloadFor = [](std::size_t messageLength, bool random) {
    std::size_t n = messageLength - qv::kHeaderLength;
    return random ? incompressible(n) : compressible(n);
  };
  const SendCase cases[] = {
      {"384 bytes stay plain with Auto", payloadFor(384, false), Compression::Auto, false},
      {"385 compressible bytes are compressed with Auto", payloadFor(385, false), Compression::Auto, true},
      {"incompressible data goes plain with Auto", payloadFor(4096, true), Compression::Auto, false},
      {"Always compresses a small message", payloadFor(100, false), Compression::Always, true},
      {"Always sends plain when LZ4 cannot shrink", payloadFor(60, true), Compression::Always, false},
      {"Never sends plain", payloadFor(4096, false), Compression::Never, false},
      {"a large compressible message", payloadFor(1 << 20, false), Compression::Auto, true},
      {"a large incompressible message", payloadFor(300000, true), Compression::Auto, false},
  };
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  std::uint32_t address = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A random tag as every request has: zero runs in the header would let LZ4 shrink "random" data.
    auto m = makeRequest(MessageType::BulkTransfer, c.payload.data(), c.payload.size());
    m->setAddress(address++);
    // The server end reads and sends back in its own thread: large frames exceed socket buffers.
    auto server = std::async(std::launch::async, [&] {
      auto f = readFrame(*s.server);
      // Sends the bytes back unchanged, so the client must receive the form it sent. That lets the
      // same expected value check the outgoing prefix and lastFrameCompressed() below.
      if (f) s.server->write(f->wire());
      return f;
    });
    ASSERT_TRUE(s.client->send(*m, c.compression));
    auto seen = server.get();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->prefix.compressedLength != 0, c.compressed);
    // messageLength is the size before compression in both forms, so it has to match the message
    // even when the body is shorter.
    EXPECT_EQ(seen->prefix.messageLength, m->size());
    EXPECT_EQ(seen->message(), bytesOf(*m));

    auto back = s.client->receive(kWaitMs);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytesOf(*back), bytesOf(*m));
    EXPECT_EQ(s.client->lastFrameCompressed(), c.compressed);
  }
}

TEST(ClientFrames, SendRefusesAMessageOverTheLimitWithoutWriting) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  // The limit covers header and payload together. Taking off the header and adding 1 gives a
  // message exactly one byte over it, the smallest one to refuse.
  qv::Message tooBig(18, qv::kMaxMessageLength - qv::kHeaderLength + 1);
  EXPECT_FALSE(s.client->send(tooBig, Compression::Never));
  auto small = message(MessageType::Echo, {});
  ASSERT_TRUE(s.client->send(*small));
  auto f = readFrame(*s.server);  // the refused message left nothing on the stream
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message(), bytesOf(*small));
}

TEST(ClientFrames, SendAllKeepsTheOrderAroundALargeFrame) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  std::vector<qv::MessagePtr> batch;
  batch.push_back(message(MessageType::Echo, {}));
  batch.push_back(message(MessageType::BulkTransfer, compressible(31), 1));
  // Above the joined-write limit even compressed: written on its own, between the others.
  batch.push_back(makeRequest(MessageType::BulkTransfer, incompressible(100000).data(), 100000));
  batch.push_back(message(MessageType::BulkTransfer, compressible(2000), 2));
  // The reader runs in its own thread because the large frame may not fit the socket buffers, and
  // sendAll would then wait for somebody to read.
  auto server = std::async(std::launch::async, [&] {
    std::vector<Bytes> seen;
    for (std::size_t i = 0; i < 4; ++i) {
      auto f = readFrame(*s.server);
      // Stops at the first lost frame; the size check after the join then fails instead of
      // comparing frames that do not exist.
      if (!f) break;
      seen.push_back(f->message());
    }
    return seen;
  });
  ASSERT_TRUE(s.client->sendAll(batch));
  auto seen = server.get();
  ASSERT_EQ(seen.size(), batch.size());
  // The batch is read again after sending, so sendAll has to leave its messages in place and
  // unchanged.
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(seen[i], bytesOf(*batch[i])) << "frame " << i;
}

TEST(ClientFrames, SendAllRefusesABatchWithABadMessageWithoutWriting) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  std::vector<qv::MessagePtr> batch;
  batch.push_back(message(MessageType::Echo, {}));
  // The bad message stands behind a good one. A client that checked and wrote one message at a
  // time would already have sent the first when it met the second.
  batch.push_back(std::make_unique<qv::Message>(18, qv::kMaxMessageLength - qv::kHeaderLength + 1));
  EXPECT_FALSE(s.client->sendAll(batch));
  // Differs from the batch's first message in type, address and payload, so the comparison below
  // cannot pass by mistake if that one had leaked out.
  auto after = message(MessageType::BulkTransfer, compressible(40), 3);
  ASSERT_TRUE(s.client->send(*after));
  auto f = readFrame(*s.server);  // not the batch's first message: nothing of it went out
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message(), bytesOf(*after));
}

// ---- receiving --------------------------------------------------------------------------------

struct HostileCase {
  const char* name;
  Bytes wire;
};

// Builds the frames a client must refuse. The first two consist of a prefix alone: the length in
// it is already too large, so the client has to refuse without waiting for a body that will not
// come.
std::vector<HostileCase> hostileFrames() {
  auto valid = message(MessageType::DeviceDescription, compressible(500));
  qv::GrowBuffer block;
  std::uint32_t n = qv::compressMessage(valid->data(), std::uint32_t(valid->size()), block);
  // A sound block that expands to 533 bytes (33 of header, 500 of payload). The case below
  // announces 633, so only a check of the decompressed size can find the fault.
  Bytes goodBlock(block.data(), block.data() + n);
  Bytes lying = bytesOf(*message(MessageType::DeviceDescription, Bytes(7)));  // 40 bytes that announce a payload of 5
  // Header and announced payload make 33 + 5 = 38 bytes, while the frame carries 40. The prefix is
  // truthful, so the contradiction lies between the two layers.
  qv::writeLe32(lying.data() + qv::kPayloadLengthOffset, 5);
  return {
      {"message over the limit", prefix(0, qv::kMaxMessageLength + 1)},
      {"block over the limit", prefix(qv::kMaxMessageLength + 1, 1000)},
      {"corrupt LZ4 block", concat(prefix(12, 100), Bytes(12, 0xff))},
      {"block shorter than announced", concat(prefix(n, std::uint32_t(valid->size()) + 100), goodBlock)},
      {"payloadLength disagrees with messageLength", concat(prefix(0, 40), lying)},
      {"shorter than a header", concat(prefix(0, 10), Bytes(10, 0))},
  };
}

TEST(ClientReceive, RefusesAHostileFrameAndShutsTheStream) {
  for (const auto& c : hostileFrames()) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    Session s = openSession(fake);
    ASSERT_TRUE(s.client && s.server);
    auto before = message(MessageType::DeviceDescription, compressible(10), 9);
    // Good and bad frame go out in one write, so they may reach the client in one read. The bad
    // one must not take the good one in front of it along.
    ASSERT_TRUE(s.server->write(concat(frameOf(*before), c.wire)));

    auto first = s.client->receive(kWaitMs);  // what came before the bad frame is still delivered
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address(), 9u);
    auto start = Clock::now();
    EXPECT_FALSE(s.client->receive(kWaitMs));
    // Without this limit, a client that merely ran out of time would also return nothing and pass.
    // Refusing has to take less than 1000 of the 2000 ms allowed.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kWaitMs / 2)) << "waited instead of refusing";
    EXPECT_TRUE(s.client->closed());
    // The good frame went to the client and nothing came back, so the server's next read must find
    // the end of the stream rather than data.
    EXPECT_TRUE(s.server->seesEndOfStream());
    // The refusal is final: a later call finds nothing, not even leftovers of the bad frame.
    EXPECT_FALSE(s.client->receive(0));
  }
}

TEST(ClientReceive, EndOfStreamIsReportedAsClosed) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  EXPECT_FALSE(s.client->closed());
  // Ends only the server's sending direction. The client sees an orderly end of stream while the
  // descriptor stays open for the RawPeer to close.
  shutdown(s.server->fd(), SHUT_WR);
  EXPECT_FALSE(s.client->receive(kWaitMs));
  EXPECT_TRUE(s.client->closed());
}

TEST(ClientReceive, TimeoutInTheMiddleOfAFrameKeepsWhatArrived) {
  auto m = message(MessageType::DeviceDescription, compressible(600), 77);
  for (bool compressed : {false, true}) {
    Bytes wire = frameOf(*m, compressed);
    // The cuts fall inside the prefix (3), further on in the frame (8 and 20) and one byte before
    // its end, so each stage of assembling a frame gets interrupted once, for a plain and for a
    // compressed frame.
    for (std::size_t split : {std::size_t(3), std::size_t(8), std::size_t(20), wire.size() - 1}) {
      SCOPED_TRACE("compressed " + std::to_string(compressed) + ", split at " + std::to_string(split));
      FakeServer fake;
      Session s = openSession(fake);
      ASSERT_TRUE(s.client && s.server);
      ASSERT_TRUE(s.server->write(wire.data(), split));
      // The short wait must run out with part of the frame in hand. Dropping those bytes would
      // make the client read the rest as a new prefix, and treating the timeout as an end would
      // close a healthy stream.
      EXPECT_FALSE(s.client->receive(30));
      EXPECT_FALSE(s.client->closed());
      ASSERT_TRUE(s.server->write(wire.data() + split, wire.size() - split));
      auto back = s.client->receive(kWaitMs);
      ASSERT_TRUE(back);
      EXPECT_EQ(bytesOf(*back), bytesOf(*m));
      EXPECT_EQ(s.client->lastFrameCompressed(), compressed);
    }
  }
}

TEST(ClientReceive, ReceiveTypeKeepsTheOthersInArrivalOrder) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  Bytes wire;
  const std::pair<MessageType, std::uint32_t> sent[] = {
      {MessageType::DeviceDescription, 1}, {MessageType::ErrorText, 2},         {MessageType::EchoReply, 3},
      {MessageType::DeviceDescription, 4}, {MessageType::ServerInfoChanged, 5},
  };
  // Empty messages told apart by address alone. They go out in one write, so arrival order equals
  // the order of the table.
  for (auto [type, address] : sent) wire = concat(wire, frameOf(*message(type, {}, address)));
  ASSERT_TRUE(s.server->write(wire));

  // Turns a missing message into address 0, which no message here uses, so a timeout shows as a
  // failed comparison instead of a null access.
  auto addressOf = [](const qv::MessagePtr& m) { return m ? m->address() : 0u; };
  // Messages 1 and 2 come before the reply and are set aside on the way to 3.
  EXPECT_EQ(addressOf(s.client->receiveType(MessageType::EchoReply, kWaitMs)), 3u);
  // Passes over the description of address 4, which waits.
  EXPECT_EQ(addressOf(s.client->receiveType(MessageType::ServerInfoChanged, kWaitMs)), 5u);
  // receive() looks at the kept messages before the stream, oldest first. At this point 1, 2 and 4
  // are waiting.
  EXPECT_EQ(addressOf(s.client->receive(kWaitMs)), 1u);
  EXPECT_EQ(addressOf(s.client->receiveType(MessageType::ErrorText, kWaitMs)), 2u);  // taken from the kept ones
  // Taking 2 out of the middle must not lose or reorder its neighbours, so 4 is what remains.
  EXPECT_EQ(addressOf(s.client->receive(kWaitMs)), 4u);
  EXPECT_FALSE(s.client->receive(20));
  EXPECT_FALSE(s.client->closed());
}

// A ping as the server sends it, with a payload of four little-endian bytes. The value is fixed,
// since the tests look only at the type and at how many arrive.
qv::MessagePtr ping() {
  Bytes seconds(4);
  qv::writeLe32(seconds.data(), 1700000000);
  return message(MessageType::Ping, seconds);
}

TEST(ClientLiveness, AutoLivenessAnswersEachPingAndDropsIt) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  // Pings are handled inside the receive calls: receive() passes over the first on its way to the
  // description, and receiveType() passes over the second on its way to the echo reply.
  s.client->setAutoLiveness(true);
  ASSERT_TRUE(s.server->write(concat(concat(frameOf(*ping()), frameOf(*message(MessageType::DeviceDescription, {}, 1))),
                                     concat(frameOf(*ping()), frameOf(*message(MessageType::EchoReply, {}, 2))))));

  auto first = s.client->receive(kWaitMs);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is(MessageType::DeviceDescription));
  auto second = s.client->receiveType(MessageType::EchoReply, kWaitMs);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address(), 2u);
  EXPECT_EQ(s.client->pingsReceived(), 2);
  EXPECT_FALSE(s.client->receive(20)) << "a ping was kept";
  // Both answers were written during the receive calls above and wait in the socket, one Liveness
  // for each ping.
  for (int i = 0; i < 2; ++i) {
    auto answer = readFrame(*s.server);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is(MessageType::Liveness));
  }
}

TEST(ClientLiveness, WithoutAutoLivenessPingsAreDeliveredAndNotAnswered) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  ASSERT_TRUE(s.server->write(concat(frameOf(*ping()), frameOf(*message(MessageType::EchoReply, {}, 2)))));
  EXPECT_TRUE(s.client->receiveType(MessageType::EchoReply, kWaitMs));
  auto kept = s.client->receive(kWaitMs);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->is(MessageType::Ping));
  // Counting does not depend on answering: the ping is counted although it was kept for the
  // caller.
  EXPECT_EQ(s.client->pingsReceived(), 1);
  ASSERT_TRUE(s.client->send(*message(MessageType::NoOperation, {})));
  auto next = readFrame(*s.server);  // the first thing the server hears is ours, not a liveness
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is(MessageType::NoOperation));
}

// ---- requests ---------------------------------------------------------------------------------

Bytes serverInfoPayload(const std::string& name) {
  // The smallest believable answer: marker, name and version, with the rest zero. The name starts
  // at byte 1 and must fit the 128 bytes of its field.
  Bytes p(724);
  p[0] = 8;
  std::memcpy(&p[1], name.data(), name.size());
  p[184] = 4, p[185] = 8, p[186] = 4;
  return p;
}

TEST(ClientRequests, HelloIntroducesTheClientAndTakesTheAnswerWithItsTag) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  auto server = std::async(std::launch::async, [&]() -> std::optional<RawFrame> {
    auto hello = readFrame(*s.server);
    if (!hello) return std::nullopt;
    auto stale = message(MessageType::ServerInfo, serverInfoPayload("stale"));  // an answer to someone else's hello
    // The wrong answer goes first and the right one last and compressed. Taking the first
    // ServerInfo would yield "stale", so the name checked below shows that the tag decided.
    s.server->write(concat(concat(frameOf(*stale), frameOf(*message(MessageType::ServerInfoChanged, Bytes(192)))),
                           frameOf(*replyTo(*hello, MessageType::ServerInfo, serverInfoPayload("Nimbrel")), true)));
    return hello;
  });
  Hello h;
  h.clientName = "tester";
  h.clientHost = "bench-7";
  h.version[0] = 1, h.version[1] = 2, h.version[2] = 3;
  h.speedMask = 0x05;
  auto info = s.client->hello(h, kWaitMs);
  auto request = server.get();
  ASSERT_TRUE(request);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Nimbrel");
  EXPECT_EQ(info->version[1], 8);

  EXPECT_TRUE(request->is(MessageType::Hello));
  // The hello's layout: 64 bytes for the client name, 64 for its host, three for the version and
  // one for the speed mask, which makes 132. Unused bytes must be zero, since the whole payload is
  // compared.
  Bytes expected(132);
  std::memcpy(&expected[0], "tester", 6);
  std::memcpy(&expected[64], "bench-7", 7);
  expected[128] = 1, expected[129] = 2, expected[130] = 3, expected[131] = 0x05;
  EXPECT_EQ(request->payload(), expected);
  // A zero tag marks messages that answer nobody, so a request carrying one could not be told
  // apart from them in the replies.
  EXPECT_NE(request->tag(), Bytes(20, 0));

  auto kept = s.client->receive(kWaitMs);  // the stale answer and the notice wait in order
  ASSERT_TRUE(kept);
  EXPECT_EQ(parseServerInfo(*kept)->name, "stale");
  kept = s.client->receive(kWaitMs);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->is(MessageType::ServerInfoChanged));
}

TEST(ClientRequests, HelloDefaultsToThisHostAndCutsLongNames) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  Hello h;
  // Seventy characters for a 64-byte field: the client has to keep 63 and leave the last byte as
  // the NUL.
  h.clientName = std::string(70, 'n');
  // The call gives up after 20 ms, but the request was sent before the wait began, so it can be
  // read from the socket afterwards without a second thread.
  EXPECT_FALSE(s.client->hello(h, 20));  // nobody answers
  auto request = readFrame(*s.server);
  ASSERT_TRUE(request);
  Bytes p = request->payload();
  ASSERT_EQ(p.size(), 132u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 64), std::string(63, 'n') + '\0');
  char host[256] = {};
  // gethostname may leave out the NUL when it cuts a long name. Offering one byte less than the
  // zeroed buffer keeps it terminated.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[64])), std::string(host).substr(0, 63));
  // What a Hello carries when the caller sets neither version nor speed mask.
  EXPECT_EQ(Bytes(p.begin() + 128, p.end()), (Bytes{5, 5, 8, 0x0f}));
}

TEST(ClientRequests, OneWayRequestsCarryTheirTextWithAFreshTag) {
  struct Case {
    const char* name;
    std::function<bool(Connection&)> call;
    MessageType type;
    std::string text;
  };
  const Case cases[] = {
      {"rename", [](Connection& c) { return c.rename("Attic hub"); }, MessageType::Rename, "Attic hub"},
      {"custom event", [](Connection& c) { return c.customEvent("OnDeviceKick=REMOVE"); }, MessageType::CustomEvent,
       "OnDeviceKick=REMOVE"},
      {"add reverse client", [](Connection& c) { return c.addReverseClient("127.0.0.1:9000"); },
       MessageType::AddReverseClient, "127.0.0.1:9000"},
      {"remove reverse client", [](Connection& c) { return c.removeReverseClient("[::1]:7573"); },
       MessageType::RemoveReverseClient, "[::1]:7573"},
  };
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  std::vector<Bytes> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call(*s.client));
    auto f = readFrame(*s.server);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type(), qv::wire(c.type));
    EXPECT_EQ(f->payload(), text(c.text));
    // Compared with all the earlier tags, not only the last, so a client switching between two
    // tags would fail too.
    for (const auto& earlier : tags) EXPECT_NE(f->tag(), earlier);
    tags.push_back(f->tag());
  }
}

TEST(ClientRequests, EchoWaitsForTheReplyCarryingItsTag) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  auto server = std::async(std::launch::async, [&] {
    auto request = readFrame(*s.server);
    if (!request || !request->is(MessageType::Echo)) return false;
    // The untagged reply comes first, so a client that matched by type alone would return early
    // and leave the wrong reply behind.
    return s.server->write(concat(frameOf(*message(MessageType::EchoReply, {})),
                                  frameOf(*replyTo(*request, MessageType::EchoReply, {}))));
  });
  EXPECT_TRUE(s.client->echo(kWaitMs));
  EXPECT_TRUE(server.get());
  auto other = s.client->receive(kWaitMs);  // the reply without our tag was kept, not taken
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->is(MessageType::EchoReply));

  auto start = Clock::now();
  EXPECT_FALSE(s.client->echo(50));  // the server stays silent now
  // Returning early would be wrong as well, for example when some other message ended the wait.
  // The 5 ms of slack allow for clock rounding.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

TEST(ClientRequests, ReverseClientListIsTheTextBeforeTheNul) {
  struct Case {
    Bytes payload;
    std::string list;
  };
  // An empty list is still an answer: the payload of a single NUL must give a value holding "",
  // not the empty optional that stands for a timeout.
  const Case cases[] = {
      {text("127.0.0.5:7573,127.0.0.6:9000"), "127.0.0.5:7573,127.0.0.6:9000"},
      {Bytes{0}, ""},
      {text("a:1", false), "a:1"},  // no NUL at all: the whole payload
      {concat(text("a:1"), text("junk")), "a:1"},
  };
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto server = std::async(std::launch::async, [&] {
      auto request = readFrame(*s.server);
      // The list answer has an all-zero header apart from type and length.
      return request && request->is(MessageType::ReverseClientListRequest) &&
             s.server->write(frameOf(*message(MessageType::ReverseClientList, c.payload)));
    });
    // The answer carries no tag to match, so the client can recognise it only by its type.
    auto list = s.client->reverseClientList(kWaitMs);
    EXPECT_TRUE(server.get());
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, c.list);
  }
}

// ---- server information -----------------------------------------------------------------------

void put(Bytes& b, std::size_t at, const std::string& s) { std::memcpy(&b[at], s.data(), s.size()); }

// Sets each field to a value of its own and checks it after parsing, so an offset that is off by
// one shows up in the field concerned.
TEST(ServerInfoParsing, ReadsEveryFieldAtItsOffset) {
  Bytes p(724, 0);
  p[0] = 8;
  put(p, 1, "Nimbrel");
  put(p, 129, "qz00000000c0ffee42");
  // The device limit is little-endian: the bytes 34 12 read as 0x1234. The relay pin further down
  // runs the other way round.
  p[166] = 0x34, p[167] = 0x12;
  for (int i = 0; i < 16; ++i) p[168 + i] = std::uint8_t(0xa0 + i);
  p[184] = 4, p[185] = 8, p[186] = 4;
  p[187] = 1;
  put(p, 188, "appliance");
  put(p, 444, "eth0");
  p[700] = 1, p[701] = 1;
  for (int i = 0; i < 16; ++i) p[702 + i] = std::uint8_t(i + 1);
  // The pin is big-endian, so 01 02 03 04 reads as 0x01020304. Distinct bytes make a swapped order
  // visible.
  p[718] = 0x01, p[719] = 0x02, p[720] = 0x03, p[721] = 0x04;
  p[722] = 1;
  p[723] = 0x55;  // reserved: must not leak into any field

  auto m = message(MessageType::ServerInfo, p);
  // The 724 bytes of payload follow a 33-byte header.
  ASSERT_EQ(m->size(), 757u);
  auto info = parseServerInfo(*m);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->marker, 8);
  EXPECT_EQ(info->name, "Nimbrel");
  EXPECT_EQ(info->serial, "qz00000000c0ffee42");
  EXPECT_EQ(info->deviceLimit, 0x1234);
  EXPECT_EQ(uuidText(info->uuid), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(std::vector<int>(info->version, info->version + 3), (std::vector<int>{4, 8, 4}));
  EXPECT_TRUE(info->remoteAdmin);
  EXPECT_EQ(info->hostName, "appliance");
  EXPECT_EQ(info->interfaceName, "eth0");
  EXPECT_TRUE(info->relayPresent);
  EXPECT_TRUE(info->relayEnabled);
  EXPECT_TRUE(info->relayAccepted);
  EXPECT_EQ(info->relayId[0], 1);
  EXPECT_EQ(info->relayId[15], 16);
  EXPECT_EQ(info->relayPin, 0x01020304u);

  // Parses again with just the four flags cleared, to show that they follow their bytes and are
  // not simply set.
  p[187] = 0, p[700] = 0, p[701] = 0, p[722] = 0;
  auto off = parseServerInfo(*message(MessageType::ServerInfo, p));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->remoteAdmin || off->relayPresent || off->relayEnabled || off->relayAccepted);
}

TEST(ServerInfoParsing, TextsFillingTheirFieldsStayInsideThem) {
  // Each text fills its field to the last byte, so there is no NUL to stop at: the name ends at 1
  // + 128 = 129 where the serial begins, the host at 188 + 256 = 444 where the interface begins. A
  // reader that searched only for a NUL would run on into the next field.
  Bytes p(724, 0);
  std::memset(&p[1], 'N', 128);
  std::memset(&p[129], 'S', 37);
  std::memset(&p[188], 'H', 256);
  std::memset(&p[444], 'I', 256);
  auto info = parseServerInfo(*message(MessageType::ServerInfo, p));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, std::string(128, 'N'));
  EXPECT_EQ(info->serial, std::string(37, 'S'));
  EXPECT_EQ(info->hostName, std::string(256, 'H'));
  EXPECT_EQ(info->interfaceName, std::string(256, 'I'));
}

// One byte too few or too many is refused, and so is the right length under the other message
// type; the two layouts cannot stand in for each other.
TEST(ServerInfoParsing, RefusesAWrongLengthOrType) {
  EXPECT_FALSE(parseServerInfo(*message(MessageType::ServerInfo, Bytes(723))));
  EXPECT_FALSE(parseServerInfo(*message(MessageType::ServerInfo, Bytes(725))));
  EXPECT_FALSE(parseServerInfo(*message(MessageType::ServerInfoChanged, Bytes(724))));
  EXPECT_FALSE(parseServerInfoChanged(*message(MessageType::ServerInfoChanged, Bytes(191))));
  EXPECT_FALSE(parseServerInfoChanged(*message(MessageType::ServerInfo, Bytes(192))));
}

TEST(ServerInfoParsing, ChangedNoticeHasItsOwnOffsets) {
  // The notice packs the shared fields differently from the full answer: the name starts at 0
  // instead of 1, the relay flags sit at 169 and 170 instead of 700 and 701, and the last byte,
  // 191, holds the accepted flag. The pin is big-endian here too.
  Bytes p(192, 0);
  put(p, 0, "Renamed");
  put(p, 128, "qz1");
  p[169] = 1, p[170] = 0;
  for (int i = 0; i < 16; ++i) p[171 + i] = std::uint8_t(0xf0 + i);
  p[187] = 0xde, p[188] = 0xad, p[189] = 0xbe, p[190] = 0xef;
  p[191] = 1;
  auto info = parseServerInfoChanged(*message(MessageType::ServerInfoChanged, p));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Renamed");
  EXPECT_EQ(info->serial, "qz1");
  EXPECT_EQ(info->deviceLimit, 0);
  EXPECT_TRUE(info->relayPresent);
  EXPECT_FALSE(info->relayEnabled);
  EXPECT_EQ(info->relayId[0], 0xf0);
  EXPECT_EQ(info->relayId[15], 0xff);
  EXPECT_EQ(info->relayPin, 0xdeadbeefu);
  EXPECT_TRUE(info->relayAccepted);
}

TEST(UuidText, GroupsSixteenBytesInLowercaseHex) {
  // Bytes are printed in the order they are stored, in groups of 4, 2, 2, 2 and 6, with no
  // swapping: the leading byte 1b also opens the text. The zero case checks that leading zeros are
  // kept.
  const std::pair<std::array<uint8_t, 16>, const char*> cases[] = {
      {{}, "00000000-0000-0000-0000-000000000000"},
      {{0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x11, 0xd2, 0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27},
       "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(uuidText(bytes), expected);
}

// ---- texts of the command-line tool -----------------------------------------------------------

TEST(ToolTarget, ReadsHostAndOptionalPortIncludingIPv6) {
  struct Case {
    const char* text;
    std::optional<Target> expected;
  };
  // Port 0 in the result means that none was given. A typed ":0" is therefore refused, as it could
  // not be told from a missing port. 65536 is the first number too large for a port.
  const Case cases[] = {
      {"127.0.0.1", Target{"127.0.0.1", 0}},
      {"127.0.0.1:7574", Target{"127.0.0.1", 7574}},
      {"localhost:1", Target{"localhost", 1}},
      {"[::1]:7575", Target{"::1", 7575}},
      {"[::1]", Target{"::1", 0}},
      {"::1", Target{"::1", 0}},  // several colons: a bare IPv6 address, not a port
      {"fe80::1:7575", Target{"fe80::1:7575", 0}},
      {"", std::nullopt},
      {":7575", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:75x", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]7575", std::nullopt},
      {"[::1", std::nullopt},
      {"[]:7575", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseTarget(c.text);
    // ASSERT rather than EXPECT, because the lines below read both values and may do so only when
    // both exist.
    ASSERT_EQ(t.has_value(), c.expected.has_value());
    if (t) {
      EXPECT_EQ(t->host, c.expected->host);
      EXPECT_EQ(t->port, c.expected->port);
    }
  }
}

TEST(ToolText, JsonStringsEscapeWhatJsonForbidsAndReplaceBrokenUtf8) {
  // Each byte that does not belong to a valid UTF-8 sequence becomes its own U+FFFD, so the three
  // bytes of an encoded surrogate give three. The string with the NUL is built with an explicit
  // length of 13, since a plain literal would end at that NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0tab\tnl\n\x1f\x7f", 13), R"("nul\u0000tab\u0009nl\u000a\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c\""},
      {"\xff", R"("\ufffd")"},
      {"\xc3", R"("\ufffd")"},                      // cut short at the end
      {"\xc3(", R"("\ufffd(")"},                    // a continuation byte missing
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(jsonString(in), out) << in;
  // printable() is for terminals: control characters, the escape byte and DEL among them, become
  // '?', while valid UTF-8 stays as it is.
  EXPECT_EQ(printable(std::string("a\x1b[2Jb\x7f\xc3\xa9", 9)), "a?[2Jb?\xc3\xa9");
}

// One filled-in server shared by the text and the JSON test. The pin lies above 2147483647, so
// printing it as a signed number would show a negative value.
ServerInfo sampleInfo() {
  ServerInfo info;
  info.name = "Nimbrel";
  info.serial = "qz00000000c0ffee42";
  info.hostName = "appliance";
  info.interfaceName = "eth0";
  info.uuid = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x11, 0xd2, 0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};
  info.version[0] = 4, info.version[1] = 8, info.version[2] = 4;
  info.relayPresent = true;
  info.relayId[15] = 0xab;
  info.relayPin = 4000000000u;
  return info;
}

TEST(ToolText, ServerInformationForPeople) {
  ServerInfo info = sampleInfo();
  // Id and pin appear here in a compact form meant for typing, unlike the hex digits and the
  // decimal number in the JSON: pin 4000000000 is shown as 76U3eF.
  EXPECT_EQ(serverInfoText(info),
            "Server   Nimbrel (qz00000000c0ffee42)\n"
            "Version  4.8.4\n"
            "Host     appliance\n"
            "Session  1b4e28ba-2fa1-11d2-883f-0016d3cca427 on eth0\n"
            "Admin    off\n"
            "Relay    present, disabled, not accepted (--id 1111111111111113x --pin 76U3eF)\n");
  info.relayPresent = false;
  info.remoteAdmin = true;
  // Without an interface name the " on ..." part disappears, and the find below includes the
  // newline straight after the uuid to prove it.
  info.interfaceName.clear();
  // A name comes from the network and could carry terminal control sequences. Both the escape and
  // the bell must come out as '?'.
  info.name = "evil\x1b]0;x\x07";
  std::string text = serverInfoText(info);
  EXPECT_NE(text.find("Server   evil?]0;x? (qz"), std::string::npos) << text;
  EXPECT_NE(text.find("Session  1b4e28ba-2fa1-11d2-883f-0016d3cca427\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Admin    on\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Relay    absent\n"), std::string::npos) << text;
}

TEST(ToolText, ServerInformationAsOneJsonLine) {
  ServerInfo info = sampleInfo();
  // A quote, a backslash and a newline in one field show that the texts are escaped on their way
  // into the object, which also keeps the output on one line.
  info.hostName = "a\"b\\c\n";
  info.relayEnabled = info.relayAccepted = true;
  EXPECT_EQ(serverInfoJson(info),
            R"({"name":"Nimbrel","serial":"qz00000000c0ffee42","version":"4.8.4","host":"a\"b\\c\u000a",)"
            R"("interface":"eth0","uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","remoteAdmin":false,)"
            R"("relay":{"present":true,"enabled":true,"accepted":true,"id":"000000000000000000000000000000ab",)"
            R"("pin":4000000000}})");
}

// ---- connecting and reverse connections -------------------------------------------------------

TEST(ClientConnect, ReachesIPv4AndIPv6AndNamesThePeer) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1:"}, {"localhost", ""}, {"::1", "[::1]:"}, {"[::1]", "[::1]:"}};
  for (const auto& [host, peerStart] : cases) {
    SCOPED_TRACE(host);
    // The expected bracket tells which loopback address to listen on, and also whether a failed
    // listen may be excused below.
    bool v6 = std::string(peerStart).find('[') == 0;
    FakeServer fake(v6 ? "::1" : "127.0.0.1");
    if (!fake.listening()) {
      ASSERT_TRUE(v6) << "cannot listen on 127.0.0.1";
      continue;  // a sandbox without IPv6 loopback
    }
    std::string error;
    auto c = Connection::connect(host, fake.port(), nullptr, &error, kWaitMs);
    ASSERT_TRUE(c) << error;
    std::string peer = c->describePeer();
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(peer.rfind(std::string(peerStart), 0), 0u) << peer;
    // Searches for the last colon, because an IPv6 address holds several and only the last one
    // stands before the port.
    EXPECT_EQ(peer.substr(peer.rfind(':') + 1), std::to_string(fake.port()));
    int fd = fake.acceptFd();
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
}

TEST(ClientConnect, FailsWithAReason) {
  int port = 0;
  // Listening and closing again yields a port number that was free a moment ago, so the connection
  // is refused at once instead of running into the timeout.
  int fd = listenOn("127.0.0.1", &port);
  ASSERT_GE(fd, 0);
  close(fd);  // nothing listens there now
  std::string error;
  EXPECT_FALSE(Connection::connect("127.0.0.1", port, nullptr, &error, kWaitMs));
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
  // Cleared so that the next check cannot be met by text left over from the first failure.
  error.clear();
  EXPECT_FALSE(Connection::connect("127.0.0.1", 0, nullptr, &error, kWaitMs));
  EXPECT_NE(error.find("invalid port"), std::string::npos) << error;
}

TEST(ReverseListener, AcceptsTheServersConnectionAndCountsIt) {
  ReverseListener listener;
  std::string error;
  // Port 0 lets the system choose; port() then tells which one to call.
  ASSERT_TRUE(listener.listen("127.0.0.1", 0, &error)) << error;
  ASSERT_GT(listener.port(), 0);
  // With nobody calling, accept has to come back after its 20 ms, and the attempt must not be
  // counted.
  EXPECT_FALSE(listener.accept(nullptr, 20, &error));
  EXPECT_EQ(listener.acceptedCount(), 0);

  int server = connectTo("127.0.0.1", listener.port());  // the server calling its reverse client
  ASSERT_GE(server, 0);
  RawPeer serverEnd(server);
  // Written before the listener accepts. The kernel holds the bytes for the pending connection, so
  // the first receive must still find them.
  ASSERT_TRUE(serverEnd.write(frameOf(*ping())));
  auto c = listener.accept(nullptr, kWaitMs, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(listener.acceptedCount(), 1);
  auto m = c->receive(kWaitMs);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is(MessageType::Ping));
  EXPECT_EQ(c->describePeer().rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(listener.accept(nullptr, 20, &error));
  EXPECT_EQ(listener.acceptedCount(), 1);
}

TEST(ReverseListener, RefusesANonNumericAddress) {
  ReverseListener listener;
  std::string error;
  // The reserved .invalid domain does not resolve, so no lookup can turn this into an address. The
  // failure must also leave a reason in error.
  EXPECT_FALSE(listener.listen("localhost.invalid", 0, &error));
  EXPECT_FALSE(error.empty());
}

// ---- TLS --------------------------------------------------------------------------------------

struct Drbg {
  // Both contexts are initialised before seeding, because the seed call draws from the entropy
  // context and the destructor frees both whatever its outcome.
  Drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  }
  ~Drbg() {
    // The generator keeps a pointer to its entropy source, so it is freed first. For the same
    // reason a Drbg has to outlive whatever was given a pointer to it.
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

// Paths of the PEM files, not their contents; the files live as long as the directory they were
// made in.
struct CertFiles {
  std::string cert, key;
};

// A fresh self-signed P-256 certificate and its key as PEM files in `dir`.
CertFiles makeCertificate(const qvtest::TempDir& dir, const std::string& name) {
  // Needed twice: for generating the key and again for signing the certificate.
  Drbg random;
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random, &random.drbg);

  mbedtls_x509write_cert crt;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&crt, &key);
  // Subject and issuer share one key and, below, one name. That makes the certificate self-signed,
  // so it can serve as its own trust anchor.
  mbedtls_x509write_crt_set_issuer_key(&crt, &key);
  std::string dn = "CN=" + name;
  mbedtls_x509write_crt_set_subject_name(&crt, dn.c_str());
  mbedtls_x509write_crt_set_issuer_name(&crt, dn.c_str());
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  mbedtls_mpi_lset(&serial, 1);
  mbedtls_x509write_crt_set_serial(&crt, &serial);
  // A fixed, wide span, so the certificate is valid whatever day the test runs.
  mbedtls_x509write_crt_set_validity(&crt, "20200101000000", "20991231235959");
  // Marks the certificate as a CA with no limit on the chain length, because the tests hand the
  // same file to the other side as the CA to verify against.
  mbedtls_x509write_crt_set_basic_constraints(&crt, 1, -1);

  unsigned char pem[4096] = {};
  CertFiles files{dir / (name + ".crt"), dir / (name + ".key")};
  // The file is written only on success. If a step failed it stays missing, and the handshake that
  // needs it fails later. The PEM text ends in a NUL, so it can be passed on as a string.
  if (mbedtls_x509write_crt_pem(&crt, pem, sizeof pem, mbedtls_ctr_drbg_random, &random.drbg) == 0)
    qvtest::writeFile(files.cert, reinterpret_cast<char*>(pem));
  // The buffer serves the certificate and then the key, so the first text is wiped before the
  // second is written.
  std::memset(pem, 0, sizeof pem);
  if (mbedtls_pk_write_key_pem(&key, pem, sizeof pem) == 0) qvtest::writeFile(files.key, reinterpret_cast<char*>(pem));
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_pk_free(&key);
  return files;
}

// The write callback of the TLS session. mbedTLS hands back the pointer given to set_bio, here the
// address of the peer's descriptor.
int serverSend(void* fd, const unsigned char* buffer, size_t length) {
  ssize_t n = ::send(*static_cast<int*>(fd), buffer, length, MSG_NOSIGNAL);
  return n >= 0 ? int(n) : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int serverReceive(void* fd, unsigned char* buffer, size_t length) {
  ssize_t n = recv(*static_cast<int*>(fd), buffer, length, 0);
  // A timeout is reported as a hard error rather than as "want read". The blocking calls in the
  // peer then fail instead of asking for a retry that nobody makes.
  return n >= 0 ? int(n) : MBEDTLS_ERR_SSL_INTERNAL_ERROR;  // includes the receive time limit
}

// The server's end of a TLS session, blocking, as qvusbd runs it: the TLS server.
class TlsServerPeer : public Peer {
 public:
  using Peer::write;
  // With clientCa set, a client certificate is required and verified against it.
  TlsServerPeer(int fd, const CertFiles& own, const std::string& clientCa) : fd_(fd) {
    // Set before the handshake, so a client that stops halfway through cannot hang the server's
    // thread.
    limitReceiveTime(fd, kWaitMs);
    // All contexts are initialised before anything can fail, so the destructor may free them in
    // whatever state they are. Errors in the set-up calls are not reported here; they show when
    // handshake() fails.
    mbedtls_x509_crt_init(&cert_);
    mbedtls_x509_crt_init(&ca_);
    mbedtls_pk_init(&key_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ssl_init(&ssl_);
    mbedtls_x509_crt_parse_file(&cert_, own.cert.c_str());
    mbedtls_pk_parse_keyfile(&key_, own.key.c_str(), nullptr);
    // The TLS role is fixed as server and does not depend on who opened the TCP connection: in the
    // reverse case this end dials out and still acts as the server.
    mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_.drbg);
    // The configuration keeps pointers to the certificate and key, as it does to the CA below, so
    // they are members that live as long as the session.
    mbedtls_ssl_conf_own_cert(&config_, &cert_, &key_);
    if (!clientCa.empty()) {
      mbedtls_x509_crt_parse_file(&ca_, clientCa.c_str());
      mbedtls_ssl_conf_ca_chain(&config_, &ca_, nullptr);
      mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
    } else {
      // In this mode the server does not ask for a client certificate, so the tests with an empty
      // clientCa need none.
      mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_NONE);
    }
    mbedtls_ssl_setup(&ssl_, &config_);
    // The session stores the address of fd_, so the object must not move after this. The tests
    // keep it on the stack or behind a unique_ptr.
    mbedtls_ssl_set_bio(&ssl_, &fd_, serverSend, serverReceive, nullptr);
  }
  ~TlsServerPeer() override {
    // Freed from the user to the used: the session points to the configuration, which points to
    // key and certificates. random_ is a member, so it outlasts this body. The socket closes last
    // and without a TLS closing message.
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&ca_);
    mbedtls_x509_crt_free(&cert_);
    close(fd_);
  }
  // One call is enough: the socket blocks and the callbacks do not ask for a retry, so the
  // handshake either completes or fails for good.
  bool handshake() { return mbedtls_ssl_handshake(&ssl_) == 0; }
  bool clientSentCertificate() const { return mbedtls_ssl_get_peer_cert(&ssl_) != nullptr; }
  bool read(void* buffer, std::size_t length) override {
    auto* p = static_cast<unsigned char*>(buffer);
    while (length) {
      // One call yields at most what is left of a single TLS record, so a large frame takes
      // several. Zero, a negative code and the time limit all end the read.
      int n = mbedtls_ssl_read(&ssl_, p, length);
      if (n <= 0) return false;
      p += n;
      length -= std::size_t(n);
    }
    return true;
  }
  bool write(const void* buffer, std::size_t length) override {
    auto* p = static_cast<const unsigned char*>(buffer);
    while (length) {
      // mbedTLS takes at most one record's worth of data for each call and returns how much it
      // took, hence the loop.
      int n = mbedtls_ssl_write(&ssl_, p, length);
      if (n <= 0) return false;
      p += n;
      length -= std::size_t(n);
    }
    return true;
  }

 private:
  int fd_;
  Drbg random_;
  mbedtls_x509_crt cert_, ca_;
  mbedtls_pk_context key_;
  mbedtls_ssl_config config_;
  mbedtls_ssl_context ssl_;
};

struct ClientTls : ::testing::Test {
  // Must stay first: members are initialised in order of declaration, and the two certificates
  // below are written into this directory. Each test gets its own directory and fresh keys.
  qvtest::TempDir dir;
  CertFiles server = makeCertificate(dir, "server");
  CertFiles client = makeCertificate(dir, "client");
};

TEST_F(ClientTls, VerifiesTheServerPresentsItsCertificateAndCarriesFrames) {
  FakeServer fake;
  // The fake server needs its own thread because a handshake goes back and forth, and both ends
  // block in it. The result is a reason for failure, with an empty string for success, so the main
  // thread can report what went wrong.
  auto serverSide = std::async(std::launch::async, [&]() -> std::string {
    int fd = fake.acceptFd();
    if (fd < 0) return "no connection";
    // Passing the client's certificate as the CA makes it mandatory: without it the handshake
    // fails.
    TlsServerPeer peer(fd, server, client.cert);
    if (!peer.handshake()) return "handshake failed";
    if (!peer.clientSentCertificate()) return "no client certificate";
    for (int i = 0; i < 2; ++i) {  // one plain frame, one compressed
      auto f = readFrame(peer);
      if (!f || !peer.write(f->wire())) return "frame lost";
    }
    return "";
  });
  TlsOptions tls{server.cert, client.cert, client.key};
  std::string error;
  auto c = Connection::connect("127.0.0.1", fake.port(), &tls, &error, kWaitMs);
  ASSERT_TRUE(c) << error;
  // With the header these are messages of 73 and 2033 bytes, one below and one above the size from
  // which Auto compresses.
  for (std::size_t size : {40u, 2000u}) {
    auto m = message(MessageType::BulkTransfer, compressible(size), std::uint32_t(size));
    ASSERT_TRUE(c->send(*m));
    auto back = c->receive(kWaitMs);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytesOf(*back), bytesOf(*m));
    EXPECT_EQ(c->lastFrameCompressed(), size > 384);
  }
  EXPECT_EQ(serverSide.get(), "");
}

TEST_F(ClientTls, RefusesAServerItCannotVerify) {
  qvtest::TempDir other;
  CertFiles stranger = makeCertificate(other, "stranger");
  FakeServer fake;
  auto serverSide = std::async(std::launch::async, [&] {
    int fd = fake.acceptFd();
    // True is the wrong answer here: the test expects the handshake to fail, so a connection that
    // did not arrive must not look like that failure.
    if (fd < 0) return true;
    TlsServerPeer peer(fd, server, "");
    return peer.handshake();
  });
  // The client trusts only the stranger, while the server presents its own certificate. The client
  // breaks off, so the server's handshake fails too, which the last line checks.
  TlsOptions tls{stranger.cert, "", ""};
  std::string error;
  EXPECT_FALSE(Connection::connect("127.0.0.1", fake.port(), &tls, &error, kWaitMs));
  EXPECT_NE(error.find("TLS handshake failed"), std::string::npos) << error;
  EXPECT_FALSE(serverSide.get());
}

TEST_F(ClientTls, WithoutACaAnyServerCertificateIsAccepted) {
  FakeServer fake;
  auto serverSide = std::async(std::launch::async, [&] {
    int fd = fake.acceptFd();
    if (fd < 0) return false;
    TlsServerPeer peer(fd, server, "");
    // The peer may be gone before the client reads. The ping then waits in the client's socket and
    // has to be delivered all the same.
    return peer.handshake() && peer.write(frameOf(*ping()));
  });
  TlsOptions tls;
  std::string error;
  auto c = Connection::connect("127.0.0.1", fake.port(), &tls, &error, kWaitMs);
  ASSERT_TRUE(c) << error;
  auto m = c->receive(kWaitMs);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is(MessageType::Ping));
  EXPECT_TRUE(serverSide.get());
}

TEST_F(ClientTls, HandshakeGivesUpWhenTheServerStaysSilent) {
  FakeServer fake;
  TlsOptions tls;
  std::string error;
  auto start = Clock::now();
  // Nobody accepts, yet the kernel completes the TCP connection from the backlog. The client
  // therefore gets as far as waiting for the server's handshake message, and there the 100 ms must
  // run out.
  EXPECT_FALSE(Connection::connect("127.0.0.1", fake.port(), &tls, &error, 100));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kWaitMs));
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST_F(ClientTls, ReverseListenerRunsTheClientHandshake) {
  ReverseListener listener;
  std::string error;
  ASSERT_TRUE(listener.listen("127.0.0.1", 0, &error)) << error;
  auto serverSide = std::async(std::launch::async, [&] {
    int fd = connectTo("127.0.0.1", listener.port());
    if (fd < 0) return false;
    TlsServerPeer peer(fd, server, "");  // the server opens the TCP connection but is the TLS server
    if (!peer.handshake() || !peer.write(frameOf(*message(MessageType::DeviceDescription, {}, 5)))) return false;
    auto f = readFrame(peer);
    // Waits for the client's answer before the peer closes, so the test covers both directions
    // over the reversed connection.
    return f && f->is(MessageType::Liveness);
  });
  TlsOptions tls{server.cert, "", ""};
  // accept() includes the handshake, so it returns only once the fake server's thread has done its
  // part. The CA in the options makes the client verify its caller.
  auto c = listener.accept(&tls, kWaitMs, &error);
  ASSERT_TRUE(c) << error;
  auto m = c->receive(kWaitMs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address(), 5u);
  ASSERT_TRUE(c->send(qv::Message(MessageType::Liveness, 0)));
  EXPECT_TRUE(serverSide.get());
}

// One thread sends while another receives, over TLS (one shared library context) and plain TCP;
// the server end sends every frame straight back.
TEST_F(ClientTls, OneThreadSendsWhileAnotherReceives) {
  constexpr int kMessages = 300;
  auto payloadFor = [](int i) {
    // Sizes vary between 0 and 2999: message 0 is empty, and message 100 has 3700 % 3000 = 700
    // bytes. Odd numbers compress and even ones do not, so plain and compressed frames alternate
    // on the stream. The result depends on i alone, so the receiver can rebuild what was sent.
    std::size_t size = std::size_t(i * 37 % 3000);
    return i % 2 ? compressible(size) : incompressible(size, unsigned(i));
  };
  for (bool useTls : {true, false}) {
    SCOPED_TRACE(useTls ? "TLS" : "plain");
    FakeServer fake;
    auto serverSide = std::async(std::launch::async, [&] {
      int fd = fake.acceptFd();
      if (fd < 0) return 0;
      // Held through the base class so that the echo loop below serves both kinds of connection.
      std::unique_ptr<Peer> peer;
      if (useTls) {
        // Kept under its own type until the handshake is done, because Peer has no such step.
        auto tlsPeer = std::make_unique<TlsServerPeer>(fd, server, "");
        if (!tlsPeer->handshake()) return 0;
        peer = std::move(tlsPeer);
      } else {
        peer = std::make_unique<RawPeer>(fd);
      }
      int echoed = 0;
      for (; echoed < kMessages; ++echoed) {
        auto f = readFrame(*peer);
        // Ends at the first failure; the count returned then falls short of kMessages and the last
        // check reports it.
        if (!f || !peer->write(f->wire())) break;
      }
      return echoed;
    });
    TlsOptions tls;
    std::string error;
    auto c = Connection::connect("127.0.0.1", fake.port(), useTls ? &tls : nullptr, &error, kWaitMs);
    ASSERT_TRUE(c) << error;
    // Sends without waiting for replies, so the client's send and receive really overlap on one
    // connection. That overlap is what this test is about.
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i)
        if (!c->send(*message(MessageType::BulkTransfer, payloadFor(i), std::uint32_t(i)))) break;
    });
    int matched = 0;
    for (int i = 0; i < kMessages; ++i) {
      auto m = c->receive(kWaitMs);
      if (!m) break;
      // Adds 1 only when both the number and the content fit. The address carries the message's
      // index, and since the echo keeps the order, the i-th frame received must be the i-th one
      // sent.
      matched += m->address() == std::uint32_t(i) &&
                 Bytes(m->payload(), m->payload() + m->payloadLength()) == payloadFor(i);
    }
    if (matched != kMessages) c->shutdown();  // unblocks a sender stuck behind a full server end
    // Joined before the checks and before c goes away: the thread uses the connection, and
    // destroying a thread that is still joinable ends the program.
    sender.join();
    EXPECT_EQ(matched, kMessages);
    EXPECT_EQ(serverSide.get(), kMessages);
  }
}

// ---- device catalogue -------------------------------------------------------------------------

Bytes sequence(std::uint8_t first, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(first + i);
  return b;
}

// Like put() for raw bytes, and just as unchecked: the bytes must fit behind the given offset.
void putBytes(Bytes& b, std::size_t at, const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), b.begin() + at); }

// Every field holds a value of its own, so a field read at a wrong offset or with a wrong size
// shows. Product, serial and client host fill their whole fields (no NUL); the nickname has junk
// after its NUL.
Bytes fullDescriptionPayload() {
  Bytes p(539, 0);
  // Both ids are little-endian: 6d 04 reads as 0x046d and 2b c5 as 0xc52b.
  p[0] = 0x6d, p[1] = 0x04, p[2] = 0x2b, p[3] = 0xc5;
  put(p, 4, "Logitech");
  put(p, 68, std::string(64, 'P'));
  // The device's address within the payload, little-endian, so 04 03 02 01 reads as 0x01020304. It
  // is separate from the address in the message header.
  p[132] = 0x04, p[133] = 0x03, p[134] = 0x02, p[135] = 0x01;
  p[136] = 3;
  putBytes(p, 137, sequence(0xa0, 16));
  putBytes(p, 153, {127, 0, 0, 9});
  // The explicit length of 10 keeps the NUL and the four bytes behind it, which a plain literal
  // would lose. The parser must stop at "Mouse".
  put(p, 157, std::string("Mouse\0junk", 10));
  p[221] = 2, p[222] = 3, p[223] = 0x03, p[224] = 0x01, p[225] = 0x02;
  put(p, 226, "alice");
  putBytes(p, 290, sequence(0xb0, 16));
  put(p, 306, std::string(128, 'S'));
  put(p, 434, std::string(64, 'H'));
  p[498] = 1, p[499] = 4;
  p[500] = 0x0d, p[501] = 0x0c, p[502] = 0x0b, p[503] = 0x0a;
  putBytes(p, 504, sequence(0xc0, 16));
  p[520] = 0x77;  // reserved
  putBytes(p, 521, sequence(0xd0, 16));
  p[537] = 0x88;  // reserved
  p[538] = 7;
  return p;
}

template <std::size_t N>
std::array<std::uint8_t, N> arrayOf(const Bytes& b) {
  // The source must hold at least N bytes; anything beyond them is ignored.
  std::array<std::uint8_t, N> a{};
  std::copy(b.begin(), b.begin() + N, a.begin());
  return a;
}

TEST(DeviceDescriptionParsing, ReadsEveryFieldAtItsOffset) {
  auto d = parseDeviceDescription(*message(MessageType::DeviceDescription, fullDescriptionPayload()));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->vendorId, 0x046d);
  EXPECT_EQ(d->productId, 0xc52b);
  EXPECT_EQ(d->manufacturer, "Logitech");
  EXPECT_EQ(d->product, std::string(64, 'P'));
  EXPECT_EQ(d->address, 0x01020304u);
  EXPECT_EQ(d->state, 3);
  EXPECT_EQ(d->uuid, arrayOf<16>(sequence(0xa0, 16)));
  EXPECT_EQ(d->ipv4, (std::array<std::uint8_t, 4>{127, 0, 0, 9}));
  // The junk behind the NUL must not show, while the full-width texts above and below must come
  // out whole.
  EXPECT_EQ(d->nickname, "Mouse");
  EXPECT_EQ(d->numConfigurations, 2);
  EXPECT_EQ(d->numInterfaces, 3);
  EXPECT_EQ(d->interfaceClass, 3);
  EXPECT_EQ(d->interfaceSubClass, 1);
  EXPECT_EQ(d->interfaceProtocol, 2);
  EXPECT_EQ(d->clientName, "alice");
  EXPECT_EQ(d->ipv6, arrayOf<16>(sequence(0xb0, 16)));
  EXPECT_EQ(d->serial, std::string(128, 'S'));
  EXPECT_EQ(d->clientHost, std::string(64, 'H'));
  EXPECT_TRUE(d->hideClientInfo);
  EXPECT_EQ(d->port, 4);
  EXPECT_EQ(d->parentAddress, 0x0a0b0c0du);
  EXPECT_EQ(d->parentContainerId, arrayOf<16>(sequence(0xc0, 16)));
  EXPECT_EQ(d->containerId, arrayOf<16>(sequence(0xd0, 16)));
  EXPECT_EQ(d->portCount, 7);
}

TEST(DeviceDescriptionParsing, RefusesAWrongLengthOrType) {
  EXPECT_FALSE(parseDeviceDescription(*message(MessageType::DeviceDescription, Bytes(538))));
  EXPECT_FALSE(parseDeviceDescription(*message(MessageType::DeviceDescription, Bytes(540))));
  EXPECT_FALSE(parseDeviceDescription(*message(MessageType::DeviceDescription, {})));
  EXPECT_FALSE(parseDeviceDescription(*message(MessageType::EchoReply, Bytes(539))));
  // The counterpart to the refusals: a payload of zeros with the right length parses, so only type
  // and length decide and the contents are not judged.
  EXPECT_TRUE(parseDeviceDescription(*message(MessageType::DeviceDescription, Bytes(539))));
}

qv::MessagePtr description(std::uint32_t address, const std::string& nickname = "") {
  Bytes p(539, 0);
  // Writes the address into the payload only. The header keeps address 0, which is why the
  // catalogue test below has to parse a description to tell whose it is.
  qv::writeLe32(&p[132], address);
  put(p, 157, nickname);
  return message(MessageType::DeviceDescription, p);
}

// A description answering the request `f`, or a reply to it of another type.
qv::MessagePtr answering(const RawFrame& f, qv::MessagePtr m) {
  // Makes a finished message an answer to f by copying the request's correlation bytes over its
  // own. Unlike replyTo, it keeps a payload and header address that were set beforehand.
  std::memcpy(m->data() + qv::kTagOffset, f.message().data() + qv::kTagOffset, qv::kCorrelationLength);
  return m;
}

TEST(ClientCatalogue, ListDevicesTakesTheDescriptionsOfItsRequestUpToTheEcho) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  auto server = std::async(std::launch::async, [&]() -> std::vector<RawFrame> {
    // listDevices sends two requests: the list and an echo right after it. No message says that a
    // list is complete, so the echo's reply marks the end.
    auto list = readFrame(*s.server);
    auto echo = readFrame(*s.server);
    if (!list || !echo) return {};
    // A description answering another client's list.
    auto otherRequest = makeRequest(MessageType::DeviceListRequest, nullptr, 0);
    auto foreign = description(55);
    // A tag that is valid but belongs to someone else, so checking merely for a tag other than
    // zero would wrongly take address 55.
    std::memcpy(foreign->data() + qv::kTagOffset, otherRequest->data() + qv::kTagOffset, 20);
    std::vector<qv::MessagePtr> sent;
    sent.push_back(answering(*list, description(11)));
    sent.push_back(description(99));  // pushed: zero tag
    sent.push_back(std::move(foreign));
    sent.push_back(answering(*list, description(12)));
    sent.push_back(message(MessageType::EchoReply, {}));  // someone else's echo reply
    sent.push_back(answering(*echo, message(MessageType::EchoReply, {})));
    sent.push_back(answering(*list, description(13)));  // after the echo reply: too late to count
    Bytes wire;
    for (const auto& m : sent) wire = concat(wire, frameOf(*m));
    s.server->write(wire);
    return {*list, *echo};
  });
  auto devices = s.client->listDevices(kWaitMs);
  auto requests = server.get();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].is(MessageType::DeviceListRequest));
  EXPECT_TRUE(requests[1].is(MessageType::Echo));
  EXPECT_NE(requests[0].tag(), Bytes(20, 0));
  EXPECT_NE(requests[0].tag(), requests[1].tag());

  ASSERT_TRUE(devices);
  // Of the seven messages only 11 and 12 count: they carry the list's tag and come before the
  // reply to this client's echo. 99 has no tag, 55 a foreign one, and 13 comes too late.
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].address, 11u);
  EXPECT_EQ((*devices)[1].address, 12u);
  // Everything else stays for later calls, in arrival order.
  std::vector<std::pair<MessageType, std::uint32_t>> rest;
  // Drains what was kept and ends once nothing more comes for 50 ms.
  while (auto m = s.client->receive(50)) {
    const bool description = m->is(MessageType::DeviceDescription);
    // Descriptions are told apart by the address in their payload, other messages by the one in
    // the header, which is 0 for the echo reply.
    rest.emplace_back(MessageType{m->type()}, description ? parseDeviceDescription(*m)->address : m->address());
  }
  EXPECT_EQ(rest, (std::vector<std::pair<MessageType, std::uint32_t>>{{MessageType::DeviceDescription, 99},
                                                                      {MessageType::DeviceDescription, 55},
                                                                      {MessageType::EchoReply, 0},
                                                                      {MessageType::DeviceDescription, 13}}));
}

TEST(ClientCatalogue, ListDevicesFailsWithoutTheEchoOrOnAMalformedAnswer) {
  struct Case {
    const char* name;
    bool malformed, echoReply;
  };
  // Without the echo reply the list may be incomplete, so the one description that arrived must
  // not be returned. In the other case the tag and the echo are right, but a 100-byte description
  // fails the whole call instead of being left out.
  for (const Case& c : {Case{"no echo reply", false, false}, Case{"a short description", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    Session s = openSession(fake);
    ASSERT_TRUE(s.client && s.server);
    auto server = std::async(std::launch::async, [&] {
      auto list = readFrame(*s.server);
      auto echo = readFrame(*s.server);
      if (!list || !echo) return false;
      auto answer = c.malformed ? message(MessageType::DeviceDescription, Bytes(100)) : description(11);
      Bytes wire = frameOf(*answering(*list, std::move(answer)));
      if (c.echoReply) wire = concat(wire, frameOf(*answering(*echo, message(MessageType::EchoReply, {}))));
      return s.server->write(wire);
    });
    // The case that has to run into the timeout gets a short one; the other must fail because of
    // its content, well within the long one.
    EXPECT_FALSE(s.client->listDevices(c.echoReply ? kWaitMs : 100));
    EXPECT_TRUE(server.get());
  }
}

// A payload of `size` zero bytes with the given bytes placed.
Bytes laidOut(std::size_t size, const std::vector<std::pair<std::size_t, Bytes>>& fields) {
  // Lets an expected payload name only the fields that matter; the size and all the other bytes,
  // which must be zero, are compared along with them.
  Bytes b(size, 0);
  for (const auto& [at, bytes] : fields) putBytes(b, at, bytes);
  return b;
}

TEST(ClientCatalogue, RequestsCarryTheirFieldsAtTheirOffsets) {
  struct Case {
    const char* name;
    std::function<bool(Connection&)> call;
    MessageType type;
    std::uint32_t address;
    Bytes payload;
  };
  // The eight bytes that open a nickname request: vendor id, product id and a four-byte address,
  // all little-endian.
  const Bytes ids = {0xb8, 0x04, 0x05, 0x00, 0x0b, 0x00, 0x00, 0x00};  // 04b8:0005 at address 11
  // The payload size is part of the format. A nickname takes 8 + 64 = 72 bytes and grows to 200
  // when a 128-byte serial follows. An ignore request stays at 133: four bytes of ids, one flag
  // for the serial and its 128-byte field. Texts are cut to leave a closing NUL, so at most 63 or
  // 127 characters go out. Port requests have no payload and put the port in the header's address.
  const Case cases[] = {
      {"nickname", [](Connection& c) { return c.setNickname(0x04b8, 0x0005, 11, "Printer"); },
       MessageType::SetNickname, 0, laidOut(72, {{0, ids}, {8, text("Printer", false)}})},
      {"nickname keyed by serial", [](Connection& c) { return c.setNickname(0x04b8, 0x0005, 11, "Cam", "XYZ"); },
       MessageType::SetNickname, 0, laidOut(200, {{0, ids}, {8, text("Cam", false)}, {72, text("XYZ", false)}})},
      {"an empty serial is none", [](Connection& c) { return c.setNickname(0x04b8, 0x0005, 11, "Cam", ""); },
       MessageType::SetNickname, 0, laidOut(72, {{0, ids}, {8, text("Cam", false)}})},
      {"empty nickname", [](Connection& c) { return c.setNickname(0x04b8, 0x0005, 11, ""); },
       MessageType::SetNickname, 0, laidOut(72, {{0, ids}})},
      {"long nickname cut to its field",
       [](Connection& c) { return c.setNickname(0x04b8, 0x0005, 11, std::string(70, 'n')); },
       MessageType::SetNickname, 0, laidOut(72, {{0, ids}, {8, Bytes(63, 'n')}})},
      {"ignore", [](Connection& c) { return c.ignoreDevice(0x0424, 0xec00); }, MessageType::IgnoreDevice, 0,
       laidOut(133, {{0, {0x24, 0x04, 0x00, 0xec}}})},
      {"ignore with serial", [](Connection& c) { return c.ignoreDevice(0x0424, 0xec00, "ABC"); },
       MessageType::IgnoreDevice, 0, laidOut(133, {{0, {0x24, 0x04, 0x00, 0xec, 1}}, {5, text("ABC", false)}})},
      {"ignore with a serial cut to its field",
       [](Connection& c) { return c.ignoreDevice(0x0424, 0xec00, std::string(200, 's')); },
       MessageType::IgnoreDevice, 0, laidOut(133, {{0, {0x24, 0x04, 0x00, 0xec, 1}}, {5, Bytes(127, 's')}})},
      {"unignore", [](Connection& c) { return c.unignoreDevice("424/ec00/ABC"); }, MessageType::UnignoreDevice, 0,
       text("424/ec00/ABC")},
      {"claim port", [](Connection& c) { return c.claimPort(1123); }, MessageType::ClaimPort, 1123, {}},
      {"release port", [](Connection& c) { return c.releasePort(1123); }, MessageType::ReleasePort, 1123, {}},
      {"autoprobe off", [](Connection& c) { return c.setAutoprobe(false); }, MessageType::AutoprobeOff, 0, {}},
      {"autoprobe on", [](Connection& c) { return c.setAutoprobe(true); }, MessageType::AutoprobeOn, 0, {}},
  };
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call(*s.client));
    auto f = readFrame(*s.server);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type(), qv::wire(c.type));
    // Read from the header, where the port requests carry their number; the others must leave it
    // at 0, even the nickname request, whose address is in the payload.
    EXPECT_EQ(qv::readLe32(f->message().data() + qv::kAddressOffset), c.address);
    EXPECT_EQ(f->payload(), c.payload);
    EXPECT_NE(f->tag(), Bytes(20, 0));
  }
}

TEST(ClientCatalogue, IgnoredDevicesIsTheTextOfTheNextAnswer) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  for (const std::string list : {"424/ec00,46d/c52b/ABC", ""}) {
    SCOPED_TRACE(list);
    auto server = std::async(std::launch::async, [&] {
      auto request = readFrame(*s.server);
      // Returns true only when the request was right and the answer was written. A description
      // goes out first, so the client has to pass over it to reach the list.
      return request && request->is(MessageType::IgnoredListRequest) && request->payload().empty() &&
             s.server->write(concat(frameOf(*message(MessageType::DeviceDescription, {})),
                                    frameOf(*message(MessageType::IgnoredList, text(list)))));
    });
    // The answer has no tag, so the next IgnoredList is taken as the reply. An empty text is a
    // value, not a failure.
    auto answer = s.client->ignoredDevices(kWaitMs);
    EXPECT_TRUE(server.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, list);
  }
}

TEST(ClientCatalogue, DevicePasswordWaitsForTheAnswerForItsAddress) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  auto server = std::async(std::launch::async, [&]() -> std::optional<RawFrame> {
    auto request = readFrame(*s.server);
    if (!request) return std::nullopt;
    // Both replies have a zero tag; only the address in the header tells them apart. The one for
    // device 22 comes first, so taking the next reply of this type would leave the wrong one in
    // the queue below.
    s.server->write(concat(frameOf(*message(MessageType::DevicePasswordReply, {}, 22)),
                           frameOf(*message(MessageType::DevicePasswordReply, {}, 21))));
    return request;
  });
  EXPECT_TRUE(s.client->setDevicePassword(21, "s3cret", kWaitMs));
  auto request = server.get();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->is(MessageType::DevicePassword));
  EXPECT_EQ(qv::readLe32(request->message().data() + qv::kAddressOffset), 21u);
  EXPECT_EQ(request->payload(), text("s3cret", false));
  auto other = s.client->receive(kWaitMs);  // the answer for another device was kept
  ASSERT_TRUE(other);
  EXPECT_EQ(other->address(), 22u);

  EXPECT_FALSE(s.client->setDevicePassword(23, "x", 50));  // no answer now
}

TEST(ClientCatalogue, EchoCollectsTheNoticesBeforeItsReply) {
  FakeServer fake;
  Session s = openSession(fake);
  ASSERT_TRUE(s.client && s.server);
  auto server = std::async(std::launch::async, [&] {
    auto echo = readFrame(*s.server);
    if (!echo || !echo->is(MessageType::Echo)) return false;
    Bytes wire;
    // Notices carry no tag either, so their place in the stream decides: those before the reply to
    // this echo belong to the call, and the one behind it does not.
    wire = concat(wire, frameOf(*message(MessageType::ErrorText, text("INSUFFICIENT_PERMISSIONS_MSG"))));
    wire = concat(wire, frameOf(*message(MessageType::EchoReply, {})));  // someone else's echo reply
    wire = concat(wire, frameOf(*message(MessageType::ErrorText, text("Device busy"))));
    wire = concat(wire, frameOf(*answering(*echo, message(MessageType::EchoReply, {}))));
    wire = concat(wire, frameOf(*message(MessageType::ErrorText, text("late"))));
    return s.server->write(wire);
  });
  auto notices = s.client->echoCollectingNotices(kWaitMs);
  EXPECT_TRUE(server.get());
  ASSERT_TRUE(notices);
  // The foreign echo reply between the two notices must not end the collection, or "Device busy"
  // would be missing.
  EXPECT_EQ(*notices, (std::vector<std::string>{kInsufficientPermissions, "Device busy"}));
  auto stale = s.client->receive(kWaitMs);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->is(MessageType::EchoReply));
  auto late = s.client->receive(kWaitMs);
  ASSERT_TRUE(late);
  EXPECT_EQ(parseNotice(*late), "late");

  // No reply comes this time, so the call must report failure rather than an empty list, which
  // would mean that the server had no complaint.
  EXPECT_FALSE(s.client->echoCollectingNotices(50));
}

// ---- device catalogue texts -------------------------------------------------------------------

DeviceDescription sampleDevice() {
  DeviceDescription d;
  d.address = 11;
  d.vendorId = 0x046d, d.productId = 0xc52b;
  d.manufacturer = "Logitech", d.product = "USB Receiver", d.serial = "", d.nickname = "Mouse";
  d.state = 1;
  d.port = 2, d.parentAddress = 1;
  d.interfaceClass = 3, d.interfaceSubClass = 1, d.interfaceProtocol = 2;
  d.numConfigurations = 1, d.numInterfaces = 3;
  return d;
}

// A device in use, with a two-byte character in one text and a control character in another, for
// the width, escaping and holder columns.
DeviceDescription heldDevice() {
  DeviceDescription d;
  d.address = 1123;
  d.vendorId = 0x0424, d.productId = 0xec00;
  d.manufacturer = "Stor\xc3\xa9", d.product = "Disk\x01", d.serial = "ABC";
  d.state = 3;
  d.port = 3, d.parentAddress = 112;
  d.interfaceClass = 8;
  d.clientName = "alice", d.clientHost = "desk";
  d.ipv4 = {127, 0, 0, 9};
  d.uuid[0] = 1;
  d.containerId = arrayOf<16>(sequence(0xd0, 16));
  d.portCount = 4;
  return d;
}

TEST(DeviceText, TableForPeopleLinesUpItsColumns) {
  EXPECT_EQ(deviceTable({}), "No devices\n");
  // The accented character takes one column; the control character is shown as '?'.
  const std::string expected =
      "ADDRESS  VID:PID    PORT  PARENT  CLASS       MANUFACTURER  PRODUCT       SERIAL  NICKNAME  STATE      HELD BY\n"
      "11       046d:c52b  2     1       03 hid      Logitech      USB Receiver  -       Mouse     available  -\n"
      "1123     0424:ec00  3     112     08 storage  Stor\xc3\xa9         Disk?         ABC     -         in use     "
      "alice@desk (127.0.0.9)\n";
  // Widths count characters, not bytes: the manufacturer column is 12 wide plus 2 of spacing, and
  // the five characters of the accented name are followed by nine spaces. Counting its six bytes
  // would put the product one column too far left.
  EXPECT_EQ(deviceTable({sampleDevice(), heldDevice()}), expected);

  DeviceDescription hidden = heldDevice();
  // The flag replaces the name, host and address of the holder together, while the state still
  // shows that the device is in use.
  hidden.hideClientInfo = true;
  EXPECT_NE(deviceTable({hidden}).find("in use  (hidden)\n"), std::string::npos) << deviceTable({hidden});
}

TEST(DeviceText, HolderClassAndStateTexts) {
  DeviceDescription v6 = heldDevice();
  // With the IPv4 bytes all zero the IPv6 address is used instead, and with both zero the text is
  // empty, as the free device below shows.
  v6.ipv4 = {};
  v6.ipv6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(holderAddress(v6), "::1");
  EXPECT_EQ(holderAddress(sampleDevice()), "");
  EXPECT_TRUE(isHeld(heldDevice()));
  EXPECT_FALSE(isHeld(sampleDevice()));

  // A code without a known name is shown as bare hex digits instead of being refused; an unknown
  // state likewise keeps its number.
  const std::pair<std::uint8_t, const char*> classes[] = {
      {0x00, "00"}, {0x03, "03 hid"}, {0x08, "08 storage"}, {0x09, "09 hub"}, {0xff, "ff vendor"}, {0x42, "42"}};
  for (auto [code, expected] : classes) EXPECT_EQ(interfaceClassText(code), expected);
  const std::pair<std::uint8_t, const char*> states[] = {
      {0, "removed"}, {1, "available"}, {3, "in use"}, {2, "state 2"}};
  for (auto [state, expected] : states) EXPECT_EQ(stateText(state), expected);
}

TEST(DeviceText, JsonForProgramsHasExactlyItsKeys) {
  // Ids are decimal numbers here, unlike the hex in the table: 0x046d is 1133. A container id of
  // zeros becomes an empty string, and heldBy is null, not an object of empty texts, when nobody
  // holds the device.
  EXPECT_EQ(deviceJson(sampleDevice()),
            "{\"address\":11,\"vendorId\":1133,\"productId\":50475,\"manufacturer\":\"Logitech\","
            "\"product\":\"USB Receiver\",\"serial\":\"\",\"nickname\":\"Mouse\",\"state\":1,\"port\":2,"
            "\"parentAddress\":1,\"interfaceClass\":3,\"interfaceSubClass\":1,\"interfaceProtocol\":2,"
            "\"numConfigurations\":1,\"numInterfaces\":3,\"portCount\":0,\"containerId\":\"\","
            "\"parentContainerId\":\"\",\"hideClientInfo\":false,\"heldBy\":null}");
  EXPECT_EQ(deviceJson(heldDevice()),
            "{\"address\":1123,\"vendorId\":1060,\"productId\":60416,\"manufacturer\":\"Stor\xc3\xa9\","
            "\"product\":\"Disk\\u0001\",\"serial\":\"ABC\",\"nickname\":\"\",\"state\":3,\"port\":3,"
            "\"parentAddress\":112,\"interfaceClass\":8,\"interfaceSubClass\":0,\"interfaceProtocol\":0,"
            "\"numConfigurations\":0,\"numInterfaces\":0,\"portCount\":4,"
            "\"containerId\":\"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf\",\"parentContainerId\":\"\","
            "\"hideClientInfo\":false,"
            "\"heldBy\":{\"clientName\":\"alice\",\"clientHost\":\"desk\",\"ip\":\"127.0.0.9\"}}");
  EXPECT_EQ(deviceListJson({}), "{\"devices\":[]}");
  // Built from deviceJson itself, so this checks only the wrapping and the comma between entries.
  const std::string one = deviceJson(sampleDevice());
  EXPECT_EQ(deviceListJson({sampleDevice(), sampleDevice()}), "{\"devices\":[" + one + "," + one + "]}");
}

TEST(DeviceText, LineForEachPushedDescription) {
  // Fields without a value are left out, here the serial. A removed device, whose description
  // holds little more than its address, therefore shrinks to the short line below.
  EXPECT_EQ(deviceLine(sampleDevice()),
            "device 11 046d:c52b available, port 2 of 1, class 03 hid, manufacturer \"Logitech\", "
            "product \"USB Receiver\", nickname \"Mouse\", held by -");
  DeviceDescription removed;
  removed.address = 12;
  EXPECT_EQ(deviceLine(removed), "device 12 0000:0000 removed, class 00, held by -");
}

TEST(DeviceText, ReadsDeviceIdsAndVersions) {
  struct IdCase {
    std::string text;
    std::optional<std::string> normalised;  // deviceIdText of the result; nullopt: refused
  };
  // Ids are normalised to lower case without leading zeros, so 0424/EC00 and 424/ec00 compare as
  // equal texts. An id has at most four hex digits. Commas and slashes are refused inside a serial
  // because they separate the entries and parts of the ignored list. 127 characters is the longest
  // serial that fits its 128-byte field with a NUL.
  const IdCase ids[] = {
      {"424/ec00", "424/ec00"},
      {"0424/EC00", "424/ec00"},
      {"424/ec00/ABC-1", "424/ec00/ABC-1"},
      {"46d/0", "46d/0"},
      {"424", std::nullopt},
      {"424/", std::nullopt},
      {"/ec00", std::nullopt},
      {"12345/1", std::nullopt},
      {"xyz/1", std::nullopt},
      {"424/ec00/", std::nullopt},
      {"424/ec00/A,B", std::nullopt},
      {"424/ec00/A/B", std::nullopt},
      {"424/ec00/A\nB", std::nullopt},
      {"424/ec00/" + std::string(127, 's'), "424/ec00/" + std::string(127, 's')},
      {"424/ec00/" + std::string(128, 's'), std::nullopt},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.text);
    auto id = parseDeviceId(c.text);
    ASSERT_EQ(id.has_value(), c.normalised.has_value());
    if (id) {
      EXPECT_EQ(deviceIdText(*id), *c.normalised);
    }
  }
  // The parts are checked by themselves too, since the round trip above could hide two ids swapped
  // both in reading and in writing.
  auto withSerial = parseDeviceId("1234/5678/XYZ");
  ASSERT_TRUE(withSerial);
  EXPECT_EQ(withSerial->vendorId, 0x1234);
  EXPECT_EQ(withSerial->productId, 0x5678);
  EXPECT_EQ(withSerial->serial, "XYZ");

  EXPECT_EQ(parseVersion("5.5.8"), (std::array<std::uint8_t, 3>{5, 5, 8}));
  EXPECT_EQ(parseVersion("255.0.10"), (std::array<std::uint8_t, 3>{255, 0, 10}));
  // Each number must fit a byte, so 255 passes above and 256 fails here; missing, extra or empty
  // parts and a trailing space are refused as well.
  for (const char* bad : {"5.5", "5.5.8.1", "5.5.256", "5..8", "a.b.c", "", "5.5.8 "})
    EXPECT_FALSE(parseVersion(bad)) << bad;
}

}  // namespace
}  // namespace qvusb
