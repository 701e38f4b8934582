#pragma once
// The server under soak: a freshly built qvusbd started the way the process tests start it, and
// what /proc says about the process it runs as.
//
// The daemon runs from a fresh temporary directory holding a copy of the binary, its config.ini
// and a cpuinfo file with a "Serial" line, inside a private mount namespace (unshare -m) in which
// that file is bind-mounted over /proc/cpuinfo and the host's USB device nodes are hidden, so the
// server names itself the same way every run and never touches a device of this machine. It
// listens on free loopback ports and advertises nothing.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace soak {

// One look at the process: thread count and resident set (from /proc/PID/status), its peak so far
// (VmHWM) and the number of open descriptors (/proc/PID/fd).
struct Usage {
  bool valid = false;  // false once the process is gone
  std::size_t threads = 0;
  std::size_t rssKiB = 0;
  std::size_t peakRssKiB = 0;
  std::size_t descriptors = 0;
};
Usage usageOf(pid_t pid);

class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();  // stops a daemon still running and removes the directory unless kept

  // Lays out the directory and writes config.ini: the ports, UseAVAHI=0, then `settings`
  // (KEY=VALUE lines). False with a reason in *error.
  bool prepare(const std::string& binary, const std::vector<std::string>& settings, std::string* error);
  // Starts it and waits (bounded) for its "running" message. False with a reason in *error.
  bool start(std::string* error);
  // SIGTERM, then SIGKILL if it has not ended within a few seconds. True when it ended by itself
  // with exit code 0.
  bool stop();
  // Non-blocking: whether the process still runs (collects it if it ended).
  bool running();

  pid_t pid() const { return pid_; }
  int tcpPort() const { return tcpPort_; }
  const std::string& dir() const { return dir_; }
  std::string logPath() const { return dir_ + "/server.log"; }
  // A setting of the config.ini this run wrote, or `fallback` when it has none.
  long setting(const std::string& key, long fallback) const;
  // Keep the directory (its log and config) after the run.
  void keep() { keep_ = true; }

 private:
  std::string dir_;
  std::string exe_;
  std::string config_;
  int tcpPort_ = 0;
  int sslPort_ = 0;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  bool keep_ = false;
};

}  // namespace soak
