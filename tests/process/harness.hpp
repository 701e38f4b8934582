#pragma once
// Drives the real qvusbd binary from outside.
//
// Each test gets a fresh temporary directory holding a copy of the binary (so that config.ini and
// bare -r names, which default to the executable's directory, land there), a cpuinfo file and
// whatever config.ini the test writes. The daemon runs in a private mount namespace in which that
// cpuinfo file is bind-mounted over /proc/cpuinfo, so the server serial is under the test's
// control and nothing changes on the host; the same namespace can also show the daemon a USB
// device node of a chosen mode, and the daemon can be started as another user. Every wait is a bounded poll: a daemon that hangs is
// killed and reported, never waited for. Nothing is shared between tests, so they run in parallel.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback.hpp"

namespace qvtest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Long enough for a loaded 2-core machine or a sanitizer build; a correct daemon answers in well
// under a second.
constexpr Millis kWait = 5000ms;

// How a process ended. `timedOut`: it had not ended in time and was killed.
struct ExitStatus {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool timedOut = false;

  bool exitedWith(int expected) const { return exited && code == expected; }
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& status);

// --- Files -------------------------------------------------------------------------------------

std::string readFile(const std::string& path);  // "" when missing
bool fileExists(const std::string& path);
// Permission bits of `path`, or -1 when it does not exist.
int fileMode(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// The file's lines without their newlines.
std::vector<std::string> fileLines(const std::string& path);
// Polls until `path` contains `needle`.
bool waitForText(const std::string& path, const std::string& needle, Millis timeout = kWait);
// Whether pred() holds within `timeout`, asked every 10 ms.
template <typename Pred>
bool eventually(Pred pred, Millis timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// --- Processes ---------------------------------------------------------------------------------

// Waits for `pid`, a child of this process or an orphan re-parented to it (the test process is a
// child subreaper), and kills it with SIGKILL when `timeout` passes first.
ExitStatus waitForPid(pid_t pid, Millis timeout);
// Collects whichever child of this process ends first (the -b daemon once its parent has been
// collected); {timedOut} when none ends in time. Kills nothing: TearDown does.
ExitStatus collectAnyChild(Millis timeout);
// Processes whose executable is `exePath`; zombies are left out.
std::vector<pid_t> pidsOfExecutable(const std::string& exePath);
// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// Starts `argv` (argv[0] looked up in PATH) with standard input from /dev/null and its standard
// output and error in the files `outPath` and `errPath` (created or truncated), inside the network
// namespace `netns` when it is not empty. Returns the pid (collect it with waitForPid), or -1.
pid_t spawnWithOutput(const std::vector<std::string>& argv, const std::string& outPath,
                      const std::string& errPath, const std::string& netns = "");

// One start of the daemon.
class DaemonProcess {
 public:
  struct Options {
    std::string exe;
    std::vector<std::string> args;
    std::string cpuinfo;  // bind-mounted over /proc/cpuinfo
    std::string cwd;
    std::string stdoutPath;
    std::string stderrPath;
    mode_t umask = 022;
    uid_t uid = 0;  // run as this user (and its same-numbered group) when not 0
    // The USB device nodes the daemon's permission check sees: "" the host's; otherwise the
    // host's are hidden and, unless this is "none", /proc/bus/usb/001/001 is made with this
    // mode (octal text, e.g. "0666").
    std::string usbNode;
    // The network namespace (a name under /run/netns) to run in; "" the test's own.
    std::string netns;
  };
  // Exit code of the launcher itself when the namespace cannot be set up.
  static constexpr int kSetupFailed = 125;

  DaemonProcess() = default;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess();  // kills it if it still runs

  bool start(const Options& options);
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool finished() const { return finished_; }
  // Non-blocking: true while the process has not ended (collects it if it has).
  bool running();
  void signal(int sig);
  ExitStatus waitExit(Millis timeout = kWait);
  void kill();

 private:
  pid_t pid_ = -1;
  bool finished_ = false;
  ExitStatus status_;
};

// /proc/cpuinfo of the hub appliance, whose "Serial" line names the server (serial
// "qz00000000c0ffee42"), and of a machine without such a line.
std::string cpuinfoWithSerial();
std::string cpuinfoWithoutSerial();

// The usage text of -h and of command line errors, for an executable named "qvusbd".
std::string usageText();

// The fixture of every process test.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& exe() const { return exe_; }
  std::string configPath() const { return path("config.ini"); }
  // The -r file most tests use.
  std::string logPath() const { return path("server.log"); }

  // /proc/cpuinfo as the daemon sees it; SetUp writes cpuinfoWithSerial().
  void writeCpuinfo(const std::string& text);

  // config.ini settings that keep concurrently running daemons apart: their own loopback ports
  // and no multicast DNS advertisement.
  std::string isolatedConfig() const;
  void writeConfig(const std::string& text, const std::string& name = "config.ini");

  struct Launch {
    std::string cwd;  // default: the test directory
    mode_t umask = 022;
    uid_t uid = 0;
    std::string usbNode;  // as DaemonProcess::Options::usbNode
    std::string netns;    // as DaemonProcess::Options::netns
  };
  // Starts the daemon with `args`.
  void start(const std::vector<std::string>& args, const Launch& launch);
  void start(const std::vector<std::string>& args) { start(args, Launch{}); }
  // start, then wait for the end.
  ExitStatus run(const std::vector<std::string>& args, Millis timeout = kWait);
  ExitStatus waitExit(Millis timeout = kWait) { return proc_.waitExit(timeout); }
  void signal(int sig) { proc_.signal(sig); }

  std::string out() const { return readFile(stdoutPath_); }
  std::string err() const { return readFile(stderrPath_); }
  bool waitForStdout(const std::string& needle, Millis timeout = kWait) {
    return waitForText(stdoutPath_, needle, timeout);
  }
  bool waitForLog(const std::string& needle, Millis timeout = kWait) {
    return waitForText(logPath(), needle, timeout);
  }
  // Starts with `-r <logPath()>` and waits for the foreground "running" message.
  ::testing::AssertionResult startRunning(const Launch& launch);
  ::testing::AssertionResult startRunning() { return startRunning(Launch{}); }

  // The process that -b left running, found by its executable path; -1 if none turned up.
  pid_t waitForDaemonChild(Millis timeout = kWait);

  DaemonProcess proc_;
  int tcpPort_ = 0;
  int sslPort_ = 0;

 private:
  void killEverythingStarted();

  std::string dir_;
  std::string exe_;
  std::string cpuinfoPath_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// One line of a -r log: "<%c local time> <level word> <message>".
struct LogEntry {
  std::string raw;
  bool wellFormed = false;  // time, eleven-character level word and message all in place
  std::string word;         // "LOG_ERR    ", "LOG_WARNING", "LOG_INFO   " or "LOG_DEBUG  "
  std::string message;
};
std::vector<LogEntry> readLog(const std::string& path);
// Whether `text` has the character classes of `shape`: 'A' an upper case letter, 'a' a lower case
// one, '9' a digit, '_' a digit or a space; any other character stands for itself.
bool matchesShape(const std::string& text, const std::string& shape);
// The "%c" local time of the C locale, "Tue Mar  5 09:04:01 2024".
constexpr const char* kTimeShape = "Aaa Aaa _9 99:99:99 9999";
// Index of the first entry whose message starts with `prefix`, or -1.
int findEntry(const std::vector<LogEntry>& log, const std::string& prefix);
// For failure messages.
std::string describe(const std::vector<LogEntry>& log);

}  // namespace qvtest
