// Device selectors on the `qvusb` command line, against a server played by the test (the real
// daemon has no USB devices here): which device a command's request names, the list request a
// selector costs, and the errors for no device and for several.

#include <string>
#include <vector>

#include "net/message.hpp"
#include "net/wire/bind.hpp"
#include "net/wire/catalogue.hpp"
#include "server_test.hpp"
#include "tool_runner.hpp"

namespace qvtest {
namespace {

using qv::MessageType;

constexpr int kAnswerMs = 5000;
constexpr int kUsage = 1, kNoAnswer = 3, kBindRefused = 5;

qv::proto::DeviceDescription stick(std::uint32_t address, std::string serial, std::string nickname,
                                   std::uint8_t port, std::uint8_t state = 1) {
  qv::proto::DeviceDescription d;
  d.address = address;
  d.vendorId = 0x46f4;
  d.productId = 0x0001;
  d.product = "QEMU USB HARDDRIVE";
  d.serial = std::move(serial);
  d.nickname = std::move(nickname);
  d.parentAddress = 1;
  d.port = port;
  d.state = state;
  return d;
}

// Two sticks of one kind that only their serials tell apart, a keyboard, and a third stick the
// server still lists as removed.
const std::vector<qv::proto::DeviceDescription> kDevices = {
    stick(12, "QVSTICK0001", "", 2),
    stick(13, "QVSTICK0002", "backup", 3),
    [] {
      qv::proto::DeviceDescription d;
      d.address = 14;
      d.vendorId = 0x0627;
      d.productId = 0x0001;
      d.product = "QEMU USB Keyboard";
      d.nickname = "keys";
      d.state = 3;
      d.parentAddress = 1;
      d.port = 4;
      return d;
    }(),
    stick(15, "QVSTICK0003", "old", 5, 0),
};

// Plays the answer to one device list request: the descriptions with the request's tag, then
// the echo reply that marks their end.
::testing::AssertionResult answerList(qvusb::Connection& c, const std::vector<qv::proto::DeviceDescription>& list) {
  auto request = c.receive(kAnswerMs);
  if (!request || !request->is(MessageType::DeviceListRequest))
    return ::testing::AssertionFailure() << "no list request but "
                                         << (request ? qvusb::describeMessage(*request) : "nothing");
  for (const auto& d : list)
    if (!c.send(*qv::proto::encodeDeviceDescription(d, request.get())))
      return ::testing::AssertionFailure() << "cannot send a description";
  auto echo = c.receiveType(MessageType::Echo, kAnswerMs);
  if (!echo || !c.send(*qv::Message::replyTo(*echo, MessageType::EchoReply, 0)))
    return ::testing::AssertionFailure() << "no echo after the list request";
  return ::testing::AssertionSuccess();
}

// The next message other than the liveness answers to pings.
qv::MessagePtr nextRequest(qvusb::Connection& c) {
  for (;;) {
    auto m = c.receive(kAnswerMs);
    if (!m || !m->is(MessageType::Liveness)) return m;
  }
}

class DeviceSelectors : public ServerTest {
 protected:
  pid_t startTool(const std::vector<std::string>& args, int port) { return qvtest::startTool(dir(), port, args); }
  ToolRun finishTool(pid_t pid) { return qvtest::finishTool(dir(), pid); }
};

TEST_F(DeviceSelectors, EachFormNamesItsDeviceInTheRequest) {
  const struct {
    std::string selector;
    std::uint32_t address;
  } kCases[] = {
      {"46f4:0001:QVSTICK0002", 13}, {"46F4:1:QVSTICK0001", 12}, {"nickname:backup", 13},
      {"port:1.2", 12},              {"nickname:keys", 14},      {"0627:0001", 14},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.selector);
    PlayedServer server;
    const pid_t tool = startTool({"claim-port", c.selector}, server.port());
    auto session = server.acceptIntroduced();
    ASSERT_TRUE(session);
    ASSERT_TRUE(answerList(*session, kDevices));
    auto claim = nextRequest(*session);
    ASSERT_TRUE(claim);
    ASSERT_TRUE(claim->is(MessageType::ClaimPort)) << qvusb::describeMessage(*claim);
    EXPECT_EQ(claim->address(), c.address);
    auto echo = session->receiveType(MessageType::Echo, kAnswerMs);
    ASSERT_TRUE(echo);
    ASSERT_TRUE(session->send(*qv::Message::replyTo(*echo, MessageType::EchoReply, 0)));
    ToolRun run = finishTool(tool);
    EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
    EXPECT_EQ(run.out, "Asked 127.0.0.1:" + std::to_string(server.port()) + " to claim the port of device " +
                           std::to_string(c.address) + "\n");
  }
}

TEST_F(DeviceSelectors, APlainAddressCostsNoListRequest) {
  PlayedServer server;
  const pid_t tool = startTool({"bind", "0x0d"}, server.port());
  auto session = server.acceptIntroduced();
  ASSERT_TRUE(session);
  auto bind = nextRequest(*session);
  ASSERT_TRUE(bind);
  ASSERT_TRUE(bind->is(MessageType::BindRequest)) << qvusb::describeMessage(*bind);
  EXPECT_EQ(bind->address(), 13u);
  // A refusal ends the tool without an unbind.
  qv::proto::BindReplyFields f;
  f.address = 13;
  f.result = -9;
  ASSERT_TRUE(session->send(*qv::proto::encodeBindReply(f)));
  ToolRun run = finishTool(tool);
  EXPECT_TRUE(run.status.exitedWith(kBindRefused)) << run.status << run.err;
}

TEST_F(DeviceSelectors, NoDeviceOrSeveralEndBeforeAnyRequestForTheDevice) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // after "qvusb: "; PEER stands for the server's address
  } kCases[] = {
      {{"bind", "46f4:0001"},
       kUsage,
       "46f4:0001 means 2 devices on PEER; name one of them:\n"
       "  12 46f4:0001 serial \"QVSTICK0001\" product \"QEMU USB HARDDRIVE\" port 1.2\n"
       "  13 46f4:0001 serial \"QVSTICK0002\" product \"QEMU USB HARDDRIVE\" nickname \"backup\" port 1.3\n"},
      {{"read", "46f4:0001:QVSTICK0003", "1", "64"}, kNoAnswer, "no such device: 46f4:0001:QVSTICK0003 on PEER\n"},
      {{"password", "nickname:old", "pw"}, kNoAnswer, "no such device: nickname:old on PEER\n"},
      {{"nickname", "port:1.9", "x"}, kNoAnswer, "no such device: port:1.9 on PEER\n"},
      {{"control", "nickname:Backup", "0x80", "6", "0x100", "0", "18"}, kNoAnswer,
       "no such device: nickname:Backup on PEER\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    PlayedServer server;
    const pid_t tool = startTool(c.args, server.port());
    auto session = server.acceptIntroduced();
    ASSERT_TRUE(session);
    ASSERT_TRUE(answerList(*session, kDevices));
    ToolRun run = finishTool(tool);
    EXPECT_TRUE(run.status.exitedWith(c.status)) << run.status << run.err;
    std::string err = "qvusb: " + c.err;
    err.replace(err.find("PEER"), 4, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.out, "");
    // Nothing was asked about any device.
    while (auto m = session->receive(200))
      EXPECT_TRUE(m->is(MessageType::Liveness)) << "unexpected " << qvusb::describeMessage(*m);
  }
}

TEST_F(DeviceSelectors, ListShowsOnlyWhatTheSelectorsMeanInTheServersOrder) {
  PlayedServer server;
  const pid_t tool = startTool({"--json", "list", "nickname:keys", "46f4:1:QVSTICK0001", "port:1.2", "nickname:old"},
                               server.port());
  auto session = server.acceptIntroduced();
  ASSERT_TRUE(session);
  ASSERT_TRUE(answerList(*session, kDevices));
  ToolRun run = finishTool(tool);
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  // 12 once though two selectors mean it, before 14; the removed 15 never.
  const auto twelve = run.out.find("{\"address\":12,"), fourteen = run.out.find("{\"address\":14,");
  EXPECT_NE(twelve, std::string::npos) << run.out;
  EXPECT_NE(fourteen, std::string::npos) << run.out;
  EXPECT_LT(twelve, fourteen) << run.out;
  EXPECT_EQ(run.out.find("{\"address\":12,", twelve + 1), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\"address\":13,"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\"address\":15,"), std::string::npos) << run.out;
}

TEST_F(DeviceSelectors, UnreadableSelectorsAreUsageErrorsBeforeConnecting) {
  const int nobody = freeLoopbackPort();
  const std::vector<std::vector<std::string>> kCases = {
      {"bind", "46f4:"},   {"claim-port", "port:1"},  {"password", "nickname:", "pw"},
      {"list", "12", "x"}, {"nickname", "1:2:", "n"}, {"read", "port:0.1", "1", "64"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    ToolRun run = finishTool(startTool(args, nobody));
    EXPECT_TRUE(run.status.exitedWith(kUsage)) << run.status << run.err;
    EXPECT_EQ(run.err.rfind("qvusb: " + args[0] + ": ", 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace qvtest
