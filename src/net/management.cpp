// Server management requests. Hello, custom events, the administration document and password
// changes are answered on the connection's dispatch thread; renames (which wait for the
// operator's approval script) and remote commands run on detached threads of their own.
//
// Every handler reads its request through a PayloadReader, so each field is checked against the
// bytes the payload holds, and every text in a payload ends at its first NUL or at the payload's end.

#include "net/management.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "config/script_runner.hpp"
#include "net/admin_cipher.hpp"
#include "net/admin_document.hpp"
#include "net/connection.hpp"
#include "net/framing.hpp"
#include "net/payload_reader.hpp"
#include "net/server_info.hpp"
#include "net/wire/management.hpp"
#include "relay/relay_state.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"

namespace qv {
namespace {

// The remote command and its answer are laid out in net/wire/management.hpp.
constexpr std::size_t kRemoteCommandHeader = proto::kRemoteCommandFixed;
constexpr std::size_t kReadStep = 1024;
constexpr std::size_t kMaxClientText = 63;

void copyText(char* field, std::size_t fieldSize, const std::string& text) {
  std::memset(field, 0, fieldSize);
  std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

ServerInfoFields currentServerInfo() {
  ServerInfoFields f;
  f.serial = serverSerial();
  f.hostName = reportedHostName(config().getString("Hostname", "$HOSTNAME$").value_or(""));
  f.name = serverNameText(config().getString("ServerName", kDefaultServerName).value_or(""),
                          f.hostName, f.serial);
  f.remoteAdmin = remoteAdminEnabled();
  f.relayDisabled = config().getFlag("DisableTethra");
  f.relayOn = config().getFlag("Tethra");
  f.relayId = decodeRelayId(config().getString("TethraId"));
  f.relayPin = decodeRelayPin(config().getString("TethraPin"));
  f.relayAccepted = relayAccepted().load();
  return f;
}

}  // namespace

// --- hello (0 -> 1) ------------------------------------------------------------------------------

bool handleHello(std::uint16_t id, MessagePtr& message) {
  const ClientHello hello = parseClientHello(*message);
  std::optional<std::string> name = hello.name;
  if (name) {
    if (auto mapped = mapClientId(*name)) name = mapped->substr(0, kMaxClientText);
  }
  ServerInfoFields fields = currentServerInfo();
  const bool found = withConnection(id, [&](Connection& c) {
    if (name) copyText(c.clientName, sizeof(c.clientName), *name);
    if (hello.host) copyText(c.clientHost, sizeof(c.clientHost), *hello.host);
    if (hello.version) std::copy(hello.version->begin(), hello.version->end(), c.clientVersion);
    if (hello.speedMask) c.speedMask = *hello.speedMask;
    std::copy(std::begin(c.uuid), std::end(c.uuid), fields.uuid.begin());
    fields.interfaceName.assign(c.interfaceName, strnlen(c.interfaceName, sizeof(c.interfaceName)));
  });
  if (found) queueMessage(id, serverInfoMessage(*message, fields));
  return true;
}

// --- rename (40, 41 to all) ----------------------------------------------------------------------

namespace {

void renameServer(std::uint16_t id, const std::string& name) {
  if (auto script = config().getRaw("OnServerRename")) {
    std::string clientName;
    withConnection(id, [&](Connection& c) { clientName = c.clientName; });
    std::vector<Placeholder> placeholders{{"$NEW_NAME$", name, true}};
    if (auto address = connectionAddressText(id)) placeholders.push_back({"$CLIENT_IP$", *address, false});
    placeholders.push_back({"$CLIENT_ID$", clientName, true});
    placeholders.push_back({"$CONNECTION_ID$", std::to_string(id), false});
    const std::string command = applyPlaceholders(*script, placeholders);

    const int status = runCommand(command);
    const int err = errno;
    if (status == -1) {
      logError("Error %d starting onServerRename \"%s\", %s", err, command.c_str(), strerror(err));
      return;
    }
    if (status >= 1 && status <= 255) {
      logError("Error %d (%s) unhandled signal %d:%d running onRenameServer", err, strerror(err),
               (status >> 8) & 0xff, status & 0x7f);
      return;
    }
    if (!WIFEXITED(status)) return;
    if (WEXITSTATUS(status) == 2) {
      queueMessage(id, std::make_unique<Message>(insufficientPermissionsNotice()));
      return;
    }
    if (WEXITSTATUS(status) != 1) return;
  }
  if (!config().set("ServerName", name)) {
    logError("Server name requested by connection %u cannot be stored, not renamed", id);
    return;
  }
  broadcastMessage(buildServerInfoChanged());
}

}  // namespace

bool handleRename(std::uint16_t id, MessagePtr& message) {
  PayloadReader request(*message);
  std::string name = proto::readTextRequest(request, kMaxServerNameLength, true);
  if (!request.valid("rename", id)) return true;
  int err = 0;
  if (!startDetached("rename" + std::to_string(id),
                     [id, name = std::move(name)] { renameServer(id, name); }, &err))
    logError("Error %d starting rename thread for connection %u, %s", err, id, strerror(err));
  return true;
}

// --- custom events (47) --------------------------------------------------------------------------

bool handleCustomEvent(std::uint16_t id, MessagePtr& message) {
  PayloadReader request(*message);
  const std::string event = proto::readTextRequest(request, request.payloadLength(), true);
  if (!request.valid("custom event", id)) return true;
  applyCustomEvent(config(), event);
  return true;
}

// --- administration document (54 -> 55) ----------------------------------------------------------

namespace {

// The whole file, or nothing with the error logged.
std::optional<std::string> readAdminScript(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    logError("Error %d opening remote admin script %s, %s", err, path.c_str(), strerror(err));
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      logError("Error %d reading remote admin script %s, %s", err, path.c_str(), strerror(err));
      close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // Larger than any message could carry: no point reading on.
    if (text.size() > kMaxMessageLength) break;
  }
  close(fd);
  return text;
}

}  // namespace

bool handleAdminDocument(std::uint16_t id, MessagePtr& message) {
  if (!remoteAdminEnabled()) {
    logError("Remote admin is off but request for admin script received!");
    return true;
  }
  try {
    std::string document;
    if (auto path = config().getRaw("RemoteAdminScript")) {
      auto text = readAdminScript(*path);
      if (!text) return true;
      document = std::move(*text);
    } else {
      document = builtInAdminDocument();
    }
    if (document.size() > kMaxMessageLength - kHeaderLength) {
      logError("Remote admin script is too large to send (%zu bytes)", document.size());
      return true;
    }
    MessagePtr reply = proto::encodeAdminDocument(*message, document);
    adminEncrypt(adminPassword(), reply->payload(), document.size());
    queueMessage(id, std::move(reply));
  } catch (const std::bad_alloc&) {
    logError("Out of memory, cannot send remote admin script");
    return true;
  }
  logInfo("Remote Admin script sent to client at %s", connectionAddressText(id).value_or("").c_str());
  return true;
}

// --- remote commands (56 -> 57) ------------------------------------------------------------------

namespace {

// popen(command, "r"), but the command starts with default signal handling and an empty signal
// mask (the server ignores SIGPIPE, which would break pipelines in the command), reads /dev/null,
// and runs in a process group of its own so that it can be stopped whole.
struct CommandPipe {
  pid_t pid = -1;
  int fd = -1;
};

bool openCommandPipe(const std::string& command, CommandPipe& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  out.pid = spawnShell(command, fds[1], true);
  const int err = errno;
  close(fds[1]);
  if (out.pid < 0) {
    close(fds[0]);
    errno = err;
    return false;
  }
  out.fd = fds[0];
  return true;
}

// `stop`: kill the command's whole process group instead of waiting for it to finish.
void closeCommandPipe(CommandPipe& pipe, bool stop) {
  close(pipe.fd);
  if (stop) kill(-pipe.pid, SIGKILL);
  int status;
  while (waitpid(pipe.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A decrypted remote command request, ready to run.
struct RemoteCommand {
  std::uint16_t id = 0;
  MessagePtr request;  // decrypted in place; its payload holds both routing fields
  std::string password;
  std::string command;
  std::size_t firstOffset = 0, firstLength = 0, secondLength = 0;
};

void runRemoteCommand(RemoteCommand& job) {
  CommandPipe pipe;
  if (!openCommandPipe(job.command, pipe)) {
    const int err = errno;
    logError("Error %d calling remote exec popen(%s), %s", err, job.command.c_str(), strerror(err));
    return;
  }
  // The answer must still fit one message with the routing fields around the output.
  const std::size_t maxOutput =
      kMaxMessageLength - kHeaderLength - kRemoteCommandHeader - job.firstLength - job.secondLength;
  std::string output;
  for (;;) {
    const std::size_t used = output.size();
    if (used + kReadStep > maxOutput) {
      logError("Output of remote command from connection %u is too large to send, dropped", job.id);
      closeCommandPipe(pipe, true);
      return;
    }
    try {
      output.resize(used + kReadStep);
    } catch (const std::bad_alloc&) {
      logError("Error %d, realloc failed for remote exec (%s), %s", ENOMEM, job.command.c_str(),
               strerror(ENOMEM));
      closeCommandPipe(pipe, true);
      return;
    }
    const ssize_t n = read(pipe.fd, output.data() + used, kReadStep);
    if (n < 0 && errno == EINTR) {
      output.resize(used);
      continue;
    }
    output.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) break;
  }
  closeCommandPipe(pipe, false);

  const std::uint8_t* fields = job.request->payload() + job.firstOffset;
  const std::size_t routing = job.firstLength + job.secondLength;
  MessagePtr reply = proto::encodeRemoteCommandAnswer(*job.request, output, job.firstLength, job.secondLength,
                                                      std::span<const std::uint8_t>(fields, routing));
  adminEncrypt(job.password, reply->payload(), reply->payloadLength());
  queueMessage(job.id, std::move(reply));
}

}  // namespace

bool handleRemoteCommand(std::uint16_t id, MessagePtr& message) {
  if (!remoteAdminEnabled()) return true;
  PayloadReader request(*message);
  if (!request.has(kHeaderLength, kRemoteCommandHeader)) request.reject();
  if (!request.valid("remote command", id)) return true;
  // Decrypted here rather than on the worker, so that a password change arriving right after it
  // cannot make it undecipherable; the answer uses the same key.
  RemoteCommand job;
  job.id = id;
  job.password = adminPassword();
  adminDecrypt(job.password, message->payload(), request.payloadLength());
  const proto::RemoteCommandLengths lengths = proto::readRemoteCommandLengths(request);
  const std::uint32_t commandLength = lengths.command;
  const std::uint32_t firstLength = lengths.first;
  const std::uint32_t secondLength = lengths.second;
  // The command, then the two routing fields the answer carries back.
  const std::size_t commandOffset = proto::kRemoteCommandText;
  const std::size_t routingOffset = commandOffset + commandLength;
  if (!request.has(routingOffset, std::size_t(firstLength) + secondLength)) request.reject();
  if (!request.valid("remote command", id)) return true;
  job.command = request.text(commandOffset, commandLength);
  job.firstOffset = routingOffset - kHeaderLength;
  job.firstLength = firstLength;
  job.secondLength = secondLength;
  job.request = std::move(message);
  int err = 0;
  if (!startDetached("remoteExec" + std::to_string(id),
                     [job = std::move(job)]() mutable { runRemoteCommand(job); }, &err))
    logError("Error %d starting remote exec thread for connection %u, %s", err, id, strerror(err));
  // The request now belongs to the worker (or is already gone with the failed start).
  return false;
}

// --- administration password (69) ----------------------------------------------------------------

namespace {

// Serialises changes, so the password in use and the one saved in config.ini never disagree.
std::mutex passwordChangeLock;

}  // namespace

bool handleSetAdminPassword(std::uint16_t id, MessagePtr& message) {
  if (!remoteAdminEnabled()) return true;
  PayloadReader request(*message);
  if (request.payloadLength() == 0) request.reject();
  if (!request.valid("remote admin password", id)) return true;
  std::lock_guard<std::mutex> guard(passwordChangeLock);
  adminDecrypt(adminPassword(), message->payload(), request.payloadLength());
  proto::AdminPasswordText text = proto::readAdminPassword(request);
  std::string password = std::move(text.password);
  if (text.junkAfterNul || !acceptableAdminPassword(password)) {
    logError("Refusing remote admin password change from connection %u: the password must be 1 to 56 bytes "
             "without NUL, CR or LF",
             id);
    return true;
  }
  if (!config().set("RemoteAdminPassword", password)) {
    logError("Remote admin password from connection %u cannot be stored, not changed", id);
    return true;
  }
  setAdminPassword(std::move(password));
  logInfo("Remote admin password changed by connection %u", id);
  return true;
}

MessagePtr buildServerInfoChanged() { return serverInfoChangedMessage(currentServerInfo()); }

}  // namespace qv
