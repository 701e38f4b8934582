/*
 * Starts the daemon under test as a real process in its own mount namespace and judges it from
 * outside, by its exit status, output files and log. The fixture gives each test a temporary
 * folder holding a private copy of the binary, a cpuinfo file and two free ports; start() passes
 * these through the launcher script to the daemon. Waiting is done by polling against a deadline,
 * and waitForPid() kills a process that misses it. A process's end can be collected just once, so
 * DaemonProcess stores it and remembers that the pid is spent. Teardown must stop the processes
 * before it removes the folder.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "spawn.hpp"

namespace qvtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Pause between two looks in the polling loops below; a wait can overrun its timeout by about this
// much.
constexpr Millis kPollStep = 5ms;

// Runs in the private mount namespace: mounts the test's cpuinfo over /proc/cpuinfo, lays out the
// USB device nodes when asked, drops to another user when asked, then becomes the daemon, so that
// the started pid is the daemon's own and signals reach it directly.
// Arguments: cpuinfo file, usbNode, uid, then the daemon's command line. Exits 125
// (kSetupFailed) when the namespace cannot be set up.
constexpr const char* kLauncher = R"(cpuinfo=$1 usbnode=$2 uid=$3
shift 3
mount --bind "$cpuinfo" /proc/cpuinfo || exit 125
if [ -n "$usbnode" ]; then
  if [ -d /dev/bus ]; then mount -t tmpfs none /dev/bus || exit 125; fi
  mount -t tmpfs -o mode=0755 none /proc/bus || exit 125
  if [ "$usbnode" != none ]; then
    mkdir -p /proc/bus/usb/001 && : >/proc/bus/usb/001/001 &&
      chmod "$usbnode" /proc/bus/usb/001/001 || exit 125
  fi
fi
if [ "$uid" != 0 ]; then
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
fi
exec "$@")";

// Turns a waitpid() status into an ExitStatus. A status that is neither an exit nor a signal
// leaves the defaults, which print as "end unknown".
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// A zombie counts as gone: it has ended and only waits to be collected. A missing stat file means
// the pid no longer exists.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ')', so the state
  // letter is found from the last one: in "42 (a) b) Z 1" it is the Z two characters after the
  // final ')'.
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

}  // namespace

// The timeout note is a prefix, because a process that was killed for being late also has an end
// to print. The launcher's own exit code is tested before the general case so that a failed set-up
// is not mistaken for a daemon result.
std::ostream& operator<<(std::ostream& os, const ExitStatus& status) {
  if (status.timedOut) os << "did not end in time (killed), ";
  if (status.exited && status.code == DaemonProcess::kSetupFailed)
    return os << "exit code " << status.code << " (the launcher could not set up the namespace)";
  if (status.exited) return os << "exit code " << status.code;
  if (status.signal) return os << "killed by signal " << status.signal << " ("
                               << strsignal(status.signal) << ")";
  return os << "end unknown";
}

// --- Files -------------------------------------------------------------------------------------

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as empty, which lets the polling helpers start before the
  // process has created its output.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat() does not follow links, so a dangling symbolic link counts as existing.
bool fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Permission bits including set-user-ID, set-group-ID and sticky, taken from the target of a
// symbolic link; -1 when the file cannot be examined.
int fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also catches a write that fails only then, such
  // as on a full disk.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A last line without a newline is still returned, so a file that is being written can yield half
// a line: "a\nb" gives "a" and "b". An empty or missing file gives no lines.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file is read before the clock is checked, so a timeout of zero still takes one look.
bool waitForText(const std::string& path, const std::string& needle, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (readFile(path).find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

// --- Processes ---------------------------------------------------------------------------------

ExitStatus waitForPid(pid_t pid, Millis timeout) {
  // Works in two phases: until the deadline it only polls; then it sends SIGKILL and allows two
  // more seconds to collect the process. A zero timeout thus returns the real status of a process
  // that has already ended, and kills one that has not.
  auto deadline = Clock::now() + timeout;
  bool killed = false;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ExitStatus s = decode(status);
      // Set when the deadline passed first, even if the status itself shows a normal exit that
      // raced with the kill.
      s.timedOut = killed;
      return s;
    }
    // ECHILD alone is not enough: a pid that is not our child but still lives is polled until the
    // deadline like any other.
    if (r < 0 && errno == ECHILD && processGone(pid)) {
      // Not ours to collect (cannot happen with the subreaper set): the end is unknown.
      ExitStatus s;
      s.timedOut = killed;
      return s;
    }
    if (Clock::now() >= deadline) {
      if (killed) return ExitStatus{false, -1, 0, true};  // not even SIGKILL ended it
      ::kill(pid, SIGKILL);
      killed = true;
      deadline = Clock::now() + 2000ms;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

// Takes whichever child ends first and, unlike waitForPid(), kills nothing on timeout. Having no
// child yet is not an error, since an orphan may still be handed to this process. A pid collected
// here can no longer give its status to waitForPid().
ExitStatus collectAnyChild(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(-1, &status, WNOHANG) > 0) return decode(status);
    if (Clock::now() >= deadline) return ExitStatus{false, -1, 0, true};
    std::this_thread::sleep_for(kPollStep);
  }
}

// Compares the /proc/<pid>/exe links with the path, so it finds processes however they were
// started or renamed. The path must be spelled as the kernel reports it, absolute and without
// symbolic links. Zombies are left out.
std::vector<pid_t> pidsOfExecutable(const std::string& exePath) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    // Skips entries that are not wholly numeric, such as "self" or "meminfo".
    if (pid <= 0 || *end != '\0') continue;
    char target[4096];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    // Kernel threads have no executable to read, and a process may end between the listing and
    // this call; both are passed over.
    if (n <= 0) continue;
    // readlink() does not terminate the string; the buffer size given above keeps one byte for
    // this.
    target[n] = '\0';
    if (exePath == target && !processGone(static_cast<pid_t>(pid)))
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

// Binds to port 0 so that the kernel picks a free port, then asks which one it was. The socket is
// closed again so that the daemon can bind the port itself. Returns 0 on failure.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

DaemonProcess::~DaemonProcess() { kill(); }

// The caller owns the returned pid and has to collect it, usually with waitForPid().
pid_t spawnWithOutput(const std::vector<std::string>& command, const std::string& outPath,
                      const std::string& errPath, const std::string& netns) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.insert(argv.end(), command.begin(), command.end());
  SpawnOptions options;
  options.stdoutPath = outPath;
  options.stderrPath = errPath;
  return spawnProcess(std::move(argv), options);
}

bool DaemonProcess::start(const Options& o) {
  // After -c and the script, "sh" becomes $0, and cpuinfo, usbNode and uid become $1 to $3; the
  // script shifts these away, leaving the daemon's command line in "$@". Private propagation keeps
  // the script's mounts from reaching the rest of the machine.
  std::vector<std::string> argv = {"unshare",  "-m",      "--propagation",        "private",
                                   "/bin/sh",  "-c",      kLauncher,              "sh",
                                   o.cpuinfo,  o.usbNode, std::to_string(o.uid), o.exe};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  // `ip netns exec` execs its command, so the started pid stays the daemon's own.
  if (!o.netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", o.netns});
  SpawnOptions spawn;
  spawn.stdoutPath = o.stdoutPath;
  spawn.stderrPath = o.stderrPath;
  spawn.cwd = o.cwd;
  spawn.ownGroup = true;
  spawn.noCore = true;  // crash tests end the daemon by a signal
  spawn.umask = o.umask;
  const pid_t pid = spawnProcess(std::move(argv), spawn);
  // Only a failed spawn is reported here. A launcher that fails later shows up as exit code
  // kSetupFailed.
  if (pid < 0) return false;
  pid_ = pid;
  finished_ = false;
  return true;
}

// Not a pure query: if the process has ended, this collects it and stores the status for
// waitExit(). From then on the kernel may reuse the pid, so finished_ stops any further use of it.
bool DaemonProcess::running() {
  if (!started() || finished_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    finished_ = true;
    status_ = decode(status);
    return false;
  }
  return true;
}

void DaemonProcess::signal(int sig) {
  // Going through running() avoids signalling a pid that has already been collected and may belong
  // to another process.
  if (running()) ::kill(pid_, sig);
}

// The process is over when this returns, as a late one is killed, and later calls give the stored
// status again.
ExitStatus DaemonProcess::waitExit(Millis timeout) {
  if (!started()) return ExitStatus{};
  if (!finished_) {
    status_ = waitForPid(pid_, timeout);
    finished_ = true;
  }
  return status_;
}

// Does nothing to a process that was never started or has already been collected, so the
// destructor and the fixture can both call it. start() clears finished_ again.
void DaemonProcess::kill() {
  if (running()) waitForPid(pid_, 0ms);  // a zero wait kills and collects
  finished_ = true;
}

std::string usageText() {
  return "qvusbd v4.8.4\n"
         "Quorvane USB Server for Nimbrel (Optimized build)\n"
         "Use USB Devices over the network\n"
         "usage: qvusbd [-bhliqnu] [-c <configuration file>] [-r <log file>]\n"
         "\n"
         "options:\n"
         "   -b run as daemon in the background\n"
         "   -c configuration file\n"
         "   -h display this usage\n"
         "   -l display license text\n"
         "   -i prefer ipv6 (dual/stack)\n"
         "   -r log to file instead of syslog\n"
         "\n";
}

// The discovery tests expect this serial back as "qz00000000c0ffee42", and one of them replaces
// "c0ffee42" in this text to imitate a second machine, so the digits cannot be changed here alone.
std::string cpuinfoWithSerial() {
  return "processor\t: 0\n"
         "model name\t: ARMv7 Processor rev 4 (v7l)\n"
         "BogoMIPS\t: 38.40\n"
         "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt\n"
         "CPU implementer\t: 0x41\n"
         "\n"
         "Hardware\t: BCM2835\n"
         "Revision\t: a02082\n"
         "Serial\t\t: 00000000c0ffee42\n"
         "Model\t\t: Nimbrel hub\n";
}

// PC-style text without a Serial line.
std::string cpuinfoWithoutSerial() {
  return "processor\t: 0\n"
         "vendor_id\t: GenuineIntel\n"
         "model name\t: Intel(R) Xeon(R) CPU\n"
         "flags\t\t: fpu vme de pse tsc msr pae mce\n"
         "\n";
}

// --- Fixture -----------------------------------------------------------------------------------

void DaemonTest::SetUp() {
  ASSERT_EQ(geteuid(), 0u) << "process tests mount over /proc/cpuinfo and need root";
  // The -b daemon is orphaned when its parent exits; as subreaper this process inherits it and
  // can collect its exit status.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno);

  // mkdtemp() replaces the X characters in place, so the name is valid only after the call. If it
  // fails, dir_ and exe_ stay empty, and teardown relies on that to skip its work.
  std::string tmpl = (fs::temp_directory_path() / "qvusbd-proc.XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
  dir_ = tmpl;
  // The qvusb tools the test starts keep the servers they trust here, not in the machine's file.
  setenv("XDG_CONFIG_HOME", path("config-home").c_str(), 1);
  // The copy gives the daemon a path no other test shares, so a search by executable finds this
  // test's processes only.
  exe_ = path("qvusbd");
  std::error_code ec;
  fs::copy_file(QVUSBD_BINARY, exe_, ec);
  ASSERT_FALSE(ec) << "copying " << QVUSBD_BINARY << ": " << ec.message();
  ASSERT_EQ(chmod(exe_.c_str(), 0755), 0);

  cpuinfoPath_ = path("cpuinfo");
  stdoutPath_ = path("stdout.txt");
  stderrPath_ = path("stderr.txt");
  writeCpuinfo(cpuinfoWithSerial());

  tcpPort_ = freeLoopbackPort();
  // The first port is already released, so the kernel may offer it again; repeat until the two
  // differ.
  do sslPort_ = freeLoopbackPort();
  while (sslPort_ == tcpPort_);
  ASSERT_GT(tcpPort_, 0);
  ASSERT_GT(sslPort_, 0);
}

void DaemonTest::TearDown() {
  // Has to come before the folder is removed: once the binary is deleted, Linux appends "
  // (deleted)" to the exe link and the search by path would miss a surviving daemon.
  killEverythingStarted();
  if (HasFailure()) {
    std::cerr << "--- " << dir_ << "\n--- stdout:\n"
              << out() << "--- stderr:\n"
              << err() << "--- " << logPath() << ":\n"
              << readFile(logPath()) << "---\n";
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Stops the tracked process first, then searches for others by path. The scan is repeated because
// a process may fork between being listed and being killed; finding some in all three rounds fails
// the test.
void DaemonTest::killEverythingStarted() {
  proc_.kill();
  if (exe_.empty()) return;
  // A -b daemon, or anything else still running the copied binary.
  for (int round = 0; round < 3; ++round) {
    const std::vector<pid_t> left = pidsOfExecutable(exe_);
    if (left.empty()) return;
    for (pid_t pid : left) {
      ::kill(pid, SIGKILL);
      // Orphans are inherited through the subreaper setting, so they can be collected here and do
      // not linger as zombies.
      waitForPid(pid, 2000ms);
    }
  }
  ADD_FAILURE() << "a daemon of this test could not be stopped";
}

void DaemonTest::writeCpuinfo(const std::string& text) { writeFile(cpuinfoPath_, text); }

// Advertising is on by default, so UseAVAHI=0 is what keeps the daemon from announcing itself on
// the network; the discovery tests write their own settings without it.
std::string DaemonTest::isolatedConfig() const {
  return "TCPPort=" + std::to_string(tcpPort_) + "\nSSLPort=" + std::to_string(sslPort_) +
         "\nUseAVAHI=0\n";
}

void DaemonTest::writeConfig(const std::string& text, const std::string& name) {
  writeFile(path(name), text);
}

void DaemonTest::start(const std::vector<std::string>& args, const Launch& launch) {
  DaemonProcess::Options o;
  o.exe = exe_;
  o.args = args;
  o.cpuinfo = cpuinfoPath_;
  o.cwd = launch.cwd.empty() ? dir_ : launch.cwd;
  o.stdoutPath = stdoutPath_;
  o.stderrPath = stderrPath_;
  o.umask = launch.umask;
  o.uid = launch.uid;
  o.usbNode = launch.usbNode;
  o.netns = launch.netns;
  // A test may start the daemon more than once; the previous process is ended first, as proc_ can
  // track only one.
  proc_.kill();
  ASSERT_TRUE(proc_.start(o)) << "cannot start " << exe_;
}

// Waits for the started process only. A background daemon it leaves behind is found with
// waitForDaemonChild() and ended at teardown.
ExitStatus DaemonTest::run(const std::vector<std::string>& args, Millis timeout) {
  start(args);
  return proc_.waitExit(timeout);
}

::testing::AssertionResult DaemonTest::startRunning(const Launch& launch) {
  start({"-r", logPath()}, launch);
  if (!proc_.started()) return ::testing::AssertionFailure() << "not started";
  if (waitForStdout("Quorvane USB Server is running...press CTRL-C to stop\n"))
    return ::testing::AssertionSuccess();
  // running() has just collected the status, so the zero wait below returns the stored end and
  // kills nothing.
  if (!proc_.running())
    return ::testing::AssertionFailure() << "ended during start-up: " << proc_.waitExit(0ms);
  return ::testing::AssertionFailure() << "no \"running\" message within " << kWait.count()
                                       << " ms";
}

// A background daemon runs the same copied binary under a different pid, so the first match other
// than the started process is taken. Returns -1 on timeout.
pid_t DaemonTest::waitForDaemonChild(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (pid_t pid : pidsOfExecutable(exe_))
      if (pid != proc_.pid()) return pid;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(kPollStep);
  }
}

// --- Logs --------------------------------------------------------------------------------------

bool matchesShape(const std::string& text, const std::string& shape) {
  // In a shape, 'A' stands for an upper-case letter, 'a' for a lower-case one, '9' for a digit and
  // '_' for a digit or a space; other characters stand for themselves. "Aaa _9" accepts both "Jan
  // 5" and "Jan 15", but not "Jan 5", whose length differs.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    const unsigned char c = text[i];
    switch (shape[i]) {
      case 'A':
        if (!isupper(c)) return false;
        break;
      case 'a':
        if (!islower(c)) return false;
        break;
      case '9':
        if (!isdigit(c)) return false;
        break;
      case '_':
        if (!isdigit(c) && c != ' ') return false;
        break;
      default:
        if (c != static_cast<unsigned char>(shape[i])) return false;
    }
  }
  return true;
}

// Every line yields an entry. One that does not fit the format keeps only its raw text with
// wellFormed false, so stray output stays visible to the tests.
std::vector<LogEntry> readLog(const std::string& path) {
  // Padded to eleven characters each, so that the message starts at a fixed column; tests compare
  // the word with its padding.
  static const char* const kWords[] = {"LOG_ERR    ", "LOG_WARNING", "LOG_INFO   ", "LOG_DEBUG  "};
  const size_t timeLength = strlen(kTimeShape);
  std::vector<LogEntry> log;
  for (const std::string& line : fileLines(path)) {
    LogEntry e;
    e.raw = line;
    // "<time> <eleven-character word> <message>"
    if (line.size() >= timeLength + 13 && matchesShape(line.substr(0, timeLength), kTimeShape) &&
        line[timeLength] == ' ' && line[timeLength + 12] == ' ') {
      // After a time of n characters come a space at n, the word from n+1 to n+11, a space at n+12
      // and the message from n+13. This is why a line needs at least n+13 characters; the message
      // may be empty.
      const std::string word = line.substr(timeLength + 1, 11);
      for (const char* w : kWords) {
        if (word == w) {
          e.wellFormed = true;
          e.word = word;
          e.message = line.substr(timeLength + 13);
        }
      }
    }
    log.push_back(std::move(e));
  }
  return log;
}

// Index of the first well-formed entry whose message begins with the prefix, or -1, which callers
// must rule out before indexing the log.
int findEntry(const std::vector<LogEntry>& log, const std::string& prefix) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].wellFormed && log[i].message.compare(0, prefix.size(), prefix) == 0)
      return static_cast<int>(i);
  return -1;
}

// Prints the raw lines, so malformed ones appear in failure messages too.
std::string describe(const std::vector<LogEntry>& log) {
  std::string text = "log:\n";
  for (const LogEntry& e : log) text += "  " + e.raw + "\n";
  return text;
}

}  // namespace qvtest
