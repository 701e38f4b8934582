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
#include "tool.hpp"

namespace qvtool {
namespace {

constexpr int kPlainPort = 7575, kTlsPort = 7574;

const char kUsageText[] =
    "usage: qvusb [--tls] [--ca FILE] [--cert FILE] [--key FILE] [--json] [--timeout MS]\n"
    "             [--client-version X.Y.Z] HOST[:PORT] COMMAND [ARGS]\n"
    "       qvusb discover [--seconds N] [--json]\n"
    "       qvusb [options] [--host HOST] [--port PORT] COMMAND [ARGS]\n"
    "       qvusb [options] --relay HOST[:PORT] --id ID --pin PIN COMMAND [ARGS]\n"
    "\n"
    "HOST is an IPv4 or IPv6 address or localhost; write IPv6 with a port as [::1]:7575.\n"
    "With --host (or for attach without HOST) the first word is the command; attach alone\n"
    "talks to localhost.\n"
    "Options may stand anywhere; \"--\" ends them (for a NAME that starts with '-').\n"
    "PORT defaults to 7575, or 7574 with --tls. --ca, --cert and --key imply --tls;\n"
    "without --ca the server's certificate is not verified. --json prints JSON for programs.\n"
    "--client-version is the version this client announces (default 5.5.8); hubs are\n"
    "described only to 5.5.8 and later.\n"
    "--relay reaches a server behind a router through the relay server HOST (UDP PORT,\n"
    "default 443), asking for the server's relay id and PIN (Base58, as the server logs\n"
    "them); the session then runs over a link punched through both routers (--tls as usual).\n"
    "\n"
    "discover lists the servers that announce themselves on the local network (multicast\n"
    "DNS, plain and TLS), one line each: name, host, address, port, TLS or plain, serial,\n"
    "separated by tabs. It listens for N seconds (default 3).\n"
    "\n"
    "commands:\n"
    "  info                     show the server's name, version, session and relay state\n"
    "  echo                     measure one round trip\n"
    "  rename NAME              rename the server\n"
    "  event NAME=VALUE         set (empty VALUE) or remove (VALUE REMOVE) a custom event setting\n"
    "  reverse-add HOST[:PORT]  ask the server to connect to a reverse client\n"
    "  reverse-remove HOST[:PORT]\n"
    "  reverse-list             list the reverse clients\n"
    "\n"
    "device catalogue (ADDRESS is the device address of the list, VID and PID are hex):\n"
    "  list                     list the shared devices\n"
    "  watch [--count N] [--seconds S]\n"
    "                           print each device description the server pushes; stop after N\n"
    "                           of them or S seconds, otherwise when interrupted\n"
    "  nickname ADDRESS NAME    give a device a nickname (at most 63 bytes, no comma or line\n"
    "                           break); an empty NAME removes it\n"
    "  ignore VID/PID[/SERIAL]  stop sharing a device (and keep it out)\n"
    "  unignore VID/PID[/SERIAL]\n"
    "                           remove that entry from the ignore list\n"
    "  ignored                  show the ignore list\n"
    "  password ADDRESS PASSWORD\n"
    "                           store a device password (at most 127 bytes); the server keeps\n"
    "                           it for this connection only, so this checks that it takes it\n"
    "  claim-port ADDRESS       keep kernel drivers off the port the device is plugged into\n"
    "  release-port ADDRESS     give that port back\n"
    "  autoprobe on|off         switch the kernel's driver autoprobe\n"
    "\n"
    "using a device (numbers are decimal or 0x-hex; HEXDATA is hex digits in pairs):\n"
    "  bind ADDRESS             hold the device until interrupted (Ctrl-C or SIGTERM unbinds it);\n"
    "                           shows when another client takes it or the server unbinds it\n"
    "  control ADDRESS bmRequestType bRequest wValue wIndex wLength [HEXDATA]\n"
    "                           bind, one control transfer (HEXDATA for OUT requests), unbind\n"
    "  read ADDRESS ENDPOINT LENGTH [-o FILE]\n"
    "                           bind, one bulk IN transfer (hex dump, or raw bytes to FILE), unbind\n"
    "  write ADDRESS ENDPOINT HEXDATA | write ADDRESS ENDPOINT -i FILE\n"
    "                           bind, one bulk OUT transfer, unbind\n"
    "\n"
    "using a device through this machine's kernel (root, module vhci-hcd):\n"
    "  attach ADDRESS           bind the device and attach it to a vhci_hcd port, so that the\n"
    "                           kernel's own drivers use it; stays in the foreground, and\n"
    "                           Ctrl-C or SIGTERM detaches and unbinds it\n"
    "  attach --list            show the vhci ports in use and what qvusb attached there\n"
    "\n"
    "exit status: 0 done, 1 usage error, 2 cannot connect (discover: multicast DNS cannot\n"
    "start), 3 no answer or protocol error,\n"
    "4 refused by the server (or by the relay: no server with that id and PIN), 5 bind\n"
    "refused (the result code is printed), 6 the transfer failed (its status is printed),\n"
    "7 the device was taken by another client or unbound by the server while held, 8 attach cannot use this machine's vhci_hcd (module missing, not\n"
    "root, no free port)\n";

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "qvusb: %s\n", problem.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

std::optional<int> parseNumber(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int value = std::atoi(text.c_str());
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Returns an exit status when the command line is unusable.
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
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsageText, stdout);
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
