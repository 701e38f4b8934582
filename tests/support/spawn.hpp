#pragma once
// The one fork-and-exec of the programs that drive the daemon from outside (process tests,
// benchmarks): a child with standard input from /dev/null and its output and errors in files.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct SpawnOptions {
  std::string stdoutPath, stderrPath;  // created or truncated
  std::string cwd;                     // empty: the caller's
  bool ownGroup = false;               // a process group of its own, so one kill reaches all it starts
  bool noCore = false;                 // no core file when a test ends it by a signal
  std::optional<mode_t> umask;
};

// Starts `argv` (argv[0] looked up in PATH); the pid, or -1 with errno set.
inline pid_t spawnProcess(std::vector<std::string> argv, const SpawnOptions& o) {
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const int out = open(o.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(o.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  if (out >= 0 && err >= 0 && in >= 0) {
    pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      if (o.ownGroup) setpgid(0, 0);
      if (o.umask) ::umask(*o.umask);
      if (o.noCore) {
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
      }
      if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
  }
  const int saved = errno;
  for (int fd : {out, err, in})
    if (fd >= 0) close(fd);
  errno = saved;
  return pid;
}

}  // namespace qvtest
