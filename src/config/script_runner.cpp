#include "config/script_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "net/connection.hpp"
#include "net/wire/session.hpp"
#include "runtime/logging.hpp"

extern char** environ;

namespace qv {

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  out.append(replaceAll(value, "'", "'\\''"));
  out.push_back('\'');
  return out;
}

std::string applyPlaceholders(std::string command, const std::vector<Placeholder>& placeholders) {
  for (const Placeholder& p : placeholders)
    command = replaceAll(command, p.name, p.quoted ? shellQuote(p.value) : p.value);
  return command;
}

pid_t spawnShell(const std::string& command, int stdoutFd, bool ownProcessGroup) {
  // The server ignores SIGPIPE and some of its threads block signals; a script must start with
  // neither, or pipelines in it misbehave.
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    errno = rc;
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (ownProcessGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  char sh[] = "sh";
  char dashC[] = "-c";
  char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

int runCommand(const std::string& command) {
  const pid_t pid = spawnShell(command, -1, false);
  if (pid < 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::optional<int> scriptExitCode(int status, int err, const char* starting, const char* running,
                                  const char* abnormal) {
  if (status == -1) {
    logError("Error %d starting %s, %s", err, starting, strerror(err));
    return std::nullopt;
  }
  if (status >= 1 && status <= 255) {
    logError("Error %d unhandled signal %d:%d running %s, %s", err, (status >> 8) & 0xff, status & 0x7f, running,
             strerror(err));
    return std::nullopt;
  }
  if (status & 0x7f) {
    logError("Error %d running %s, %s", err, abnormal, strerror(err));
    return std::nullopt;
  }
  return (status >> 8) & 0xff;
}

Approval approvalOutcome(int status, int err, const char* eventName, const char* abnormalName) {
  const std::string abnormal = abnormalName ? abnormalName : std::string(eventName) + " script";
  const std::optional<int> code = scriptExitCode(status, err, eventName, eventName, abnormal.c_str());
  if (!code) return Approval::Refused;
  switch (*code) {
    case 0:
      return Approval::Refused;
    case 1:
      return Approval::Approved;
    case 2:
      return Approval::RefusedTellClient;
    default:
      logError("Unknown return value %d from %s", *code, eventName);
      return Approval::Refused;
  }
}

bool runApprovalScript(const char* eventName, const std::string& command, std::uint16_t connectionId) {
  // A connection that is gone by now leaves its placeholders empty; the script still decides.
  std::string clientName;
  withAnyConnection(connectionId, [&](Connection& c) {
    clientName.assign(c.clientName, strnlen(c.clientName, sizeof(c.clientName)));
  });
  const std::string address = connectionAddressText(connectionId).value_or("");
  const std::string full = applyPlaceholders(
      command, {{"$CLIENT_ID$", clientName, true}, {"$CLIENT_IP$", address, false}});
  errno = 0;
  const int status = runCommand(full);
  const int err = errno;
  return approvalOutcome(status, err, eventName) == Approval::Approved;
}

void notificationOutcome(const char* settingName, const std::string& command, int status, int err) {
  logInfo("%s '%s'", settingName, command.c_str());
  if (status == -1)
    logError("Error %d starting \"%s\", %s", err, command.c_str(), strerror(err));
  else if (status & 0x7f)
    logError("Error %d running \"%s\", %s", err, command.c_str(), strerror(err));
}

Message insufficientPermissionsNotice() { return std::move(*proto::encodeNotice("INSUFFICIENT_PERMISSIONS_MSG")); }

}  // namespace qv
