#pragma once
// Operator event scripts: a setting's command line with $NAME$ placeholders filled in, run by
// "/bin/sh" "-c". Values that do not come from the server itself are inserted as one
// single-quoted shell word, so the shell sees them as literal text whatever they hold.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/message.hpp"

namespace qv {

// Every occurrence of `pattern`, scanning left to right; inserted text is not searched again.
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);

// `value` as one single-quoted shell word: each ' inside becomes '\''.
std::string shellQuote(std::string_view value);

struct Placeholder {
  std::string_view name;  // with its dollar signs: "$CLIENT_ID$"
  std::string value;
  bool quoted;  // true for values that come from outside the server
};
// Applies the placeholders in the given order with replaceAll.
std::string applyPlaceholders(std::string command, const std::vector<Placeholder>& placeholders);

// Starts `command` with "/bin/sh" "-c" without waiting: default SIGPIPE handling, an empty signal
// mask; with `stdoutFd` >= 0 its output goes there and its input is /dev/null; with
// `ownProcessGroup` it leads a process group of its own (so that it can be killed whole). The
// child's pid, or -1 with errno set.
pid_t spawnShell(const std::string& command, int stdoutFd, bool ownProcessGroup);

// Runs `command` with "/bin/sh" "-c" and waits; the raw wait status, or -1 with errno set when the
// shell cannot be started. The script starts with default SIGPIPE handling.
int runCommand(const std::string& command);

// The exit code of a script that ran to its end (runCommand's `status`, `err` the errno seen after
// it), or nullopt after logging why it has none: it could not start ("Error %d starting
// <starting>, %s"), a signal ended it ("Error %d unhandled signal %d:%d running <running>, %s") or
// it ended abnormally otherwise ("Error %d running <abnormal>, %s").
std::optional<int> scriptExitCode(int status, int err, const char* starting, const char* running,
                                  const char* abnormal);

enum class Approval { Approved, Refused, RefusedTellClient };
// The outcome table of an approval script; logs the failures under `eventName` ("running
// <abnormalName>" for an abnormal end; default "<eventName> script"). `err` is the errno seen
// after runCommand.
Approval approvalOutcome(int status, int err, const char* eventName, const char* abnormalName = nullptr);

// The approval form of the reverse client events: fills in "$CLIENT_ID$" (the client's name,
// quoted) and then "$CLIENT_IP$" (its address) of connection `connectionId`, runs the command and
// applies approvalOutcome under `eventName`. True only when the script approved (exit code 1).
// Blocks until the script ends; holds no lock meanwhile.
bool runApprovalScript(const char* eventName, const std::string& command, std::uint16_t connectionId);

// Logs the outcome of a notification script run from setting `settingName`.
void notificationOutcome(const char* settingName, const std::string& command, int status, int err);

// The notice that tells a client the operator's script refused its request: type 24, all other
// header fields zero, payload "INSUFFICIENT_PERMISSIONS_MSG" and a NUL (29 bytes).
Message insufficientPermissionsNotice();

}  // namespace qv
