// The usage text of `qvusb`, made of the command table's entries in their lists, and the help of
// one command: its entry, with the synopses and the list's remark, so the two never disagree.

#include <algorithm>
#include <sstream>
#include <string_view>

#include "command.hpp"

namespace qvtool {
namespace {

// The usage text around the command table's entries: before them, the lists' headings, after them.
const char kUsageHead[] =
    "usage: qvusb [--tls] [--ca FILE | --insecure] [--cert FILE] [--key FILE] [--json]\n"
    "             [--timeout MS] [--client-version X.Y.Z] HOST[:PORT] COMMAND [ARGS]\n"
    "       qvusb discover [--seconds N] [--json]\n"
    "       qvusb [options] [--host HOST] [--port PORT] COMMAND [ARGS]\n"
    "       qvusb [options] --server NAME COMMAND [ARGS]\n"
    "       qvusb [options] --relay HOST[:PORT] --id ID --pin PIN COMMAND [ARGS]\n"
    "       qvusb help [COMMAND] | qvusb COMMAND --help | qvusb --version\n"
    "\n"
    "HOST is an IPv4 or IPv6 address or localhost; write IPv6 with a port as [::1]:7575.\n"
    "With --host (or for attach without HOST) the first word is the command; attach alone\n"
    "talks to localhost.\n"
    "Options may stand anywhere; \"--\" ends them (for a NAME that starts with '-').\n"
    "--server NAME finds the server announcing NAME on the local network (as discover\n"
    "shows it; TLS when it announces only TLS), anew for every session.\n"
    "PORT defaults to 7575, or 7574 with --tls. --ca, --cert, --key and --insecure imply\n"
    "--tls. Without --ca the server's certificate is trusted on first use: its SHA-256\n"
    "fingerprint is kept in ~/.config/qvusb/known_servers (root: /var/lib/qvusb/), and\n"
    "another certificate later is refused (exit 2); --insecure skips that check.\n"
    "--json prints JSON for programs.\n"
    "DEVICE is a device address of the list (23), VID:PID or VID:PID:SERIAL (hex ids),\n"
    "nickname:NAME, or port:PARENT.PORT (the parent hub's address and the port, as list\n"
    "shows them); one that means several devices is an error that lists them.\n"
    "--client-version is the version this client announces (default 5.5.8); hubs are\n"
    "described only to 5.5.8 and later.\n"
    "--relay reaches a server behind a router through the relay server HOST (UDP PORT,\n"
    "default 443), asking for the server's relay id and PIN (Base58, as the server logs\n"
    "them); the session then runs over a link punched through both routers (--tls as usual).\n"
    "\n";

// The lines of the usage text's head that say what DEVICE is, for the help of a command taking one.
std::string deviceNote() {
  const std::string head = kUsageHead;
  const auto start = head.find("DEVICE is");
  return head.substr(start, head.find("--client-version", start) - start);
}

struct List {
  Section section;
  const char* heading;
  const char* note;  // the list's own remark, e.g. what ADDRESS means; in the heading in parentheses
};
const List kLists[] = {
    {Section::Session, "commands", ""},
    {Section::Catalogue, "device catalogue", "VID and PID are hex"},
    {Section::Device, "using a device", "numbers are decimal or 0x-hex; HEXDATA is hex digits in pairs"},
    {Section::Kernel, "using a device through this machine's kernel", "root, module vhci-hcd"},
};

const char kUsageTail[] =
    "exit status: 0 done, 1 usage error, 2 cannot connect (discover: multicast DNS cannot\n"
    "start), 3 no answer or protocol error,\n"
    "4 refused by the server (or by the relay: no server with that id and PIN), 5 bind\n"
    "refused (the result code is printed), 6 the transfer failed (its status is printed),\n"
    "7 the device was taken by another client or unbound by the server while held, 8 attach cannot use this machine's vhci_hcd (module missing, not\n"
    "root, no free port)\n";

std::string composeUsage() {
  std::string out = kUsageHead;
  for (const auto& c : commands())
    if (c.section == Section::Discover) out += std::string(c.usage) + "\n";
  for (const auto& list : kLists) {
    out += std::string(list.heading) + (*list.note ? std::string(" (") + list.note + ")" : "") + ":\n";
    for (const auto& c : commands())
      if (c.section == list.section) out += c.usage;
    out += "\n";
  }
  return out + kUsageTail;
}

const List* listOf(Section section) {
  for (const auto& list : kLists)
    if (list.section == section) return &list;
  return nullptr;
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

const std::string& usageText() {
  static const std::string text = composeUsage();
  return text;
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const auto& c : commands()) names.push_back(c.name);
  return names;
}

std::optional<std::string> commandHelp(const std::string& command) {
  const Command* c = findCommand(command);
  if (!c) return std::nullopt;
  std::string out;
  if (c->section == Section::Discover) {
    out = "usage: qvusb discover [--seconds N] [--json]\n\n" + std::string(c->usage);
  } else {
    // An entry may hold several synopsis lines (attach ADDRESS, attach --list): each starts in
    // the third column, its description lines further right.
    std::string usage;
    std::istringstream in(c->usage);
    for (std::string line; std::getline(in, line);) {
      if (line.size() <= 2 || line[2] == ' ') continue;
      for (const auto& synopsis : synopses(line))
        usage += (usage.empty() ? "usage: " : "       ") +
                 std::string(c->server == Server::Local  ? "qvusb [options] [--host HOST[:PORT]] "
                             : c->server == Server::None ? "qvusb "
                                                         : "qvusb [options] HOST[:PORT] ") +
                 synopsis + "\n";
    }
    out = usage + "\n" + c->usage;
    const List* list = listOf(c->section);
    if (list && *list->note) out += "\n" + std::string(list->note) + ".\n";
    if (std::string_view(c->usage).find("DEVICE") != std::string_view::npos) out += "\n" + deviceNote();
  }
  return out + "\nOptions and exit status: qvusb --help; the manual: man qvusb.\n";
}

}  // namespace qvtool
