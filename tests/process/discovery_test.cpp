// LAN discovery of the real daemon, seen from another machine: the daemon runs in a network
// namespace of the test's own, joined by a veth pair (or a bridge) to a browser namespace, with
// documentation addresses, because loopback carries no multicast. The independent browser is
// python3-zeroconf (mdns_peer.py); `qvusb discover` is checked against what it sees.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "netns.hpp"
#include "tool_runner.hpp"

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPlainType = "_qvusb._tcp.local.";
constexpr const char* kTlsType = "_ssl_qvusb._tcp.local.";
constexpr const char* kOtherType = "_qvother._tcp.local.";
constexpr const char* kSerial = "qz00000000c0ffee42";
constexpr const char* kName = "Quorvane USB Sharing";
// Announcing takes a few hundred milliseconds of probing; a loaded machine and a sanitizer build
// stretch that a lot.
constexpr Millis kSeen = 20000ms;

// The TXT record as one character-string: its length byte, then the bytes, in hex.
std::string txtHex(const std::string& text) {
  std::string hex;
  char byte[3];
  std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(text.size()));
  hex += byte;
  for (unsigned char c : text) {
    std::snprintf(byte, sizeof byte, "%02x", c);
    hex += byte;
  }
  return hex;
}

struct MdnsEvent {
  std::string kind;  // "added", "removed" or "unresolved"
  double time = 0;   // the peer's monotonic clock, seconds
  std::string instance, type;
  int port = 0;
  std::string txtHex, addresses;
};

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

