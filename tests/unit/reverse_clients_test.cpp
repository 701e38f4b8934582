// Reverse client requests (types 62, 63, 64) driven through the handler table against the
// process-wide settings store, and the approval script of the reverse client events. The
// connection loop itself is exercised against the real binary in the process tests.

#include "net/reverse_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "config/script_runner.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "net/message.hpp"
#include "net/tcp_transport.hpp"
#include "runtime/server_state.hpp"
#include "test_support.hpp"

namespace qv {
namespace {

using qvtest::LogCapture;
using qvtest::TempDir;

// An id no connection has: requests from it still edit the list, replies go nowhere.
constexpr std::uint16_t kNoConnection = 0;

const char* const kKeys[] = {"ReverseClients",     "SSLReverseClients",    "ReverseClientsPort",
                             "SSLReverseClientsPort", "OnAddReverseClient", "OnRemoveReverseClient"};

// Exactly `payload` as the payload: no NUL is added, so a handler reading past it shows under ASan.
MessagePtr request(MessageType type, const std::string& payload) {
  auto m = std::make_unique<Message>(type, static_cast<std::uint32_t>(payload.size()));
  std::memcpy(m->payload(), payload.data(), payload.size());
  return m;
}

class ReverseClientRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    clearStore();
    startupSettings().sslCert.reset();
    registerHandlers();
  }
  void TearDown() override {
    clearStore();
    startupSettings().sslCert.reset();
    clearHandlers();
  }
  static void clearStore() {
    for (const char* key : kKeys) config().remove(key);
  }

  static void send(MessageType type, const std::string& payload, std::uint16_t from = kNoConnection) {
    const MessageHandler handler = handlerFor(wire(type));
    ASSERT_NE(handler, nullptr) << "no handler for type " << int(wire(type));
    MessagePtr m = request(type, payload);
    EXPECT_TRUE(handler(from, m)) << "type " << int(wire(type)) << " must be done with its message";
  }
  static void add(const std::string& text) { send(MessageType::AddReverseClient, text); }
  static void remove(const std::string& text) { send(MessageType::RemoveReverseClient, text); }
  static std::optional<std::string> list(const char* key = "ReverseClients") {
    return config().getRaw(key);
  }
};

// --- The entry a request names --------------------------------------------------------------------

TEST_F(ReverseClientRequests, EntryIsTheHostWithTheDefaultPort) {
  struct Case {
    std::string payload;
    std::string expected;
  } cases[] = {
      {"127.0.0.7:9000", "127.0.0.7:7573"},  // the client's port is dropped
      {"127.0.0.7", "127.0.0.7:7573"},
      {"127.0.0.7:", "127.0.0.7:7573"},
      {"::1:9000", "::1:7573"},   // cut at the last ':'
      {"fe80::1", "fe80::7573"},  // an IPv6 literal without a port loses its last group
      {std::string("127.0.0.8\0:9000", 14), "127.0.0.8:7573"},  // the text ends at the NUL
      {std::string("127.0.0.9:1\0junk,x=y", 20), "127.0.0.9:7573"},
      {std::string(250, 'h'), std::string(250, 'h') + ":7573"},  // the longest: 255 characters
  };
  for (const Case& c : cases) {
    config().remove("ReverseClients");
    add(c.payload);
    EXPECT_EQ(list(), c.expected) << c.payload;
  }
}

TEST_F(ReverseClientRequests, DefaultPortFollowsTheModeAndItsSetting) {
  config().set("ReverseClientsPort", "9100");
  add("127.0.0.7:1");
  EXPECT_EQ(list(), "127.0.0.7:9100");
  EXPECT_EQ(list("SSLReverseClients"), std::nullopt);

  // With TLS on the TLS list and port are used and the plain ones are left alone.
  startupSettings().sslCert = "/etc/qvusbd/server.pem";
  add("127.0.0.8:1");
  EXPECT_EQ(list("SSLReverseClients"), "127.0.0.8:7572");
  config().set("SSLReverseClientsPort", "9200");
  add("127.0.0.9");
  EXPECT_EQ(list("SSLReverseClients"), "127.0.0.8:7572,127.0.0.9:9200");
  remove("127.0.0.8");
  EXPECT_EQ(list("SSLReverseClients"), "127.0.0.8:7572,127.0.0.9:9200")
      << "the removal names port 9200 now, which 127.0.0.8 was not stored with";
  EXPECT_EQ(list(), "127.0.0.7:9100");
}

// Entries that cannot live in a comma-separated config.ini line are refused before any script runs.
TEST_F(ReverseClientRequests, UnfitEntriesAreRefusedWithALogLine) {
  TempDir dir;
  config().set("OnAddReverseClient", "touch " + dir / "ran" + "; exit 1");
  const std::string cases[] = {
      "",
      ":9000",
      std::string("\0 127.0.0.7", 10),
      "127.0.0.7,127.0.0.8:9000",
      "a=b:9000",
      "127.0.0.7\n",
      "127.0.0.7\r:1",
      std::string(251, 'h'),  // 256 characters with ":7573"
      std::string(300, 'h') + ":1",
  };
  for (const std::string& payload : cases) {
    LogCapture log;
    add(payload);
    EXPECT_EQ(list(), std::nullopt) << payload;
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << payload;
    EXPECT_EQ(lines[0].rfind("LOG_WARNING Refusing a reverse client", 0), 0u) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << payload;
  }
}

// --- Editing the list ------------------------------------------------------------------------------

TEST_F(ReverseClientRequests, AddAndRemoveKeepTheCommasRight) {
  constexpr MessageType kAdd = MessageType::AddReverseClient, kRemove = MessageType::RemoveReverseClient;
  struct Case {
    std::optional<std::string> before;
    MessageType type;
    const char* text;
    const char* after;
  } cases[] = {
      {std::nullopt, kAdd, "127.0.0.7:9000", "127.0.0.7:7573"},
      {"", kAdd, "host", "host:7573"},
      {"myhost:7573", kAdd, "host:7573", "myhost:7573,host:7573"},
      {"myhost:7573,host:7573", kRemove, "host:7573", "myhost:7573"},
      {"myhost:7573,host:7573", kAdd, "host", "myhost:7573,host:7573"},  // already there
      {"host:7573,myhost:7573", kRemove, "host", "myhost:7573"},
      {"host:7573,a:1,host:7573", kRemove, "host", "a:1"},  // every copy goes
      {"myhost:7573", kRemove, "host", "myhost:7573"},      // a longer entry is not this one
      {"host:75731", kRemove, "host", "host:75731"},
      {"host:9000", kRemove, "host:9000", "host:9000"},  // stored with another port: not this one
      {"host:7573", kRemove, "host", ""},
      {std::nullopt, kRemove, "host", ""},
      {"a:1,,b:2", kAdd, "c", "a:1,,b:2,c:7573"},  // empty entries are left as they are
      {"a:1,,host:7573", kRemove, "host", "a:1,"},
      {"a:1,", kAdd, "host", "a:1,,host:7573"},
  };
  for (const Case& c : cases) {
    config().remove("ReverseClients");
    if (c.before) config().set("ReverseClients", *c.before);
    send(c.type, c.text);
    EXPECT_EQ(list(), c.after) << int(wire(c.type)) << " " << c.text << " on "
                               << c.before.value_or("(absent)");
  }
}

// --- Approval scripts --------------------------------------------------------------------------------

TEST_F(ReverseClientRequests, OnlyAnApprovingScriptChangesTheList) {
  struct Case {
    const char* script;
    bool changes;
    const char* logLine;
  } cases[] = {
      {"exit 1", true, nullptr},
      {"exit 0", false, nullptr},
      {"", false, nullptr},
      {"exit 2", false, nullptr},
      {"exit 3", false, "LOG_ERR Unknown return value 3 from %s"},
      {"kill -KILL $$", false, "LOG_ERR Error 0 unhandled signal 0:9 running %s, Success"},
  };
  for (const Case& c : cases) {
    for (const char* event : {"OnAddReverseClient", "OnRemoveReverseClient"}) {
      const bool adding = std::strcmp(event, "OnAddReverseClient") == 0;
      clearStore();
      config().set("ReverseClients", adding ? "a:7573" : "a:7573,b:7573");
      config().set(event, c.script);
      LogCapture log;
      send(adding ? MessageType::AddReverseClient : MessageType::RemoveReverseClient, "b");
      const std::string changed = adding ? "a:7573,b:7573" : "a:7573";
      const std::string unchanged = adding ? "a:7573" : "a:7573,b:7573";
      EXPECT_EQ(list(), c.changes ? changed : unchanged) << event << ": " << c.script;
      std::vector<std::string> expected;
      if (c.logLine) {
        char line[128];
        snprintf(line, sizeof(line), c.logLine, event);
        expected.push_back(line);
      }
      EXPECT_EQ(log.lines(), expected) << event << ": " << c.script;
    }
  }
}

// The script setting is read with ${NAME} expansion, like other event commands.
TEST_F(ReverseClientRequests, ScriptSettingExpandsEnvironmentReferences) {
  TempDir dir;
  setenv("QV_REVERSE_TEST_DIR", dir.path.c_str(), 1);
  config().set("OnAddReverseClient", "touch ${QV_REVERSE_TEST_DIR}/ran; exit 1");
  add("127.0.0.7");
  unsetenv("QV_REVERSE_TEST_DIR");
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
  EXPECT_EQ(list(), "127.0.0.7:7573");
}

// A connection registered over one end of a socket pair; the test reads what the server sends on
// the other end.
class LiveConnection {
 public:
  LiveConnection(const char* clientName, const char* address) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    peer_ = fds[1];
    sockaddr_storage peerAddress = {};
    auto& in = reinterpret_cast<sockaddr_in&>(peerAddress);
    in.sin_family = AF_INET;
    in.sin_port = htons(40000);
    inet_pton(AF_INET, address, &in.sin_addr);
    const std::vector<std::uint16_t> before = connectionIds();
    addConnection(makeTcpTransport(fds[0], false), peerAddress);
    for (std::uint16_t id : connectionIds())
      if (std::find(before.begin(), before.end(), id) == before.end()) id_ = id;
    withConnection(id_, [&](Connection& c) {
      std::snprintf(c.clientName, sizeof(c.clientName), "%s", clientName);
    });
  }
  ~LiveConnection() {
    if (id_) removeConnection(id_, "test over");
    if (peer_ >= 0) close(peer_);
  }
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  std::uint16_t id() const { return id_; }

  // The next message the server sends other than a ping; nullptr after `timeoutMs` without one.
  MessagePtr receive(int timeoutMs = 3000) {
    for (;;) {
      std::uint8_t prefix[kPrefixLength];
      if (!readAll(prefix, sizeof(prefix), timeoutMs)) return nullptr;
      const FramePrefix p = decodePrefix(prefix);
      // Replies of this size are never compressed.
      if (p.compressedLength != 0 || p.messageLength < kHeaderLength || p.messageLength > 4096)
        return nullptr;
      MessagePtr m = Message::forReceive(p.messageLength);
      if (!readAll(m->data(), m->size(), timeoutMs) || !m->wellFormed()) return nullptr;
      if (m->type() != 12) return m;
    }
  }

 private:
  bool readAll(std::uint8_t* out, std::size_t length, int timeoutMs) {
    while (length > 0) {
      pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) return false;
      const ssize_t n = recv(peer_, out, length, 0);
      if (n <= 0) return false;
      out += n;
      length -= std::size_t(n);
    }
    return true;
  }

  int peer_ = -1;
  std::uint16_t id_ = 0;
};

TEST(ReverseClientScript, GetsTheRequestersNameAsOneWordAndItsAddress) {
  TempDir dir;
  LiveConnection client("o'neil; touch pwned", "127.0.0.9");
  ASSERT_NE(client.id(), 0);
  const std::string command = "cd " + dir.path + " && printf '%s|%s' $CLIENT_ID$ $CLIENT_IP$ > out; exit 1";
  EXPECT_TRUE(runApprovalScript("OnAddReverseClient", command, client.id()));
  EXPECT_EQ(qvtest::readFile(dir / "out"), "o'neil; touch pwned|127.0.0.9");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(ReverseClientScript, OutcomeDecidesAlsoWithoutAConnection) {
  TempDir dir;
  struct Case {
    const char* script;
    bool approved;
    std::vector<std::string> lines;
  } cases[] = {
      {"exit 1", true, {}},
      {"exit 0", false, {}},
      {"exit 2", false, {}},
      {"exit 3", false, {"LOG_ERR Unknown return value 3 from OnRemoveReverseClient"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // A requester that is gone leaves its placeholders empty.
    const std::string command = "printf '%s|%s' $CLIENT_ID$ $CLIENT_IP$ > " + dir / "out" + "; " + c.script;
    EXPECT_EQ(runApprovalScript("OnRemoveReverseClient", command, kNoConnection), c.approved) << c.script;
    EXPECT_EQ(log.lines(), c.lines) << c.script;
    EXPECT_EQ(qvtest::readFile(dir / "out"), "|") << c.script;
  }
}

// --- The list request -------------------------------------------------------------------------------

TEST_F(ReverseClientRequests, ListReplyIsTheRawListOfTheModeWithItsNul) {
  LiveConnection client("lister", "127.0.0.9");
  ASSERT_NE(client.id(), 0);
  config().set("SSLReverseClients", "tls-only:7572");
  struct Case {
    std::optional<std::string> value;
    std::string payload;
  } cases[] = {
      {"a:1,${HOME}:7573", std::string("a:1,${HOME}:7573\0", 17)},  // raw: no expansion
      {"", std::string(1, '\0')},
      {std::nullopt, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    config().remove("ReverseClients");
    if (c.value) config().set("ReverseClients", *c.value);
    MessagePtr req = request(MessageType::ReverseClientListRequest, "");
    std::memset(req->data() + kTagOffset, 0xab, kCorrelationLength);  // must not be copied
    ASSERT_TRUE(handlerFor(wire(MessageType::ReverseClientListRequest))(client.id(), req));
    MessagePtr reply = client.receive();
    ASSERT_NE(reply, nullptr) << c.value.value_or("(absent)");
    std::string expected(kHeaderLength, '\0');
    expected[0] = char(wire(MessageType::ReverseClientList));
    writeLe32(reinterpret_cast<std::uint8_t*>(&expected[kPayloadLengthOffset]),
              static_cast<std::uint32_t>(c.payload.size()));
    expected += c.payload;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()), expected)
        << c.value.value_or("(absent)");
  }
}

}  // namespace
}  // namespace qv
