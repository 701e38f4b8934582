// The usage text of `qvusb`, and the help of one command taken from it: a command's entry is its
// line in one of the command lists of the text and the lines indented below it, so the two never
// disagree.

#include <algorithm>
#include <cstring>
#include <sstream>

#include "command.hpp"

namespace qvtool {
namespace {

const char kUsageText[] =
    "usage: qvusb [--tls] [--ca FILE] [--cert FILE] [--key FILE] [--json] [--timeout MS]\n"
    "             [--client-version X.Y.Z] HOST[:PORT] COMMAND [ARGS]\n"
    "       qvusb discover [--seconds N] [--json]\n"
    "       qvusb [options] [--host HOST] [--port PORT] COMMAND [ARGS]\n"
    "       qvusb [options] --relay HOST[:PORT] --id ID --pin PIN COMMAND [ARGS]\n"
    "       qvusb help [COMMAND] | qvusb COMMAND --help | qvusb --version\n"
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
    "                           ask the server to drop that reverse client\n"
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


constexpr std::size_t kDescriptionColumn = 27;

struct Entry {
  std::string command;
  std::vector<std::string> lines;
  std::string note;  // the list's own remark, e.g. what ADDRESS means
};

// Every command entry of the lists between "commands:" and "exit status:", in order.
std::vector<Entry> entries() {
  std::vector<Entry> out;
  std::istringstream in(kUsageText);
  std::string line, note;
  bool inLists = false;
  while (std::getline(in, line)) {
    if (line == "commands:") inLists = true;
    if (line.rfind("exit status:", 0) == 0) break;
    if (!inLists || line.empty()) continue;
    if (line.back() == ':' && line[0] != ' ') {
      auto open = line.find('('), close = line.rfind(')');
      note = open != std::string::npos && close != std::string::npos && close > open
                 ? line.substr(open + 1, close - open - 1)
                 : "";
    } else if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
      out.push_back({line.substr(2, line.find(' ', 2) == std::string::npos ? std::string::npos : line.find(' ', 2) - 2),
                     {line},
                     note});
    } else if (!out.empty() && line.size() > kDescriptionColumn &&
               line.find_first_not_of(' ') == kDescriptionColumn) {
      out.back().lines.push_back(line);
    }
  }
  return out;
}

// The paragraph of the text that starts with `word ` (discover has one instead of an entry).
std::string paragraph(const std::string& word) {
  const char* text = kUsageText;
  const char* start = std::strstr(text, ("\n\n" + word + " ").c_str());
  if (!start) return "";
  start += 2;
  const char* end = std::strstr(start, "\n\n");
  return std::string(start, end ? end + 1 : start + std::strlen(start));
}

// The synopsis part of an entry's first line: up to the description, split at " | ".
std::vector<std::string> synopses(const std::string& first) {
  std::string s = first.substr(2);
  auto gap = s.find("  ");
  if (gap != std::string::npos) s.resize(gap);
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    auto bar = s.find(" | ", at);
    out.push_back(s.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 3;
  }
}

}  // namespace

const char* usageText() { return kUsageText; }

std::vector<std::string> commandNames() {
  std::vector<std::string> names{"discover"};
  for (const auto& e : entries())
    if (std::find(names.begin(), names.end(), e.command) == names.end()) names.push_back(e.command);
  return names;
}

std::optional<std::string> commandHelp(const std::string& command) {
  std::string out;
  if (command == "discover") {
    out = "usage: qvusb discover [--seconds N] [--json]\n\n" + paragraph("discover");
  } else {
    std::string usage, body, note;
    for (const auto& e : entries()) {
      if (e.command != command) continue;
      for (const auto& synopsis : synopses(e.lines[0]))
        usage += (usage.empty() ? "usage: " : "       ") +
                 std::string(command == "attach" ? "qvusb [options] [--host HOST[:PORT]] " : "qvusb [options] HOST[:PORT] ") +
                 synopsis + "\n";
      for (const auto& line : e.lines) body += line + "\n";
      note = e.note;
    }
    if (usage.empty()) return std::nullopt;
    out = usage + "\n" + body;
    if (!note.empty()) out += "\n" + note + ".\n";
  }
  return out + "\nOptions and exit status: qvusb --help; the manual: man qvusb.\n";
}

}  // namespace qvtool
