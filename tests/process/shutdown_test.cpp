// A running qvusbd: stopping it with SIGTERM and SIGINT, the crash handler, and running it as a
// daemon with -b.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace qvtest {
namespace {

const char* const kRunning = "Quorvane USB Server is running...press CTRL-C to stop\n";
const char* const kShutdown = ">>> Shutdown <<<";

// The whole run is in the log, well formed, in order, and shutdown is logged once, last.
void expectCompleteRunLog(const std::vector<LogEntry>& log, const std::string& configPath) {
  ASSERT_GE(log.size(), 3u) << describe(log);
  for (const LogEntry& e : log) EXPECT_TRUE(e.wellFormed) << "malformed: " << e.raw;
  EXPECT_EQ(findEntry(log, ">>> Starting Quorvane USB Server v4.8.4 "), 0) << describe(log);
  const int using_ = findEntry(log, "Using configuration ");
  ASSERT_NE(using_, -1) << describe(log);
  EXPECT_EQ(log[using_].message, "Using configuration " + configPath);
  EXPECT_EQ(log.back().message, kShutdown) << describe(log);
  EXPECT_EQ(findEntry(log, kShutdown), static_cast<int>(log.size()) - 1) << "logged twice";
}

struct StopCase {
  const char* name;
  int first;
  int second;            // 0: none
  bool secondWhileStopping;  // sent once "Stopping..." is out, rather than right away
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopSignals : public DaemonTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignals, EndTheServerCleanly) {
  const StopCase& c = GetParam();
  writeConfig(isolatedConfig());
  ASSERT_TRUE(startRunning());

  signal(c.first);
  if (c.second) {
    if (c.secondWhileStopping) {
      EXPECT_TRUE(waitForStdout("Stopping...\n"));
    }
    signal(c.second);
  }
  const ExitStatus status = waitExit();
  EXPECT_TRUE(status.exitedWith(0)) << status;
  EXPECT_EQ(out(), std::string(kRunning) + "Stopping...\n");
  EXPECT_EQ(err(), "");
  expectCompleteRunLog(readLog(logPath()), configPath());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignals,
    ::testing::Values(StopCase{"Sigterm", SIGTERM, 0, false}, StopCase{"Sigint", SIGINT, 0, false},
                      StopCase{"SigintTwiceAtOnce", SIGINT, SIGINT, false},
                      StopCase{"SigintAgainWhileStopping", SIGINT, SIGINT, true},
                      StopCase{"SigtermThenSigintWhileStopping", SIGTERM, SIGINT, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

struct CrashCase {
  const char* name;
  int sig;
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashSignals : public DaemonTest, public ::testing::WithParamInterface<CrashCase> {};

// The crash handler leaves a line in the log and on stderr, then lets the signal end the process
// as it would have without the handler, so that the invoking shell or supervisor sees it.
TEST_P(CrashSignals, AreReportedAndEndTheProcessByTheSignal) {
  const CrashCase& c = GetParam();
  writeConfig(isolatedConfig());
  ASSERT_TRUE(startRunning());

  signal(c.sig);
  const ExitStatus status = waitExit();
  EXPECT_FALSE(status.exited) << status;
  EXPECT_EQ(status.signal, c.sig) << status;

  const std::string expected = "Quorvane USB Server 4.8.4 caught signal " +
                               std::to_string(c.sig) + " (" + strsignal(c.sig) +
                               ") and must exit. Sorry for the inconvenience, please contact ";
  const std::vector<LogEntry> log = readLog(logPath());
  const int at = findEntry(log, expected);
  ASSERT_NE(at, -1) << describe(log);
  EXPECT_EQ(log[at].word, "LOG_ERR    ");
  // The support contact sits between the fixed texts.
  const std::string& m = log[at].message;
  const std::string end = " for help";
  EXPECT_GT(m.size(), expected.size() + end.size()) << m;
  EXPECT_EQ(m.substr(m.size() - std::min(m.size(), end.size())), end) << m;
  EXPECT_EQ(err(), log[at].message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashSignals,
                         ::testing::Values(CrashCase{"Sigsegv", SIGSEGV},
                                           CrashCase{"Sigabrt", SIGABRT},
                                           CrashCase{"Sigbus", SIGBUS}, CrashCase{"Sigill", SIGILL}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           return info.param.name;
                         });

std::string procLink(pid_t pid, const std::string& name) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/" + name;
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n < 0 ? "" : std::string(target, n);
}

// Field 6 of /proc/<pid>/stat.
pid_t sessionOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  fields >> state >> ppid >> pgrp >> session;
  return static_cast<pid_t>(session);
}

struct Detachment {
  pid_t session;
  std::string cwd, in, out, err;
  bool complete(pid_t pid) const {
    return session == pid && cwd == "/" && in == "/dev/null" && out == "/dev/null" &&
           err == "/dev/null";
  }
};

Detachment detachmentOf(pid_t pid) {
  return {sessionOf(pid), procLink(pid, "cwd"), procLink(pid, "fd/0"), procLink(pid, "fd/1"),
          procLink(pid, "fd/2")};
}

using DaemonMode = DaemonTest;

TEST_F(DaemonMode, ReturnsAtOnceKeepsRunningDetachedAndStopsOnSigterm) {
  writeConfig(isolatedConfig());
  start({"-b", "-r", logPath()});
  const ExitStatus parent = waitExit();
  EXPECT_TRUE(parent.exitedWith(0)) << parent;
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "");

  const pid_t daemon = waitForDaemonChild();
  ASSERT_GT(daemon, 0) << "no daemon left running";

  // Its own session, "/" as working directory and the standard descriptors on /dev/null; the
  // child may still be getting there, so poll.
  Detachment d = detachmentOf(daemon);
  for (int i = 0; i < 500 && !d.complete(daemon); ++i) {
    std::this_thread::sleep_for(10ms);
    d = detachmentOf(daemon);
  }
  EXPECT_EQ(d.session, daemon);
  EXPECT_EQ(d.cwd, "/");
  EXPECT_EQ(d.in, "/dev/null");
  EXPECT_EQ(d.out, "/dev/null");
  EXPECT_EQ(d.err, "/dev/null");

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  const ExitStatus status = waitForPid(daemon, kWait);
  EXPECT_TRUE(status.exitedWith(0)) << status;
  expectCompleteRunLog(readLog(logPath()), configPath());
}

// The shell that started the daemon learns nothing of a failure after the fork: the parent has
// already exited 0. The failure is in the log only, since the daemon's stderr is /dev/null.
TEST_F(DaemonMode, ParentSucceedsEvenWhenTheDaemonFailsLater) {
  writeConfig(isolatedConfig());
  writeCpuinfo(cpuinfoWithoutSerial());
  start({"-b", "-r", logPath()});
  const ExitStatus parent = waitExit();
  EXPECT_TRUE(parent.exitedWith(0)) << parent;

  const ExitStatus daemon = collectAnyChild(kWait);
  EXPECT_TRUE(daemon.exitedWith(9)) << daemon;
  EXPECT_EQ(err(), "");
  const std::vector<LogEntry> log = readLog(logPath());
  EXPECT_NE(findEntry(log, "Failed to load serial number"), -1) << describe(log);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().message, kShutdown) << describe(log);
}

}  // namespace
}  // namespace qvtest
