// Client sessions against the real daemon over plain TCP: echo, keep-alive pings, removal of a
// silent client with its scripts, compression in both directions, and hostile frames that must end
// only the stream that carried them.

#include <chrono>
#include <thread>

#include "net/framing.hpp"
#include "net/wire/session.hpp"
#include "server_test.hpp"

namespace qvtest {
namespace {

using qvusb::Compression;
using qv::MessageType;

using ClientSession = ServerTest;

TEST_F(ClientSession, EchoAndPingsEveryPingInterval) {
  startWith("PingInterval=1\nTraceMsgs=1\n");
  auto c = connectClient();
  ASSERT_TRUE(c);
  c->setAutoLiveness(true);
  EXPECT_TRUE(c->echo());
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(c->echo());
  EXPECT_GE(c->pingsReceived(), 2);
  EXPECT_LE(c->pingsReceived(), 5);
  EXPECT_TRUE(waitForLog("tx:t=12,a=0,s=4"));
  EXPECT_TRUE(waitForLog("rx:t=2,a=0,s=0"));
}

TEST_F(ClientSession, PingCarriesTheWallClock) {
  startWith("PingInterval=1\n");
  auto c = connectClient();
  ASSERT_TRUE(c);
  auto ping = c->receiveType(MessageType::Ping, 4000);
  ASSERT_TRUE(ping);
  ASSERT_EQ(ping->payloadLength(), 4u);
  EXPECT_EQ(ping->address(), 0u);
  const auto stamp = qv::proto::decodePing(*ping);
  ASSERT_TRUE(stamp);
  EXPECT_LE(std::labs(long(*stamp) - long(std::uint32_t(time(nullptr)))), 2);
}

TEST_F(ClientSession, SilentClientIsRemovedForTimeoutAndScriptsRun) {
  const std::string connectOut = path("connect.out"), disconnectOut = path("disconnect.out");
  startWith("PingInterval=1\nPingTimeout=2\n"
            "onClientConnect=printf '%s|' $ADDRESS$ $CLIENT_IP$ $ID$ $CONNECTION_ID$ > " + connectOut + "\n" +
            "onClientDisconnect=printf '%s|' $REASON$ $CLIENT_IP$ $CLIENT_ID$ $ID$ $CONNECTION_ID$ > " +
            disconnectOut + "\n");
  auto c = connectClient();
  ASSERT_TRUE(c);
  qvusb::Hello hello;
  hello.clientName = "o'neil; touch pwned";
  ASSERT_TRUE(c->hello(hello));
  ASSERT_TRUE(waitForText(connectOut, "|"));
  const std::string connected = readFile(connectOut);
  // The first connection gets id 1.
  EXPECT_EQ(connected, "127.0.0.1|127.0.0.1|1|1|");

  // Silent from now on: the pings go unanswered.
  ASSERT_TRUE(waitForLog("Connection 1 successfully removed (reason:timeout)", 8000ms));
  ASSERT_TRUE(waitForText(disconnectOut, "|"));
  EXPECT_EQ(readFile(disconnectOut), "timeout|127.0.0.1|o'neil; touch pwned|1|1|");
  EXPECT_FALSE(fileExists(path("pwned")));
  // Nothing more arrives before the stream ends; the unanswered pings are passed over.
  EXPECT_FALSE(c->receiveMatching([](const qv::Message&) { return false; }, 1000));
  EXPECT_TRUE(c->closed());
}

TEST_F(ClientSession, LivenessKeepsAClientConnected) {
  startWith("PingInterval=1\nPingTimeout=2\n");
  auto c = connectClient();
  ASSERT_TRUE(c);
  c->setAutoLiveness(true);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(c->echo()) << "second " << i;
  }
  EXPECT_EQ(findEntry(readLog(logPath()), "Connection 1 successfully removed"), -1);
}

TEST_F(ClientSession, PeerCloseIsLoggedAtOnceAndRemovedByTheWatchdog) {
  startWith("PingInterval=1\nPingTimeout=2\n");
  {
    auto c = connectClient();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->echo());
  }
  EXPECT_TRUE(waitForLog("Connection 1 remotely disconnected gracefully (rx msg size)", 2000ms));
  EXPECT_TRUE(waitForLog("Connection 1 successfully removed (reason:timeout)", 6000ms));
}