// A python3-zeroconf process (mdns_peer.py) in a namespace, killed with the object.
class MdnsPeer {
 public:
  MdnsPeer(std::string dir, std::string name) : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {}
  ~MdnsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitForPid(pid_, kWait);
    }
  }
  MdnsPeer(const MdnsPeer&) = delete;
  MdnsPeer& operator=(const MdnsPeer&) = delete;

  ::testing::AssertionResult start(const std::string& ns, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", QV_MDNS_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawnWithOutput(argv, out_, err_, ns);
    if (pid_ <= 0) return ::testing::AssertionFailure() << "cannot start mdns_peer.py";
    if (waitForText(out_, "ready\n", kSeen)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mdns_peer.py not ready: " << readFile(err_);
  }

  std::vector<MdnsEvent> events() const {
    std::vector<MdnsEvent> all;
    for (const std::string& line : fileLines(out_)) {
      const std::vector<std::string> f = splitTabs(line);
      if (f.size() < 4) continue;
      MdnsEvent e;
      e.kind = f[0];
      e.time = std::stod(f[1]);
      e.instance = f[2];
      e.type = f[3];
      if (f.size() >= 7) {
        e.port = std::stoi(f[4]);
        e.txtHex = f[5];
        e.addresses = f[6];
      }
      all.push_back(e);
    }
    return all;
  }

  // The first event of `kind` for `type` after the first `skip` events, waiting up to `timeout`.
  std::optional<MdnsEvent> waitFor(const std::string& kind, const std::string& type, std::size_t skip = 0,
                                   Millis timeout = kSeen) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::vector<MdnsEvent> all = events();
      for (std::size_t i = skip; i < all.size(); ++i)
        if (all[i].kind == kind && all[i].type == type) return all[i];
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string output() const { return readFile(out_) + readFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

class Discovery : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    serverNs_ = lab_.addNamespace("srv");
    browserNs_ = lab_.addNamespace("brw");
    ASSERT_FALSE(serverNs_.empty());
    ASSERT_FALSE(browserNs_.empty());
    ASSERT_TRUE(lab_.link(serverNs_, "v0", browserNs_, "v1"));
    ASSERT_TRUE(lab_.addAddress(serverNs_, "v0", "192.0.2.1/24"));
    ASSERT_TRUE(lab_.addAddress(browserNs_, "v1", "192.0.2.2/24"));
    ASSERT_TRUE(lab_.up(serverNs_, "v0"));
    ASSERT_TRUE(lab_.up(browserNs_, "v1"));
  }

  // Settings with advertising on (the default); the ports are the test's own.
  std::string advertisingConfig() const {
    return "TCPPort=" + std::to_string(tcpPort_) + "\nSSLPort=" + std::to_string(sslPort_) + "\n";
  }

  ::testing::AssertionResult startServer(const std::string& extra = "") {
    writeConfig(advertisingConfig() + extra);
    Launch launch;
    launch.netns = serverNs_;
    return startRunning(launch);
  }

  // A second daemon in namespace `netns`: the same binary and settings, its own log, with the
  // cpuinfo file `cpuinfo` of the test's folder (the first one's, or another serial's).
  bool startSecond(DaemonProcess& daemon, const std::string& netns, const std::string& cpuinfo) {
    writeFile(path("second.ini"), advertisingConfig());
    DaemonProcess::Options o;
    o.exe = exe();
    o.args = {"-r", path("second.log"), "-c", path("second.ini")};
    o.cpuinfo = path(cpuinfo);
    o.cwd = dir();
    o.stdoutPath = path("second.out");
    o.stderrPath = path("second.err");
    o.netns = netns;
    return daemon.start(o);
  }

  // Browses for the plain, TLS and `kOtherType` types in the browser namespace.
  ::testing::AssertionResult startBrowser(MdnsPeer& browser) {
    return browser.start(browserNs_, {"browse", kPlainType, kTlsType, kOtherType});
  }

  // `qvusb discover` in the browser namespace.
  ToolRun discover(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {toolPath(), "discover"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawnWithOutput(argv, path("discover.out"), path("discover.err"), browserNs_);
    ToolRun run;
    run.status = waitForPid(pid, 30000ms);
    run.out = readFile(path("discover.out"));
    run.err = readFile(path("discover.err"));
    return run;
  }

  // The names of the daemon's threads.
  std::vector<std::string> daemonThreads() const {
    std::vector<std::string> names;
    const std::string task = "/proc/" + std::to_string(proc_.pid()) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
      std::string name = readFile(entry.path().string() + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    return names;
  }

  int countLogLines(const std::string& message) const {
    int n = 0;
    for (const LogEntry& e : readLog(logPath())) n += e.wellFormed && e.message == message;
    return n;
  }

  NetnsLab lab_{"disc"};
  std::string serverNs_, browserNs_;
};

bool hasThread(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// `qvusb args...` in the namespace `ns`.
ToolRun toolIn(const std::string& ns, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawnWithOutput(argv, dir + "/named.out", dir + "/named.err", ns);
  ToolRun run;
  run.status = waitForPid(pid, 30000ms);
  run.out = readFile(dir + "/named.out");
  run.err = readFile(dir + "/named.err");
  return run;
}

TEST_F(Discovery, PlainServiceSeenBesideAnotherResponderAndByQvusbDiscover) {
  // Another responder on the server's host holds port 5353 too; both must work.
  MdnsPeer other(dir(), "other");
  ASSERT_TRUE(other.start(serverNs_, {"publish", "Other", kOtherType, "9", "192.0.2.1"}));
  MdnsPeer browser(dir(), "browser");
  ASSERT_TRUE(startBrowser(browser));
  ASSERT_TRUE(startServer());

  const auto seen = browser.waitFor("added", kPlainType);
  ASSERT_TRUE(seen) << browser.output() << readFile(logPath());
  EXPECT_EQ(seen->instance, kName);
  EXPECT_EQ(seen->port, tcpPort_);
  EXPECT_EQ(seen->txtHex, txtHex(kSerial)) << "the TXT record must be the bare serial";
  EXPECT_EQ(seen->addresses, "192.0.2.1");
  EXPECT_TRUE(browser.waitFor("added", kOtherType)) << browser.output();
  EXPECT_TRUE(hasThread(daemonThreads(), "advertise"));
  EXPECT_TRUE(hasThread(daemonThreads(), "ipChange"));

  const ToolRun json = discover({"--json", "--seconds", "4"});
  ASSERT_TRUE(json.status.exitedWith(0)) << json.status << json.err;
  const std::string port = std::to_string(tcpPort_);
  EXPECT_NE(json.out.find("{\"servers\":[{\"name\":\"Quorvane USB Sharing\",\"type\":\"_qvusb._tcp\",\"host\":\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(".local\",\"address\":\"192.0.2.1\",\"port\":" + port +
                          ",\"tls\":false,\"serial\":\"qz00000000c0ffee42\"}]}\n"),
            std::string::npos)
      << json.out;

  const ToolRun text = discover({"--seconds", "4"});
  ASSERT_TRUE(text.status.exitedWith(0)) << text.status << text.err;
  EXPECT_EQ(text.out.rfind("Quorvane USB Sharing\t", 0), 0u) << text.out;
  EXPECT_NE(text.out.find(".local\t192.0.2.1\t" + port + "\tplain\tqz00000000c0ffee42\n"), std::string::npos)
      << text.out;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 1) << text.out;

  // Neither the tool nor the daemon disturbed the other responder, and nothing went away.
  for (const MdnsEvent& e : browser.events()) EXPECT_NE(e.kind, "removed") << e.instance;
  EXPECT_FALSE(browser.waitFor("added", kTlsType, 0, 0ms));
}

TEST_F(Discovery, TlsModeAnnouncesTheSslNameTypeAndTlsPort) {
  const std::string script = "cd " + dir() +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.crt"
                             " -days 2 -subj /CN=qvusbd-test >/dev/null 2>&1 && cat server.key server.crt > server.pem";
  ASSERT_EQ(std::system(script.c_str()), 0);
  MdnsPeer browser(dir(), "browser");
  ASSERT_TRUE(startBrowser(browser));
  ASSERT_TRUE(startServer("SSLCert=" + path("server.pem") + "\n"));

  const auto seen = browser.waitFor("added", kTlsType);
  ASSERT_TRUE(seen) << browser.output() << readFile(logPath());
  EXPECT_EQ(seen->instance, "Quorvane USB Sharing (SSL)");
  EXPECT_EQ(seen->port, sslPort_);
  EXPECT_EQ(seen->txtHex, txtHex(kSerial));

  const ToolRun json = discover({"--json", "--seconds", "4"});
  ASSERT_TRUE(json.status.exitedWith(0)) << json.status << json.err;
  EXPECT_NE(json.out.find("\"name\":\"Quorvane USB Sharing (SSL)\",\"type\":\"_ssl_qvusb._tcp\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"port\":" + std::to_string(sslPort_) + ",\"tls\":true,\"serial\":\"" + kSerial + "\""),
            std::string::npos)
      << json.out;
  EXPECT_FALSE(browser.waitFor("added", kPlainType, 0, 0ms)) << browser.output();

  // Its name without " (SSL)" finds it too, over TLS, though no --tls was given.
  const ToolRun named = toolIn(browserNs_, dir(), {"--server", kName, "echo"});
  ASSERT_TRUE(named.status.exitedWith(0)) << named.status << named.err;
  const std::string where = "192.0.2.1:" + std::to_string(sslPort_);
  EXPECT_EQ(named.out.rfind("Echo from " + where + " in ", 0), 0u) << named.out;
  EXPECT_NE(named.err.find("qvusb: first contact with " + where + ": "), std::string::npos) << named.err;

  // The name is kept with the certificate: another host answering for it (here: a file that knows
  // only the name, with another fingerprint) is refused, not taken for a first contact.
  const std::string known = path("config-home") + "/qvusb/known_servers";
  EXPECT_NE(readFile(known).find("name:Quorvane%20USB%20Sharing "), std::string::npos) << readFile(known);
  writeFile(known, "name:Quorvane%20USB%20Sharing " + std::string(64, 'b') + "\n");
  const ToolRun impostor = toolIn(browserNs_, dir(), {"--server", kName, "echo"});
  EXPECT_TRUE(impostor.status.exitedWith(2)) << impostor.status << impostor.err;
  EXPECT_NE(impostor.err.find("(name \"Quorvane USB Sharing\") is not the one it presented before"),
            std::string::npos)
      << impostor.err;
}

// Two servers with the same friendly name on one link (a bridge in the browser's namespace): the
// second one to announce is renamed. Both share the host's name too, which the second survives.
TEST_F(Discovery, SecondServerWithTheSameNameIsRenamed) {
  const std::string second = lab_.addNamespace("srv2");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(lab_.addBridge(browserNs_, "br0"));
  ASSERT_TRUE(lab_.exec(browserNs_, "ip addr flush dev v1").ok());
  ASSERT_TRUE(lab_.attach(browserNs_, "v1", "br0"));
  ASSERT_TRUE(lab_.addAddress(browserNs_, "br0", "192.0.2.2/24"));
  ASSERT_TRUE(lab_.link(second, "v0", browserNs_, "v2"));
  ASSERT_TRUE(lab_.attach(browserNs_, "v2", "br0"));
  ASSERT_TRUE(lab_.addAddress(second, "v0", "192.0.2.3/24"));
  ASSERT_TRUE(lab_.up(second, "v0"));

  MdnsPeer browser(dir(), "browser");
  ASSERT_TRUE(startBrowser(browser));
  ASSERT_TRUE(startServer());
  const auto first = browser.waitFor("added", kPlainType);
  ASSERT_TRUE(first) << browser.output() << readFile(logPath());
  EXPECT_EQ(first->instance, kName);
  EXPECT_EQ(first->addresses, "192.0.2.1");

  // The second daemon: same binary, settings and serial, its own log.
  DaemonProcess other;
  ASSERT_TRUE(startSecond(other, second, "cpuinfo"));

  const auto renamed = browser.waitFor("added", kPlainType, 1);
  ASSERT_TRUE(renamed) << browser.output() << readFile(path("second.log"));
  EXPECT_EQ(renamed->instance, "Quorvane USB Sharing (2)");
  EXPECT_EQ(renamed->addresses, "192.0.2.3");
  EXPECT_EQ(renamed->port, tcpPort_);
  // The first keeps its name.
  for (const MdnsEvent& e : browser.events()) EXPECT_NE(e.kind, "removed") << e.instance;
  // The settings keep the configured name.
  EXPECT_EQ(readFile(path("second.ini")).find("(2)"), std::string::npos);
}

// A new IPv4 address on the server's interface: the old announcement is withdrawn (goodbye), and
// after the five-second pause the service is announced again.
TEST_F(Discovery, AddedAddressWithdrawsAndAnnouncesAgainAfterThePause) {
  MdnsPeer browser(dir(), "browser");
  ASSERT_TRUE(startBrowser(browser));
  ASSERT_TRUE(startServer());
  ASSERT_TRUE(browser.waitFor("added", kPlainType)) << browser.output() << readFile(logPath());
  const std::size_t before = browser.events().size();

  ASSERT_TRUE(lab_.addAddress(serverNs_, "v0", "198.51.100.1/24"));
  const auto gone = browser.waitFor("removed", kPlainType, before);
  ASSERT_TRUE(gone) << browser.output();
  const auto back = browser.waitFor("added", kPlainType, before);
  ASSERT_TRUE(back) << browser.output() << readFile(logPath());
  EXPECT_EQ(back->instance, kName);
  EXPECT_EQ(back->port, tcpPort_);
  // The browser reports a goodbye about a second after it came and the new announcement after its
  // probing: without the pause the two would be about a second apart.
  EXPECT_GE(back->time - gone->time, 3.5) << browser.output();
  EXPECT_LT(back->time - gone->time, 15.0) << browser.output();
}

// A SIGTERM during the five-second pause ends the server promptly, with no new announcement. The
// pause starts when the responder has closed its socket on port 5353; a pause that does not wake
// would keep the server at least five seconds from then.
TEST_F(Discovery, SigtermDuringThePauseEndsTheServerPromptly) {
  MdnsPeer browser(dir(), "browser");
  ASSERT_TRUE(startBrowser(browser));
  ASSERT_TRUE(startServer());
  ASSERT_TRUE(browser.waitFor("added", kPlainType)) << browser.output() << readFile(logPath());
  const std::size_t before = browser.events().size();

  auto mdnsSocketOpen = [&] { return lab_.exec(serverNs_, "ss -lnu").output.find(":5353 ") != std::string::npos; };
  ASSERT_TRUE(mdnsSocketOpen());
  ASSERT_TRUE(lab_.addAddress(serverNs_, "v0", "198.51.100.1/24"));
  const auto deadline = Clock::now() + kSeen;
  while (mdnsSocketOpen() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(mdnsSocketOpen()) << "the responder never closed for the restart";
  const auto asked = Clock::now();
  signal(SIGTERM);
  const ExitStatus status = waitExit(15000ms);
  const auto took = Clock::now() - asked;
  EXPECT_TRUE(status.exitedWith(0)) << status;
  // The rest of shutdown waits out one-second sleeps of other threads (about two seconds); this
  // part may add one more.
  EXPECT_LT(took, 4500ms) << std::chrono::duration_cast<Millis>(took).count() << " ms";
  EXPECT_TRUE(browser.waitFor("removed", kPlainType, before)) << browser.output();
  EXPECT_FALSE(browser.waitFor("added", kPlainType, before, 0ms)) << browser.output();
}

TEST_F(Discovery, UseAvahiOtherThanOneAdvertisesNothing) {
  ASSERT_TRUE(startServer("UseAVAHI=true\n"));
  // Advertising starts before the "running" message: by now its threads and socket would exist.
  EXPECT_FALSE(hasThread(daemonThreads(), "advertise"));
  EXPECT_FALSE(hasThread(daemonThreads(), "ipChange"));
  const ShellResult sockets = lab_.exec(serverNs_, "ss -lnu");
  EXPECT_TRUE(sockets.ok()) << sockets.output;
  EXPECT_EQ(sockets.output.find(":5353"), std::string::npos) << sockets.output;

  const ToolRun json = discover({"--json", "--seconds", "3"});
  ASSERT_TRUE(json.status.exitedWith(0)) << json.status << json.err;
  EXPECT_EQ(json.out, "{\"servers\":[]}\n");
}

// A service type the responder refuses: the registration error is logged, and the whole cycle is
// tried again after the pause, while the server serves on.
TEST_F(Discovery, RefusedRegistrationIsLoggedAndRetriedAfterThePause) {
  ASSERT_TRUE(startServer("MDNSServiceName=no type at all\n"));
  const std::string refused = "There was an error registering the dnssd service ";
  ASSERT_TRUE(waitForLog(refused, kSeen)) << readFile(logPath());
  const auto first = Clock::now();
  const auto deadline = first + kSeen;
  int seen = 0;
  while (Clock::now() < deadline) {
    seen = 0;
    for (const LogEntry& e : readLog(logPath())) seen += e.wellFormed && e.message.rfind(refused, 0) == 0;
    if (seen >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(seen, 2) << describe(readLog(logPath()));
  EXPECT_GE(Clock::now() - first, 4000ms) << "retried without the pause";
  const std::vector<LogEntry> log = readLog(logPath());
  EXPECT_EQ(log[findEntry(log, refused)].word, "LOG_ERR    ");
  EXPECT_TRUE(proc_.running());
}

// A responder that cannot start (another program holds port 5353 for itself): logged once, never
// retried, and the server goes on serving clients.
TEST_F(Discovery, ResponderThatCannotStartIsLoggedOnceAndTheServerServes) {
  MdnsPeer holder(dir(), "holder");
  ASSERT_TRUE(holder.start(serverNs_, {"hold-port"}));
  ASSERT_TRUE(startServer());
  ASSERT_TRUE(waitForLog("Error -65537 initializing the mDNS system")) << readFile(logPath());
  const std::vector<LogEntry> log = readLog(logPath());
  const int at = findEntry(log, "Error -65537 initializing the mDNS system");
  ASSERT_GE(at, 0);
  EXPECT_EQ(log[at].word, "LOG_ERR    ");

  // A retry would come after the five-second pause: look past it.
  const auto deadline = Clock::now() + 6500ms;
  while (Clock::now() < deadline) {
    const pid_t tool = spawnWithOutput({toolPath(), "--timeout", "5000", "127.0.0.1:" + std::to_string(tcpPort_), "info"},
                                       path("info.out"), path("info.err"), serverNs_);
    const ExitStatus status = waitForPid(tool, 15000ms);
    ASSERT_TRUE(status.exitedWith(0)) << status << readFile(path("info.err"));
    EXPECT_NE(readFile(path("info.out")).find(kSerial), std::string::npos);
    std::this_thread::sleep_for(1000ms);
  }
  EXPECT_TRUE(proc_.running());
  EXPECT_EQ(countLogLines("Error -65537 initializing the mDNS system"), 1) << describe(readLog(logPath()));
  EXPECT_FALSE(hasThread(daemonThreads(), "advertise"));
}

// --- qvusb --server NAME --------------------------------------------------------------------------

TEST_F(Discovery, ServerFoundByItsAnnouncedNameForEveryCommand) {
  MdnsPeer browser(dir(), "browser");
  ASSERT_TRUE(startBrowser(browser));
  ASSERT_TRUE(startServer());
  ASSERT_TRUE(browser.waitFor("added", kPlainType)) << browser.output() << readFile(logPath());

  ToolRun run = toolIn(browserNs_, dir(), {"--server", kName, "--json", "info"});
  ASSERT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_NE(run.out.find(std::string("\"serial\":\"") + kSerial + "\""), std::string::npos) << run.out;
  EXPECT_TRUE(waitForLog("192.0.2.2 connected as connection 1 ")) << readFile(logPath());
  run = toolIn(browserNs_, dir(), {"--server", kName, "echo"});
  ASSERT_TRUE(run.status.exitedWith(0)) << run.status << run.err;
  EXPECT_EQ(run.out.rfind("Echo from 192.0.2.1:" + std::to_string(tcpPort_) + " in ", 0), 0u) << run.out;

  // Names compare exactly, and a server that does not answer is a failure to connect.
  run = toolIn(browserNs_, dir(), {"--server", "quorvane usb sharing", "--timeout", "2000", "echo"});
  EXPECT_TRUE(run.status.exitedWith(2)) << run.status << run.err;
  EXPECT_EQ(run.err, "qvusb: no server called \"quorvane usb sharing\" answered on the local network within "
                     "2000 ms\n");
  EXPECT_EQ(run.out, "");
}

// Two servers that announce one name on separate links (nothing renames either): the name is an
// error that lists both, and nothing connects.
TEST_F(Discovery, ANameTwoServersAnnounceIsAnErrorListingThem) {
  const std::string second = lab_.addNamespace("srv2");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(lab_.link(second, "v0", browserNs_, "v2"));
  ASSERT_TRUE(lab_.addAddress(second, "v0", "198.51.100.1/24"));
  ASSERT_TRUE(lab_.addAddress(browserNs_, "v2", "198.51.100.2/24"));
  ASSERT_TRUE(lab_.up(second, "v0"));
  ASSERT_TRUE(lab_.up(browserNs_, "v2"));

  MdnsPeer browser(dir(), "browser");
  ASSERT_TRUE(startBrowser(browser));
  ASSERT_TRUE(startServer());
  // The second daemon: another machine, so another serial.
  std::string cpuinfo = cpuinfoWithSerial();
  cpuinfo.replace(cpuinfo.find("c0ffee42"), 8, "c0ffee43");
  writeFile(path("second.cpuinfo"), cpuinfo);
  DaemonProcess other;
  // The browser namespace's own browser takes both for one instance; one beside the second
  // server sees when that one is announced.
  MdnsPeer besideSecond(dir(), "beside-second");
  ASSERT_TRUE(besideSecond.start(second, {"browse", kPlainType}));
  ASSERT_TRUE(startSecond(other, second, "second.cpuinfo"));
  ASSERT_TRUE(browser.waitFor("added", kPlainType)) << browser.output();
  ASSERT_TRUE(besideSecond.waitFor("added", kPlainType)) << besideSecond.output() << readFile(path("second.log"));

  ToolRun run = toolIn(browserNs_, dir(), {"--server", kName, "echo"});
  EXPECT_TRUE(run.status.exitedWith(1)) << run.status << run.err;
  EXPECT_EQ(run.err.rfind(std::string("qvusb: 2 servers are called \"") + kName + "\"; give the address of one of them:\n", 0),
            0u)
      << run.err;
  const std::string port = std::to_string(tcpPort_);
  EXPECT_NE(run.err.find("\t192.0.2.1\t" + port + "\tplain\tqz00000000c0ffee42\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\t198.51.100.1\t" + port + "\tplain\tqz00000000c0ffee43\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(waitForLog(" connected as connection ", 0ms)) << readFile(logPath());
}

}  // namespace
}  // namespace qvtest
