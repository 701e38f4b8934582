#pragma once
// What the files of the `qvusb` tool share: the parsed command line, the exit statuses, the
// command table, the session every command opens, and the report of a missing answer. Not part
// of the client library.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "known_servers.hpp"
#include "relay_client.hpp"
#include "selector.hpp"

namespace qvtool {

enum Exit {
  kOk = 0,
  kUsage = 1,
  kConnectFailed = 2,
  kNoAnswer = 3,
  kRefused = 4,
  kBindRefused = 5,    // the bind answer said no (in use, unauthorised, a password needed...)
  kTransferFailed = 6, // the device answered the transfer with an error status
  kBindingLost = 7,    // a held device was taken by another client or unbound by the server
  kLocalSetup = 8,     // attach: this machine cannot take the device (no vhci-hcd, not root, no free port)
};

struct Options {
  bool tls = false;
  bool insecure = false;  // --insecure: TLS without any check of the server's certificate
  bool json = false;
  int timeoutMs = 5000;
  qvusb::TlsOptions tlsOptions;
  std::array<uint8_t, 3> clientVersion = {5, 5, 8};  // hubs are described only to 5.5.8 and later
  std::optional<int> count;    // watch: stop after this many descriptions
  std::optional<int> seconds;  // watch: stop after this long
  std::string outputFile;      // read: raw bytes here instead of a hex dump
  std::string inputFile;       // write: the bytes to send
  bool list = false;           // attach --list
  bool persist = false;        // attach --persist: keep the devices attached until stopped
  bool take = false;           // attach --take: kick the holder of a device in use
  bool retryRefused = false;   // attach --persist --retry-refused
  int retryMaxMs = 0;          // attach --persist --retry-max SECONDS; 0: the default, 30 s
  bool all = false;            // detach --all
  bool noReadahead = false;    // attach --no-readahead
  std::string host;            // discover: the --host given, which it refuses
  std::string serverName;      // --server: found by multicast DNS when a session opens (host and port then)
  int port = 0;
  bool relay = false;  // reach the server through a relay: relayTarget instead of host and port
  qvusb::RelayTarget relayTarget;
  std::string command;
  std::vector<std::string> args;
};

// Where a command finds its server.
enum class Server {
  OnLine,  // HOST[:PORT] before the command, --host, --server, or --relay
  Local,   // attach: --host, else localhost; never through a relay
  None,    // discover: no server at all
};

// The list of the usage text a command's entry stands in.
enum class Section { Discover, Session, Catalogue, Device, Kernel };

// The options a command takes besides the connection options (others are usage errors).
enum Takes : unsigned {
  kTakesNothing = 0,
  kTakesWatchLimits = 1,  // --count, --seconds
  kTakesPortList = 2,     // --list
  kTakesFiles = 4,        // -o, -i (the command's check says which of them it uses)
  kTakesPersist = 8,      // --persist, --take, --retry-refused, --retry-max
  kTakesReadahead = 16,   // --no-readahead
};

// One command of the tool. The table of them (commands.cpp) is what the parser, the usage text,
// `help COMMAND` and the dispatch all read.
struct Command {
  const char* name;
  Section section;
  // Its entry in the usage text: "  NAME ARGS   description\n" and the lines indented below it,
  // or for discover its paragraph.
  const char* usage;
  Server server;
  unsigned takes;
  // The problem with the arguments (o.args and the options), or nullopt when they are usable.
  std::optional<std::string> (*check)(const Options& o);
  // Runs the command; returns the exit status.
  int (*run)(const Options& o);
};

// Every command, in the order of the usage text.
std::span<const Command> commands();
// The command called `name`, or null.
const Command* findCommand(std::string_view name);

// The usage text (help.cpp), the commands it lists, and the help of one of them (nullopt for
// a word that is no command).
const std::string& usageText();
std::vector<std::string> commandNames();
std::optional<std::string> commandHelp(const std::string& command);

// Reads the command line (arguments.cpp). Returns an exit status when the command line is
// unusable, or when it asked for help or the version and got it.
std::optional<int> parseArguments(int argc, char** argv, Options& o);

// A session with the server of the command line that has said hello: connected directly or
// through the relay, TLS when asked for, with liveness answered (session.cpp). A --server name is
// looked up afresh by multicast DNS on every call, so a caller that opens sessions again (after
// a lost connection) finds a server whose address changed.
struct Session {
  qvusb::Connection* connection = nullptr;  // null when the session did not open
  qvusb::ServerInfo info;                   // what the hello brought
  int status = kOk;                         // why it did not open: the exit status, reported on stderr
  std::unique_ptr<qvusb::RelaySession> relayed;
  std::unique_ptr<qvusb::Connection> direct;
};
Session openSession(const Options& o);

// Trust on first use (trust.cpp), for TLS without --ca or --insecure: checkCertificate holds the
// certificate of the session just opened against the entry of `key` ("host:port", "relay:ID"),
// checkServerSerial then against the entry of the serial its hello reported, and keeps what was
// new. Each returns the exit status when the session must not go on (reported on stderr).
struct ServerTrust {
  bool active = false;
  std::string path, hostKey, fingerprint;
  std::string nameKey;  // with --server NAME: the name, which a spoofed answer must not rebind
  qvusb::KnownServers known;
};
std::optional<int> checkCertificate(qvusb::Connection& c, const Options& o, const std::string& key, ServerTrust* t);
std::optional<int> checkServerSerial(const std::string& serial, ServerTrust* t);

// Reports on stderr that `what` did not come, with whatever did arrive meanwhile (that often
// explains the silence); returns kNoAnswer.
int noAnswer(qvusb::Connection& c, const std::string& what, int timeoutMs);

// A comma-separated list the server sent: one line per entry, `none` when empty, or with --json
// {"jsonKey":[...]}; returns kOk. No list: noAnswer for `what`.
int printList(qvusb::Connection& c, const Options& o, const std::optional<std::string>& list, const char* what,
              const char* jsonKey, const char* none);

// The device a command's selector means (resolve.cpp). A plain address stands for itself, with
// no request; any other selector costs one list request. status is kOk, or the exit status when
// it means no device ("no such device", kNoAnswer), several (the candidates are listed, kUsage)
// or the list did not come (kNoAnswer), each already reported on stderr.
struct ResolvedDevice {
  int status = kOk;
  uint32_t address = 0;
  std::optional<qvusb::DeviceDescription> description;  // when the list was asked for
};
ResolvedDevice resolveDevice(qvusb::Connection& c, const Options& o, const qvusb::DeviceSelector& s);
// The usage problem of the selector in o.args[at], nullopt when it is readable (or absent).
std::optional<std::string> selectorProblem(const Options& o, std::size_t at = 0);
// The selector in o.args[at], which the command's check has found readable.
qvusb::DeviceSelector selectorOf(const Options& o, std::size_t at = 0);

// A command that needs nothing before its session: open it, then run F on it.
template <int (*F)(qvusb::Connection&, const Options&)>
int onSession(const Options& o) {
  Session s = openSession(o);
  if (!s.connection) return s.status;
  return F(*s.connection, o);
}

// The commands of the session itself (session_commands.cpp): info, echo, rename, event,
// reverse-add, reverse-remove, reverse-list; and discover, which has no session.
namespace session {
std::optional<std::string> check(const Options& o);
int info(const Options& o);
int echo(qvusb::Connection& c, const Options& o);
int reverseList(qvusb::Connection& c, const Options& o);
int request(qvusb::Connection& c, const Options& o);  // rename, event, reverse-add, reverse-remove
std::optional<std::string> checkDiscover(const Options& o);
int discover(const Options& o);
}  // namespace session

// The catalogue commands (catalogue_commands.cpp): list, watch, nickname, ignore, unignore,
// ignored, password, claim-port, release-port, autoprobe.
namespace catalogue {
std::optional<std::string> check(const Options& o);
int list(qvusb::Connection& c, const Options& o);
int watch(qvusb::Connection& c, const Options& o);
int nickname(qvusb::Connection& c, const Options& o);
int ignoreOrUnignore(qvusb::Connection& c, const Options& o);
int ignored(qvusb::Connection& c, const Options& o);
int password(qvusb::Connection& c, const Options& o);
int port(qvusb::Connection& c, const Options& o);  // claim-port, release-port
int autoprobe(qvusb::Connection& c, const Options& o);
}  // namespace catalogue

// The commands that use a device (device_commands.cpp): bind, control, read, write.
namespace device {
std::optional<std::string> check(const Options& o);
int holdBinding(qvusb::Connection& c, const Options& o);  // bind
int oneTransfer(qvusb::Connection& c, const Options& o);  // control, read, write
}  // namespace device

// `attach` (attach/attach_command.cpp): the device used by this machine's kernel through
// vhci_hcd. It opens its session only after checking what it needs locally.
namespace attach {
std::optional<std::string> check(const Options& o);
int run(const Options& o);
int runPersistent(const Options& o);  // --persist (attach/persist_command.cpp)
}  // namespace attach

// `detach` (attach/detach_command.cpp): ends an attachment another `qvusb attach` holds, through
// its note in /run/qvusb. No server.
namespace detach {
std::optional<std::string> check(const Options& o);
int run(const Options& o);
}  // namespace detach

}  // namespace qvtool
