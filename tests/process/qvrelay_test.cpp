// The qvrelay binary from outside: its command line, the UDP loop around its table, and a clean
// stop. What it answers is covered by the table's unit tests and the NAT lab tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "relay/relay_datagram.hpp"

namespace qvtest {
namespace {

std::string relayBinary() { return (std::filesystem::path(QVUSBD_BINARY).parent_path() / "qvrelay").string(); }

class QvrelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qv-qvrelay-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitForPid(pid_, kWait);
    }
    std::filesystem::remove_all(dir_);
  }

  pid_t start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {relayBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawnWithOutput(argv, dir_ + "/out", dir_ + "/err");
    return pid_;
  }
  ExitStatus finish(Millis timeout = kWait) {
    ExitStatus s = waitForPid(pid_, timeout);
    pid_ = -1;
    return s;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(QvrelayTest, UnusableCommandLinesAreRefusedWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--listen"},
      {"--listen", "localhost:443"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "127.0.0.1:0", "--expiry", "0"},
      {"--listen", "127.0.0.1:0", "--rate", "x"},
      {"--listen", "127.0.0.1:0", "--verbose"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    ASSERT_GT(start(args), 0);
    EXPECT_TRUE(finish().exitedWith(1));
    EXPECT_NE(readFile(dir_ + "/err").find("usage: qvrelay --listen ADDR:PORT"), std::string::npos);
  }
}

TEST_F(QvrelayTest, AnswersAKeyOfferOnItsPortAndStopsCleanlyOnSigterm) {
  ASSERT_GT(start({"--listen", "127.0.0.1:0"}), 0);
  ASSERT_TRUE(waitForText(dir_ + "/out", "listening on 127.0.0.1:"));
  std::smatch m;
  const std::string out = readFile(dir_ + "/out");
  ASSERT_TRUE(std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));
  const int port = std::stoi(m[1].str());
  ASSERT_GT(port, 0);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  qv::SeededRandom random;
  ASSERT_EQ(random.seed("qvrelay test"), 0);
  qv::X25519KeyPair mine;
  ASSERT_EQ(qv::makeX25519KeyPair(random, &mine).error, 0);
  // A short datagram first: ignored, and the relay goes on.
  const std::uint8_t junk[3] = {1, 2, 3};
  ASSERT_EQ(sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  const qv::Datagram offer = qv::makeKeyOffer(mine.publicKey);
  ASSERT_EQ(sendto(fd, offer.data(), offer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 90);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, int(kWait.count())), 1) << readFile(dir_ + "/out");
  qv::Datagram answer{};
  ASSERT_EQ(recv(fd, answer.data(), answer.size() + 1, 0), 90);
  close(fd);
  EXPECT_EQ(answer[0], 2);
  qv::RelayKey shared;
  EXPECT_EQ(qv::x25519SharedSecret(mine, qv::readKeyAnswer(answer).relayPublicKey, random, &shared), 0);
  EXPECT_NE(readFile(dir_ + "/out").find("ignored a datagram of 3 bytes from 127.0.0.1:"), std::string::npos);

  kill(pid_, SIGTERM);
  EXPECT_TRUE(finish().exitedWith(0));
  EXPECT_NE(readFile(dir_ + "/out").find("stopped"), std::string::npos);
}

}  // namespace
}  // namespace qvtest
