// The `qvusb` commands that use a device: against the real daemon, which has no USB devices here,
// a bind is never answered; against a server played by the test, a refused bind, a failed
// transfer, a read, and a held binding that is taken away, each with its exit status and texts.

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_use.hpp"
#include "net/message.hpp"
#include "net/wire/bind.hpp"
#include "net/wire/session.hpp"
#include "server_test.hpp"
#include "tool_runner.hpp"

namespace qvtest {
namespace {

using qv::MessageType;
using Bytes = std::vector<std::uint8_t>;

constexpr int kAnswerMs = 5000;
constexpr std::uint32_t kDevice = 11;
// The tool's exit statuses.
constexpr int kUsage = 1, kNoAnswer = 3, kBindRefused = 5, kTransferFailed = 6, kBindingLost = 7;

class SharingTool : public ServerTest {
 protected:
  pid_t startTool(const std::vector<std::string>& args, int port) { return qvtest::startTool(dir(), port, args); }
  ToolRun finishTool(pid_t pid) { return qvtest::finishTool(dir(), pid); }
  ToolRun runTool(const std::vector<std::string>& args, int port) { return finishTool(startTool(args, port)); }
};

// The bind answer: zero tag, the device's address, then result, speed, descriptors, names.
qv::MessagePtr bindAnswer(std::int32_t result) {
  const std::uint8_t descriptors[] = {18, 1};
  qv::proto::BindReplyFields f;
  f.address = kDevice;
  f.result = result;
  f.speed = qvusb::kSpeedSuper;
  f.descriptors = descriptors;
  f.product = "QEMU USB MSD";
  f.serial = "QVSTICK0001";
  f.serverSerial = "qz00000000c0ffee42";
  return qv::proto::encodeBindReply(f);
}

qv::MessagePtr unbindNotice(std::uint32_t value) { return qv::proto::encodeUnbindNotice(kDevice, value); }

Bytes payloadOf(const qv::Message& m) { return Bytes(m.payload(), m.payload() + m.payloadLength()); }

// Plays the server's side of a bind: the request for kDevice, answered with `result`.
::testing::AssertionResult answerBind(qvusb::Connection& c, std::int32_t result) {
  auto request = c.receiveType(MessageType::BindRequest, kAnswerMs);
  if (!request) return ::testing::AssertionFailure() << "no bind request";
  if (request->address() != kDevice || request->payloadLength() != 0)
    return ::testing::AssertionFailure() << "bind request for " << request->address() << " with "
                                         << request->payloadLength() << " payload bytes";
  if (!c.send(*bindAnswer(result))) return ::testing::AssertionFailure() << "cannot answer the bind";
  return ::testing::AssertionSuccess();
}

// Plays the end of a session: the unbind request for kDevice, answered with notice 1.
::testing::AssertionResult answerUnbind(qvusb::Connection& c) {
  auto request = c.receiveType(MessageType::UnbindRequest, kAnswerMs);
  if (!request || request->address() != kDevice) return ::testing::AssertionFailure() << "no unbind request";
  if (!c.send(*unbindNotice(qv::kUnbindNoticeUnbound))) return ::testing::AssertionFailure() << "cannot answer";
  return ::testing::AssertionSuccess();
}

// After the tool has ended: nothing but `allowed` types arrived (pings are answered, hence liveness).
void expectNoMoreRequests(qvusb::Connection& c) {
  while (auto m = c.receive(200))
    EXPECT_TRUE(m->is(MessageType::Liveness)) << "unexpected " << qvusb::describeMessage(*m);
}

TEST_F(SharingTool, UsageErrorsAreRefusedBeforeConnecting) {
  // No server listens on this port: a command that got past its checks would fail to connect (2).
  const int nobody = freeLoopbackPort();
  const std::vector<std::vector<std::string>> cases = {
      {"bind"},
      {"bind", "0"},
      {"bind", "11", "12"},
      {"bind", "x11"},
      {"control", "11", "0x80", "6", "0x100", "0", "18", "00"},    // IN with data
      {"control", "11", "0x40", "1", "0", "0", "2", "012"},        // odd hex
      {"control", "11", "0x40", "1", "0", "0", "3", "0102"},       // wLength is not the data's
      {"control", "11", "0x40", "0x100", "0", "0", "0"},           // bRequest over a byte
      {"control", "11", "0x80", "6", "0x100", "0"},                // no wLength
      {"read", "11", "0", "64"},
      {"read", "11", "0x91", "64"},
      {"read", "11", "1", "52428800"},                             // more than one answer carries
      {"read", "11", "1", "64", "-i", "data.bin"},
      {"write", "11", "0x81", "00"},
      {"write", "11", "2"},
      {"write", "11", "2", "00", "-i", "data.bin"},
      {"list", "-o", "out.bin"},
  };
  for (const auto& args : cases) {
    std::string name;
    for (const auto& a : args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    ToolRun run = runTool(args, nobody);
    EXPECT_TRUE(run.status.exitedWith(kUsage)) << run.status << run.err;
    EXPECT_EQ(run.err.rfind("qvusb: ", 0), 0u) << run.err;
  }
}

TEST_F(SharingTool, TheDaemonDoesNotAnswerABindOfAnAbsentDevice) {
  startWith("");
  const std::vector<std::vector<std::string>> commands = {
      {"bind", "11"}, {"read", "11", "0x81", "64"}, {"control", "11", "0x80", "6", "0x100", "0", "18"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {"--timeout", "1000"};
    args.insert(args.end(), command.begin(), command.end());
    ToolRun run = runTool(args, tcpPort_);
    EXPECT_TRUE(run.status.exitedWith(kNoAnswer)) << run.status << run.err;
    EXPECT_NE(run.err.find("qvusb: no bind answer for device 11 from 127.0.0.1:" + std::to_string(tcpPort_) +
                           " within 1000 ms"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(SharingTool, ARefusedBindNamesItsCode) {
  const struct {
    std::int32_t code;
    const char* err;
  } cases[] = {{-7, "qvusb: bind refused: -7 BIND_PASSWORD_REQUIRED\n"},
               {-9, "qvusb: bind refused: -9 BIND_IN_USE\n"},
               {-8, "qvusb: bind refused: -8 (refused by the authorization script)\n"},
               {-4, "qvusb: bind refused: -4 BIND_UNAUTHORIZED\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    PlayedServer server;
    // A transfer command stops at the refusal: no transfer, no unbind.
    const pid_t tool = startTool({"read", "11", "1", "64"}, server.port());
    auto session = server.acceptIntroduced();
    ASSERT_TRUE(session);
    ASSERT_TRUE(answerBind(*session, c.code));
    ToolRun run = finishTool(tool);
    EXPECT_TRUE(run.status.exitedWith(kBindRefused)) << run.status << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    expectNoMoreRequests(*session);
  }
}

TEST_F(SharingTool, AFailedTransferShowsItsStatusAndStillUnbinds) {
  PlayedServer server;
  const pid_t tool = startTool({"read", "11", "0x81", "13"}, server.port());
  auto session = server.acceptIntroduced();
  ASSERT_TRUE(session);
  ASSERT_TRUE(answerBind(*session, qvusb::kBindOk));
  auto request = session->receiveType(MessageType::BulkTransfer, kAnswerMs);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->address(), kDevice);
  // Endpoint, flags, URB type (bulk), length.
  EXPECT_EQ(payloadOf(*request), (Bytes{0x81, 0, 0, 0, 0, 3, 0, 0, 0, 13, 0, 0, 0}));
  auto answer = qv::Message::replyTo(*request, MessageType::BulkReply, 4 + 13);
  qv::writeLe32(answer->payload(), std::uint32_t(-32));
  ASSERT_TRUE(session->send(*answer));
  ASSERT_TRUE(answerUnbind(*session));
  ToolRun run = finishTool(tool);
  EXPECT_TRUE(run.status.exitedWith(kTransferFailed)) << run.status << run.err;
  EXPECT_EQ(run.err, "qvusb: read from endpoint 0x81 of device 11 failed: Broken pipe (-32)\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(SharingTool, AReadPrintsWhatArrivedAsAHexDumpOrIntoAFile) {
  const std::string csw("USBS\x01\x02\x03\x04\0\0\0\0\0", 13);  // 4 bytes fewer than asked for
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::string out;
  } cases[] = {
      {"hex dump", {}, "00000000  55 53 42 53 01 02 03 04  00 00 00 00 00           |USBS.........|\n"},
      {"into a file", {"-o", "csw.bin"}, "read from endpoint 0x82 of device 11: 13 bytes written to csw.bin\n"},
      {"json", {"--json"}, "{\"ok\":true,\"command\":\"read\",\"status\":0,\"actual\":13,\"data\":\"55534253010203040000000000\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"read", "11", "2", "17"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (!c.extra.empty() && c.extra[0] == "-o") args.back() = path("csw.bin");
    PlayedServer server;
    const pid_t tool = startTool(args, server.port());
    auto session = server.acceptIntroduced();
    ASSERT_TRUE(session);
    ASSERT_TRUE(answerBind(*session, qvusb::kBindOk));
    auto request = session->receiveType(MessageType::BulkTransfer, kAnswerMs);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->payload()[0], 0x82) << "endpoint 2 is read through its IN address";
    auto answer = qv::Message::replyTo(*request, MessageType::BulkReply, 4 + 17);
    qv::writeLe32(answer->payload(), 13);
    std::memcpy(answer->payload() + 4, csw.data(), 13);
    ASSERT_TRUE(session->send(*answer));
    ASSERT_TRUE(answerUnbind(*session));
    ToolRun run = finishTool(tool);
    EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
    std::string out = c.out;
    if (auto at = out.find("csw.bin"); at != std::string::npos) out.replace(at, 7, path("csw.bin"));
    EXPECT_EQ(run.out, out);
    if (!c.extra.empty() && c.extra[0] == "-o") {
      EXPECT_EQ(readFile(path("csw.bin")), csw);
    }
  }
}

TEST_F(SharingTool, AControlOutSendsItsSetupAndData) {
  PlayedServer server;
  const pid_t tool = startTool({"control", "11", "0x21", "0x09", "0x0200", "1", "2", "01ff"}, server.port());
  auto session = server.acceptIntroduced();
  ASSERT_TRUE(session);
  ASSERT_TRUE(answerBind(*session, qvusb::kBindOk));
  auto request = session->receiveType(MessageType::ControlTransfer, kAnswerMs);
  ASSERT_TRUE(request);
  // Endpoint 0, flags 0, bmRequestType, bRequest, wValue, wIndex, wLength, data.
  EXPECT_EQ(payloadOf(*request), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x21, 9, 0, 2, 1, 0, 2, 0, 1, 0xff}));
  auto answer = qv::Message::replyTo(*request, MessageType::ControlReply, 16);
  std::memcpy(answer->payload(), request->payload() + 8, 8);
  qv::writeLe32(answer->payload() + 12, 2);
  ASSERT_TRUE(session->send(*answer));
  ASSERT_TRUE(answerUnbind(*session));
  ToolRun run = finishTool(tool);
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out, "control transfer to device 11: 2 bytes sent\n");
}

TEST_F(SharingTool, AHeldBindingEndsWithAKickOrAServerUnbindAndNeverUnbindsItself) {
  const struct {
    std::uint32_t notice;
    bool json;
    std::string out;
  } cases[] = {
      {qv::kUnbindNoticeKicked, false, "Device 11 was taken by another client\n"},
      {qv::kUnbindNoticeUnbound, false, "Device 11 was unbound by the server (notice 1)\n"},
      {qv::kUnbindNoticeKicked, true, "{\"event\":\"kicked\",\"address\":11,\"notice\":2}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    PlayedServer server;
    std::vector<std::string> args = {"bind", "11"};
    if (c.json) args.insert(args.begin(), "--json");
    const pid_t tool = startTool(args, server.port());
    auto session = server.acceptIntroduced();
    ASSERT_TRUE(session);
    ASSERT_TRUE(answerBind(*session, qvusb::kBindOk));
    const std::string bound = c.json ? "{\"event\":\"bound\",\"address\":11,\"result\":1,\"speed\":\"super\","
                                       "\"product\":\"QEMU USB MSD\",\"serial\":\"QVSTICK0001\","
                                       "\"serverSerial\":\"qz00000000c0ffee42\"}\n"
                                     : "Bound device 11 (QEMU USB MSD, serial QVSTICK0001, super speed) on 127.0.0.1:" +
                                           std::to_string(server.port()) + "; Ctrl-C unbinds it\n";
    ASSERT_TRUE(waitForText(path("tool.out"), bound)) << readFile(path("tool.out"));
    // Notices about another device and texts do not end it.
    auto other = unbindNotice(qv::kUnbindNoticeKicked);
    other->setAddress(12);
    ASSERT_TRUE(session->send(*other));
    ASSERT_TRUE(session->send(*qv::proto::encodeNotice("hello")));
    ASSERT_TRUE(session->send(*unbindNotice(c.notice)));
    ToolRun run = finishTool(tool);
    EXPECT_TRUE(run.status.exitedWith(kBindingLost)) << run.status << run.err;
    EXPECT_EQ(run.out, bound + c.out);
    EXPECT_EQ(run.err, "qvusb: the server says: hello\n");
    expectNoMoreRequests(*session);
  }
}

TEST_F(SharingTool, AHeldBindingIsUnboundOnInterrupt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    PlayedServer server;
    const pid_t tool = startTool({"bind", "11"}, server.port());
    auto session = server.acceptIntroduced();
    ASSERT_TRUE(session);
    ASSERT_TRUE(answerBind(*session, qvusb::kBindOk));
    ASSERT_TRUE(waitForText(path("tool.out"), "Ctrl-C unbinds it\n"));
    kill(tool, sig);
    ASSERT_TRUE(answerUnbind(*session));
    ToolRun run = finishTool(tool);
    EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
    EXPECT_NE(run.out.find("Ctrl-C unbinds it\nUnbound device 11\n"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace qvtest
