// Trust on first use of `qvusb` against the real daemon in TLS mode: the first contact keeps the
// certificate's fingerprint, a later certificate that differs is refused with exit 2, --insecure
// and --ca skip the file, and a server that moved keeps being recognised by its serial.

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tool_runner.hpp"

namespace qvtest {
namespace {

constexpr const char* kSerialKey = "serial:qz00000000c0ffee42";
constexpr int kConnectFailed = 2;

class TrustOnFirstUse : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    // Two self-signed certificates, each with its key in one file as SSLCert takes them.
    for (const char* name : {"first", "second"}) {
      const std::string script = "cd " + dir() + " && (openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256" +
                                 " -nodes -keyout " + name + ".key -out " + name + ".crt -days 2 -subj /CN=" + name +
                                 " && cat " + name + ".key " + name + ".crt > " + name + ".pem) >/dev/null 2>&1";
      ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the certificate";
    }
  }

  std::string knownServers() const { return path("config-home/qvusb/known_servers"); }

  // SHA-256 of the certificate's DER, as openssl computes it.
  std::string fingerprintOf(const std::string& name) {
    const std::string out = path(name + ".sha256");
    const std::string script = "openssl x509 -in " + path(name + ".crt") + " -outform DER | sha256sum | cut -c1-64 > " + out;
    EXPECT_EQ(std::system(script.c_str()), 0);
    std::string text = readFile(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  ::testing::AssertionResult serve(const std::string& certificate, int port) {
    if (proc_.running()) {
      signal(SIGTERM);
      waitExit();
    }
    writeConfig("TCPPort=" + std::to_string(tcpPort_) + "\nSSLPort=" + std::to_string(port) +
                "\nUseAVAHI=0\nSSLCert=" + path(certificate + ".pem") + "\n");
    return startRunning();
  }

  ToolRun tool(int port, const std::vector<std::string>& args) {
    return finishTool(dir(), startTool(dir(), port, args));
  }
};

TEST_F(TrustOnFirstUse, FirstContactKeepsTheFingerprintByAddressAndSerial) {
  ASSERT_TRUE(serve("first", sslPort_));
  const std::string host = "127.0.0.1:" + std::to_string(sslPort_), fingerprint = fingerprintOf("first");
  ASSERT_EQ(fingerprint.size(), 64u);

  ToolRun run = tool(sslPort_, {"--tls", "echo"});
  ASSERT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.err, "qvusb: first contact with " + host + ": its certificate (SHA-256 " + fingerprint +
                         ") is kept in " + knownServers() + "\n");
  EXPECT_EQ(readFile(knownServers()), std::string(kSerialKey) + " " + fingerprint + "\n" + host + " " + fingerprint + "\n");
  struct stat file {}, directory {};
  ASSERT_EQ(stat(knownServers().c_str(), &file), 0);
  ASSERT_EQ(stat(path("config-home/qvusb").c_str(), &directory), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(directory.st_mode & 07777, 0700u);

  // The next contact matches, says nothing and changes nothing.
  run = tool(sslPort_, {"--tls", "echo"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFile(knownServers()), std::string(kSerialKey) + " " + fingerprint + "\n" + host + " " + fingerprint + "\n");
}

TEST_F(TrustOnFirstUse, AnotherCertificateLaterIsRefusedUnlessCheckedOtherwise) {
  ASSERT_TRUE(serve("first", sslPort_));
  ASSERT_TRUE(tool(sslPort_, {"--tls", "echo"}).status.exitedWith(0));
  const std::string kept = readFile(knownServers());

  ASSERT_TRUE(serve("second", sslPort_));
  ToolRun run = tool(sslPort_, {"--tls", "echo"});
  EXPECT_TRUE(run.status.exitedWith(kConnectFailed)) << run.status << run.err;
  EXPECT_NE(run.err.find("qvusb: the TLS certificate of 127.0.0.1:" + std::to_string(sslPort_) +
                         " is not the one it presented before\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("presented now:  SHA-256 " + fingerprintOf("second")), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kept in " + knownServers() + " line 2: SHA-256 " + fingerprintOf("first")),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("delete that line from " + knownServers()), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(knownServers()), kept);

  run = tool(sslPort_, {"--insecure", "echo"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  run = tool(sslPort_, {"--ca", path("second.crt"), "echo"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  run = tool(sslPort_, {"--ca", path("first.crt"), "echo"});
  EXPECT_TRUE(run.status.exitedWith(kConnectFailed)) << run.status << run.err;
  EXPECT_NE(run.err.find("TLS handshake failed"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(knownServers()), kept);
}

TEST_F(TrustOnFirstUse, AServerThatMovedIsKnownByItsSerial) {
  ASSERT_TRUE(serve("first", sslPort_));
  ASSERT_TRUE(tool(sslPort_, {"--tls", "echo"}).status.exitedWith(0));
  const int moved = freeLoopbackPort();

  // The same certificate at another port: the serial vouches for it, and the new address is kept.
  ASSERT_TRUE(serve("first", moved));
  ToolRun run = tool(moved, {"--tls", "echo"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_NE(readFile(knownServers()).find("127.0.0.1:" + std::to_string(moved) + " " + fingerprintOf("first")),
            std::string::npos);

  // Another certificate at a third port that claims the same serial is refused.
  int third = freeLoopbackPort();
  while (third == moved) third = freeLoopbackPort();
  ASSERT_TRUE(serve("second", third));
  run = tool(third, {"--tls", "echo"});
  EXPECT_TRUE(run.status.exitedWith(kConnectFailed)) << run.status << run.err;
  EXPECT_NE(run.err.find("127.0.0.1:" + std::to_string(third) + " (serial qz00000000c0ffee42) is not the one"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" line 1: SHA-256 " + fingerprintOf("first")), std::string::npos) << run.err;
  EXPECT_EQ(readFile(knownServers()).find(std::to_string(third)), std::string::npos);
}

TEST_F(TrustOnFirstUse, MalformedLinesAreReportedAndKept) {
  ASSERT_TRUE(serve("first", sslPort_));
  ASSERT_EQ(mkdir(path("config-home").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("config-home/qvusb").c_str(), 0700), 0);
  const std::string before = "# servers of the lab\n127.0.0.1:1 not-a-fingerprint\n";
  writeFile(knownServers(), before);
  ToolRun run = tool(sslPort_, {"--tls", "echo"});
  EXPECT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_NE(run.err.find("qvusb: " + knownServers() +
                         " line 2: not HOST:PORT, relay:ID, serial:SERIAL or name:NAME and a SHA-256 fingerprint; ignored\n"),
            std::string::npos)
      << run.err;
  const std::string after = readFile(knownServers());
  EXPECT_EQ(after.rfind(before, 0), 0u) << after;
  EXPECT_NE(after.find("127.0.0.1:" + std::to_string(sslPort_) + " " + fingerprintOf("first")), std::string::npos)
      << after;
}

}  // namespace
}  // namespace qvtest
