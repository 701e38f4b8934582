// qvusb: a small command-line client for qvusbd. Every command introduces itself with a hello
// first; requests the server does not answer are followed by an echo round trip, so that a zero
// exit status means the server has taken the request (it handles a connection's messages in order).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli_text.hpp"
#include "client.hpp"
#include "device_text.hpp"
#include "discover.hpp"
#include "command.hpp"

namespace qvtool {
namespace {

constexpr int kPlainPort = 7575, kTlsPort = 7574;

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "qvusb: %s\n", problem.c_str());
  std::fputs(usageText(), stderr);
  return kUsage;
}

std::optional<int> parseNumber(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int value = std::atoi(text.c_str());
  if (value < low || value > high) return std::nullopt;
  return value;
}

// `--help` anywhere: the help of the first command word on the line, else the whole usage text.
int printHelp(int argc, char** argv) {
  const auto names = commandNames();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") break;
    if (std::find(names.begin(), names.end(), argv[i]) == names.end()) continue;
    std::fputs(commandHelp(argv[i])->c_str(), stdout);
    return kOk;
  }
  std::fputs(usageText(), stdout);
  return kOk;
}

// `help [COMMAND]`.
int helpCommand(const std::vector<std::string>& words) {
  if (words.size() == 1) {
    std::fputs(usageText(), stdout);
    return kOk;
  }
  if (words.size() > 2) return usage("help takes one command");
  auto help = commandHelp(words[1]);
  if (!help) return usage("unknown command " + words[1]);
  std::fputs(help->c_str(), stdout);
  return kOk;
}

// Returns an exit status when the command line is unusable, or when it asked for help or the
// version and got it.
std::optional<int> parseArguments(int argc, char** argv, Options& o) {
  std::vector<std::string> positional;
  std::string hostOption;
  int portOption = 0;
  std::string relayId, relayPin;
  bool optionsEnded = false;  // after "--" everything is positional, e.g. a name starting with '-'
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg == "--") {
      if (optionsEnded) positional.push_back(arg);
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if ((arg == "-h" || arg == "--help") && !hasValue) {
      return printHelp(argc, argv);
    } else if (arg == "--version" && !hasValue) {
      std::printf("qvusb %s\n", QV_VERSION);
      return kOk;
    } else if (arg == "--tls" && !hasValue) {
      o.tls = true;
    } else if (arg == "--json" && !hasValue) {
      o.json = true;
    } else if (arg == "--list" && !hasValue) {
      o.list = true;
    } else if (arg == "--host") {
      if (!takeValue() || value.empty()) return usage("--host needs a host");
      hostOption = value;
    } else if (arg == "--port") {
      if (!takeValue()) return usage("--port needs a number");
      auto port = parseNumber(value, 1, 65535);
      if (!port) return usage("--port takes a number from 1 to 65535");
      portOption = *port;
    } else if (arg == "--ca" || arg == "--cert" || arg == "--key") {
      if (!takeValue() || value.empty()) return usage(arg + " needs a file");
      (arg == "--ca" ? o.tlsOptions.caFile : arg == "--cert" ? o.tlsOptions.certFile : o.tlsOptions.keyFile) = value;
      o.tls = true;
    } else if (arg == "--timeout") {
      if (!takeValue()) return usage("--timeout needs a number of milliseconds");
      auto ms = parseNumber(value, 1, 3600000);
      if (!ms) return usage("--timeout takes milliseconds from 1 to 3600000");
      o.timeoutMs = *ms;
    } else if (arg == "--client-version") {
      if (!takeValue()) return usage("--client-version needs X.Y.Z");
      auto version = qvusb::parseVersion(value);
      if (!version) return usage("--client-version takes X.Y.Z, each from 0 to 255");
      o.clientVersion = *version;
    } else if (arg == "--relay") {
      if (!takeValue()) return usage("--relay needs HOST[:PORT]");
      auto target = qvusb::parseRelayAddress(value);
      if (!target) return usage("cannot read the relay address " + value);
      o.relayTarget.host = target->host;
      o.relayTarget.port = target->port;
      o.relay = true;
    } else if (arg == "--id" || arg == "--pin") {
      if (!takeValue() || value.empty()) return usage(arg + " needs a Base58 value");
      (arg == "--id" ? relayId : relayPin) = value;
    } else if (arg == "--count" || arg == "--seconds") {
      if (!takeValue()) return usage(arg + " needs a number");
      auto n = parseNumber(value, 1, 3600000);
      if (!n) return usage(arg + " takes a number from 1 to 3600000");
      (arg == "--count" ? o.count : o.seconds) = *n;
    } else if (arg == "-o" || arg == "-i") {
      if (!takeValue() || value.empty()) return usage(arg + " needs a file");
      (arg == "-o" ? o.outputFile : o.inputFile) = value;
    } else if (arg.size() > 1 && arg.front() == '-') {
      return usage("unknown option " + arg);
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (!positional.empty() && positional[0] == "help") return helpCommand(positional);
  if (!positional.empty() && positional[0] == "discover") {
    if (positional.size() > 1 || !hostOption.empty())
      return usage("discover takes no server and no arguments");
    if (o.tls || o.relay || o.count || !o.outputFile.empty() || !o.inputFile.empty())
      return usage("discover takes only --seconds and --json");
    o.command = "discover";
    return std::nullopt;
  }
  if (o.relay) {
    if (relayId.empty() || relayPin.empty()) return usage("--relay needs --id and --pin");
    if (!hostOption.empty() || portOption)
      return usage("--relay finds the server: no --host or --port");
    if (!qvusb::parseRelayIdentity(relayId, relayPin, &o.relayTarget))
      return usage("--id and --pin take the Base58 texts the server shows");
    if (positional.empty()) return usage("no command given");
    if (isAttachCommand(positional[0])) return usage("attach does not run over --relay");
    // No HOST: the relay finds the server.
    o.command = positional[0];
    o.args.assign(positional.begin() + 1, positional.end());
  } else if (!relayId.empty() || !relayPin.empty()) {
    return usage("--id and --pin belong to --relay");
  } else if (!hostOption.empty() || (!positional.empty() && isAttachCommand(positional[0]))) {
    // The server comes from the options; every word is the command and its arguments.
    if (positional.empty()) return usage("no command given");
    auto target = qvusb::parseTarget(hostOption.empty() ? "localhost" : hostOption);
    if (!target) return usage("cannot read the server address " + hostOption);
    o.host = target->host;
    o.port = portOption ? portOption : target->port ? target->port : o.tls ? kTlsPort : kPlainPort;
    o.command = positional[0];
    o.args.assign(positional.begin() + 1, positional.end());
  } else {
    if (positional.size() < 2) return usage(positional.empty() ? "no server given" : "no command given");
    auto target = qvusb::parseTarget(positional[0]);
    if (!target) return usage("cannot read the server address " + positional[0]);
    o.host = target->host;
    o.port = portOption ? portOption : target->port ? target->port : o.tls ? kTlsPort : kPlainPort;
    o.command = positional[1];
    o.args.assign(positional.begin() + 2, positional.end());
  }

  if ((o.count || o.seconds) && o.command != "watch")
    return usage("--count belongs to watch, --seconds to watch and discover");
  if (o.list && !isAttachCommand(o.command)) return usage("--list belongs to attach");
  if (isAttachCommand(o.command)) {
    if (auto problem = attachArgumentProblem(o)) return usage(*problem);
    return std::nullopt;
  }
  if ((!o.outputFile.empty() || !o.inputFile.empty()) && !isDeviceCommand(o.command))
    return usage("-o belongs to read and -i to write");
  if (isCatalogueCommand(o.command)) {
    if (auto problem = catalogueArgumentProblem(o)) return usage(*problem);
    return std::nullopt;
  }
  if (isDeviceCommand(o.command)) {
    if (auto problem = deviceArgumentProblem(o)) return usage(*problem);
    return std::nullopt;
  }
  struct Arity {
    const char* command;
    std::size_t args;
  };
  static const Arity kCommands[] = {{"info", 0},        {"echo", 0},           {"rename", 1},      {"event", 1},
                                    {"reverse-add", 1}, {"reverse-remove", 1}, {"reverse-list", 0}};
  for (const auto& c : kCommands) {
    if (o.command != c.command) continue;
    if (o.args.size() != c.args)
      return usage(o.command + (c.args ? " takes one argument" : " takes no arguments"));
    if (o.command == "event" && o.args[0].find('=') == std::string::npos)
      return usage("event takes NAME=VALUE");
    if (o.command == "rename" && o.args[0].empty()) return usage("rename needs a name");
    return std::nullopt;
  }
  return usage("unknown command " + o.command);
}

}  // namespace

int noAnswer(qvusb::Connection& c, const std::string& what, int timeoutMs) {
  while (auto m = c.receive(0)) std::fprintf(stderr, "qvusb: received %s\n", qvusb::describeMessage(*m).c_str());
  if (c.closed())
    std::fprintf(stderr, "qvusb: %s closed the connection while waiting for %s\n", c.describePeer().c_str(),
                 what.c_str());
  else
    std::fprintf(stderr, "qvusb: no %s from %s within %d ms\n", what.c_str(), c.describePeer().c_str(), timeoutMs);
  return kNoAnswer;
}

