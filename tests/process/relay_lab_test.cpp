// The relay end to end across two masquerading routers: qvrelay on the public side, qvusbd behind
// router A, and `qvusb --relay` (or the client library) behind router B. The only way between the
// server and the client is the hole the rendezvous punches.

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "nat_lab.hpp"
#include "relay/relay_datagram.hpp"
#include "relay_client.hpp"
#include "tool_runner.hpp"

namespace qvtest {
namespace {

inline std::string relayPath() {
  return (std::filesystem::path(QVUSBD_BINARY).parent_path() / "qvrelay").string();
}

// The relay server's port on the public side.
constexpr int kRelayPort = 443;

// A fixed identity, so that the test knows what a client must ask for.
const qv::RelayId kId = {0x2f, 0x11, 0x6a, 0x00, 0x93, 0x41, 0xc7, 0x5e, 0x08, 0x7b, 0xd2, 0x36, 0x99, 0xe4, 0x10, 0xab};
const qv::RelayPin kPin = {0x1c, 0x9e, 0x47, 0x05};

class RelayLabTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(lab_.build());
    relay_ = spawnWithOutput({relayPath(), "--listen", std::string(NatLab::kRelayAddress) + ":" + std::to_string(kRelayPort)},
                             path("relay.out"), path("relay.err"), lab_.publicSide());
    ASSERT_GT(relay_, 0);
    ASSERT_TRUE(waitForText(path("relay.out"), "listening on")) << readFile(path("relay.err"));
  }

  void TearDown() override {
    if (relay_ > 0) {
      kill(relay_, SIGTERM);
      waitForPid(relay_, kWait);
    }
    DaemonTest::TearDown();
  }

  std::string idText() const { return qv::encodeBase58(kId); }
  std::string pinText() const { return qv::encodeBase58(kPin); }

  // Starts the daemon behind router A with the relay on, and waits until qvrelay has registered it.
  ::testing::AssertionResult startRegistered(const std::string& extra = "") {
    writeConfig(isolatedConfig() + "Tethra=1\nTethraHostname=" + NatLab::kRelayAddress +
                "\nTethraPort=" + std::to_string(kRelayPort) + "\nTethraId=" + idText() + "\nTethraPin=" + pinText() +
                "\n" + extra);
    Launch launch;
    launch.netns = lab_.server();
    if (auto started = startRunning(launch); !started) return started;
    if (!waitForText(path("relay.out"), "registered server " + idText(), 20000ms))
      return ::testing::AssertionFailure() << "qvrelay did not register the server:\n"
                                           << readFile(path("relay.out")) << readFile(logPath());
    return ::testing::AssertionSuccess();
  }

  // Runs `qvusb [pre...] --relay RELAY --id ID --pin PIN args...` behind router B.
  ToolRun relayTool(const std::vector<std::string>& pre, const std::string& id, const std::string& pin,
                    const std::vector<std::string>& args) {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), pre.begin(), pre.end());
    for (const std::string& a : {std::string("--relay"), std::string(NatLab::kRelayAddress) + ":" + std::to_string(kRelayPort),
                                 std::string("--id"), id, std::string("--pin"), pin})
      argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawnWithOutput(argv, path("tool.out"), path("tool.err"), lab_.client());
    return finishTool(dir(), pid, 40000ms);
  }

  void makeCertificate() {
    const std::string script = "cd " + dir() +
                               " && (openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.crt"
                               " -days 2 -subj /CN=qvusbd-test && cat server.key server.crt > server.pem) >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the certificate";
  }

  NatLab lab_;
  pid_t relay_ = -1;
};

