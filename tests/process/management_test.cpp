// Server management requests against the real daemon: the server information answer to a hello,
// renames with their approval script and broadcast, custom events, and remote administration (the
// encrypted administration document, remote commands and password changes); and requests too
// short to hold their fields, which are refused without harm to the connection.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "net/admin_cipher.hpp"
#include "net/admin_document.hpp"
#include "net/message.hpp"
#include "net/wire/management.hpp"
#include "relay/relay_datagram.hpp"
#include "server_test.hpp"

namespace qvtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::MessageType;

const char* const kSerial = "qz00000000c0ffee42";
const char* const kPassword = "s3cret";

std::string systemHost() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

class Management : public ServerTest {
 protected:
  // A connected client that has said hello.
  std::unique_ptr<qvusb::Connection> introducedClient(const std::string& name = "qvusb") {
    auto c = connectClient();
    if (!c) return nullptr;
    qvusb::Hello hello;
    hello.clientName = name;
    EXPECT_TRUE(c->hello(hello));
    return c;
  }
  // The server name a fresh connection is told.
  std::string currentName() {
    auto c = connectClient();
    if (!c) return "";
    auto info = c->hello(qvusb::Hello{});
    return info ? info->name : "<no answer>";
  }
  bool waitForConfig(const std::string& needle, Millis timeout = 8000ms) {
    return waitForText(configPath(), needle, timeout);
  }
  // The relay id and PIN (as the wire carries it) saved in config.ini; the server makes and saves
  // them at start when they are missing or undecodable.
  std::pair<std::array<std::uint8_t, 16>, std::uint32_t> savedRelayIdentity() {
    std::array<std::uint8_t, 16> id{};
    std::array<std::uint8_t, 4> pin{};
    // Saving takes up to five seconds; until then the file may hold the old values.
    const auto deadline = std::chrono::steady_clock::now() + 8000ms;
    for (;;) {
      bool haveId = false, havePin = false;
      std::istringstream lines(readFile(configPath()));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("TethraId=", 0) == 0) haveId = qv::decodeBase58(line.substr(9), id);
        if (line.rfind("TethraPin=", 0) == 0) havePin = qv::decodeBase58(line.substr(10), pin);
      }
      if (haveId && havePin) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no decodable relay identity saved: " << readFile(configPath());
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return {id, (std::uint32_t{pin[0]} << 24) | (std::uint32_t{pin[1]} << 16) | (std::uint32_t{pin[2]} << 8) | pin[3]};
  }
};

bool sameCorrelation(const qv::Message& a, const qv::Message& b) {
  return std::memcmp(a.data() + qv::kTagOffset, b.data() + qv::kTagOffset, qv::kCorrelationLength) == 0;
}

// --- hello ---------------------------------------------------------------------------------------

TEST_F(Management, HelloIsAnsweredWithTheServerInformation) {
  startWith("");
  auto c = connectClient();
  ASSERT_TRUE(c);
  Bytes hello(132, 0);
  std::memcpy(hello.data(), "tester", 6);
  auto request = qvusb::makeRequest(MessageType::Hello, hello.data(), hello.size());
  request->setAddress(0x01020304);
  ASSERT_TRUE(c->send(*request));
  auto answer = c->receiveType(MessageType::ServerInfo, 5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 757u);
  EXPECT_TRUE(sameCorrelation(*answer, *request));
  EXPECT_EQ(answer->address(), 0x01020304u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(answer->data()[i], 0) << i;

  auto info = qvusb::parseServerInfo(*answer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->marker, 8);
  EXPECT_EQ(info->name, "Nimbrel");
  EXPECT_EQ(info->serial, kSerial);
  EXPECT_EQ(info->deviceLimit, 0);
  EXPECT_EQ(info->version[0], 4);
  EXPECT_EQ(info->version[1], 8);
  EXPECT_EQ(info->version[2], 4);
  EXPECT_FALSE(info->remoteAdmin);
  EXPECT_EQ(info->hostName, systemHost());
  EXPECT_EQ(info->interfaceName, "lo");
  EXPECT_TRUE(info->relayPresent);
  EXPECT_FALSE(info->relayEnabled);
  // The identity made at start, as saved.
  const auto [savedId, savedPin] = savedRelayIdentity();
  EXPECT_NE(savedId, (std::array<std::uint8_t, 16>{}));
  EXPECT_NE(savedPin, 0u);
  EXPECT_EQ(info->relayId, savedId);
  EXPECT_EQ(info->relayPin, savedPin);
  EXPECT_FALSE(info->relayAccepted);
  EXPECT_NE(info->uuid, (std::array<std::uint8_t, 16>{}));

  // Each connection is its own session.
  auto other = connectClient();
  ASSERT_TRUE(other);
  auto otherInfo = other->hello(qvusb::Hello{});
  ASSERT_TRUE(otherInfo);
  EXPECT_NE(otherInfo->uuid, info->uuid);
  // A second hello on the same connection reports the same session.
  auto again = c->hello(qvusb::Hello{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uuid, info->uuid);
}

TEST_F(Management, HelloTooShortForTheClientFieldsIsStillAnswered) {
  startWith("");
  auto c = connectClient();
  ASSERT_TRUE(c);
  for (std::size_t length : {0u, 10u, 64u}) {
    Bytes hello(length, 'a');
    auto request = qvusb::makeRequest(MessageType::Hello, hello.data(), hello.size());
    ASSERT_TRUE(c->send(*request));
    auto answer = c->receiveType(MessageType::ServerInfo, 5000);
    ASSERT_TRUE(answer) << length;
    EXPECT_TRUE(sameCorrelation(*answer, *request));
    EXPECT_EQ(answer->size(), 757u);
  }
}

constexpr std::array<std::uint8_t, 16> kNoId{};
// A marker for the identity the server made itself at start.
constexpr std::array<std::uint8_t, 16> kGeneratedId{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

struct InfoCase {
  const char* name;
  std::string settings;
  std::string serverName;
  std::string hostName;  // "" for the system host name
  bool relayPresent, relayEnabled;
  std::array<std::uint8_t, 16> relayId;  // kGeneratedId: the identity the server made and saved
  std::uint32_t relayPin;
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class ServerInformation : public Management, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(ServerInformation, ReportsTheSettings) {
  const InfoCase& c = GetParam();
  startWith(c.settings);
  auto client = connectClient();
  ASSERT_TRUE(client);
  auto info = client->hello(qvusb::Hello{});
  ASSERT_TRUE(info);
  const std::string host = c.hostName.empty() ? systemHost() : c.hostName;
  EXPECT_EQ(info->name, c.serverName.empty() ? host : c.serverName);
  EXPECT_EQ(info->hostName, host);
  EXPECT_EQ(info->relayPresent, c.relayPresent);
  EXPECT_EQ(info->relayEnabled, c.relayEnabled);
  if (c.relayId == kGeneratedId) {
    const auto [savedId, savedPin] = savedRelayIdentity();
    EXPECT_NE(savedId, kNoId);
    EXPECT_EQ(info->relayId, savedId);
    EXPECT_EQ(info->relayPin, savedPin);
  } else {
    EXPECT_EQ(info->relayId, c.relayId);
    EXPECT_EQ(info->relayPin, c.relayPin);
  }
}
constexpr std::array<std::uint8_t, 16> kSampleId{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::string kRelaySettings = "Tethra=1\nTethraId=12drXXUifSrRnXLGbXg8E\nTethraPin=6h8cQN\n";

INSTANTIATE_TEST_SUITE_P(
    Settings, ServerInformation,
    ::testing::Values(
        InfoCase{"HostnameFirstSerialLeftAlone", "ServerName=Hub $HOSTNAME$ $SERIAL$\nHostname=nimbrel-7\n",
                 "Hub nimbrel-7 $SERIAL$", "nimbrel-7", true, false, kGeneratedId, 0},
        InfoCase{"SerialWithoutHostname", "ServerName=Hub $SERIAL$\n", std::string("Hub ") + kSerial, "", true,
                 false, kGeneratedId, 0},
        InfoCase{"SystemHostName", "ServerName=$HOSTNAME$\nHostname=$HOSTNAME$\n", "", "", true, false,
                 kGeneratedId, 0},
        InfoCase{"RelayIdentity", kRelaySettings, "Nimbrel", "", true, true, kSampleId, 0xdeadbeef},
        InfoCase{"RelayDisabled", kRelaySettings + "DisableTethra=1\n", "Nimbrel", "", false, false, kNoId, 0},
        // Undecodable values are replaced by fresh ones at start.
        InfoCase{"RelayIdOutsideTheAlphabet", "TethraId=0abc\nTethraPin=7YXq9H\n", "Nimbrel", "", true, false,
                 kGeneratedId, 0}),
    [](const ::testing::TestParamInfo<InfoCase>& info) { return info.param.name; });

// --- rename --------------------------------------------------------------------------------------

TEST_F(Management, RenameIsBroadcastToEveryConnectionAndSaved) {
  startWith("");
  auto a = introducedClient("a");
  auto b = introducedClient("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->rename("Lab hub"));
  for (auto* c : {a.get(), b.get()}) {
    auto notice = c->receiveType(MessageType::ServerInfoChanged, 5000);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->size(), 225u);
    EXPECT_EQ(Bytes(notice->data() + 1, notice->data() + 29), Bytes(28, 0));
    auto info = qvusb::parseServerInfoChanged(*notice);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Lab hub");
    EXPECT_EQ(info->serial, kSerial);
    EXPECT_TRUE(info->relayPresent);
  }
  EXPECT_EQ(currentName(), "Lab hub");
  EXPECT_TRUE(waitForConfig("ServerName=Lab hub\n")) << readFile(configPath());
}

TEST_F(Management, RenameKeepsAt127Characters) {
  startWith("");
  auto c = introducedClient();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->rename(std::string(200, 'n')));
  auto notice = c->receiveType(MessageType::ServerInfoChanged, 5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(qvusb::parseServerInfoChanged(*notice)->name, std::string(127, 'n'));
  EXPECT_TRUE(waitForConfig("ServerName=" + std::string(127, 'n') + "\n"));
}

TEST_F(Management, NameThatCannotBeStoredIsNotBroadcast) {
  startWith("");
  auto c = introducedClient();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->rename("two\nlines"));
  EXPECT_TRUE(waitForLog("cannot be stored, not renamed"));
  EXPECT_FALSE(c->receiveType(MessageType::ServerInfoChanged, 1000));
  EXPECT_EQ(currentName(), "Nimbrel");
}

// The approval script's exit code decides, read from a file so that one daemon serves every case.
TEST_F(Management, RenameScriptApprovesRefusesOrTellsTheClient) {
  const std::string decision = path("decision");
  startWith("OnServerRename=exit $(cat " + decision + ")\n");
  auto c = introducedClient();
  ASSERT_TRUE(c);

  writeFile(decision, "2");
  ASSERT_TRUE(c->rename("Refused loudly"));
  auto notice = c->receiveType(MessageType::ErrorText, 5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->size(), 33u + 29u);
  EXPECT_EQ(Bytes(notice->data() + 1, notice->data() + 29), Bytes(28, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(notice->payload()), 29),
            std::string("INSUFFICIENT_PERMISSIONS_MSG\0", 29));

  writeFile(decision, "0");
  ASSERT_TRUE(c->rename("Refused quietly"));
  writeFile(decision, "3");
  ASSERT_TRUE(c->rename("Refused by an unknown code"));
  EXPECT_FALSE(c->receiveType(MessageType::ServerInfoChanged, 1500));
  EXPECT_FALSE(c->receiveType(MessageType::ErrorText, 100));
  EXPECT_EQ(currentName(), "Nimbrel");

  writeFile(decision, "1");
  ASSERT_TRUE(c->rename("Approved"));
  auto changed = c->receiveType(MessageType::ServerInfoChanged, 5000);
  ASSERT_TRUE(changed);
  EXPECT_EQ(qvusb::parseServerInfoChanged(*changed)->name, "Approved");
}

TEST_F(Management, RenameScriptGetsEveryValueAsOneLiteralWord) {
  const std::string out = path("rename.out");
  startWith("ClientIdMap=alice,Alice Mapped\n"
            "OnServerRename=printf '%s|' $NEW_NAME$ $CLIENT_IP$ $CLIENT_ID$ $CONNECTION_ID$ > " + out +
            "; exit 1\n");
  auto c = introducedClient("alice");
  ASSERT_TRUE(c);
  const std::string hostile = "it's; touch pwned; echo `id` $(id) \"x";
  ASSERT_TRUE(c->rename(hostile));
  auto notice = c->receiveType(MessageType::ServerInfoChanged, 5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(qvusb::parseServerInfoChanged(*notice)->name, hostile);
  ASSERT_TRUE(waitForText(out, "|"));
  EXPECT_EQ(readFile(out), hostile + "|127.0.0.1|Alice Mapped|1|");
  EXPECT_FALSE(fileExists(path("pwned")));
}

// --- custom events -------------------------------------------------------------------------------

TEST_F(Management, CustomEventsRemoveOrEmptyOnlyEventSettings) {
  startWith("OnDeviceKick=kick.sh\nOnDeviceIgnore=ignore.sh\nClientAuthorization=auth.sh\n");
  auto c = introducedClient();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->customEvent("OnDeviceKick=remove"));
  ASSERT_TRUE(c->customEvent("ClientAuthorization=REMOVE"));
  ASSERT_TRUE(c->customEvent("OnDeviceIgnore=other.sh"));
  ASSERT_TRUE(c->customEvent("onClientDisconnect="));
  EXPECT_TRUE(waitForLog("Removed custom event \"OnDeviceKick=remove\""));
  EXPECT_TRUE(waitForLog("Refusing custom event \"ClientAuthorization=REMOVE\": only event settings (on...) may "
                         "be changed by clients"));
  EXPECT_TRUE(waitForLog("Not setting custom event \"OnDeviceIgnore=other.sh\". Please edit config.ini directly "
                         "instead"));
  EXPECT_TRUE(waitForLog("Set custom event \"onClientDisconnect=\""));

  // The last change is in the file, so all of them are.
  ASSERT_TRUE(waitForConfig("onClientDisconnect=\n")) << readFile(configPath());
  const std::string saved = readFile(configPath());
  EXPECT_EQ(saved.find("OnDeviceKick"), std::string::npos) << saved;
  EXPECT_NE(saved.find("ClientAuthorization=auth.sh\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("OnDeviceIgnore=ignore.sh\n"), std::string::npos) << saved;
}

// --- remote administration -----------------------------------------------------------------------

Bytes remoteCommandPlain(const std::string& command, const std::string& first, const std::string& second) {
  auto m = qv::proto::encodeRemoteCommand(command, first, second);
  return Bytes(m->payload(), m->payload() + m->payloadLength());
}

qv::MessagePtr encryptedRequest(MessageType type, Bytes plain, const std::string& password) {
  EXPECT_TRUE(qv::adminEncrypt(password, plain.data(), plain.size()));
  return qvusb::makeRequest(type, plain.data(), plain.size());
}

Bytes decryptedPayload(const qv::Message& m, const std::string& password) {
  Bytes p(m.payload(), m.payload() + m.payloadLength());
  EXPECT_TRUE(qv::adminDecrypt(password, p.data(), p.size()));
  return p;
}

// The plain password change request's payload, laid out by the wire layer.
Bytes passwordPlain(std::string_view password) {
  auto m = qv::proto::encodeAdminPassword(password);
  return Bytes(m->payload(), m->payload() + m->payloadLength());
}

// The administration document an answer carries, decrypted and read by the wire layer.
std::optional<std::string> decryptedDocument(const qv::Message& answer, const std::string& password) {
  auto m = answer.copy();
  EXPECT_TRUE(qv::adminDecrypt(password, m->payload(), m->payloadLength()));
  return qv::proto::decodeAdminDocument(*m);
}

using CommandAnswer = qv::proto::RemoteCommandAnswer;
// The decrypted answer, read by the wire layer.
std::optional<CommandAnswer> parseCommandAnswer(const qv::Message& answer, const Bytes& plain) {
  auto m = std::make_unique<qv::Message>(MessageType::RemoteCommandReply, std::uint32_t(plain.size()));
  if (!plain.empty()) std::memcpy(m->payload(), plain.data(), plain.size());
  std::memcpy(m->data() + qv::kTagOffset, answer.data() + qv::kTagOffset, qv::kCorrelationLength);
  return qv::proto::decodeRemoteCommandAnswer(*m);
}

class RemoteAdmin : public Management {
 protected:
  void startAdmin(const std::string& extra = "") {
    startWith(std::string("RemoteAdmin=1\nRemoteAdminPassword=") + kPassword + "\n" + extra);
  }
  // Sends a remote command encrypted with `password` and returns the decrypted answer.
  std::optional<CommandAnswer> runRemote(qvusb::Connection& c, const std::string& command,
                                         const std::string& password = kPassword, int timeoutMs = 5000) {
    auto request =
        encryptedRequest(MessageType::RemoteCommand, remoteCommandPlain(command, "route-1", "xyz"), password);
    request->setAddress(77);
    if (!c.send(*request)) return std::nullopt;
    auto answer = c.receiveType(MessageType::RemoteCommandReply, timeoutMs);
    if (!answer) return std::nullopt;
    EXPECT_TRUE(sameCorrelation(*answer, *request));
    return parseCommandAnswer(*answer, decryptedPayload(*answer, password));
  }
};

TEST_F(RemoteAdmin, DocumentIsSentEncrypted) {
  startAdmin();
  auto c = connectClient();
  ASSERT_TRUE(c);
  auto info = c->hello(qvusb::Hello{});
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->remoteAdmin);

  auto request = qvusb::makeRequest(MessageType::AdminMenuRequest, nullptr, 0);
  ASSERT_TRUE(c->send(*request));
  auto answer = c->receiveType(MessageType::AdminMenu, 5000);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(sameCorrelation(*answer, *request));
  const std::string_view document = qv::builtInAdminDocument();
  ASSERT_EQ(answer->payloadLength(), document.size());
  EXPECT_NE(std::string_view(reinterpret_cast<const char*>(answer->payload()), 5), "<?xml");
  EXPECT_EQ(decryptedDocument(*answer, kPassword), std::string(document));
  EXPECT_TRUE(waitForLog("Remote Admin script sent to client at 127.0.0.1"));
}

TEST_F(RemoteAdmin, DocumentComesFromRemoteAdminScriptWhenSet) {
  const std::string script = path("admin.xrc");
  writeFile(script, "<resource>operator's own</resource>\n");
  startAdmin("RemoteAdminScript=" + script + "\n");
  auto c = introducedClient();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(*qvusb::makeRequest(MessageType::AdminMenuRequest, nullptr, 0)));
  auto answer = c->receiveType(MessageType::AdminMenu, 5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(decryptedDocument(*answer, kPassword), "<resource>operator's own</resource>\n");

  ::unlink(script.c_str());
  ASSERT_TRUE(c->send(*qvusb::makeRequest(MessageType::AdminMenuRequest, nullptr, 0)));
  EXPECT_TRUE(waitForLog("Error 2 opening remote admin script " + script + ", No such file or directory"));
  EXPECT_FALSE(c->receiveType(MessageType::AdminMenu, 1000));
  EXPECT_TRUE(c->echo());
}

TEST_F(RemoteAdmin, CommandOutputComesBackWithTheRoutingFields) {
  startAdmin();
  auto c = introducedClient();
  ASSERT_TRUE(c);
  auto answer = runRemote(*c, "printf 'hi\\n'; echo $((6*7))");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->output, "hi\n42\n");
  EXPECT_EQ(answer->first, "route-1");
  EXPECT_EQ(answer->second, "xyz");

  // Output of several read steps, and a pipeline whose writer is cut off by its reader.
  answer = runRemote(*c, "head -c 5000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->output, std::string(5000, 'x'));
  answer = runRemote(*c, "yes | head -n 2");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->output, "y\ny\n");
  answer = runRemote(*c, "true");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->output, "");
}

// The server ignores SIGPIPE; a command must not inherit that, nor a blocked signal.
TEST_F(RemoteAdmin, CommandsStartWithDefaultSignalHandling) {
  startAdmin();
  auto c = introducedClient();
  ASSERT_TRUE(c);
  auto answer = runRemote(*c, "awk '/^Sig(Ign|Blk)/ {print $2}' /proc/self/status");
  ASSERT_TRUE(answer);
  std::istringstream lines(answer->output);
  std::string ignored, blocked;
  ASSERT_TRUE(lines >> blocked >> ignored) << answer->output;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

TEST_F(RemoteAdmin, LengthsBeyondThePayloadAreDropped) {
  startAdmin();
  auto c = introducedClient();
  ASSERT_TRUE(c);
  struct Case {
    std::uint32_t command, first, second;
  } cases[] = {
      {0xffffffffu, 0xffffffffu, 0xffffffffu},  // would wrap around in 32 bits
      {0xfffffff0u, 0x10u, 0},                  // sums to 2^32
      {5, 0, 0},                                // one byte more than sent
  };
  for (const auto& k : cases) {
    Bytes plain(12);
    qv::writeLe32(plain.data(), k.command);
    qv::writeLe32(plain.data() + 4, k.first);
    qv::writeLe32(plain.data() + 8, k.second);
    for (char ch : std::string("true")) plain.push_back(std::uint8_t(ch));
    ASSERT_TRUE(c->send(*encryptedRequest(MessageType::RemoteCommand, plain, kPassword)));
  }
  EXPECT_TRUE(c->echo());
  EXPECT_FALSE(c->receiveType(MessageType::RemoteCommandReply, 1000));
  int refused = 0;
  for (const auto& e : readLog(logPath()))
    refused += e.message == "Malformed remote command request from connection 1";
  EXPECT_EQ(refused, 3) << describe(readLog(logPath()));
}

TEST_F(RemoteAdmin, PasswordChangeTakesEffectAndIsSaved) {
  startAdmin();
  auto c = introducedClient();
  ASSERT_TRUE(c);
  const std::string next = "n3w pass";
  ASSERT_TRUE(c->send(*encryptedRequest(MessageType::SetAdminPassword, passwordPlain(next), kPassword)));
  // The old key no longer opens anything: the command is garbage to the server.
  EXPECT_FALSE(runRemote(*c, "echo old", kPassword, 1000));
  auto answer = runRemote(*c, "echo new", next);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->output, "new\n");
  EXPECT_TRUE(waitForConfig("RemoteAdminPassword=" + next + "\n")) << readFile(configPath());
  EXPECT_TRUE(waitForLog("Remote admin password changed by connection 1"));
  EXPECT_EQ(readFile(logPath()).find(next), std::string::npos) << "the password must not be logged";

  // A trailing NUL ends the text; unusable passwords change nothing.
  const std::string withNul("t3rminated\0", 11);
  ASSERT_TRUE(c->send(*encryptedRequest(MessageType::SetAdminPassword, passwordPlain(withNul), next)));
  ASSERT_TRUE(runRemote(*c, "true", "t3rminated"));
  for (const std::string& bad : {std::string(57, 'p'), std::string("a\nb"), std::string("a\0b", 3)}) {
    ASSERT_TRUE(c->send(*encryptedRequest(MessageType::SetAdminPassword, passwordPlain(bad), "t3rminated")));
    EXPECT_TRUE(runRemote(*c, "true", "t3rminated")) << bad;
  }
}

TEST_F(RemoteAdmin, OffMeansNoDocumentNoCommandsNoPasswordChange) {
  startWith("RemoteAdminPassword=" + std::string(kPassword) + "\n");
  auto c = introducedClient();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(*qvusb::makeRequest(MessageType::AdminMenuRequest, nullptr, 0)));
  EXPECT_TRUE(waitForLog("Remote admin is off but request for admin script received!"));
  EXPECT_FALSE(c->receiveType(MessageType::AdminMenu, 500));
  const std::string next = "other";
  ASSERT_TRUE(c->send(*encryptedRequest(MessageType::SetAdminPassword, passwordPlain(next), kPassword)));
  EXPECT_FALSE(runRemote(*c, "echo hi", kPassword, 1000));
  // A later change makes the store save itself: the password must not have changed before it.
  ASSERT_TRUE(c->customEvent("onMarker="));
  ASSERT_TRUE(waitForConfig("onMarker=\n"));
  const std::string saved = readFile(configPath());
  EXPECT_NE(saved.find(std::string("RemoteAdminPassword=") + kPassword + "\n"), std::string::npos) << saved;
}

TEST_F(RemoteAdmin, PasswordLongerThanBlowfishKeysTurnsRemoteAdminOff) {
  startWith("RemoteAdmin=1\nRemoteAdminPassword=" + std::string(57, 'p') + "\n");
  EXPECT_TRUE(waitForLog("RemoteAdminPassword is longer than 56 bytes, remote administration is off"));
  auto c = connectClient();
  ASSERT_TRUE(c);
  auto info = c->hello(qvusb::Hello{});
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->remoteAdmin);
  ASSERT_TRUE(c->send(*qvusb::makeRequest(MessageType::AdminMenuRequest, nullptr, 0)));
  EXPECT_TRUE(waitForLog("Remote admin is off but request for admin script received!"));
}

// --- requests too short for their fields ----------------------------------------------------------

TEST_F(RemoteAdmin, RequestsTooShortForTheirFieldsAreRefused) {
  startAdmin();
  auto c = introducedClient();
  ASSERT_TRUE(c);
  struct Case {
    MessageType type;
    Bytes payload;
    const char* logLine;
  } cases[] = {
      {MessageType::Rename, {}, "Malformed rename request from connection 1"},
      {MessageType::CustomEvent, {}, "Malformed custom event request from connection 1"},
      {MessageType::RemoteCommand, Bytes(11, 0), "Malformed remote command request from connection 1"},
      {MessageType::SetAdminPassword, {}, "Malformed remote admin password request from connection 1"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send(*qvusb::makeRequest(k.type, k.payload.data(), k.payload.size())));
    EXPECT_TRUE(waitForLog(k.logLine)) << k.logLine;
    EXPECT_TRUE(c->echo()) << k.logLine;
  }
  // Nothing was renamed and the password still works.
  EXPECT_FALSE(c->receiveType(MessageType::ServerInfoChanged, 100));
  EXPECT_TRUE(runRemote(*c, "true"));
}

}  // namespace
}  // namespace qvtest