struct CompressionCase {
  const char* name;
  const char* limit;  // CompressionLimit, "" for the default
  bool serverCompresses;
};

class Compressing : public ClientSession, public ::testing::WithParamInterface<CompressionCase> {};

TEST_P(Compressing, ServerInfoAboveTheLimitIsCompressedAndCompressedRequestsAreRead) {
  const CompressionCase& p = GetParam();
  startWith(std::string(*p.limit ? "CompressionLimit=" : "") + p.limit + (*p.limit ? "\n" : ""));
  auto c = connectClient();
  ASSERT_TRUE(c);
  // The 757-byte server information goes compressed when it is over the limit.
  auto info = c->hello(qvusb::Hello{});
  ASSERT_TRUE(info);
  EXPECT_EQ(c->lastFrameCompressed(), p.serverCompresses);
  // A compressed request from the client is decompressed and answered.
  auto request = qvusb::makeRequest(MessageType::Echo, nullptr, 0);
  ASSERT_TRUE(c->send(*request, Compression::Always));
  auto reply = c->receiveType(MessageType::EchoReply, 5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, std::memcmp(reply->data() + 5, request->data() + 5, 24));
}

INSTANTIATE_TEST_SUITE_P(Limits, Compressing,
                         ::testing::Values(CompressionCase{"Default", "", true},
                                           CompressionCase{"AboveTheMessage", "757", false},
                                           CompressionCase{"JustBelow", "756", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostileCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* logLine;
};

std::vector<std::uint8_t> framePrefix(std::uint32_t comp, std::uint32_t uncomp) {
  std::vector<std::uint8_t> b(8);
  qv::encodePrefix(b.data(), {comp, uncomp});
  return b;
}
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<std::uint8_t> lyingEcho() {
  qv::Message m(MessageType::Echo, 0);
  qv::writeLe32(m.data() + qv::kPayloadLengthOffset, 1000);
  return std::vector<std::uint8_t>(m.data(), m.data() + m.size());
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileFrames : public ClientSession, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFrames, EndOnlyThatClientsStream) {
  const HostileCase& p = GetParam();
  startWith("PingInterval=1\nPingTimeout=3\n");
  auto good = connectClient();
  auto bad = connectClient();
  ASSERT_TRUE(good && bad);
  good->setAutoLiveness(true);
  ASSERT_TRUE(good->hello(qvusb::Hello{}));
  ASSERT_TRUE(bad->sendRaw(p.bytes.data(), p.bytes.size()));
  // The good client keeps talking (and answering pings) while the bad one's fate plays out.
  auto keepTalkingUntil = [&](const std::string& needle, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(logPath()).find(needle) != std::string::npos) return true;
      if (!good->echo()) return false;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  EXPECT_TRUE(keepTalkingUntil(p.logLine, kWait)) << p.logLine;
  // Nothing of the bad stream reached a handler.
  EXPECT_FALSE(bad->receiveType(MessageType::EchoReply, 300));
  // The ended connection is removed by the watchdog; the good one stays.
  EXPECT_TRUE(keepTalkingUntil("Connection 2 successfully removed (reason:timeout)", 8000ms))
      << describe(readLog(logPath()));
  EXPECT_TRUE(good->echo());
  EXPECT_EQ(findEntry(readLog(logPath()), "Connection 1 successfully removed"), -1) << describe(readLog(logPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HostileFrames,
    ::testing::Values(
        HostileCase{"Oversize", framePrefix(0, 52428801),
                    "Error received message is too big (comp=0, uncomp=52428801)"},
        HostileCase{"CorruptLz4", framePrefix(6, 100) + std::vector<std::uint8_t>{0xf0, 0xff, 0xff, 0xff, 0xff, 0xff},
                    "Error decompressing message"},
        HostileCase{"ShortMessage", framePrefix(0, 12) + std::vector<std::uint8_t>(12, 2),
                    "Error received malformed message on connection 2 (12 bytes"},
        HostileCase{"PayloadLengthMismatch", framePrefix(0, 33) + lyingEcho(),
                    "Error received malformed message on connection 2 (33 bytes, payload length 1000)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest
