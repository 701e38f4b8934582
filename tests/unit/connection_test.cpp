// Connections in-process: a socketpair stands in for the client's stream, so the real transmit,
// receive, dispatch and ping threads, admission and the DeviceManager removal run end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "net/wire/session.hpp"
#include "pair_connection.hpp"
#include "runtime/server_state.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/transfer_handlers.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::eventually;

// One end of a socketpair as a transport; records the more-data-follows hint of every write and
// can hold writes back until released.
class PairTransport : public qvtest::SocketPairTransport {
 public:
  // The test thread and the connection's transmit thread both use this, so its fields are touched
  // only with `lock` held. It lives in the fixture, because the transport that points to it
  // belongs to the connection.
  struct Probe {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::size_t, bool>> writes;  // length, more
    bool holdWrites = false;
    // Counts the writers that have entered write() and not yet passed the hold. With holdWrites
    // false it rises and falls again under the same lock, so a waiter sees 1 only while a write is
    // really held.
    int heldWriters = 0;
  };
  // Keeps a bare pointer, so the probe has to outlive the connection that owns this transport. The
  // fixture sees to that by removing its connections in TearDown, before its members are
  // destroyed.
  PairTransport(int fd, Probe* probe) : SocketPairTransport(fd), probe_(probe) {}
  // Waits out a hold, records the write, and only then passes it to the socket. Recording first
  // means that once a client has read some bytes, the entry for them is already in the probe.
  ssize_t write(const void* buffer, std::size_t length, bool more) override {
    {
      // The guard ends with this block, before the socket write, so a write that blocks on a full
      // socket does not keep the test from taking the lock.
      std::unique_lock<std::mutex> guard(probe_->lock);
      ++probe_->heldWriters;
      // Wakes a test that waits for heldWriters to reach its value. The same condition variable
      // carries the release in the other direction, hence notify_all and a predicate on both
      // sides.
      probe_->changed.notify_all();
      while (probe_->holdWrites) probe_->changed.wait(guard);
      --probe_->heldWriters;
      probe_->writes.emplace_back(length, more);
    }
    return SocketPairTransport::write(buffer, length, more);
  }

 private:
  Probe* probe_;
};

// The prefix is kept as it arrived, so a test can tell from compressedLength whether the message
// came compressed, while `message` has messageLength bytes in both cases.
struct Frame {
  qv::FramePrefix prefix;
  std::vector<std::uint8_t> message;  // decompressed
};

// Loops because a stream socket may hand over fewer bytes than asked for. The timeout covers each
// wait for more data, not the whole read, and false stands alike for a timeout, an error and a
// closed stream.
bool readFull(int fd, void* buffer, std::size_t length, int timeoutMs = 5000) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (length) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return false;
    ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= std::size_t(n);
  }
  return true;
}

// Reads the 8-byte prefix, then either compressedLength bytes to be unpacked or, when that is 0,
// messageLength bytes as they are. The caller's timeout applies to the prefix; the body is awaited
// with the default of 5 seconds.
std::optional<Frame> readFrame(int fd, int timeoutMs = 5000) {
  std::uint8_t head[8];
  if (!readFull(fd, head, 8, timeoutMs)) return std::nullopt;
  Frame f;
  f.prefix = qv::decodePrefix(head);
  f.message.resize(f.prefix.messageLength);
  if (f.prefix.compressedLength) {
    std::vector<std::uint8_t> block(f.prefix.compressedLength);
    if (!readFull(fd, block.data(), block.size())) return std::nullopt;
    // The decompressor is told the announced length and refuses a block that yields any other, so
    // a returned frame has exactly the size its prefix gave.
    if (!qv::decompressMessage(block.data(), std::uint32_t(block.size()), f.message.data(), f.prefix.messageLength))
      return std::nullopt;
  } else if (!readFull(fd, f.message.data(), f.message.size())) {
    return std::nullopt;
  }
  return f;
}

// What the tests queue for sending: the transmit path never looks at the type.
constexpr qv::MessageType kOutgoing = qv::MessageType::BulkReply;

// Reads frames until one of `type` arrives (pings and others are skipped).
std::optional<Frame> readFrameOfType(int fd, qv::MessageType type, int timeoutMs = 5000) {
  // The deadline is checked between frames, and each read gets the full timeout again. With 200 ms
  // and an unrelated frame arriving after 150 ms, the call can last about 350 ms before it gives
  // up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = readFrame(fd, timeoutMs);
    if (!f) return std::nullopt;
    // The first byte of a message is its type. An empty message has no such byte, so the size is
    // tested first.
    if (!f->message.empty() && f->message[0] == qv::wire(type)) return f;
  }
  return std::nullopt;
}

