// Reverse clients against the real daemon: the server connects to listeners of the test on
// loopback addresses, over plain TCP and TLS, once per client and pass after pass at the retry
// period; clients edit the saved list with types 62 and 63, read it with 64, and the operator's
// approval scripts decide.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "harness.hpp"

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

// The entry that fails to resolve at once (a service name where a number must be) and logs
// each time a pass reaches it: the tests see the passes go by.
const char* const kMarkerEntry = "127.0.0.1:notaport";
const char* const kMarkerWarning =
    "Error 'Name or service not known' (-2) calling getaddrinfo for reverse client 127.0.0.1:notaport";

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int countInLog(const std::string& path, const std::string& message) {
  int n = 0;
  for (const LogEntry& e : readLog(path)) n += e.wellFormed && e.message == message;
  return n;
}

class ReverseClients : public DaemonTest {
 protected:
  void startWith(const std::string& extra) {
    writeConfig(isolatedConfig() + extra);
    ASSERT_TRUE(startRunning());
  }

  static void listenOn(qvusb::ReverseListener& listener, const std::string& address, int port = 0) {
    std::string error;
    ASSERT_TRUE(listener.listen(address, port, &error)) << error;
  }

  // The server's connection to `listener`, introduced and kept alive.
  static std::unique_ptr<qvusb::Connection> acceptFrom(qvusb::ReverseListener& listener,
                                                       const qvusb::TlsOptions* tls = nullptr,
                                                       int timeoutMs = 5000) {
    std::string error;
    auto c = listener.accept(tls, timeoutMs, &error);
    if (!c) {
      ADD_FAILURE() << "the server did not connect: " << error;
      return nullptr;
    }
    c->setAutoLiveness(true);
    EXPECT_TRUE(c->hello(qvusb::Hello{})) << "no answer to hello on the reverse connection";
    return c;
  }

  std::unique_ptr<qvusb::Connection> connectClient(const std::string& name = "tester") {
    std::string error;
    auto c = qvusb::Connection::connect("127.0.0.1", tcpPort_, nullptr, &error);
    EXPECT_TRUE(c) << error;
    if (!c) return nullptr;
    qvusb::Hello hello;
    hello.clientName = name;
    EXPECT_TRUE(c->hello(hello));
    return c;
  }

  // SIGTERM, then the daemon must be gone within `limit`, with exit code 0. The other threads
  // shutdown stops (listener, saver) may take about a second each of their own.
  void stopWithin(Millis limit = 5000ms) {
    const auto begin = Clock::now();
    signal(SIGTERM);
    const ExitStatus status = waitExit(limit + 3000ms);
    EXPECT_TRUE(status.exitedWith(0)) << status;
    EXPECT_LE(std::chrono::duration_cast<Millis>(Clock::now() - begin).count(), limit.count())
        << "shutdown waited on the reverse client thread";
  }
};

// --- Connecting ----------------------------------------------------------------------------------------

TEST_F(ReverseClients, ConnectsToEachListedClientOnceWhileItsConnectionIsUp) {
  qvusb::ReverseListener first, second;
  listenOn(first, "127.0.0.1");
  listenOn(second, "127.0.0.2");
  startWith("ReverseClientsRetryPeriod=1\nReverseClients=127.0.0.1:" + std::to_string(first.port()) +
            ",127.0.0.2:" + std::to_string(second.port()) + "\n");

  auto a = acceptFrom(first);
  auto b = acceptFrom(second);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->echo());
  EXPECT_TRUE(waitForLog("127.0.0.1 connected as connection"));
  EXPECT_TRUE(waitForLog("127.0.0.2 connected as connection"));
  const std::vector<LogEntry> log = readLog(logPath());
  const int connected = findEntry(log, "127.0.0.2 connected as connection");
  ASSERT_NE(connected, -1) << describe(log);
  EXPECT_TRUE(endsWith(log[connected].message, " (Reverse TCP)")) << log[connected].message;

  // Several passes go by; both connections are up, so neither client is called again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(first.acceptedCount(), 1);
  EXPECT_EQ(second.acceptedCount(), 1);
  EXPECT_TRUE(b->echo());
}

// Reverse connections take their places among the live connections; one refused for lack of a
// place is only skipped, and a later pass connects once a place is free.
TEST_F(ReverseClients, CountTowardsMaxConnectionsAndARefusalIsOnlySkipped) {
  auto first = std::make_unique<qvusb::ReverseListener>();
  qvusb::ReverseListener second;
  listenOn(*first, "127.0.0.1");
  listenOn(second, "127.0.0.2");
  startWith("MaxConnections=1\nReverseClientsRetryPeriod=1\nReverseClients=127.0.0.1:" +
            std::to_string(first->port()) + ",127.0.0.2:" + std::to_string(second.port()) + "\n");
  auto a = acceptFrom(*first);
  ASSERT_TRUE(a);
  EXPECT_TRUE(waitForLog("Refused connection from 127.0.0.2: too many connections"));
  EXPECT_EQ(findEntry(readLog(logPath()), "127.0.0.2 connected as connection"), -1);

  // The first client goes away for good; the pass after that gives its place to the second.
  a.reset();
  first.reset();
  std::unique_ptr<qvusb::Connection> b;
  for (int attempt = 0; attempt < 20 && !b; ++attempt) {
    std::string error;
    auto c = second.accept(nullptr, 3000, &error);
    if (c && c->hello(qvusb::Hello{}, 1000)) b = std::move(c);  // the refused ones are closed already
  }
  ASSERT_TRUE(b) << "the reverse client loop stopped after a refusal";
  EXPECT_TRUE(b->echo());
}

