// The device catalogue of the real daemon, which in this container has no USB bus and so lists
// nothing: the list request, nicknames kept in config.ini across restarts, the ignore list and its
// operator script, device passwords, the kernel driver hand-over; and the `qvusb` tool's catalogue
// commands against it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "net/message.hpp"
#include "net/wire/catalogue.hpp"
#include "net/wire/session.hpp"
#include "server_test.hpp"
#include "tool_runner.hpp"

namespace qvtest {
namespace {

using qv::MessageType;

constexpr int kAnswerMs = 5000;
const char* const kRefusal = "INSUFFICIENT_PERMISSIONS_MSG";

class Catalogue : public ServerTest {
 protected:
  std::shared_ptr<qvusb::Connection> introduced(const std::string& name = "tester") {
    std::shared_ptr<qvusb::Connection> c = connectClient();
    if (!c) return nullptr;
    qvusb::Hello hello;
    hello.clientName = name;
    EXPECT_TRUE(c->hello(hello));
    c->setAutoLiveness(true);
    introduced_.push_back(c);
    return c;
  }
  // Reads what the introduced clients have been sent, so that their pings are answered while the
  // test waits on something else: the server removes a client that stays silent for PingTimeout.
  void keepClientsAlive() {
    for (const auto& weak : introduced_)
      if (auto c = weak.lock(); c && !c->closed()) c->receiveMatching([](const qv::Message&) { return false; }, 1);
  }
  void TearDown() override {
    introduced_.clear();
    ServerTest::TearDown();
  }

  // The value config.ini holds for `key`, nullopt when the file has no such line.
  std::optional<std::string> configValue(const std::string& key) const {
    for (const std::string& line : fileLines(configPath()))
      if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return std::nullopt;
  }
  // The server saves changes within five seconds.
  ::testing::AssertionResult waitForConfigValue(const std::string& key, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 8000ms;
    for (;;) {
      auto value = configValue(key);
      if (value == expected) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= deadline)
        return ::testing::AssertionFailure() << key << " is " << (value ? "\"" + *value + "\"" : "absent")
                                             << ", not \"" << expected << "\"";
      keepClientsAlive();
      std::this_thread::sleep_for(20ms);
    }
  }

  // SIGTERM and a clean exit.
  void stop() {
    signal(SIGTERM);
    const ExitStatus status = waitExit();
    EXPECT_TRUE(status.exitedWith(0)) << status;
  }

  // The next description the server pushes (zero tag) for `address`; other messages are kept.
  static std::optional<qvusb::DeviceDescription> pushedDescription(qvusb::Connection& c, std::uint32_t address) {
    auto m = c.receiveMatching(
        [&](const qv::Message& m) {
          auto d = qvusb::parseDeviceDescription(m);
          return d && qvusb::hasZeroTag(m) && d->address == address;
        },
        kAnswerMs);
    if (!m) return std::nullopt;
    return qvusb::parseDeviceDescription(*m);
  }

  // Starts `qvusb --timeout 3000 127.0.0.1:PORT args...` (PORT the daemon's unless given) with
  // its output in files of the test directory; finishTool collects it.
  pid_t startTool(const std::vector<std::string>& args, int port = 0) {
    return qvtest::startTool(dir(), port ? port : tcpPort_, args);
  }
  ToolRun finishTool(pid_t pid) { return qvtest::finishTool(dir(), pid); }
  ToolRun runTool(const std::vector<std::string>& args, int port = 0) { return finishTool(startTool(args, port)); }
  std::string peer() const { return "127.0.0.1:" + std::to_string(tcpPort_); }
  // Clients made by introduced(), alive for the test's duration.
  std::vector<std::weak_ptr<qvusb::Connection>> introduced_;

  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(toolPath())) << toolPath() << " is not built";
  }
};

// --- the device list -----------------------------------------------------------------------------

TEST_F(Catalogue, AServerWithoutDevicesListsNothing) {
  startWith("");
  auto c = introduced();
  ASSERT_TRUE(c);
  auto devices = c->listDevices(kAnswerMs);
  ASSERT_TRUE(devices) << "no echo reply after the list request";
  EXPECT_TRUE(devices->empty());

  ToolRun json = runTool({"--json", "list"});
  EXPECT_TRUE(json.status.exitedWith(0)) << json.status << json.err;
  EXPECT_EQ(json.out, "{\"devices\":[]}\n");
  ToolRun table = runTool({"list"});
  EXPECT_TRUE(table.status.exitedWith(0)) << table.status << table.err;
  EXPECT_EQ(table.out, "No devices\n");
}

// --- nicknames -----------------------------------------------------------------------------------

TEST_F(Catalogue, NicknameOfAnAbsentDeviceIsStoredAndPushedToEveryClient) {
  startWith("");
  auto asking = introduced("alice");
  auto other = introduced("bob");
  ASSERT_TRUE(asking && other);
  ASSERT_TRUE(asking->setNickname(0x04b8, 0x0005, 11, "Printer"));
  for (auto* c : {asking.get(), other.get()}) {
    auto d = pushedDescription(*c, 11);
    ASSERT_TRUE(d) << "no description of device 11 pushed";
    // The address is not registered: every value but the address is zero, so the entry keyed by
    // 04b8:0005 does not name it.
    EXPECT_EQ(d->vendorId, 0);
    EXPECT_EQ(d->productId, 0);
    EXPECT_EQ(d->state, 0);
    EXPECT_EQ(d->product, "");
    EXPECT_EQ(d->nickname, "");
  }
  EXPECT_TRUE(waitForConfigValue("DeviceNicknames", "Printer,04b8,0005,11"));

  // ffff:ffff names whatever device has the address, so this description carries it.
  ASSERT_TRUE(asking->setNickname(0xffff, 0xffff, 12, "Desk"));
  auto desk = pushedDescription(*other, 12);
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->nickname, "Desk");
  EXPECT_TRUE(waitForConfigValue("DeviceNicknames", "Printer,04b8,0005,11,Desk,ffff,ffff,12"));

  // An empty nickname removes the entry.
  ASSERT_TRUE(asking->setNickname(0xffff, 0xffff, 12, ""));
  desk = pushedDescription(*other, 12);
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->nickname, "");
  EXPECT_TRUE(waitForConfigValue("DeviceNicknames", "Printer,04b8,0005,11"));
}

TEST_F(Catalogue, NicknamesSurviveARestart) {
  startWith("");
  {
    auto c = introduced();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->setNickname(0x04b8, 0x0005, 11, "Printer"));
    ASSERT_TRUE(pushedDescription(*c, 11));
    ASSERT_TRUE(c->setNickname(0xffff, 0xffff, 12, "Desk"));
    ASSERT_TRUE(pushedDescription(*c, 12));
    ASSERT_TRUE(c->setNickname(0x1234, 0x5678, 13, "Cam", std::string("XYZ")));  // keyed by serial
    ASSERT_TRUE(pushedDescription(*c, 13));
  }
  const std::string saved = "Printer,04b8,0005,11,Desk,ffff,ffff,12,CamXYZ,0000,0000,3";
  EXPECT_TRUE(waitForConfigValue("DeviceNicknames", saved));
  stop();
  EXPECT_EQ(configValue("DeviceNicknames"), saved);

  ASSERT_TRUE(startRunning());
  auto c = introduced();
  ASSERT_TRUE(c);
  // Renaming the loaded entry replaces it: were it kept, the description would show "Desk".
  ASSERT_TRUE(c->setNickname(0xffff, 0xffff, 12, "Desk2"));
  auto desk = pushedDescription(*c, 12);
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->nickname, "Desk2");
  EXPECT_TRUE(waitForConfigValue("DeviceNicknames", "Printer,04b8,0005,11,CamXYZ,0000,0000,3,Desk2,ffff,ffff,12"));
  EXPECT_EQ(findEntry(readLog(logPath()), "Corrupt nicknames"), -1) << describe(readLog(logPath()));
}

TEST_F(Catalogue, NicknameWithACommaOrALineBreakIsRefused) {
  startWith("");
  auto c = introduced();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->setNickname(0x04b8, 0x0005, 21, "Front,Left"));
  ASSERT_TRUE(c->setNickname(0x04b8, 0x0005, 22, "Two\nLines"));
  ASSERT_TRUE(c->setNickname(0x04b8, 0x0005, 23, "Cam", std::string("X,Y")));
  ASSERT_TRUE(c->setNickname(0x04b8, 0x0005, 24, "Valid"));
  // The refused requests pushed nothing: the first description is the valid one's.
  auto first = c->receiveType(MessageType::DeviceDescription, kAnswerMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(qvusb::parseDeviceDescription(*first)->address, 24u);
  EXPECT_TRUE(waitForConfigValue("DeviceNicknames", "Valid,04b8,0005,24"));
  const auto log = readLog(logPath());
  for (const char* address : {"21", "22", "23"}) {
    const int at = findEntry(log, std::string("Nickname change for device ") + address + " ");
    ASSERT_NE(at, -1) << address << "\n" << describe(log);
    EXPECT_EQ(log[at].word, "LOG_ERR    ");
    EXPECT_NE(log[at].message.find("refused"), std::string::npos) << log[at].message;
  }
}

struct CorruptCase {
  const char* name;
  const char* value;
  const char* reason;
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptNicknames : public Catalogue, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptNicknames, AreDeletedAtStart) {
  const CorruptCase& c = GetParam();
  startWith(std::string("DeviceNicknames=") + c.value + "\n");
  const std::string line = std::string("Corrupt nicknames in server configuration (") + c.reason + "), deleting...";
  EXPECT_TRUE(waitForLog(line));
  const auto log = readLog(logPath());
  const int at = findEntry(log, line);
  ASSERT_NE(at, -1) << describe(log);
  EXPECT_EQ(log[at].word, "LOG_ERR    ");
  EXPECT_TRUE(waitForConfigValue("DeviceNicknames", ""));
}

INSTANTIATE_TEST_SUITE_P(
    Values, CorruptNicknames,
    ::testing::Values(
        // The valid first entry goes too.
        CorruptCase{"FiveFields", "Printer,04b8,0005,11,Cam", "1st comma missing"},
        CorruptCase{"ThreeFields", "Printer,04b8,0005", "3rd comma missing"},
        CorruptCase{"SerialLongerThanItsField", "Cam,0000,0000,9", "serial nickname length wrong 3 9"}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return info.param.name; });

// --- the ignore list -----------------------------------------------------------------------------

TEST_F(Catalogue, IgnoreListIsAnsweredAsStored) {
  startWith("");
  {
    auto c = introduced();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ignoredDevices(kAnswerMs), "");
    ToolRun run = runTool({"ignored"});
    EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
    EXPECT_EQ(run.out, "No ignored devices\n");
  }
  stop();
  writeConfig(isolatedConfig() + "IgnoredDevices=424/ec00,46d/c52b/ABC\n");
  ASSERT_TRUE(startRunning());
  auto c = introduced();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ignoredDevices(kAnswerMs), "424/ec00,46d/c52b/ABC");
  ToolRun run = runTool({"ignored"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out, "424/ec00\n46d/c52b/ABC\n");
  run = runTool({"--json", "ignored"});
  EXPECT_EQ(run.out, "{\"ignoredDevices\":[\"424/ec00\",\"46d/c52b/ABC\"]}\n");
}

TEST_F(Catalogue, UnignoreRemovesTheExactEntry) {
  startWith("IgnoredDevices=424/ec00,424/ec00/ABC,46d/c52b\n");
  auto c = introduced();
  ASSERT_TRUE(c);
  struct Step {
    const char* request;
    const char* left;
  };
  const Step steps[] = {
      {"424/ec00", "424/ec00/ABC,46d/c52b"},
      {"0424/EC00/ABC", "46d/c52b"},  // ids compare as numbers
      {"46d/c52b/XYZ", "46d/c52b"},   // an entry without a serial is not one with a serial
      {"46d/c52b", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    ASSERT_TRUE(c->unignoreDevice(s.request));
    auto notices = c->echoCollectingNotices(kAnswerMs);
    ASSERT_TRUE(notices);
    EXPECT_TRUE(notices->empty());
    EXPECT_EQ(c->ignoredDevices(kAnswerMs), s.left);
  }
  EXPECT_TRUE(waitForConfigValue("IgnoredDevices", ""));
}

struct IgnoreScriptCase {
  const char* name;
  const char* setting;  // config.ini line, "" for none
  bool refusedWithNotice;
  const char* afterwards;  // IgnoredDevices
};
void PrintTo(const IgnoreScriptCase& c, std::ostream* os) { *os << c.name; }

class IgnoreScript : public Catalogue, public ::testing::WithParamInterface<IgnoreScriptCase> {};

TEST_P(IgnoreScript, DecidesOverTheIgnoreRequest) {
  const IgnoreScriptCase& c = GetParam();
  startWith(std::string("IgnoredDevices=46d/c52b\n") + c.setting);
  auto client = introduced();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->ignoreDevice(0x0424, 0xec00, std::string("ABC")));
  auto notices = client->echoCollectingNotices(kAnswerMs);
  ASSERT_TRUE(notices);
  EXPECT_EQ(*notices, c.refusedWithNotice ? std::vector<std::string>{kRefusal} : std::vector<std::string>{});
  EXPECT_EQ(client->ignoredDevices(kAnswerMs), c.afterwards);
  EXPECT_TRUE(waitForConfigValue("IgnoredDevices", c.afterwards));

  ToolRun run = runTool({"ignore", "99/1"});
  if (c.refusedWithNotice) {
    EXPECT_TRUE(run.status.exitedWith(4)) << run.status << run.err;
    EXPECT_NE(run.err.find("refused by the server"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  } else {
    EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
    EXPECT_EQ(run.out, "Asked " + peer() + " to ignore 99/1\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, IgnoreScript,
    ::testing::Values(IgnoreScriptCase{"RefusesWithExit2", "OnDeviceIgnore=exit 2\n", true, "46d/c52b"},
                      IgnoreScriptCase{"AllowsWithExit1", "OnDeviceIgnore=exit 1\n", false, "46d/c52b,424/ec00/ABC"},
                      IgnoreScriptCase{"RefusesSilentlyWithExit0", "OnDeviceIgnore=exit 0\n", false, "46d/c52b"},
                      IgnoreScriptCase{"NoScriptAllows", "", false, "46d/c52b,424/ec00/ABC"}),
    [](const ::testing::TestParamInfo<IgnoreScriptCase>& info) { return info.param.name; });

// --- device passwords ----------------------------------------------------------------------------

TEST_F(Catalogue, DevicePasswordIsAnsweredAlsoWhenTooLong) {
  startWith("");
  auto c = introduced();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->setDevicePassword(21, std::string(127, 'p'), kAnswerMs));
  EXPECT_TRUE(c->setDevicePassword(22, std::string(128, 'p'), kAnswerMs));

  // The answer carries the address and nothing else.
  auto request = qvusb::makeRequest(MessageType::DevicePassword, "pw", 2);
  request->setAddress(23);
  ASSERT_TRUE(c->send(*request));
  auto answer = c->receiveType(MessageType::DevicePasswordReply, kAnswerMs);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->address(), 23u);
  EXPECT_EQ(answer->payloadLength(), 0u);
  for (std::size_t i = 1; i < qv::kAddressOffset; ++i) EXPECT_EQ(answer->data()[i], 0) << "header byte " << i;

  const auto log = readLog(logPath());
  const int tooLong = findEntry(log, "Password for device 22 is too long, max 127 chars");
  ASSERT_NE(tooLong, -1) << describe(log);
  EXPECT_EQ(log[tooLong].word, "LOG_ERR    ");
  EXPECT_EQ(findEntry(log, "Password for device 21"), -1) << describe(log);

  ToolRun run = runTool({"password", "21", "s3cret"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out, peer() + " took the password for device 21 (kept for this connection only)\n");
}

// --- the tool's other catalogue commands ---------------------------------------------------------

TEST_F(Catalogue, ToolNicknameAndPortCommandsForAnAbsentDevice) {
  startWith("");
  ToolRun run = runTool({"nickname", "11", "Printer"});
  EXPECT_TRUE(run.status.exitedWith(3)) << run.status;
  EXPECT_EQ(run.err, "qvusb: " + peer() + " lists no device 11\n");

  run = runTool({"claim-port", "11"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out, "Asked " + peer() + " to claim the port of device 11\n");
  run = runTool({"--json", "release-port", "11"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out, "{\"ok\":true,\"command\":\"release-port\",\"address\":11,\"peer\":\"" + peer() + "\"}\n");
  // The echo reply came after both were handled, so the lines are in the log already.
  const auto log = readLog(logPath());
  EXPECT_NE(findEntry(log, "Warning, error 19 dynamically CLAIMing port for device 11, "), -1) << describe(log);
  EXPECT_NE(findEntry(log, "Warning, error 19 dynamically RELEASEing port for device 11, "), -1) << describe(log);
}

TEST_F(Catalogue, ToolWatchPrintsEachPushedDescription) {
  startWith("");
  const pid_t watcher = startTool({"--json", "watch", "--count", "1"});
  ASSERT_TRUE(waitForText(path("tool.out"), "{\"watching\":true}\n"));
  auto c = introduced();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->setNickname(0xffff, 0xffff, 15, "Hall"));
  ToolRun run = finishTool(watcher);
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  std::istringstream lines(run.out);
  std::string watching, description, extra;
  std::getline(lines, watching);
  std::getline(lines, description);
  EXPECT_FALSE(std::getline(lines, extra)) << run.out;
  EXPECT_EQ(description.rfind("{\"address\":15,\"vendorId\":0,\"productId\":0,", 0), 0u) << description;
  EXPECT_NE(description.find("\"nickname\":\"Hall\",\"state\":0,"), std::string::npos) << description;

  run = runTool({"watch", "--seconds", "1"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out, "Watching " + peer() + "\n");
}

TEST_F(Catalogue, ToolRefusesUnusableArgumentsBeforeConnecting) {
  // No server runs: a tool that got past its checks would fail to connect (2) instead.
  const std::vector<std::vector<std::string>> cases = {
      {"nickname", "11", "Front,Left"},
      {"nickname", "11", "Two\nLines"},
      {"nickname", "11", std::string(64, 'n')},
      {"nickname", "0", "Printer"},
      {"nickname", "x11", "Printer"},
      {"nickname", "11"},
      {"password", "21", std::string(128, 'p')},
      {"ignore", "424"},
      {"ignore", "424/ec00/A,B"},
      {"unignore", "12345/1"},
      {"autoprobe", "maybe"},
      {"claim-port", "-1"},
      {"list", "extra"},
      {"--count", "2", "list"},
      {"watch", "--seconds", "0"},
      {"--client-version", "5.5", "list"},
  };
  for (const auto& args : cases) {
    std::string name;
    for (const auto& a : args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    ToolRun run = runTool(args);
    EXPECT_TRUE(run.status.exitedWith(1)) << run.status << run.err;
    EXPECT_EQ(run.err.rfind("qvusb: ", 0), 0u) << run.err;
  }
}

// --- the tool against a server played by the test ------------------------------------------------

qv::MessagePtr playedDescription(const qv::Message* request, std::uint32_t address, const std::string& nickname,
                                 const std::string& serial, std::uint8_t deviceClass = 7) {
  qv::proto::DeviceDescription d;
  d.vendorId = 0x04b8;
  d.productId = 0x0005;
  d.manufacturer = "Epson";
  d.address = address;
  d.state = 1;
  d.nickname = nickname;
  d.interfaceClass = deviceClass;
  d.serial = serial;
  return qv::proto::encodeDeviceDescription(d, request);
}

// Answers the tool's list request (type 9 and its echo) with these descriptions.
bool answerList(qvusb::Connection& c, const std::vector<std::pair<std::uint32_t, std::string>>& devices) {
  auto list = c.receiveType(MessageType::DeviceListRequest, kAnswerMs);
  auto echo = c.receiveType(MessageType::Echo, kAnswerMs);
  if (!list || !echo) return false;
  for (const auto& [address, serial] : devices)
    if (!c.send(*playedDescription(list.get(), address, "", serial))) return false;
  return c.send(*qv::Message::replyTo(*echo, MessageType::EchoReply, 0));
}

struct PlayedNicknameCase {
  const char* name;
  std::string serial;  // of the listed device
  enum { PushesNewNickname, PushesOtherNickname, Refuses } answer;
  int exitStatus;
  std::string out;  // with PORT for the played server's port
};

TEST_F(Catalogue, ToolNicknameWaitsForThePushedDescriptionOrTheRefusal) {
  const PlayedNicknameCase cases[] = {
      {"with a serial", "XYZ", PlayedNicknameCase::PushesNewNickname, 0,
       "Device 11 on 127.0.0.1:PORT is now called Printer\n"},
      {"without a serial", "", PlayedNicknameCase::PushesNewNickname, 0,
       "Device 11 on 127.0.0.1:PORT is now called Printer\n"},
      {"refused", "XYZ", PlayedNicknameCase::Refuses, 4, ""},
      {"only another nickname pushed", "XYZ", PlayedNicknameCase::PushesOtherNickname, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedServer server;
    const pid_t tool = startTool({"--timeout", "1000", "nickname", "11", "Printer"}, server.port());
    auto session = server.acceptIntroduced();
    ASSERT_TRUE(session);
    ASSERT_TRUE(answerList(*session, {{10, "OTHER"}, {11, c.serial}}));
    auto change = session->receiveType(MessageType::SetNickname, kAnswerMs);
    ASSERT_TRUE(change);
    // The listed device's ids and address, and its serial when it has one.
    std::vector<std::uint8_t> expected(c.serial.empty() ? 72 : 200, 0);
    qv::writeLe16(&expected[0], 0x04b8);
    qv::writeLe16(&expected[2], 0x0005);
    qv::writeLe32(&expected[4], 11);
    std::memcpy(&expected[8], "Printer", 7);
    if (!c.serial.empty()) std::memcpy(&expected[72], c.serial.data(), c.serial.size());
    EXPECT_EQ(std::vector<std::uint8_t>(change->payload(), change->payload() + change->payloadLength()), expected);

    session->send(*playedDescription(nullptr, 10, "Printer", "OTHER"));  // another device: not the answer
    if (c.answer == PlayedNicknameCase::Refuses) {
      session->send(*qv::proto::encodeNotice(kRefusal));
    } else {
      session->send(*playedDescription(
          nullptr, 11, c.answer == PlayedNicknameCase::PushesNewNickname ? "Printer" : "Printer2", c.serial));
    }
    ToolRun run = finishTool(tool);
    EXPECT_TRUE(run.status.exitedWith(c.exitStatus)) << run.status << run.err;
    std::string out = c.out;
    if (auto at = out.find("PORT"); at != std::string::npos) out.replace(at, 4, std::to_string(server.port()));
    EXPECT_EQ(run.out, out);
  }
}

TEST_F(Catalogue, ToolListAnnouncesItsVersionAndShowsTheTable) {
  PlayedServer server;
  const pid_t tool = startTool({"--client-version", "5.4.9", "list"}, server.port());
  std::vector<std::uint8_t> hello;
  auto session = server.acceptIntroduced(&hello);
  ASSERT_TRUE(session);
  ASSERT_EQ(hello.size(), 132u);
  EXPECT_EQ(std::vector<std::uint8_t>(hello.begin() + 128, hello.begin() + 131), (std::vector<std::uint8_t>{5, 4, 9}));
  ASSERT_TRUE(answerList(*session, {{11, "XYZ"}, {1123, ""}}));
  ToolRun run = finishTool(tool);
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out,
            "ADDRESS  VID:PID    PORT  PARENT  CLASS       MANUFACTURER  PRODUCT  SERIAL  NICKNAME  STATE      HELD BY\n"
            "11       04b8:0005  -     -       07 printer  Epson         -        XYZ     -         available  -\n"
            "1123     04b8:0005  -     -       07 printer  Epson         -        -       -         available  -\n");
}

// --- kernel driver hand-over ---------------------------------------------------------------------

// The daemon runs under a wrapper that, inside the daemon's private mount namespace, lays a tmpfs
// over /sys/bus holding usb/drivers_autoprobe with the value given, and copies the file out once
// the daemon has ended.
constexpr const char* kSysfsWrapper = R"(#!/bin/sh
value=$1 after=$2
shift 2
mount -t tmpfs none /sys/bus || exit 125
mkdir -p /sys/bus/usb/devices && printf %s "$value" >/sys/bus/usb/drivers_autoprobe || exit 125
"$@"
status=$?
cp /sys/bus/usb/drivers_autoprobe "$after"
exit $status
)";

class KernelHandover : public Catalogue {
 protected:
  // Starts the daemon under the wrapper and waits until it runs.
  ::testing::AssertionResult startWrapped(const std::string& autoprobe) {
    const std::string wrapper = path("sysfs-wrapper");
    writeFile(wrapper, kSysfsWrapper);
    chmod(wrapper.c_str(), 0755);
    DaemonProcess::Options o;
    o.exe = wrapper;
    o.args = {autoprobe, afterPath(), exe(), "-r", logPath()};
    o.cpuinfo = path("cpuinfo");
    o.cwd = dir();
    o.stdoutPath = path("stdout.txt");
    o.stderrPath = path("stderr.txt");
    if (!proc_.start(o)) return ::testing::AssertionFailure() << "cannot start the wrapper";
    if (waitForStdout("Quorvane USB Server is running...press CTRL-C to stop\n")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not running: " << (proc_.running() ? "still starting" : "ended");
  }
  std::string afterPath() const { return path("autoprobe-after"); }
  // The file as the daemon sees it, through the wrapper's view of its mount namespace.
  std::string autoprobeNow() {
    return readFile("/proc/" + std::to_string(proc_.pid()) + "/root/sys/bus/usb/drivers_autoprobe");
  }
  // SIGTERM to the daemon itself (the wrapper waits for it), then the wrapper's exit.
  void stopWrapped() {
    for (pid_t pid : pidsOfExecutable(exe())) kill(pid, SIGTERM);
    const ExitStatus status = waitExit();
    EXPECT_TRUE(status.exitedWith(0)) << status;
  }
};

TEST_F(KernelHandover, AutoprobeIsOffWhileTheServerRunsAndRestoredAtExit) {
  writeConfig(isolatedConfig() + "AutoAttachToKernel=0\n");
  ASSERT_TRUE(startWrapped("1"));
  EXPECT_EQ(autoprobeNow(), "0");

  auto c = introduced();
  ASSERT_TRUE(c);
  struct Step {
    bool on;
    const char* file;
    const char* line;
  };
  // Switching off when already off still logs.
  for (const Step& s : {Step{true, "1", "Turned drivers_autoprobe ON"},
                        Step{false, "0", "Turned drivers_autoprobe OFF"},
                        Step{false, "0", "Turned drivers_autoprobe OFF"}}) {
    SCOPED_TRACE(s.line);
    const std::size_t before = fileLines(logPath()).size();
    ASSERT_TRUE(c->setAutoprobe(s.on));
    ASSERT_TRUE(c->echo(kAnswerMs));
    EXPECT_EQ(autoprobeNow(), s.file);
    const auto log = readLog(logPath());
    const std::vector<LogEntry> added(log.begin() + long(std::min(before, log.size())), log.end());
    EXPECT_NE(findEntry(added, s.line), -1) << describe(log);
  }
  ToolRun run = runTool({"autoprobe", "on"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out, "Asked " + peer() + " to turn kernel driver autoprobe on\n");
  EXPECT_EQ(autoprobeNow(), "1");
  ASSERT_TRUE(c->setAutoprobe(false));
  ASSERT_TRUE(c->echo(kAnswerMs));
  c.reset();

  stopWrapped();
  EXPECT_EQ(readFile(afterPath()), "1") << "the value from before the start is back";
}

TEST_F(KernelHandover, DefaultLeavesAutoprobeAlone) {
  writeConfig(isolatedConfig());
  ASSERT_TRUE(startWrapped("1"));
  EXPECT_EQ(autoprobeNow(), "1");
  stopWrapped();
  EXPECT_EQ(readFile(afterPath()), "1");
}

}  // namespace
}  // namespace qvtest