TEST_F(RelayLabTest, ListReachesTheServerThroughBothRoutersAndItLogsATethraConnection) {
  ASSERT_TRUE(startRegistered());
  ToolRun run = relayTool({}, idText(), pinText(), {"list"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << "\n" << run.err << readFile(path("relay.out"));
  EXPECT_TRUE(waitForLog("connected as connection 1 (Tethra)")) << readFile(logPath());
  // The server saw the client at router B's public address: nothing was routed around the NAT.
  EXPECT_TRUE(waitForLog(std::string(NatLab::kRouterBPublic))) << readFile(logPath());
}

TEST_F(RelayLabTest, TlsSessionRunsOverTheLinkAndIsDescribedAsTethraSsl) {
  makeCertificate();
  ASSERT_TRUE(startRegistered("SSLCert=" + path("server.pem") + "\n"));
  ToolRun run = relayTool({"--ca", path("server.crt")}, idText(), pinText(), {"info"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << "\n" << run.err;
  EXPECT_NE(run.out.find("Relay"), std::string::npos) << run.out;
  EXPECT_TRUE(waitForLog("connected as connection 1 (Tethra SSL with no Client Certificate)")) << readFile(logPath());
}

TEST_F(RelayLabTest, WrongIdOrPinIsRefusedByTheRelayAndOpensNoPath) {
  ASSERT_TRUE(startRegistered());
  qv::RelayPin otherPin = kPin;
  otherPin[3] ^= 1;
  qv::RelayId otherId = kId;
  otherId[0] ^= 1;
  struct Case {
    const char* name;
    std::string id, pin;
  };
  const Case cases[] = {{"wrong PIN", idText(), qv::encodeBase58(otherPin)},
                        {"unknown id", qv::encodeBase58(otherId), pinText()}};
  std::string firstRefusal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = relayTool({}, c.id, c.pin, {"list"});
    EXPECT_TRUE(run.status.exitedWith(4)) << run.status << "\n" << run.err;
    EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
    if (firstRefusal.empty()) firstRefusal = run.err;
    EXPECT_EQ(run.err, firstRefusal) << "the refusal must not tell which was wrong";
  }
  EXPECT_EQ(readFile(logPath()).find("(Tethra)"), std::string::npos) << "a refused client reached the server";
  // The right identity still gets through.
  ToolRun right = relayTool({}, idText(), pinText(), {"echo"});
  EXPECT_TRUE(right.status.exitedWith(0)) << right.status << "\n" << right.err;
}

TEST_F(RelayLabTest, FrameLargerThanTheMtuArrivesWhole) {
  ASSERT_TRUE(startRegistered());
  qvusb::RelayTarget target;
  target.host = NatLab::kRelayAddress;
  target.port = std::to_string(kRelayPort);
  target.id = kId;
  target.pin = kPin;
  std::unique_ptr<qvusb::RelaySession> session;
  qvusb::RelayOutcome outcome = qvusb::RelayOutcome::NoAnswer;
  std::string error;
  // Sockets made on this thread live behind router B.
  ASSERT_TRUE(lab_.lab().runIn(lab_.client(), [&] {
    session = qvusb::RelaySession::open(target, nullptr, 10000, &outcome, &error);
  }));
  ASSERT_TRUE(session) << error;
  qvusb::Connection& c = session->connection();
  ASSERT_TRUE(c.hello(qvusb::Hello{}, 10000));
  // 200 KiB of an incompressible pattern, sent uncompressed: some 230 packets of the link's MTU.
  std::vector<std::uint8_t> payload(200 * 1024);
  std::uint32_t x = 0x12345678;
  for (auto& b : payload) {
    x = x * 1103515245 + 12345;
    b = std::uint8_t(x >> 24);
  }
  auto request = qvusb::makeRequest(qv::MessageType::Echo, payload.data(), payload.size());
  ASSERT_TRUE(c.send(*request, qvusb::Compression::Never));
  auto reply = c.receiveType(qv::MessageType::EchoReply, 20000);
  ASSERT_TRUE(reply) << "the server did not read the large frame whole";
  EXPECT_EQ(0, std::memcmp(reply->data() + 5, request->data() + 5, 20)) << "the reply answers another request";
  EXPECT_TRUE(c.echo(10000)) << "the session is still in step after the large frame";
}

// The relay options are checked before anything is sent.
TEST(QvusbRelayOptions, UnusableCombinationsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {{"--relay", "203.0.113.1", "list"}, "--relay needs --id and --pin"},
      {{"--relay", "203.0.113.1", "--id", "2VfUX", "list"}, "--relay needs --id and --pin"},
      {{"--id", "2VfUX", "--pin", "6h8cQN", "127.0.0.1", "list"}, "--id and --pin belong to --relay"},
      {{"--relay", "203.0.113.1", "--id", "0OIl", "--pin", "6h8cQN", "list"}, "--id and --pin take the Base58"},
      {{"--relay", "203.0.113.1", "--id", "2VfUX", "--pin", "zzzzzzz", "list"}, "--id and --pin take the Base58"},
      {{"--relay", "203.0.113.1:99999", "--id", "2VfUX", "--pin", "6h8cQN", "list"}, "cannot read the relay address"},
      {{"--relay", "203.0.113.1", "--id", "2VfUX", "--pin", "6h8cQN"}, "no command given"},
  };
  char dir[] = "/tmp/qv-relayopt-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const pid_t pid = spawnWithOutput(argv, std::string(dir) + "/tool.out", std::string(dir) + "/tool.err");
    ToolRun run = finishTool(dir, pid);
    EXPECT_TRUE(run.status.exitedWith(1)) << run.status;
    EXPECT_NE(run.err.find("qvusb: " + c.problem), std::string::npos) << run.err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qvtest