TEST_F(ReverseClients, PortComesAfterTheLastColonElseFromReverseClientsPort) {
  qvusb::ReverseListener byDefault, explicitPort, ipv6;
  listenOn(byDefault, "127.0.0.3");
  listenOn(explicitPort, "127.0.0.4");
  std::string error;
  const bool haveIpv6 = ipv6.listen("::1", 0, &error);
  std::string list = "127.0.0.3,127.0.0.4:" + std::to_string(explicitPort.port());
  if (haveIpv6) list += ",::1:" + std::to_string(ipv6.port());
  // The default port is also a listener's, but not the one the explicit entry names.
  startWith("ReverseClientsPort=" + std::to_string(byDefault.port()) + "\nReverseClients=" + list + "\n");

  EXPECT_TRUE(acceptFrom(byDefault));
  EXPECT_TRUE(acceptFrom(explicitPort));
  if (haveIpv6)
    EXPECT_TRUE(acceptFrom(ipv6));
  else
    std::cerr << "no IPv6 loopback here (" << error << "): the IPv6 entry is left out\n";
}

// --- Requests from clients ---------------------------------------------------------------------------

TEST_F(ReverseClients, AddAndRemoveEditTheSavedListOfTheMode) {
  // Nothing listens on 127.0.0.7: the server's attempts fail quietly.
  startWith("ReverseClientsPort=9999\nSSLReverseClients=127.0.0.8:7572\n");
  auto c = connectClient();
  ASSERT_TRUE(c);

  ASSERT_TRUE(c->addReverseClient("127.0.0.7:9000"));
  EXPECT_EQ(c->reverseClientList(), "127.0.0.7:9999");
  EXPECT_TRUE(waitForText(configPath(), "\nReverseClients=127.0.0.7:9999\n", 7000ms)) << readFile(configPath());

  ASSERT_TRUE(c->addReverseClient("127.0.0.9"));
  ASSERT_TRUE(c->addReverseClient("127.0.0.7"));  // already listed
  EXPECT_EQ(c->reverseClientList(), "127.0.0.7:9999,127.0.0.9:9999");

  ASSERT_TRUE(c->removeReverseClient("127.0.0.7:1234"));
  EXPECT_EQ(c->reverseClientList(), "127.0.0.9:9999");
  EXPECT_TRUE(waitForText(configPath(), "\nReverseClients=127.0.0.9:9999\n", 7000ms)) << readFile(configPath());
  EXPECT_NE(readFile(configPath()).find("SSLReverseClients=127.0.0.8:7572\n"), std::string::npos);
}

// The script's exit code is read from a file, so one daemon shows every outcome in turn.
TEST_F(ReverseClients, ApprovalScriptsDecideAndSeeTheRequester) {
  const std::string code = path("code"), seen = path("seen");
  writeFile(code, "0");
  startWith("ReverseClients=127.0.0.5:7573\n"
            "OnAddReverseClient=exit $(cat " + code + ")\n"
            "OnRemoveReverseClient=printf '%s|%s' $CLIENT_ID$ $CLIENT_IP$ > " + seen +
            "; exit $(cat " + code + ")\n");
  auto c = connectClient("o'neil; touch pwned");
  ASSERT_TRUE(c);

  ASSERT_TRUE(c->addReverseClient("127.0.0.6"));
  EXPECT_EQ(c->reverseClientList(), "127.0.0.5:7573") << "exit code 0 refuses";

  writeFile(code, "3");
  ASSERT_TRUE(c->addReverseClient("127.0.0.6"));
  EXPECT_EQ(c->reverseClientList(), "127.0.0.5:7573");
  EXPECT_TRUE(waitForLog("Unknown return value 3 from OnAddReverseClient"));

  writeFile(code, "1");
  ASSERT_TRUE(c->addReverseClient("127.0.0.6"));
  EXPECT_EQ(c->reverseClientList(), "127.0.0.5:7573,127.0.0.6:7573");

  writeFile(code, "2");
  ASSERT_TRUE(c->removeReverseClient("127.0.0.5"));
  EXPECT_EQ(c->reverseClientList(), "127.0.0.5:7573,127.0.0.6:7573");
  EXPECT_EQ(readFile(seen), "o'neil; touch pwned|127.0.0.1");
  EXPECT_FALSE(fileExists(path("pwned")));

  writeFile(code, "1");
  ASSERT_TRUE(c->removeReverseClient("127.0.0.5"));
  EXPECT_EQ(c->reverseClientList(), "127.0.0.6:7573");
}

// --- The retry period --------------------------------------------------------------------------------

struct PeriodCase {
  const char* name;
  const char* period;
  // A listener that appears after a pass is connected within this time, or not at all (0).
  Millis connectedWithin;
  // Passes (marker warnings) at most seen in 3 seconds.
  int maxPasses;
};
void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class RetryPeriod : public ReverseClients, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(RetryPeriod, NextPassWaitsThePeriodAndShutdownDoesNot) {
  const PeriodCase& c = GetParam();
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  // The marker comes last, so once it is logged the pass has already tried (and missed) the port.
  startWith(std::string("ReverseClientsRetryPeriod=") + c.period + "\nReverseClients=127.0.0.1:" +
            std::to_string(port) + "," + kMarkerEntry + "\n");
  ASSERT_TRUE(waitForLog(kMarkerWarning));
  const auto firstPass = Clock::now();

  {
    qvusb::ReverseListener late;
    listenOn(late, "127.0.0.1", port);
    std::string error;
    if (c.connectedWithin.count() > 0) {
      auto conn = late.accept(nullptr, int(c.connectedWithin.count()), &error);
      EXPECT_TRUE(conn) << "no connection within " << c.connectedWithin.count() << " ms: " << error;
    } else {
      EXPECT_FALSE(late.accept(nullptr, 3000, &error)) << "a pass came before the period was over";
    }
  }
  std::this_thread::sleep_until(firstPass + 3000ms);
  EXPECT_LE(countInLog(logPath(), kMarkerWarning), c.maxPasses);

  // Stopped in the middle of the wait between passes.
  stopWithin();
}

INSTANTIATE_TEST_SUITE_P(
    Periods, RetryPeriod,
    ::testing::Values(PeriodCase{"TwoSeconds", "2", 3500ms, 3},
                      // Below one second: one second, never a pass without a pause.
                      PeriodCase{"Zero", "0", 2500ms, 5},
                      // The whole period counts, not its low 8 bits (which would be 1 second).
                      PeriodCase{"TwoHundredFiftySeven", "257", 0ms, 1}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) { return info.param.name; });

// --- TLS ------------------------------------------------------------------------------------------------

class TlsReverseClients : public ReverseClients {
 protected:
  // A self-signed certificate and its key in one PEM file, as SSLCert wants it.
  std::string makeServerPem() {
    const std::string key = path("key.pem"), cert = path("cert.pem"), both = path("server.pem");
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                " -days 2 -subj /CN=qvusbd-test -keyout " + key + " -out " + cert +
                                " >/dev/null 2>&1 && cat " + cert + " " + key + " > " + both;
    if (std::system(command.c_str()) != 0) return "";
    return both;
  }
};

TEST_F(TlsReverseClients, ServerRunsTheTlsServerSideOverTheStreamItOpened) {
  const std::string pem = makeServerPem();
  ASSERT_FALSE(pem.empty()) << "openssl could not make a certificate";
  qvusb::ReverseListener tls, plainOnly;
  listenOn(tls, "127.0.0.1");
  listenOn(plainOnly, "127.0.0.2");
  // The plain list is ignored in TLS mode; an entry without port takes SSLReverseClientsPort.
  startWith("SSLCert=" + pem + "\nReverseClientsRetryPeriod=1\nSSLReverseClientsPort=" +
            std::to_string(tls.port()) + "\nSSLReverseClients=127.0.0.1\nReverseClients=127.0.0.2:" +
            std::to_string(plainOnly.port()) + "\n");

  const qvusb::TlsOptions noVerification;
  auto c = acceptFrom(tls, &noVerification);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->echo());
  EXPECT_TRUE(waitForLog("127.0.0.1 connected as connection"));
  const std::vector<LogEntry> log = readLog(logPath());
  const int connected = findEntry(log, "127.0.0.1 connected as connection");
  ASSERT_NE(connected, -1) << describe(log);
  EXPECT_TRUE(endsWith(log[connected].message, " (Reverse TCP SSL with no Client Certificate)"))
      << log[connected].message;

  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tls.acceptedCount(), 1);
  EXPECT_EQ(plainOnly.acceptedCount(), 0);
}

// A reverse client that takes the stream but never says a word holds the TLS handshake; shutdown
// must not wait for the handshake's deadline.
TEST_F(TlsReverseClients, ShutdownEndsAHandshakeInProgress) {
  const std::string pem = makeServerPem();
  ASSERT_FALSE(pem.empty()) << "openssl could not make a certificate";
  qvusb::ReverseListener silent;
  listenOn(silent, "127.0.0.1");
  startWith("SSLCert=" + pem + "\nSSLReverseClients=127.0.0.1:" + std::to_string(silent.port()) + "\n");

  // Accepted as plain TCP: this side never starts the TLS handshake.
  std::string error;
  auto held = silent.accept(nullptr, 5000, &error);
  ASSERT_TRUE(held) << error;
  std::this_thread::sleep_for(300ms);
  // The handshake alone would hold the thread for 10 seconds.
  stopWithin();
}

}  // namespace
}  // namespace qvtest
