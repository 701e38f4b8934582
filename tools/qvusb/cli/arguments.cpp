// The command line of `qvusb`: the options, where the server comes from, and the command's own
// check, all read from the command table.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_text.hpp"
#include "command.hpp"
#include "device_text.hpp"

namespace qvtool {
namespace {

// Used when neither --port nor the server address names a port.
constexpr int kPlainPort = 7575, kTlsPort = 7574;

// Returns the exit status, so that a caller can report a problem and leave in one statement. The
// usage text goes to stderr here, but to stdout when it was asked for.
int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "qvusb: %s\n", problem.c_str());
  std::fputs(usageText().c_str(), stderr);
  return kUsage;
}

// Digits only, so signs, blanks and an empty text are refused. Nine digits at most keep atoi()
// within int: 999999999 is below 2147483647. Both bounds are allowed values.
std::optional<int> parseNumber(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int value = std::atoi(text.c_str());
  if (value < low || value > high) return std::nullopt;
  return value;
}

// `--help` anywhere: the help of the first command word on the line, else the whole usage text.
int printHelp(int argc, char** argv) {
  // Scans the raw words because --help may stand before the command: `qvusb --help attach` prints
  // the help of attach. The search stops at "--", as option reading does.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") break;
    if (!findCommand(argv[i])) continue;
    std::fputs(commandHelp(argv[i])->c_str(), stdout);
    return kOk;
  }
  std::fputs(usageText().c_str(), stdout);
  return kOk;
}

// `help [COMMAND]`.
int helpCommand(const std::vector<std::string>& words) {
  // words[0] is "help" itself, so a size of 1 means that no command was named.
  if (words.size() == 1) {
    std::fputs(usageText().c_str(), stdout);
    return kOk;
  }
  if (words.size() > 2) return usage("help takes one command");
  auto help = commandHelp(words[1]);
  if (!help) return usage("unknown command " + words[1]);
  std::fputs(help->c_str(), stdout);
  return kOk;
}

// What the options leave to place the server and the command.
struct Rest {
  std::vector<std::string> positional;
  std::string host;  // --host
  // 0 means not given; the option accepts 1 to 65535, so a user cannot enter it.
  int port = 0;      // --port
  std::string relayId, relayPin;
};

// The options, wherever they stand, into `o` and `rest`; an exit status when one is unusable or
// when it was --help or --version.
std::optional<int> readOptions(int argc, char** argv, Options& o, Rest& rest) {
  bool optionsEnded = false;  // after "--" everything is positional, e.g. a name starting with '-'
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The first "--" is dropped, while a second one is kept as an ordinary word.
    if (optionsEnded || arg == "--") {
      if (optionsEnded) rest.positional.push_back(arg);
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so "--host=a=b" has the value "a=b". Only words with two dashes are
    // split: "-o=file" ends as an unknown option.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasValue = true;
    }
    auto takeValue = [&]() -> bool {
      // A value joined by '=' wins; otherwise the next word is used up, whatever it begins with.
      // "--host=" counts as having a value, an empty one, which is why many callers test
      // value.empty() as well.
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    // A number option's value into `into`, or the usage error when it is missing or out of range.
    auto number = [&](auto& into, int low, int high, const std::string& needs,
                      const std::string& range) -> std::optional<int> {
      // nullopt means success here, as in readOptions(), so the caller passes on a status when
      // there is one. `into` is generic because rest.port is a plain int while o.count may be
      // unset. It stays untouched when the value is bad.
      if (!takeValue()) return usage(needs);
      auto n = parseNumber(value, low, high);
      if (!n) return usage(range);
      into = *n;
      return std::nullopt;
    };
    // Acts as soon as it is reached, so an unusable option further left is reported instead. The
    // !hasValue tests on this and the other flags send "--json=1" down to the unknown option
    // error.
    if ((arg == "-h" || arg == "--help") && !hasValue) {
      return printHelp(argc, argv);
    } else if (arg == "--version" && !hasValue) {
      std::printf("qvusb %s\n", QV_VERSION);
      return kOk;
    } else if (arg == "--tls" && !hasValue) {
      o.tls = true;
    } else if (arg == "--insecure" && !hasValue) {
      // --insecure only makes sense with TLS, so it turns TLS on, and with it the TLS default
      // port.
      o.insecure = true;
      o.tls = true;
    } else if (arg == "--json" && !hasValue) {
      o.json = true;
    } else if (arg == "--list" && !hasValue) {
      o.list = true;
    } else if (arg == "--persist" && !hasValue) {
      o.persist = true;
    } else if (arg == "--take" && !hasValue) {
      o.take = true;
    } else if (arg == "--retry-refused" && !hasValue) {
      o.retryRefused = true;
    } else if (arg == "--all" && !hasValue) {
      o.all = true;
    } else if (arg == "--retry-max") {
      // Read in seconds but stored in milliseconds, hence the local variable. The upper limit
      // gives 86400000, which still fits an int.
      int seconds = 0;
      if (auto status = number(seconds, 1, 86400, "--retry-max needs a number of seconds",
                               "--retry-max takes seconds from 1 to 86400"))
        return status;
      o.retryMaxMs = seconds * 1000;
    } else if (arg == "--no-readahead" && !hasValue) {
      o.noReadahead = true;
    } else if (arg == "--host") {
      if (!takeValue() || value.empty()) return usage("--host needs a host");
      rest.host = value;
    } else if (arg == "--server") {
      if (!takeValue() || value.empty()) return usage("--server needs the name a server announces");
      o.serverName = value;
    } else if (arg == "--port") {
      if (auto status = number(rest.port, 1, 65535, "--port needs a number", "--port takes a number from 1 to 65535"))
        return status;
    } else if (arg == "--ca" || arg == "--cert" || arg == "--key") {
      if (!takeValue() || value.empty()) return usage(arg + " needs a file");
      (arg == "--ca" ? o.tlsOptions.caFile : arg == "--cert" ? o.tlsOptions.certFile : o.tlsOptions.keyFile) = value;
      // Naming a certificate file asks for TLS too, so --tls need not be repeated.
      o.tls = true;
    } else if (arg == "--timeout") {
      if (auto status = number(o.timeoutMs, 1, 3600000, "--timeout needs a number of milliseconds",
                               "--timeout takes milliseconds from 1 to 3600000"))
        return status;
    } else if (arg == "--client-version") {
      if (!takeValue()) return usage("--client-version needs X.Y.Z");
      auto version = qvusb::parseVersion(value);
      if (!version) return usage("--client-version takes X.Y.Z, each from 0 to 255");
      o.clientVersion = *version;
    } else if (arg == "--relay") {
      if (!takeValue()) return usage("--relay needs HOST[:PORT]");
      auto target = qvusb::parseRelayAddress(value);
      if (!target) return usage("cannot read the relay address " + value);
      // Only the address is known here. --id and --pin may come earlier or later on the line, so
      // they wait in `rest` until placeServer() adds them to the target.
      o.relayTarget.host = target->host;
      o.relayTarget.port = target->port;
      o.relay = true;
    } else if (arg == "--id" || arg == "--pin") {
      if (!takeValue() || value.empty()) return usage(arg + " needs a Base58 value");
      (arg == "--id" ? rest.relayId : rest.relayPin) = value;
    } else if (arg == "--count" || arg == "--seconds") {
      if (auto status = number(arg == "--count" ? o.count : o.seconds, 1, 3600000, arg + " needs a number",
                               arg + " takes a number from 1 to 3600000"))
        return status;
    } else if (arg == "-o" || arg == "-i") {
      if (!takeValue() || value.empty()) return usage(arg + " needs a file");
      (arg == "-o" ? o.outputFile : o.inputFile) = value;
    } else if (arg.size() > 1 && arg.front() == '-') {
      // A lone "-" is one character long and does not come here; it counts as a positional word.
      return usage("unknown option " + arg);
    } else {
      rest.positional.push_back(argv[i]);
    }
  }
  return std::nullopt;
}

// The server (through the relay, from the options, or the first word) and the command with its
// arguments; `first` is the command the first word names, if any.
std::optional<int> placeServer(const Rest& rest, const Command* first, Options& o) {
  const auto& positional = rest.positional;
  // Index of the command word: 0 when the options or the command itself settle the server, 1 when
  // the first word is the server's address.
  std::size_t commandAt = 0;
  if (o.relay) {
    if (rest.relayId.empty() || rest.relayPin.empty()) return usage("--relay needs --id and --pin");
    if (!rest.host.empty() || rest.port || !o.serverName.empty())
      return usage("--relay finds the server: no --host, --port or --server");
    // Adds the identity to the relay target, whose host and port readOptions() has already filled
    // in.
    if (!qvusb::parseRelayIdentity(rest.relayId, rest.relayPin, &o.relayTarget))
      return usage("--id and --pin take the Base58 texts the server shows");
    if (positional.empty()) return usage("no command given");
    // A Local command is for a server reached directly, and the relay offers no such way.
    if (first && first->server == Server::Local) return usage(std::string(first->name) + " does not run over --relay");
    // No HOST: the relay finds the server.
  } else if (!rest.relayId.empty() || !rest.relayPin.empty()) {
    return usage("--id and --pin belong to --relay");
  } else if (!o.serverName.empty()) {
    // The name is looked up when the session opens; every word is the command and its arguments.
    if (!rest.host.empty() || rest.port) return usage("--server finds the server: no --host or --port");
    if (positional.empty()) return usage("no command given");
  } else if (!rest.host.empty() || (first && first->server == Server::Local)) {
    // The server comes from the options; every word is the command and its arguments.
    if (positional.empty()) return usage("no command given");
    // Only a Local command can get here without --host, and it then talks to this machine.
    auto target = qvusb::parseTarget(rest.host.empty() ? "localhost" : rest.host);
    if (!target) return usage("cannot read the server address " + rest.host);
    o.host = target->host;
    // The nearest source wins: --port, then a port in the address, then the default for TLS or
    // plain. An address with port 9000 and --port 8000 gives 8000; without either, --tls gives
    // 7574.
    o.port = rest.port ? rest.port : target->port ? target->port : o.tls ? kTlsPort : kPlainPort;
  } else {
    // Two words are needed at least, the server and the command.
    if (positional.size() < 2) return usage(positional.empty() ? "no server given" : "no command given");
    auto target = qvusb::parseTarget(positional[0]);
    if (!target) return usage("cannot read the server address " + positional[0]);
    o.host = target->host;
    o.port = rest.port ? rest.port : target->port ? target->port : o.tls ? kTlsPort : kPlainPort;
    commandAt = 1;
  }
  // Each branch above has made sure that this word exists. The arguments after it may be none.
  o.command = positional[commandAt];
  o.args.assign(positional.begin() + std::ptrdiff_t(commandAt) + 1, positional.end());
  return std::nullopt;
}

}  // namespace

std::optional<int> parseArguments(int argc, char** argv, Options& o) {
  Rest rest;
  // A status here can also be kOk, after --help or --version. The optional keeps "finished, exit
  // with this" apart from "carry on".
  if (auto status = readOptions(argc, argv, o, rest)) return status;
  // Checked after the whole line is read, because the two options may come in either order.
  if (o.insecure && !o.tlsOptions.caFile.empty()) return usage("--insecure and --ca exclude each other");
  const auto& positional = rest.positional;
  // Comes before the server is placed, so help needs no address. It is recognised as the first
  // word only.
  if (!positional.empty() && positional[0] == "help") return helpCommand(positional);
  // Null when the first word is no command, which is the normal case for a line that starts with a
  // server address.
  const Command* first = positional.empty() ? nullptr : findCommand(positional[0]);

  // A command without a server (discover) stands first, and checks the rest of the line itself.
  if (first && first->server == Server::None) {
    o.command = first->name;
    o.args.assign(positional.begin() + 1, positional.end());
    // Handed over as typed, without parseTarget(), and empty when --host was not given.
    o.host = rest.host;
    if (auto problem = first->check(o)) return usage(*problem);
    return std::nullopt;
  }

  if (auto status = placeServer(rest, first, o)) return status;
  // Looked up again because `first` belongs to the first word, which may have been the server.
  const Command* command = findCommand(o.command);
  // A command without a server is not accepted after an address, and ends as an unknown command
  // below.
  if (command && command->server == Server::None) command = nullptr;  // only the first word
  // False for an unknown command too, so a misplaced option is reported before the unknown command
  // is: a line with both a wrong command and --list gets the message about --list.
  auto takes = [&](unsigned what) { return command && (command->takes & what); };
  if ((o.count || o.seconds) && !takes(kTakesWatchLimits))
    return usage("--count belongs to watch, --seconds to watch and discover");
  if (o.list && !takes(kTakesPortList)) return usage("--list belongs to attach");
  if ((o.persist || o.take || o.retryRefused || o.retryMaxMs) && !takes(kTakesPersist))
    return usage("--persist, --take, --retry-refused and --retry-max belong to attach");
  // Refused for whatever gets this far; a command that accepts --all has to be one that left
  // through the Server::None branch above.
  if (o.all) return usage("--all belongs to detach");
  if (o.noReadahead && !takes(kTakesReadahead)) return usage("--no-readahead belongs to attach");
  if ((!o.outputFile.empty() || !o.inputFile.empty()) && !takes(kTakesFiles))
    return usage("-o belongs to read and -i to write");
  if (!command) return usage("unknown command " + o.command);
  // Last, so that the command's own check sees the server, the arguments and the options complete.
  if (auto problem = command->check(o)) return usage(*problem);
  return std::nullopt;
}

}  // namespace qvtool
