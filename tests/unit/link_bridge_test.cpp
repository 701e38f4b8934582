// The cutting of a client session's byte stream into the units the server reads one packet at a
// time over a relay link.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <vector>

#include "link_bridge.hpp"
#include "net/framing.hpp"
#include "relay/packet_link.hpp"

namespace {

using qvusb::LinkFraming;
using qvusb::UnitSplitter;

std::vector<std::uint8_t> prefix(std::uint32_t compressed, std::uint32_t message) {
  std::vector<std::uint8_t> p(qv::kPrefixLength);
  qv::encodePrefix(p.data(), {compressed, message});
  return p;
}

TEST(UnitSplitterTest, FramesAlternatePrefixAndBodyOfTheLengthThePrefixGives) {
  struct Case {
    const char* name;
    std::uint32_t compressed, message;
    long body;
  };
  const Case cases[] = {
      {"plain", 0, 40, 40},
      {"compressed: the block travels", 100, 204800, 100},
      {"larger than the link's MTU", 0, 204833, 204833},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnitSplitter s(LinkFraming::Frames);
    auto head = prefix(c.compressed, c.message);
    EXPECT_EQ(s.nextLength(head.data(), 3), 0) << "a partial prefix says nothing yet";
    ASSERT_EQ(s.nextLength(head.data(), head.size()), 8);
    s.took(head.data(), 8);
    EXPECT_EQ(s.nextLength(nullptr, 0), c.body);
    std::vector<std::uint8_t> body(std::size_t(c.body), 0xff);  // a body that looks like a huge prefix
    s.took(body.data(), body.size());
    auto next = prefix(0, 33);
    EXPECT_EQ(s.nextLength(next.data(), next.size()), 8) << "the next frame starts with its prefix";
  }
}

TEST(UnitSplitterTest, PrefixThatCannotStartAFrameBreaksTheStream) {
  struct Case {
    const char* name;
    std::uint32_t compressed, message;
  };
  const Case cases[] = {{"shorter than a header", 0, 32},
                        {"message over the limit", 0, qv::kMaxMessageLength + 1},
                        {"block over the limit", qv::kMaxMessageLength + 1, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnitSplitter s(LinkFraming::Frames);
    auto head = prefix(c.compressed, c.message);
    EXPECT_EQ(s.nextLength(head.data(), head.size()), -1);
  }
}

TEST(UnitSplitterTest, TlsRecordIsOneUnitOfHeaderAndBody) {
  UnitSplitter s(LinkFraming::TlsRecords);
  const std::uint8_t handshake[] = {22, 3, 3, 0x01, 0x2c};
  EXPECT_EQ(s.nextLength(handshake, 4), 0);
  EXPECT_EQ(s.nextLength(handshake, sizeof handshake), 5 + 300);
  s.took(handshake, 305);
  const std::uint8_t largest[] = {23, 3, 3, 0x48, 0x00};  // 16384 + 2048
  EXPECT_EQ(s.nextLength(largest, sizeof largest), 5 + 18432);
  const std::uint8_t over[] = {23, 3, 3, 0x48, 0x01};
  EXPECT_EQ(s.nextLength(over, sizeof over), -1);
}

// A session bridged onto one end of a packet link over loopback; the test plays the server on the
// other end with its line-up-or-fail reads.
class LinkBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockaddr_storage a{}, b{};
    int fa = boundSocket(&a), fb = boundSocket(&b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    auto waiting = std::async(std::launch::async, [&] {
      qv::PacketLinkSetup setup;
      setup.socket = fa;
      setup.peerEndpoint = b;
      setup.localAddress = a;
      setup.waitForPeer = true;
      setup.openTimeoutMs = 10000;
      return qv::PacketLink::open(setup, nullptr);
    });
    qv::PacketLinkSetup setup;
    setup.socket = fb;
    setup.peerEndpoint = a;
    setup.localAddress = b;
    setup.openTimeoutMs = 10000;
    std::string failure;
    auto client = qv::PacketLink::open(setup, &failure);
    server_ = waiting.get();
    ASSERT_TRUE(client) << failure;
    ASSERT_TRUE(server_);
    std::string error;
    bridge_ = qvusb::LinkBridge::start(std::move(client), LinkFraming::Frames, &session_, &error);
    ASSERT_TRUE(bridge_) << error;
  }

  void TearDown() override {
    bridge_.reset();
    if (session_ >= 0) close(session_);
  }

  static int boundSocket(sockaddr_storage* address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0)
      return -1;
    std::memcpy(address, &in, sizeof in);
    return fd;
  }

  // Everything the session's end receives until `length` bytes are in, within ten seconds.
  std::vector<std::uint8_t> sessionReads(std::size_t length) {
    std::vector<std::uint8_t> got;
    std::uint8_t chunk[65536];
    while (got.size() < length) {
      pollfd p{session_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      ssize_t n = recv(session_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  std::unique_ptr<qv::PacketLink> server_;
  std::unique_ptr<qvusb::LinkBridge> bridge_;
  int session_ = -1;
};

TEST_F(LinkBridgeTest, FrameLargerThanTheMtuWrittenInOnePieceReachesTheServerAsPrefixThenBody) {
  const std::uint32_t bodyLength = 200 * 1024 + 33;
  std::vector<std::uint8_t> frame = prefix(0, bodyLength);
  for (std::uint32_t i = 0; i < bodyLength; ++i) frame.push_back(std::uint8_t(i * 7));
  const std::vector<std::uint8_t> second = prefix(0, 33);
  std::vector<std::uint8_t> both = frame;
  both.insert(both.end(), second.begin(), second.end());
  both.resize(both.size() + 33, 0x5a);
  ASSERT_EQ(send(session_, both.data(), both.size(), MSG_NOSIGNAL), ssize_t(both.size()));

  // The server reads exactly a prefix, then exactly the body: each must be one packet.
  std::uint8_t head[8];
  ASSERT_EQ(server_->read(head, 8), 8);
  EXPECT_EQ(0, std::memcmp(head, frame.data(), 8));
  std::vector<std::uint8_t> body(bodyLength);
  ASSERT_EQ(server_->read(body.data(), body.size()), ssize_t(body.size()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), frame.begin() + 8));
  ASSERT_EQ(server_->read(head, 8), 8);
  std::uint8_t small[33];
  ASSERT_EQ(server_->read(small, 33), 33);
  EXPECT_EQ(small[32], 0x5a);
}

TEST_F(LinkBridgeTest, ServerPacketsArriveAsOneByteStreamAndTheEndIsSeen) {
  const std::vector<std::uint8_t> head = prefix(0, 40);
  std::vector<std::uint8_t> body(40);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(i);
  ASSERT_EQ(server_->write(head.data(), head.size()), 8);
  ASSERT_EQ(server_->write(body.data(), body.size()), 40);
  auto got = sessionReads(48);
  ASSERT_EQ(got.size(), 48u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + 8));

  server_->shutdown();
  std::uint8_t byte;
  pollfd p{session_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(recv(session_, &byte, 1, 0), 0) << "the session must see the end of the stream";
}

TEST_F(LinkBridgeTest, ClosingTheSessionEndsTheLink) {
  close(session_);
  session_ = -1;
  std::uint8_t head[8];
  EXPECT_LE(server_->read(head, 8), 0);
}

}  // namespace