// ASSERT_EQ returns from this helper only, which is why it must be void. The test records the
// failure but carries on after the call. MSG_NOSIGNAL turns a write to a closed stream into an
// error instead of a SIGPIPE that would end the process.
void writeBytes(int fd, const void* data, std::size_t length) {
  ASSERT_EQ(send(fd, data, length, MSG_NOSIGNAL), ssize_t(length));
}

// A compressed length of 0 in the prefix marks the body as uncompressed, whatever its size.
void sendPlain(int fd, const qv::Message& m) {
  std::uint8_t head[8];
  qv::encodePrefix(head, {0, std::uint32_t(m.size())});
  writeBytes(fd, head, 8);
  writeBytes(fd, m.data(), m.size());
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::config().clear();
    // A long ping interval and a long silence limit keep pings and timeouts out of the tests that
    // are not about them. Those that are set smaller values before they connect.
    qv::config().set("PingInterval", "100");
    qv::startupSettings().pingTimeout = 100;
    qv::startupSettings().traceMsgs = false;
    // Handlers are process-wide, so one that an earlier test replaced is cleared before the
    // standard set goes in.
    qv::clearHandlers();
    qv::registerHandlers();
    qv::createConnectionList();
    // Removals run on the DeviceManager, so it has to be up before the first connection can end.
    ASSERT_TRUE(qv::startDeviceManager());
  }
  void TearDown() override {
    // Connections go first, while the DeviceManager still runs and the probe still exists. The
    // client ends are closed after that, so the closing of a peer is not what ends a connection
    // here.
    qv::removeAllConnections("server shutdown");
    qv::stopDeviceManager();
    for (int fd : peers_) close(fd);
    qv::clearHandlers();
    qv::config().clear();
    // Startup settings are global and outlive the fixture, so later tests in the process get 9
    // back and not this fixture's 100.
    qv::startupSettings().pingTimeout = 9;
  }

  // A registered connection from 127.0.0.9 whose client end is returned.
  std::uint16_t connect(int* peer) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The socketpair has no IP address of its own, so the client's address is made up here. It is
    // what the log, the scripts and the admission count go by.
    sockaddr_storage address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = inet_addr("127.0.0.9");
    // The ids before and after are compared to make sure exactly one connection was added, since
    // addConnection does not hand back the id.
    auto before = qv::connectionIds();
    qv::addConnection(std::make_unique<PairTransport>(fds[0], &probe_), address);
    auto after = qv::connectionIds();
    EXPECT_EQ(after.size(), before.size() + 1);
    *peer = fds[1];
    // The fixture owns the client end and closes it in TearDown; tests must not close it
    // themselves. The server end, fds[0], belongs to the transport.
    peers_.push_back(fds[1]);
    // Connections are listed in the order they were added, not by number: with ids 1 and 65535
    // present, a new connection 2 is still last.
    return after.back();
  }

  // The empty callback makes this a pure lookup: the result tells whether a connection with this
  // id was found.
  bool registered(std::uint16_t id) { return qv::withAnyConnection(id, [](qv::Connection&) {}); }

  qvtest::LogCapture log_;
  PairTransport::Probe probe_;
  std::vector<int> peers_;
};

TEST(ConnectionIds, StartAtOneAndSkipZeroWhenWrapping) {
  // The counter holds the last id given out, so 41 leads to 42. From 65535 the 16-bit increment
  // gives 0, which is skipped, and the next id is 1.
  struct Case {
    std::uint16_t counter, next;
  } cases[] = {{0, 1}, {41, 42}, {65534, 65535}, {65535, 1}};
  for (const auto& c : cases) {
    qv::setConnectionIdCounter(c.counter);
    EXPECT_EQ(qv::nextConnectionId(), c.next) << "after " << c.counter;
  }
  // The counter is shared by the whole process, so it is put back for the tests that follow.
  qv::setConnectionIdCounter(0);
}

TEST(ClientIdMap, PairsLoadUntilAFromLacksItsTo) {
  qvtest::LogCapture log;
  qv::config().clear();
  // The list is read in pairs: alice maps to A, while bob has no second half. That logs one error
  // and drops bob, but the pair loaded before it stays.
  qv::config().set("ClientIdMap", "alice,A,bob");
  qv::loadClientIdMap();
  // The lookup ignores case, as the entry was written in lower case.
  EXPECT_EQ(qv::mapClientId("ALICE").value_or("-"), "A");
  EXPECT_FALSE(qv::mapClientId("bob"));
  EXPECT_EQ(log.count("LOG_ERR Invalid format for ClientIdMap"), 1);
  qv::freeClientIdMap();
  EXPECT_FALSE(qv::mapClientId("alice"));
  qv::config().clear();
}

TEST(AddressText, MappedAddressesShowInIpv4Form) {
  struct Case {
    int family;
    const char* text;
    const char* expected;
  } cases[] = {{AF_INET, "127.0.0.1", "127.0.0.1"}, {AF_INET6, "::1", "::1"}, {AF_INET6, "::ffff:127.0.0.5", "127.0.0.5"}};
  for (const auto& c : cases) {
    // Zeroing the storage first leaves the port and scope at 0, so the text depends on the family
    // and address alone.
    sockaddr_storage a{};
    a.ss_family = sa_family_t(c.family);
    if (c.family == AF_INET)
      inet_pton(AF_INET, c.text, &reinterpret_cast<sockaddr_in&>(a).sin_addr);
    else
      inet_pton(AF_INET6, c.text, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr);
    EXPECT_EQ(qv::addressText(a), c.expected);
  }
}

TEST(FrameCodec, CompressionRoundTripAndRefusals) {
  std::vector<std::uint8_t> text(1000, 'a');
  qv::GrowBuffer out;
  std::uint32_t n = qv::compressMessage(text.data(), 1000, out);
  // A result of 0 means the message is better sent uncompressed, so success here needs a length
  // between 1 and 999.
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 1000u);
  std::vector<std::uint8_t> back(1000);
  EXPECT_TRUE(qv::decompressMessage(out.data(), n, back.data(), 1000));
  EXPECT_EQ(back, text);
  // The block must yield exactly the announced length: not less, and never more.
  EXPECT_FALSE(qv::decompressMessage(out.data(), n, back.data(), 999));
  std::vector<std::uint8_t> bigger(1001);
  EXPECT_FALSE(qv::decompressMessage(out.data(), n, bigger.data(), 1001));
  std::vector<std::uint8_t> corrupt(out.data(), out.data() + n);
  // In an LZ4 block the first byte is a token whose upper half gives the literal count. 0xff there
  // means 15 or more literals, which the two bytes left after the cut cannot supply.
  corrupt[0] = 0xff;
  corrupt.resize(3);
  EXPECT_FALSE(qv::decompressMessage(corrupt.data(), 3, back.data(), 1000));

  // Random bytes do not fit into a block no larger than themselves: sent as they are.
  std::vector<std::uint8_t> noise(4096);
  // A fixed seed gives the same noise on every run. Bits 16 to 23 are taken because the low bits
  // of such a generator repeat after short periods, which could make the data compressible.
  std::uint32_t x = 12345;
  for (auto& b : noise) b = std::uint8_t((x = x * 1103515245 + 12345) >> 16);
  EXPECT_EQ(qv::compressMessage(noise.data(), 4096, out), 0u);
}

TEST_F(ConnectionTest, EchoIsAnsweredWithTheRequestsTagAndAddress) {
  int peer;
  std::uint16_t id = connect(&peer);
  qv::Message echo(qv::MessageType::Echo, 0);
  // Each byte is set to its own index, so a reply that shifts or swaps the echoed fields cannot
  // compare equal.
  for (std::size_t i = qv::kTagOffset; i < qv::kPayloadLengthOffset; ++i) echo.data()[i] = std::uint8_t(i);
  sendPlain(peer, echo);
  auto reply = readFrameOfType(peer, qv::MessageType::EchoReply);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->message.size(), qv::kHeaderLength);
  // The 24 bytes from 5 to 28 come back unchanged and end right before the payload length at 29.
  // Bytes 1 to 4 are not echoed but sent as zero.
  EXPECT_EQ(0, std::memcmp(reply->message.data() + 5, echo.data() + 5, 24));
  EXPECT_EQ(0, std::memcmp(reply->message.data() + 1, "\0\0\0\0", 4));
  EXPECT_TRUE(log_.text().find("127.0.0.9 connected as connection " + std::to_string(id) + " (Test Pair)") !=
              std::string::npos);
  bool lo = false;
  qv::withAnyConnection(id, [&](qv::Connection& c) { lo = std::string(c.interfaceName) == "lo"; });
  EXPECT_TRUE(lo);
}

TEST_F(ConnectionTest, MessagesAboveTheCompressionLimitAreCompressed) {
  int peer;
  std::uint16_t id = connect(&peer);
  // The two sizes sit on either side of the limit: 384 bytes in all still go out plain, 385 are
  // compressed. The header takes 33 of them, so the payloads are 351 and 352 bytes.
  for (std::uint32_t total : {384u, 385u}) {
    auto m = std::make_unique<qv::Message>(kOutgoing, total - 33);  // zero payload: compresses well
    qv::queueMessage(id, std::move(m));
    auto f = readFrameOfType(peer, kOutgoing);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->prefix.messageLength, total);
    // The message length in the prefix is the uncompressed one in both cases; only
    // compressedLength shows which way the frame was sent.
    EXPECT_EQ(f->prefix.compressedLength != 0, total > 384) << total;
    EXPECT_EQ(f->message.size(), total);
  }
}

TEST_F(ConnectionTest, CompressedRequestsAreDecompressed) {
  int peer;
  connect(&peer);
  qv::Message echo(qv::MessageType::Echo, 0);
  echo.data()[5] = 0x5a;
  // An LZ4 block of the 33-byte echo request, sent as a compressed frame.
  std::vector<char> block(LZ4_compressBound(int(echo.size())));
  // The buffer has the worst-case size from LZ4_compressBound, so the call cannot run out of room;
  // it would report a failure as 0.
  int n = LZ4_compress_default(reinterpret_cast<const char*>(echo.data()), block.data(), int(echo.size()),
                               int(block.size()));
  ASSERT_GT(n, 0);
  std::uint8_t head[8];
  // The compressed length comes first, then the 33 bytes the block must unpack to.
  qv::encodePrefix(head, {std::uint32_t(n), std::uint32_t(echo.size())});
  writeBytes(peer, head, 8);
  writeBytes(peer, block.data(), std::size_t(n));
  auto reply = readFrameOfType(peer, qv::MessageType::EchoReply);
  ASSERT_TRUE(reply);
  // The marker set before compression is back in the reply, so the handler worked on the unpacked
  // bytes.
  EXPECT_EQ(reply->message[5], 0x5a);
}

TEST_F(ConnectionTest, MoreDataHintFollowsTheQueue) {
  int peer;
  std::uint16_t id = connect(&peer);
  {
    // The hold is set before anything is queued, or the first message could slip through unheld.
    // Clearing drops writes recorded earlier, so the count below starts from zero.
    std::lock_guard<std::mutex> guard(probe_.lock);
    probe_.holdWrites = true;
    probe_.writes.clear();
  }
  qv::queueMessage(id, std::make_unique<qv::Message>(kOutgoing, 1));
  {
    // The transmit thread is now blocked in the first message's prefix write.
    std::unique_lock<std::mutex> guard(probe_.lock);
    // The predicate is checked before the first wait, so a writer that got there earlier is not
    // missed.
    ASSERT_TRUE(probe_.changed.wait_for(guard, 5s, [&] { return probe_.heldWriters == 1; }));
  }
  // These two are queued while the first prefix is held. They are therefore already waiting when
  // the hint for the first body is worked out, which makes the expected pattern independent of
  // timing.
  qv::queueMessage(id, std::make_unique<qv::Message>(kOutgoing, 2));
  qv::queueMessage(id, std::make_unique<qv::Message>(kOutgoing, 3));
  {
    std::lock_guard<std::mutex> guard(probe_.lock);
    probe_.holdWrites = false;
    probe_.changed.notify_all();
  }
  // Once the three frames have been read, their writes have been recorded, since the transport
  // records before it sends.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(readFrameOfType(peer, kOutgoing));
  std::lock_guard<std::mutex> guard(probe_.lock);
  // Three messages of two writes each, prefix and body, make six. Only the last body has nothing
  // queued behind it, so it alone carries no hint.
  ASSERT_EQ(probe_.writes.size(), 6u);
  // prefix, body: the prefix always hints; a body hints while more messages wait behind it.
  std::vector<bool> expected = {true, true, true, true, true, false};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(probe_.writes[i].second, expected[i]) << "write " << i;
}

TEST_F(ConnectionTest, BadFramesEndOnlyThatStreamWithALogLine) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* logLine;
  };
  // Builds the 8 prefix bytes alone, so a case can announce lengths without sending the data.
  auto prefix = [](std::uint32_t comp, std::uint32_t uncomp) {
    std::vector<std::uint8_t> b(8);
    qv::encodePrefix(b.data(), {comp, uncomp});
    return b;
  };
  auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  qv::Message lying(qv::MessageType::Echo, 0);
  // The message is 33 bytes long but its own length field calls for 33 + 5 = 38. The frame prefix
  // is correct, so the error lies in the message header and not in the framing.
  qv::writeLe32(lying.data() + qv::kPayloadLengthOffset, 5);  // claims 5 payload bytes, has none
  std::vector<std::uint8_t> lyingBytes(lying.data(), lying.data() + lying.size());
  // 52428801 is 50 * 1024 * 1024 + 1, tried in each length field in turn; those cases send no
  // body, so the prefix alone must cause the refusal. The four 0xff bytes start an LZ4 literal run
  // longer than the block, and 10 bytes are less than the 33-byte header.
  const Case cases[] = {
      {"oversize", prefix(0, 52428801), "LOG_ERR Error received message is too big (comp=0, uncomp=52428801)"},
      {"oversize block", prefix(52428801, 100), "LOG_ERR Error received message is too big (comp=52428801, uncomp=100)"},
      {"corrupt lz4", join(prefix(4, 33), {0xff, 0xff, 0xff, 0xff}), "LOG_ERR Error decompressing message"},
      {"short", join(prefix(0, 10), std::vector<std::uint8_t>(10, 2)), "LOG_ERR Error received malformed message"},
      {"length mismatch", join(prefix(0, 33), lyingBytes), "LOG_ERR Error received malformed message"},
  };
  // This connection is opened before the bad ones and stays up through all the cases, so that the
  // end of the test can show that it was not affected.
  int good;
  std::uint16_t goodId = connect(&good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int peer;
    std::uint16_t id = connect(&peer);
    writeBytes(peer, c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(eventually([&] {
      // The callback does not run once the connection is gone, so the starting value decides that
      // case: a connection already removed counts as ended.
      bool ended = true;  // or already removed
      qv::withAnyConnection(id, [&](qv::Connection& conn) { ended = conn.rxEnded; });
      return ended;
    }));
    // The 8 characters skipped are "LOG_ERR ", so the search is for the message text without its
    // priority.
    EXPECT_TRUE(eventually([&] { return log_.text().find(c.logLine + 8) != std::string::npos; })) << c.logLine;
    // Nothing reached a handler: no echo reply was produced.
    EXPECT_FALSE(readFrameOfType(peer, qv::MessageType::EchoReply, 200));
    // An ended stream is removed at once, long before the 100-second silence limit, and as a
    // silent one always was.
    EXPECT_TRUE(eventually([&] { return !registered(id); })) << "the ended connection lingers";
    EXPECT_NE(log_.text().find("Connection " + std::to_string(id) + " successfully removed (reason:timeout)"),
              std::string::npos);
  }
  // The other client is still served.
  sendPlain(good, qv::Message(qv::MessageType::Echo, 0));
  EXPECT_TRUE(readFrameOfType(good, qv::MessageType::EchoReply));
  EXPECT_TRUE(registered(goodId));
}

TEST_F(ConnectionTest, RemovalRunsTheDisconnectScriptWithQuotedClientName) {
  qvtest::TempDir dir;
  // printf repeats its format for each argument, so every value ends up followed by a bar. This
  // shows where each one begins and ends, and a value split by the shell would add a bar.
  qv::config().set("onClientDisconnect",
                   "printf '%s|' $REASON$ $CLIENT_IP$ $CLIENT_ID$ $ID$ $CONNECTION_ID$ > " + (dir / "out"));
  int peer;
  std::uint16_t id = connect(&peer);
  // Unquoted, the apostrophe, the semicolon and the spaces would change the command: the part
  // after the semicolon would run on its own and create a file named pwned.
  qv::withAnyConnection(id, [](qv::Connection& c) { std::strcpy(c.clientName, "eve's; touch pwned"); });
  qv::requestRemoval(id, "timeout");
  // Checked without waiting: by the time requestRemoval returns, the connection is out of the
  // list.
  EXPECT_FALSE(registered(id));
  EXPECT_NE(log_.text().find("Connection " + std::to_string(id) + " successfully removed (reason:timeout)"),
            std::string::npos);
  std::string expected = "timeout|127.0.0.9|eve's; touch pwned|" + std::to_string(id) + "|" + std::to_string(id) + "|";
  // The script runs on a thread of its own, so its output may appear after the removal is done and
  // has to be awaited.
  EXPECT_TRUE(eventually([&] { return qvtest::readFile(dir / "out") == expected; })) << qvtest::readFile(dir / "out");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // The client's end sees the stream closed.
  char byte;
  // A recv of 0 is the orderly end of the stream, which means that the removal has closed the
  // server's end.
  EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
}

// While one lives, every thread the process starts fails to: the default stack it asks for is
// larger than any machine maps.
class FailingThreadStarts {
 public:
  FailingThreadStarts() {
    // The default attributes apply to the whole process, so the old ones are saved here and
    // restored by the destructor. Threads already running are not affected.
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 2 to the power of 50 bytes is 1 PiB, above the 128 TiB a process usually has for addresses.
    // Mapping the stack fails, and pthread_create reports EAGAIN.
    pthread_attr_setstacksize(&huge, std::size_t(1) << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~FailingThreadStarts() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST_F(ConnectionTest, ThreadsThatCannotStartAreLoggedAndTheConnectionGoes) {
  // With both scripts set, a connection tries to start threads at three points: for the connect
  // script, for its own work and for the disconnect script. Each has a log line of its own.
  qv::config().set("onClientConnect", "true");
  qv::config().set("onClientDisconnect", "true");
  // The connection is built by hand because connect() expects to find it in the list afterwards,
  // and here it may already be gone by then.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  peers_.push_back(fds[1]);
  sockaddr_storage address{};
  address.ss_family = AF_INET;
  // The next id is then 4001, known in advance, so the test can look for it without reading it
  // from the list.
  qv::setConnectionIdCounter(4000);
  const std::string id = "4001";
  {
    // The scope restores the normal stack size as soon as the removal is done, so the rest of the
    // test and TearDown can start threads again.
    FailingThreadStarts failing;
    qv::addConnection(std::make_unique<PairTransport>(fds[0], &probe_), address);
    // The removal runs on the DeviceManager, which is already running, and fails to start the
    // disconnect script as well.
    EXPECT_TRUE(eventually([&] { return !registered(4001); }));
  }
  qv::setConnectionIdCounter(0);
  // EAGAIN is 11 on Linux, and this is the system's text for it.
  const std::string again = ", Resource temporarily unavailable";
  EXPECT_EQ(log_.count("LOG_ERR Error 11 creating the onClientConnect thread of connection " + id + again), 1);
  EXPECT_EQ(log_.count("LOG_ERR Error 11 creating the threads of connection " + id + again), 1);
  EXPECT_EQ(log_.count("LOG_ERR Error 11 creating the onClientDisconnect thread of connection " + id + again), 1);
}

TEST_F(ConnectionTest, SilentClientIsPingedThenRemovedForTimeout) {
  // These settings are made before connect(), so the new connection's ping thread finds them from
  // the start.
  qv::config().set("PingInterval", "0");  // treated as 1
  qv::startupSettings().pingTimeout = 2;
  int peer;
  std::uint16_t id = connect(&peer);
  auto ping = readFrameOfType(peer, qv::MessageType::Ping, 3000);
  ASSERT_TRUE(ping);
  // 33 header bytes and a 4-byte time stamp.
  ASSERT_EQ(ping->message.size(), 37u);
  // The bytes are copied into a Message of the server's own kind, so that the server's decoder
  // reads them instead of a second one written for the test.
  auto received = qv::Message::forReceive(ping->message.size());
  std::memcpy(received->data(), ping->message.data(), ping->message.size());
  const auto stamp = qv::proto::decodePing(*received);
  ASSERT_TRUE(stamp);
  // Widening both values before subtracting keeps the difference signed; as 32-bit unsigned
  // numbers, a stamp one second behind would give a huge result.
  EXPECT_LE(std::abs(long(*stamp) - long(std::uint32_t(time(nullptr)))), 2);
  // The client reads the ping but sends nothing back, so it counts as silent. The 8 seconds leave
  // room beyond the 2-second limit for the check to come round.
  EXPECT_TRUE(eventually([&] { return !registered(id); }, 8000ms));
  EXPECT_NE(log_.text().find("successfully removed (reason:timeout)"), std::string::npos);
}

TEST_F(ConnectionTest, LivenessMessagesKeepAClientConnected) {
  qv::config().set("PingInterval", "1");
  qv::startupSettings().pingTimeout = 2;
  int peer;
  std::uint16_t id = connect(&peer);
  // Five messages a second apart cover about 5 seconds, more than twice the limit of 2, so the
  // connection survives only if each message restarts the count.
  for (int i = 0; i < 5; ++i) {
    sendPlain(peer, qv::Message(qv::MessageType::Liveness, 0));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(registered(id));
}

TEST_F(ConnectionTest, UnknownTypesAreDroppedAndOrderIsKept) {
  int peer;
  connect(&peer);
  // Type 3 has no handler, and the no-operation message yields no echo reply. Both go ahead of the
  // echoes, so a stream they had upset would show up as a missing or wrong first answer.
  qv::Message unknown(3, 0), noop(qv::MessageType::NoOperation, 0), first(qv::MessageType::Echo, 0),
      second(qv::MessageType::Echo, 0);
  first.data()[5] = 1;
  second.data()[5] = 2;
  sendPlain(peer, unknown);
  sendPlain(peer, noop);
  sendPlain(peer, first);
  sendPlain(peer, second);
  // The reader skips other types but keeps their order, so the tags 1 and 2 show the order in
  // which the server answered.
  auto a = readFrameOfType(peer, qv::MessageType::EchoReply);
  auto b = readFrameOfType(peer, qv::MessageType::EchoReply);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->message[5], 1);
  EXPECT_EQ(b->message[5], 2);
}

// After the counter wraps, a newcomer never gets the id of a connection that is still up: it
// would otherwise act on, and be removed in place of, the older one.
TEST_F(ConnectionTest, AWrappedCounterPassesOverIdsStillInUse) {
  qv::setConnectionIdCounter(0);
  int a, b, c;
  const std::uint16_t first = connect(&a);
  ASSERT_EQ(first, 1);
  qv::setConnectionIdCounter(65534);
  // 65534 leads to 65535, the last id before the wrap.
  EXPECT_EQ(connect(&b), 65535);
  // The counter goes from 65535 to 0, which is no valid id, then to 1, which the first connection
  // holds, and so to 2.
  EXPECT_EQ(connect(&c), 2) << "id 1 is still in use";
  // The old connection is still the one that answers as id 1.
  sendPlain(a, qv::Message(qv::MessageType::Echo, 0));
  EXPECT_TRUE(readFrameOfType(a, qv::MessageType::EchoReply));
  qv::setConnectionIdCounter(0);
}

// Requests that arrived before the client closed its end are all handled, in order, before the
// removal begins; the removal then follows at once.
TEST_F(ConnectionTest, RequestsBeforeACloseAreHandledBeforeTheRemoval) {
  // The handler below captures nothing and runs on another thread, so what it shares with the test
  // is static and guarded by the lock.
  static std::mutex lock;
  static std::vector<std::uint8_t> seen;
  static std::vector<bool> registeredWhenHandled;
  // Statics keep their contents when the test is repeated in one process.
  seen.clear();
  registeredWhenHandled.clear();
  // Replaces the standard handler for this type. TearDown clears the handlers and the next SetUp
  // registers the standard ones again.
  qv::setHandler(qv::MessageType::NoOperation, [](std::uint16_t id, qv::MessagePtr& m) {
    std::this_thread::sleep_for(20ms);  // slower than the close that follows
    // Asked from within the handler, this tells whether the connection was still open when the
    // request was being handled.
    const bool open = qv::withConnection(id, [](qv::Connection&) {});
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(m->data()[5]);
    registeredWhenHandled.push_back(open);
    return true;
  });
  int peer;
  const std::uint16_t id = connect(&peer);
  for (std::uint8_t i = 1; i <= 5; ++i) {
    qv::Message m(qv::MessageType::NoOperation, 0);
    m.data()[5] = i;
    sendPlain(peer, m);
  }
  // Closes only the sending direction: the server reads the end of the stream after the fifth
  // message, while its own writes still work. Five handlers of 20 ms take at least 100 ms, so
  // requests are still queued at that point.
  shutdown(peer, SHUT_WR);
  EXPECT_TRUE(eventually([&] { return !registered(id); })) << "the ended connection lingers";
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(registeredWhenHandled, std::vector<bool>(5, true)) << "a request was handled while closing";
  // The end of the stream must lead to one removal, not to one for each thread that notices it.
  EXPECT_EQ(log_.count("LOG_INFO Connection " + std::to_string(id) + " successfully removed (reason:timeout)"), 1)
      << log_.text();
}

// The port stays 0, so two calls with the same text give identical addresses.
sockaddr_storage ipv4(const char* text) {
  sockaddr_storage address{};
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = inet_addr(text);
  return address;
}

// `clients` and `admitted` run in parallel: entry i of the second is the expected answer for
// client i, so both must have the same length.
struct AdmissionCase {
  const char* name;
  const char* maxTotal;       // MaxConnections, "" for the default
  const char* maxPerAddress;  // MaxConnectionsPerAddress, "" for the default
  std::vector<const char*> clients;
  std::vector<bool> admitted;
};

// GoogleTest finds this by its name and prints the case's name in messages in place of the raw
// bytes of the struct.
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class Admission : public ::testing::TestWithParam<AdmissionCase> {
 protected:
  // Admission needs neither a connection list nor threads, so clearing the configuration is enough
  // to start each case from the defaults.
  void SetUp() override { qv::config().clear(); }
  void TearDown() override { qv::config().clear(); }
  qvtest::LogCapture log_;
};

TEST_P(Admission, CountsTotalAndPerAddressAndLogsEachRefusedAddressOnce) {
  const AdmissionCase& p = GetParam();
  if (*p.maxTotal) qv::config().set("MaxConnections", p.maxTotal);
  if (*p.maxPerAddress) qv::config().set("MaxConnectionsPerAddress", p.maxPerAddress);
  // The count belongs to the whole process, so the test compares against where it started instead
  // of against zero.
  const std::size_t before = qv::liveConnectionCount();
  std::vector<qv::ConnectionSlot> held;
  std::map<std::string, int> refusals;
  for (std::size_t i = 0; i < p.clients.size(); ++i) {
    qv::ConnectionSlot slot = qv::admitConnection(ipv4(p.clients[i]));
    EXPECT_EQ(bool(slot), p.admitted[i]) << "client " << i << " from " << p.clients[i];
    // An admitted slot keeps its place for as long as it exists, so it is moved into `held`;
    // dropped here, it would free the place for the next client.
    if (slot) held.push_back(std::move(slot));
    else ++refusals[p.clients[i]];
  }
  EXPECT_EQ(qv::liveConnectionCount(), before + held.size());
  // One line per refused address however often it was refused within the second.
  for (const auto& [address, n] : refusals)
    EXPECT_EQ(log_.count(std::string("LOG_WARNING Refused connection from ") + address + ": too many connections"), 1)
        << address << " refused " << n << " times";
  // Destroying the slots is what gives the places back; there is no separate release call.
  held.clear();
  EXPECT_EQ(qv::liveConnectionCount(), before) << "released slots still count";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Admission,
    ::testing::Values(
        // Each case has addresses of its own: a refusal is logged once a second per address.
        AdmissionCase{"TotalCap", "3", "", {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.4"},
                      {true, true, true, false, false}},
        AdmissionCase{"PerAddressCapLeavesOthersServed", "", "2",
                      {"127.0.2.1", "127.0.2.1", "127.0.2.1", "127.0.2.2", "127.0.2.1"},
                      {true, true, false, true, false}},
        AdmissionCase{"BelowOneMeansTheDefault", "0", "-5",
                      {"127.0.3.1", "127.0.3.1", "127.0.3.1", "127.0.3.1", "127.0.3.1", "127.0.3.1",
                       "127.0.3.1", "127.0.3.1", "127.0.3.1", "127.0.3.1", "127.0.3.1", "127.0.3.1",
                       "127.0.3.1", "127.0.3.1", "127.0.3.1", "127.0.3.1", "127.0.3.1"},
                      {true, true, true, true, true, true, true, true, true, true, true, true, true, true, true,
                       true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection holds its place until its record is freed; a client refused for lack of one is
// closed with no connection made.
TEST_F(ConnectionTest, AConnectionHoldsItsPlaceUntilRemoved) {
  qv::config().set("MaxConnections", "2");
  int a, b;
  const std::uint16_t first = connect(&a);
  connect(&b);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  peers_.push_back(fds[1]);
  // Taken before the attempt, so that the comparison shows a refused client leaves no trace in the
  // list.
  const auto ids = qv::connectionIds();
  EXPECT_FALSE(qv::addConnection(std::make_unique<PairTransport>(fds[0], &probe_), ipv4("127.0.0.7")));
  EXPECT_EQ(qv::connectionIds(), ids);
  char byte;
  // The test still holds fds[1], so a recv of 0 means the server's end was closed together with
  // the refused transport.
  EXPECT_EQ(recv(fds[1], &byte, 1, 0), 0) << "the refused client's stream is not closed";
  EXPECT_EQ(log_.count("LOG_WARNING Refused connection from 127.0.0.7: too many connections"), 1);

  qv::requestRemoval(first, "timeout");
  // One of the two connections is still up, so this succeeds only if the removed one no longer
  // counts. The slot is a temporary and is given back at the end of the statement.
  EXPECT_TRUE(qv::admitConnection(ipv4("127.0.0.7"))) << "the removed connection's place was not given back";
}

}  // namespace
