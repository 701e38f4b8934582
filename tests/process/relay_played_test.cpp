// The daemon's relay client against a relay played by the test, in a namespace of its own: what
// the daemon does when the relay falls silent, when hostile datagrams reach its socket, when a
// client switches the relay off and on, and how clients learn that the relay accepted it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "client.hpp"
#include "harness.hpp"
#include "net/wire/relay_switch.hpp"
#include "netns.hpp"
#include "played_relay.hpp"
#include "relay/relay_datagram.hpp"

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRelayAddress = "192.0.2.1";
constexpr int kRelayPort = 443;

class PlayedRelayTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ns_ = lab_.addNamespace("relay");
    ASSERT_FALSE(ns_.empty());
    // One interface with an address: the daemon registers from every IPv4 address but 127.0.0.1.
    // A veth end needs a peer; it stays unused in a namespace of its own.
    const std::string peer = lab_.addNamespace("peer");
    ASSERT_FALSE(peer.empty());
    ASSERT_TRUE(lab_.link(ns_, "d0", peer, "d1"));
    ASSERT_TRUE(lab_.addAddress(ns_, "d0", std::string(kRelayAddress) + "/24"));
    ASSERT_TRUE(lab_.up(ns_, "d0"));
    ASSERT_TRUE(lab_.up(peer, "d1"));
    relay_ = std::make_unique<PlayedRelay>(lab_, ns_, kRelayAddress, kRelayPort);
    ASSERT_TRUE(relay_->ok());
  }

  ::testing::AssertionResult startWithRelay(const std::string& extra = "Tethra=1\n") {
    writeConfig(isolatedConfig() + "TethraHostname=" + kRelayAddress + "\nTethraPort=" + std::to_string(kRelayPort) +
                "\n" + extra);
    Launch launch;
    launch.netns = ns_;
    return startRunning(launch);
  }

  // A session with the daemon over TCP inside the namespace, hello said.
  std::unique_ptr<qvusb::Connection> client(qvusb::ServerInfo* info = nullptr) {
    std::unique_ptr<qvusb::Connection> c;
    std::string error;
    lab_.runIn(ns_, [&] { c = qvusb::Connection::connect("127.0.0.1", tcpPort_, nullptr, &error); });
    EXPECT_TRUE(c) << error;
    if (!c) return nullptr;
    auto hello = c->hello(qvusb::Hello{}, int(kWait.count()));
    EXPECT_TRUE(hello);
    if (!hello) return nullptr;
    if (info) *info = *hello;
    return c;
  }

  // The first change notice (type 41) within `timeout` that `wanted` accepts; others (the
  // acceptance, the relay client starting) may come before it.
  template <typename Wanted>
  static std::optional<qvusb::ServerInfo> changeWhere(qvusb::Connection& c, Wanted wanted, Millis timeout) {
    for (auto until = Clock::now() + timeout; Clock::now() < until;) {
      const auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
      auto m = c.receiveType(qv::MessageType::ServerInfoChanged, int(left.count()));
      if (!m) return std::nullopt;
      auto info = qvusb::parseServerInfoChanged(*m);
      if (info && wanted(*info)) return info;
    }
    return std::nullopt;
  }

  // A UDP socket in the namespace connected to the daemon's registered socket: a send there comes
  // back as "connection refused" once that socket is closed.
  int probeServerSocket() {
    int fd = -1;
    lab_.runIn(ns_, [&] {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = relay_->server();
      if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  bool serverSocketClosedWithin(Millis timeout) {
    const int fd = probeServerSocket();
    if (fd < 0) return false;
    bool closed = false;
    for (auto until = Clock::now() + timeout; !closed && Clock::now() < until;) {
      const std::uint8_t byte = 0;  // one byte: a datagram of the wrong length, ignored if it lands
      send(fd, &byte, 1, 0);
      usleep(100000);
      std::uint8_t got;
      closed = recv(fd, &got, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
    }
    close(fd);
    return closed;
  }

  NetnsLab lab_{"prl"};
  std::string ns_;
  std::unique_ptr<PlayedRelay> relay_;
};

TEST_F(PlayedRelayTest, RelayThatFallsSilentEndsTheRendezvousAfterAboutTwelveSecondsAndTheServerRegistersAgain) {
  ASSERT_TRUE(startWithRelay());
  ASSERT_TRUE(relay_->acceptRegistration(25000ms));
  const auto first = relay_->registeredAt();
  const sockaddr_in firstSocket = relay_->server();
  // No keep-alive is answered from here on.
  ASSERT_TRUE(relay_->acceptRegistration(30000ms)) << readFile(logPath());
  const double seconds = std::chrono::duration<double>(relay_->registeredAt() - first).count();
  // Keep-alives at 6 and 12 seconds; the check after the second finds nine seconds of silence,
  // and the receiver sees the end within its one-second timeout: about twelve seconds, as the
  // README says. A limit of 6 s (1 x) would end it at 6 s, one of 18 s (3 x) not before 18 s;
  // the slack above is for a loaded machine.
  EXPECT_GE(seconds, 11.0);
  EXPECT_LE(seconds, 16.0);
  EXPECT_FALSE(PlayedRelay::sameEndpoint(firstSocket, relay_->server())) << "a new registration needs a new socket";
}

TEST_F(PlayedRelayTest, HostileDatagramsAreIgnoredAndTheRegistrationAndTheServerCarryOn) {
  ASSERT_TRUE(startWithRelay());
  ASSERT_TRUE(relay_->acceptRegistration(25000ms));
  const sockaddr_in server = relay_->server();

  // From the relay's own address: wrong lengths, a type nobody sends, and garbage under the key
  // (drawn so that it does not decrypt to a rendezvous type, which only the relay may send anyway).
  const std::vector<std::uint8_t> shortOne(89, 0x07), longOne(91, 0x0a);
  relay_->send(server, shortOne.data(), shortOne.size());
  relay_->send(server, longOne.data(), longOne.size());
  qv::Datagram unknownType{};
  unknownType[0] = 13;
  relay_->send(server, qv::encryptDatagram(unknownType, relay_->key()));
  qv::SeededRandom random;
  ASSERT_EQ(random.seed("hostile"), 0);
  for (int sent = 0; sent < 20;) {
    qv::Datagram garbage;
    ASSERT_TRUE(random.fill(garbage.data(), garbage.size()));
    const std::uint8_t type = qv::decryptDatagram(garbage, relay_->key())[0];
    if (type >= 7 && type <= 12) continue;
    relay_->send(server, garbage);
    ++sent;
  }

  // From a stranger: an introduction under the right key, pointing at the stranger itself. Only
  // the relay may introduce, so no type 8 may come to the stranger.
  PlayedRelay stranger(lab_, ns_, kRelayAddress, kRelayPort + 1);
  ASSERT_TRUE(stranger.ok());
  qv::IntroductionFields intro;
  intro.peerKey = relay_->key();
  intro.first = intro.second = qv::Endpoint4{ntohl(inet_addr(kRelayAddress)), std::uint16_t(kRelayPort + 1)};
  stranger.send(server, qv::encryptDatagram(qv::makeIntroduction(intro), relay_->key()));
  stranger.send(server, qv::encryptDatagram(qv::makeKeepAliveAnswer(), relay_->key()));

  // The registration holds: keep-alives keep coming from the same socket, and answered ones keep
  // it alive past the nine seconds of silence the daemon allows.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relay_->awaitKeepAlive(10000ms, true)) << "keep-alive " << i;
  EXPECT_TRUE(PlayedRelay::sameEndpoint(server, relay_->server()));
  EXPECT_FALSE(stranger.receive(0ms)) << "the stranger's introduction was acted on";
  auto c = client();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->echo(int(kWait.count()))) << "the server stopped serving";
}

TEST_F(PlayedRelayTest, SwitchOffStopsTheRelayClientAndSavesItAndOnStartsItAgain) {
  ASSERT_TRUE(startWithRelay());
  ASSERT_TRUE(relay_->acceptRegistration(25000ms));
  auto c = client();
  ASSERT_TRUE(c);

  const auto off = qv::proto::encodeRelaySwitch(false), on = qv::proto::encodeRelaySwitch(true);
  ASSERT_TRUE(c->send(*qvusb::makeRequest(qv::MessageType::RelaySwitch, off->payload(), off->payloadLength())));
  auto switchedOff = changeWhere(*c, [](const qvusb::ServerInfo& i) { return !i.relayEnabled; }, kWait);
  EXPECT_TRUE(switchedOff) << "no change notice with the relay off";
  EXPECT_TRUE(serverSocketClosedWithin(3000ms)) << "the relay client still holds its socket";
  EXPECT_TRUE(waitForText(configPath(), "Tethra=0", 8000ms)) << readFile(configPath());

  ASSERT_TRUE(c->send(*qvusb::makeRequest(qv::MessageType::RelaySwitch, on->payload(), on->payloadLength())));
  auto switchedOn = changeWhere(*c, [](const qvusb::ServerInfo& i) { return i.relayEnabled; }, kWait);
  EXPECT_TRUE(switchedOn) << "no change notice with the relay on";
  EXPECT_TRUE(relay_->acceptRegistration(25000ms)) << "the relay client did not start again";
  EXPECT_TRUE(waitForText(configPath(), "Tethra=1", 8000ms)) << readFile(configPath());
}

TEST_F(PlayedRelayTest, AcceptanceByTheRelayIsAnnouncedToConnectedClients) {
  ASSERT_TRUE(startWithRelay());
  qvusb::ServerInfo info;
  auto c = client(&info);
  ASSERT_TRUE(c);
  EXPECT_TRUE(info.relayEnabled);
  EXPECT_FALSE(info.relayAccepted) << "nothing has accepted the server yet";
  ASSERT_TRUE(relay_->acceptRegistration(25000ms));
  auto change = changeWhere(*c, [](const qvusb::ServerInfo& i) { return i.relayAccepted; }, kWait);
  ASSERT_TRUE(change) << "no change notice with the acceptance";
  EXPECT_EQ(change->relayId, relay_->registration().id) << "the notice names the registered id";
}

// Undecodable identity values are reported, replaced and saved; the saved ones decode.
struct IdentityCase {
  const char* name;
  std::string setting, key, logLine;
  std::size_t bytes;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class UndecodableIdentity : public PlayedRelayTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(UndecodableIdentity, IsReportedRegeneratedAndSaved) {
  const IdentityCase& c = GetParam();
  ASSERT_TRUE(startWithRelay("Tethra=0\n" + c.setting + "\n"));
  EXPECT_TRUE(waitForLog(c.logLine)) << readFile(logPath());
  const std::string prefix = c.key + "=";
  std::string saved;
  for (auto until = Clock::now() + 8000ms; Clock::now() < until; usleep(100000)) {
    for (const std::string& line : fileLines(configPath()))
      if (line.rfind(prefix, 0) == 0) saved = line.substr(prefix.size());
    if (!saved.empty() && prefix + saved != c.setting) break;
  }
  std::vector<std::uint8_t> decoded(c.bytes);
  EXPECT_TRUE(qv::decodeBase58(saved, decoded)) << "saved " << c.key << " \"" << saved << "\"";
  EXPECT_NE(prefix + saved, c.setting);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, UndecodableIdentity,
    ::testing::Values(
        IdentityCase{"IdOutsideTheAlphabet", "TethraId=0OIl", "TethraId",
                     "Your TethraId could not be decoded, regenerating...", 16},
        IdentityCase{"IdOver128Bits", "TethraId=" + std::string(23, 'z'), "TethraId",
                     "Your TethraId could not be decoded, regenerating...", 16},
        IdentityCase{"PinWithA0AndAnL", "TethraPin=2l0", "TethraPin",
                     "Your TethraPin could not be decoded, regenerating...", 4},
        IdentityCase{"PinOver32Bits", "TethraPin=zzzzzzz", "TethraPin",
                     "Your TethraPin could not be decoded, regenerating...", 4}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest
