// The listener of the real daemon: the TLS listener with and without client certificates, a silent
// client that must not hold up anyone else's handshake, and where the plain listener binds
// (NetworkInterface, -i dual-stack) and how it shows its clients.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "client.hpp"
#include "harness.hpp"

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

// The message of the first log entry that starts with `prefix`, or "".
std::string entry(const std::string& logPath, const std::string& prefix) {
  const std::vector<LogEntry> log = readLog(logPath);
  const int at = findEntry(log, prefix);
  return at < 0 ? "" : log[at].message;
}

class Listener : public DaemonTest {
 protected:
  // Starts the daemon with the isolated settings plus `extra` and the extra arguments.
  ::testing::AssertionResult startWith(const std::string& extra, const std::vector<std::string>& args = {}) {
    writeConfig(isolatedConfig() + extra);
    std::vector<std::string> all = {"-r", logPath()};
    all.insert(all.end(), args.begin(), args.end());
    start(all);
    if (waitForStdout("Quorvane USB Server is running...press CTRL-C to stop\n")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not running; log:\n" << readFile(logPath());
  }

  std::unique_ptr<qvusb::Connection> connect(const std::string& host, int port, const qvusb::TlsOptions* tls,
                                             std::string* error, int timeoutMs = 5000) {
    return qvusb::Connection::connect(host, port, tls, error, timeoutMs);
  }
};

class TlsListener : public Listener {
 protected:
  void SetUp() override {
    Listener::SetUp();
    // The server's key and self-signed certificate in one file, as SSLCert takes them; a CA and
    // a client certificate it signed.
    const std::string script =
        "cd " + dir() + " && ("
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.crt -days 2 -subj /CN=qvusbd-test"
        " && cat server.key server.crt > server.pem"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt"
        " -days 2 -subj /CN=qvusbd-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr"
        " -subj /CN=qvusbd-client"
        " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt"
        ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the certificates";
    // The client checks that the server presents the certificate of SSLCert.
    anonymous_.caFile = path("server.crt");
    withCertificate_ = anonymous_;
    withCertificate_.certFile = path("client.crt");
    withCertificate_.keyFile = path("client.key");
  }

  std::string tlsConfig(const std::string& extra = "") const {
    return "SSLCert=" + path("server.pem") + "\n" + extra;
  }

  // Connects over TLS and says hello; nullptr (with the reason recorded) when either fails.
  std::unique_ptr<qvusb::Connection> helloOverTls(const qvusb::TlsOptions& tls, int timeoutMs = 5000) {
    std::string error;
    auto c = connect("127.0.0.1", sslPort_, &tls, &error, timeoutMs);
    if (!c) {
      lastError_ = error;
      return nullptr;
    }
    if (!c->hello(qvusb::Hello{}, timeoutMs)) {
      lastError_ = "no answer to hello";
      return nullptr;
    }
    return c;
  }

  qvusb::TlsOptions anonymous_, withCertificate_;
  std::string lastError_;
};

TEST_F(TlsListener, HelloIsAnsweredOverTlsOnTheDualStackListener) {
  ASSERT_TRUE(startWith(tlsConfig()));
  const std::string listening = entry(logPath(), "Listening on ");
  const std::string expected = "Listening on all network interfaces at TCP SSL port " + std::to_string(sslPort_);
  // A host without IPv6 on loopback may or may not still offer an IPv6 wildcard socket.
  if (ipv6Loopback() || listening != expected + " ") {
    EXPECT_EQ(listening, expected + " (IPv6 dual-stack)");
  }

  auto c = helloOverTls(anonymous_);
  ASSERT_TRUE(c) << lastError_;
  EXPECT_TRUE(c->echo());
  EXPECT_EQ(entry(logPath(), "127.0.0.1 connected as connection "),
            "127.0.0.1 connected as connection 1 (TCP SSL with no Client Certificate)");

  // The plain port is not served in TLS mode.
  std::string error;
  EXPECT_FALSE(connect("127.0.0.1", tcpPort_, nullptr, &error, 1000));
}

TEST_F(TlsListener, ClientCertificateIsDescribedOnOneLogLine) {
  ASSERT_TRUE(startWith(tlsConfig("SSLCAFile=" + path("ca.crt") + "\n")));
  auto c = helloOverTls(withCertificate_);
  ASSERT_TRUE(c) << lastError_;

  const std::vector<LogEntry> log = readLog(logPath());
  const int at = findEntry(log, "127.0.0.1 connected as connection 1 ");
  ASSERT_NE(at, -1) << describe(log);
  const std::string& line = log[at].message;
  EXPECT_EQ(line.rfind("127.0.0.1 connected as connection 1 (TCP SSL with Client Certificate:", 0), 0u) << line;
  EXPECT_NE(line.find("CN=qvusbd-client"), std::string::npos) << line;
  EXPECT_NE(line.find("CN=qvusbd-test-ca"), std::string::npos) << line;
  // The certificate's multi-line description left no stray lines in the log.
  for (const LogEntry& e : log) EXPECT_TRUE(e.wellFormed) << e.raw;
}

TEST_F(TlsListener, RequiredClientCertificatesRefuseAClientWithoutOne) {
  ASSERT_TRUE(startWith(tlsConfig("SSLCAFile=" + path("ca.crt") + "\nSSLUseClientCerts=1\n")));

  EXPECT_FALSE(helloOverTls(anonymous_, 3000));
  ASSERT_TRUE(waitForLog(" during SSL handshake, ")) << readFile(logPath());
  const std::string refused = entry(logPath(), "Error -0x");
  EXPECT_NE(refused.find(" during SSL handshake, "), std::string::npos) << refused;

  // The server keeps serving clients that have a certificate from the CA.
  auto c = helloOverTls(withCertificate_);
  ASSERT_TRUE(c) << lastError_;
  EXPECT_NE(entry(logPath(), "127.0.0.1 connected as connection ").find("(TCP SSL with Client Certificate:"),
            std::string::npos);
  EXPECT_TRUE(c->echo());
}

// A client that connects to the TLS port and says nothing must not hold up the next client's
// handshake, nor the server's shutdown.
TEST_F(TlsListener, SilentClientDelaysNeitherOthersNorShutdown) {
  ASSERT_TRUE(startWith(tlsConfig()));
  std::string error;
  auto silent = connect("127.0.0.1", sslPort_, nullptr, &error);
  ASSERT_TRUE(silent) << error;

  auto c = helloOverTls(anonymous_, 3000);
  ASSERT_TRUE(c) << lastError_;
  EXPECT_TRUE(c->echo());

  const auto begin = Clock::now();
  signal(SIGTERM);
  const ExitStatus status = waitExit(15000ms);
  EXPECT_TRUE(status.exitedWith(0)) << status;
  // The handshake's own deadline is 10 seconds; the rest of shutdown takes a few.
  EXPECT_LT(Clock::now() - begin, 7000ms) << "shutdown waited for the silent client's handshake";
}

struct PlainCase {
  const char* name;
  const char* extra;  // config.ini lines besides the isolated ones
  std::vector<std::string> args;
  const char* listening;  // the "Listening on ..." line, the port after it
  const char* suffix;
};
void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class PlainListener : public Listener, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainListener, BindsWhereConfiguredAndShowsIPv4ClientsInIPv4Form) {
  const PlainCase& c = GetParam();
  ASSERT_TRUE(startWith(c.extra, c.args));
  const std::string listening = entry(logPath(), "Listening on ");
  const std::string expected = c.listening + std::to_string(tcpPort_);
  // Without IPv6 on the host the resolver may offer IPv4 only, and -i has nothing to prefer.
  if (ipv6Loopback() || listening != expected + " ") {
    EXPECT_EQ(listening, expected + c.suffix);
  }

  std::string error;
  auto client = connect("127.0.0.1", tcpPort_, nullptr, &error);
  ASSERT_TRUE(client) << error;
  ASSERT_TRUE(client->hello(qvusb::Hello{}));
  EXPECT_EQ(entry(logPath(), "127.0.0.1 connected as connection "),
            "127.0.0.1 connected as connection 1 (Standard TCP)");
}

INSTANTIATE_TEST_SUITE_P(
    Binding, PlainListener,
    ::testing::Values(PlainCase{"NetworkInterface", "NetworkInterface=127.0.0.1\n", {},
                                "Listening on 127.0.0.1 at TCP port ", " "},
                      // IPv4 clients reach the IPv6 socket as mapped addresses.
                      PlainCase{"PreferIPv6", "", {"-i"}, "Listening on all network interfaces at TCP port ",
                                " (IPv6 dual-stack)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest
