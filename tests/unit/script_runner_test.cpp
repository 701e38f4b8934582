#include "config/script_runner.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "runtime/logging.hpp"
#include "test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

using qvtest::LogCapture;
using qvtest::readFile;
using qvtest::TempDir;

// --- Building the command ------------------------------------------------------------------------

TEST(ScriptText, ReplaceAllScansLeftToRightWithoutRescanning) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"a$X$b$X$", "$X$", "1", "a1b1"},
      {"$X$$X$", "$X$", "", ""},
      {"$X$", "$X$", "[$X$]", "[$X$]"},  // the inserted text is not searched again
      {"aaa", "aa", "b", "ba"},
      {"no match", "$X$", "1", "no match"},
      {"", "$X$", "1", ""},
      {"abc", "", "1", "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replaceAll(c.text, c.pattern, c.replacement), c.expected) << c.text << " / " << c.pattern;
}

TEST(ScriptText, ShellQuoteMakesOneWord) {
  EXPECT_EQ(shellQuote("abc"), "'abc'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

TEST(ScriptText, PlaceholdersApplyInOrderAndUnknownOnesStay) {
  const std::string command = applyPlaceholders(
      "notify $CLIENT_ID$ $CONNECTION_ID$ $CLIENT_ID$ $NOT_OFFERED$ $FIRST$",
      {{"$CLIENT_ID$", "o'hara", true}, {"$CONNECTION_ID$", "7", false}, {"$FIRST$", "$CONNECTION_ID$", false}});
  // $FIRST$ comes last, so the placeholder name it inserts is no longer replaced.
  EXPECT_EQ(command, "notify 'o'\\''hara' 7 'o'\\''hara' $NOT_OFFERED$ $CONNECTION_ID$");
}

// --- Running scripts -----------------------------------------------------------------------------

TEST(ScriptRun, ReturnsTheRawWaitStatus) {
  int status = runCommand("exit 0");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  status = runCommand("exit 3");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  status = runCommand("");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  status = runCommand("kill -TERM $$");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

void onAlarm(int) {}

// A signal that lands while the server waits for the script must not lose the script's status.
TEST(ScriptRun, WaitSurvivesInterruptions) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: the wait returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  struct itimerval every = {{0, 100000}, {0, 100000}}, off = {};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  const int status = runCommand("sleep 1; exit 4");
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
}

bool signalBitSet(const std::string& status, const char* field, int signal) {
  const auto at = status.find(std::string(field) + ":\t");
  if (at == std::string::npos) return true;
  const unsigned long long mask = strtoull(status.c_str() + at + strlen(field) + 2, nullptr, 16);
  return mask & (1ULL << (signal - 1));
}

// The server ignores SIGPIPE and its threads may block signals; neither may reach a script.
TEST(ScriptRun, ScriptStartsWithDefaultSignals) {
  TempDir dir;
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  // exec: the shell becomes cat without forking, so what cat reports is exactly what the script
  // started with (a forking shell may block signals for a moment around its fork).
  const int status = runCommand("exec cat /proc/self/status > " + dir / "status");
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);

  ASSERT_EQ(status, 0);
  const std::string procStatus = readFile(dir / "status");
  EXPECT_FALSE(signalBitSet(procStatus, "SigIgn", SIGPIPE)) << procStatus;
  EXPECT_FALSE(signalBitSet(procStatus, "SigBlk", SIGUSR1)) << procStatus;
}

// Whatever a client calls itself reaches the script as one literal argument.
TEST(ScriptRun, OutsideValuesArriveAsOneLiteralArgument) {
  TempDir dir;
  const std::string script = dir / "args.sh";
  std::ofstream(script) << "printf '%s' \"$#\" > '" << dir.path << "/count'\n"
                        << "printf '%s' \"$1\" > '" << dir.path << "/arg'\n";
  const std::string pwned = dir / "pwned";
  const std::string names[] = {
      "plain",
      "a; touch " + pwned,
      "`touch " + pwned + "`",
      "$(touch " + pwned + ")",
      "it's \"quoted\" 'twice'",
      "line\ntouch " + pwned,
      "tab\tand  spaces \\ back*slash",
      "",
      "'; touch " + pwned + "; '",
  };
  for (const std::string& name : names) {
    fs::remove(dir / "count");
    fs::remove(dir / "arg");
    const std::string command =
        applyPlaceholders("sh " + script + " $CLIENT_ID$", {{"$CLIENT_ID$", name, true}});
    ASSERT_EQ(runCommand(command), 0) << name;
    EXPECT_EQ(readFile(dir / "count"), "1") << name;
    EXPECT_EQ(readFile(dir / "arg"), name);
    EXPECT_FALSE(fs::exists(pwned)) << name;
  }
}

// ${HOME} is expanded by the store, before the shell sees the command: inside single quotes the
// shell would leave it alone.
TEST(ScriptRun, CommandSettingExpandsEnvironmentReferences) {
  TempDir dir;
  const char* oldHome = getenv("HOME");
  const std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
  setenv("HOME", "/home/operator", 1);
  ConfigStore store;
  ASSERT_TRUE(store.load(dir / "config.ini", false));
  store.set("onClientConnect", "printf '%s' '${HOME}/x $ID$' > " + dir / "out");
  const auto command = store.getString("onClientConnect");
  if (savedHome)
    setenv("HOME", savedHome->c_str(), 1);
  else
    unsetenv("HOME");
  ASSERT_TRUE(command);
  EXPECT_EQ(runCommand(applyPlaceholders(*command, {{"$ID$", "9", false}})), 0);
  EXPECT_EQ(readFile(dir / "out"), "/home/operator/x 9");
}

// --- Outcomes ------------------------------------------------------------------------------------

TEST(ScriptOutcome, ApprovalFollowsTheTable) {
  struct Case {
    const char* script;
    Approval expected;
    const char* logLine;  // nullptr: nothing logged
  } cases[] = {
      {"exit 1", Approval::Approved, nullptr},
      {"exit 0", Approval::Refused, nullptr},
      {"", Approval::Refused, nullptr},
      {"exit 2", Approval::RefusedTellClient, nullptr},
      {"exit 3", Approval::Refused, "LOG_ERR Unknown return value 3 from OnAddReverseClient"},
      {"exit 255", Approval::Refused, "LOG_ERR Unknown return value 255 from OnAddReverseClient"},
      {"kill -TERM $$", Approval::Refused,
       "LOG_ERR Error 0 unhandled signal 0:15 running OnAddReverseClient, Success"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(approvalOutcome(runCommand(c.script), 0, "OnAddReverseClient"), c.expected) << c.script;
    EXPECT_EQ(log.lines(), c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>{})
        << c.script;
  }
}

// Statuses no real script run produces here: a shell that did not start, an odd wait status.
TEST(ScriptOutcome, ApprovalRefusesFailedRuns) {
  struct Case {
    int status;
    int err;
    const char* logLine;
  } cases[] = {
      {-1, ENOENT, "LOG_ERR Error 2 starting OnRemoveReverseClient, No such file or directory"},
      {0x0386, EINTR,
       "LOG_ERR Error 4 running OnRemoveReverseClient script, Interrupted system call"},
      {0x89, 0, "LOG_ERR Error 0 unhandled signal 0:9 running OnRemoveReverseClient, Success"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(approvalOutcome(c.status, c.err, "OnRemoveReverseClient"), Approval::Refused) << c.status;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine});
  }
}

TEST(ScriptOutcome, NotificationLogsTheCommandAndFailures) {
  const std::string command = "logger 'hi'";
  struct Case {
    int status;
    int err;
    std::vector<std::string> lines;
  } cases[] = {
      {0, 0, {"LOG_INFO onClientConnect 'logger 'hi''"}},
      {5 << 8, 0, {"LOG_INFO onClientConnect 'logger 'hi''"}},
      {-1, EAGAIN,
       {"LOG_INFO onClientConnect 'logger 'hi''",
        "LOG_ERR Error 11 starting \"logger 'hi'\", Resource temporarily unavailable"}},
      {SIGKILL, 0,
       {"LOG_INFO onClientConnect 'logger 'hi''", "LOG_ERR Error 0 running \"logger 'hi'\", Success"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    notificationOutcome("onClientConnect", command, c.status, c.err);
    EXPECT_EQ(log.lines(), c.lines) << c.status;
  }
}

TEST(ScriptOutcome, InsufficientPermissionsNoticeBytes) {
  const Message notice = insufficientPermissionsNotice();
  std::vector<std::uint8_t> expected(33, 0);
  expected[0] = 24;
  expected[29] = 29;
  const char text[] = "INSUFFICIENT_PERMISSIONS_MSG";
  expected.insert(expected.end(), text, text + sizeof(text));  // with its NUL
  ASSERT_EQ(expected.size(), 62u);
  EXPECT_EQ(std::vector<std::uint8_t>(notice.data(), notice.data() + notice.size()), expected);
}

}  // namespace
}  // namespace qv