namespace {

constexpr int kDiscoverSeconds = 3;

int discover(const Options& o) {
  std::string error;
  auto servers = qvusb::discoverServers(o.seconds.value_or(kDiscoverSeconds), &error);
  if (!servers) {
    std::fprintf(stderr, "qvusb: %s\n", error.c_str());
    return kConnectFailed;
  }
  if (o.json)
    std::printf("%s\n", qvusb::discoveredJson(*servers).c_str());
  else if (servers->empty())
    std::fprintf(stderr, "qvusb: no server answered\n");
  else
    std::fputs(qvusb::discoveredText(*servers).c_str(), stdout);
  return kOk;
}

int run(const Options& o) {
  if (o.command == "discover") return discover(o);
  if (isAttachCommand(o.command)) return runAttach(o);
  std::string error;
  std::unique_ptr<qvusb::RelaySession> relayed;
  std::unique_ptr<qvusb::Connection> direct;
  qvusb::Connection* c = nullptr;
  if (o.relay) {
    qvusb::RelayOutcome outcome = qvusb::RelayOutcome::NoAnswer;
    relayed = qvusb::RelaySession::open(o.relayTarget, o.tls ? &o.tlsOptions : nullptr, o.timeoutMs, &outcome, &error);
    if (!relayed) {
      std::fprintf(stderr, "qvusb: %s\n", error.c_str());
      return outcome == qvusb::RelayOutcome::Refused ? kRefused : kConnectFailed;
    }
    c = &relayed->connection();
  } else {
    direct = qvusb::Connection::connect(o.host, o.port, o.tls ? &o.tlsOptions : nullptr, &error, o.timeoutMs);
    if (!direct) {
      std::fprintf(stderr, "qvusb: %s\n", error.c_str());
      return kConnectFailed;
    }
    c = direct.get();
  }
  c->setAutoLiveness(true);
  qvusb::Hello hello;
  std::copy(o.clientVersion.begin(), o.clientVersion.end(), hello.version);
  auto info = c->hello(hello, o.timeoutMs);
  if (!info) return noAnswer(*c, "server information", o.timeoutMs);
  if (isCatalogueCommand(o.command)) return runCatalogueCommand(*c, o);
  if (isDeviceCommand(o.command)) return runDeviceCommand(*c, o);

  if (o.command == "info") {
    if (o.json)
      std::printf("%s\n", qvusb::serverInfoJson(*info).c_str());
    else
      std::fputs(qvusb::serverInfoText(*info).c_str(), stdout);
    return kOk;
  }
  if (o.command == "echo") {
    auto start = std::chrono::steady_clock::now();
    if (!c->echo(o.timeoutMs)) return noAnswer(*c, "echo reply", o.timeoutMs);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (o.json)
      std::printf("{\"peer\":%s,\"roundTripMs\":%.3f}\n", qvusb::jsonString(c->describePeer()).c_str(), ms);
    else
      std::printf("Echo from %s in %.3f ms\n", c->describePeer().c_str(), ms);
    return kOk;
  }
  if (o.command == "reverse-list") {
    auto list = c->reverseClientList(o.timeoutMs);
    if (!list) return noAnswer(*c, "reverse client list", o.timeoutMs);
    auto names = qvusb::splitList(*list);
    if (o.json) {
      std::string out = "{\"reverseClients\":[";
      for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + qvusb::jsonString(names[i]);
      std::printf("%s]}\n", out.c_str());
    } else if (names.empty()) {
      std::printf("No reverse clients\n");
    } else {
      for (const auto& name : names) std::printf("%s\n", qvusb::printable(name).c_str());
    }
    return kOk;
  }

  const std::string& arg = o.args[0];
  bool sent = o.command == "rename"           ? c->rename(arg)
              : o.command == "event"          ? c->customEvent(arg)
              : o.command == "reverse-add"    ? c->addReverseClient(arg)
                                              : c->removeReverseClient(arg);
  if (!sent) {
    std::fprintf(stderr, "qvusb: cannot send the %s request to %s\n", o.command.c_str(), c->describePeer().c_str());
    return kNoAnswer;
  }
  if (!c->echo(o.timeoutMs)) return noAnswer(*c, "echo reply after the request", o.timeoutMs);
  static const struct {
    const char* command;
    const char* done;
  } kDone[] = {{"rename", "Asked %s to rename itself to %s\n"},
               {"event", "Sent custom event %s to %s\n"},
               {"reverse-add", "Asked %s to add reverse client %s\n"},
               {"reverse-remove", "Asked %s to remove reverse client %s\n"}};
  if (o.json) {
    std::printf("{\"ok\":true,\"command\":%s,\"argument\":%s,\"peer\":%s}\n", qvusb::jsonString(o.command).c_str(),
                qvusb::jsonString(arg).c_str(), qvusb::jsonString(c->describePeer()).c_str());
    return kOk;
  }
  for (const auto& d : kDone) {
    if (o.command != d.command) continue;
    if (o.command == "event")
      std::printf(d.done, qvusb::printable(arg).c_str(), c->describePeer().c_str());
    else
      std::printf(d.done, c->describePeer().c_str(), qvusb::printable(arg).c_str());
  }
  return kOk;
}

}  // namespace
}  // namespace qvtool

int main(int argc, char** argv) {
  qvtool::Options options;
  if (auto status = qvtool::parseArguments(argc, argv, options)) return *status;
  return qvtool::run(options);
}
