#include "soak_daemon.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc_usage.hpp"
#include "spawn.hpp"

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs in the private mount namespace, then becomes the daemon, so the started pid is the
// daemon's own. Arguments: the cpuinfo file, then the daemon's command line.
constexpr const char* kLauncher = R"(cpuinfo=$1
shift
mount --bind "$cpuinfo" /proc/cpuinfo || exit 125
if [ -d /dev/bus ]; then mount -t tmpfs none /dev/bus || exit 125; fi
exec "$@")";

constexpr const char* kCpuinfo =
    "processor\t: 0\n"
    "model name\t: ARMv7 Processor rev 4 (v7l)\n"
    "Hardware\t: BCM2835\n"
    "Revision\t: a02082\n"
    "Serial\t\t: 00000000c0ffee42\n"
    "Model\t\t: Nimbrel hub\n";

constexpr const char* kRunning = "Quorvane USB Server is running...press CTRL-C to stop\n";
constexpr auto kStartWait = 15s;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return bool(out);
}

using qvtest::entriesOf;

// The number after "Key:" in /proc/PID/status text, 0 when absent.
std::size_t statusField(const std::string& status, const char* key) {
  const std::string needle = std::string("\n") + key + ":";
  const std::size_t at = status.find(needle);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + needle.size(), nullptr, 10);
}

int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace

Usage usageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = "\n" + readText(proc + "/status");
  Usage u;
  u.threads = statusField(status, "Threads");
  if (u.threads == 0) return u;  // gone (or a zombie, whose status has no threads left)
  u.valid = true;
  u.rssKiB = statusField(status, "VmRSS");
  u.peakRssKiB = statusField(status, "VmHWM");
  u.descriptors = entriesOf(proc + "/fd");
  return u;
}

Daemon::~Daemon() {
  if (running()) stop();
  if (!dir_.empty() && !keep_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Daemon::prepare(const std::string& binary, const std::vector<std::string>& settings, std::string* error) {
  std::string tmpl = (fs::temp_directory_path() / "qvusbd-soak.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    *error = std::string("cannot make a temporary directory: ") + strerror(errno);
    return false;
  }
  dir_ = tmpl;
  exe_ = dir_ + "/qvusbd";
  std::error_code ec;
  fs::copy_file(binary, exe_, ec);
  if (ec || chmod(exe_.c_str(), 0755) != 0) {
    *error = "cannot copy " + binary + ": " + (ec ? ec.message() : strerror(errno));
    return false;
  }
  tcpPort_ = freeLoopbackPort();
  do sslPort_ = freeLoopbackPort();
  while (sslPort_ == tcpPort_);
  if (tcpPort_ <= 0 || sslPort_ <= 0) {
    *error = "no free loopback port";
    return false;
  }
  config_ = "TCPPort=" + std::to_string(tcpPort_) + "\nSSLPort=" + std::to_string(sslPort_) + "\nUseAVAHI=0\n";
  for (const std::string& s : settings) config_ += s + "\n";
  if (!writeText(dir_ + "/config.ini", config_) || !writeText(dir_ + "/cpuinfo", kCpuinfo)) {
    *error = "cannot write into " + dir_;
    return false;
  }
  return true;
}

long Daemon::setting(const std::string& key, long fallback) const {
  // The server takes the first line of a key; keys compare without regard to case.
  std::istringstream in(config_);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq != key.size() || strncasecmp(line.c_str(), key.c_str(), eq) != 0) continue;
    char* end = nullptr;
    const long v = std::strtol(line.c_str() + eq + 1, &end, 10);
    return end != line.c_str() + eq + 1 ? v : fallback;
  }
  return fallback;
}

bool Daemon::start(std::string* error) {
  std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", kLauncher,
                                   "sh", dir_ + "/cpuinfo", exe_, "-c", dir_ + "/config.ini", "-r", logPath()};
  const std::string outPath = dir_ + "/stdout.txt", errPath = dir_ + "/stderr.txt";
  qvtest::SpawnOptions spawn;
  spawn.stdoutPath = outPath;
  spawn.stderrPath = errPath;
  spawn.cwd = dir_;
  spawn.ownGroup = true;
  spawn.noCore = true;
  const pid_t pid = qvtest::spawnProcess(std::move(argv), spawn);
  if (pid < 0) {
    *error = std::string("cannot start the server: ") + strerror(errno);
    return false;
  }
  pid_ = pid;
  ended_ = false;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readText(outPath).find(kRunning) != std::string::npos) return true;
    if (!running()) {
      *error = "the server ended during start-up (" +
               (WIFEXITED(status_) ? "exit code " + std::to_string(WEXITSTATUS(status_))
                                   : "signal " + std::to_string(WTERMSIG(status_))) +
               "): " + readText(errPath);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  *error = "no \"running\" message from the server within 15 s";
  return false;
}

bool Daemon::running() {
  if (pid_ <= 0 || ended_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    ended_ = true;
    return false;
  }
  return true;
}

bool Daemon::stop() {
  if (running()) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      ended_ = true;
      return false;
    }
  }
  return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

}  // namespace soak
