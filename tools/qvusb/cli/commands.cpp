// The command table of `qvusb`: one row per command, in the order of the usage text. A new
// command is one row here; the usage text, `help COMMAND`, the parser and the dispatch follow.
// The manual (man/qvusb.1.scd) and the bash completion (dist/bash-completion/qvusb) list the
// same commands; a unit test holds them to this table.

#include <algorithm>

#include "command.hpp"

namespace qvtool {
namespace {

constexpr Command kCommands[] = {
    {"discover", Section::Discover,
     "discover lists the servers that announce themselves on the local network (multicast\n"
     "DNS, plain and TLS), one line each: name, host, address, port, TLS or plain, serial,\n"
     "separated by tabs. It listens for N seconds (default 3).\n",
     Server::None, kTakesNothing, session::checkDiscover, session::discover},  // its check allows --seconds

    {"info", Section::Session,
     "  info                     show the server's name, version, session and relay state\n",
     Server::OnLine, kTakesNothing, session::check, session::info},
    {"echo", Section::Session,
     "  echo                     measure one round trip\n",
     Server::OnLine, kTakesNothing, session::check, onSession<session::echo>},
    {"rename", Section::Session,
     "  rename NAME              rename the server\n",
     Server::OnLine, kTakesNothing, session::check, onSession<session::request>},
    {"event", Section::Session,
     "  event NAME=VALUE         set (empty VALUE) or remove (VALUE REMOVE) a custom event setting\n",
     Server::OnLine, kTakesNothing, session::check, onSession<session::request>},
    {"reverse-add", Section::Session,
     "  reverse-add HOST[:PORT]  ask the server to connect to a reverse client\n",
     Server::OnLine, kTakesNothing, session::check, onSession<session::request>},
    {"reverse-remove", Section::Session,
     "  reverse-remove HOST[:PORT]\n"
     "                           ask the server to drop that reverse client\n",
     Server::OnLine, kTakesNothing, session::check, onSession<session::request>},
    {"reverse-list", Section::Session,
     "  reverse-list             list the reverse clients\n",
     Server::OnLine, kTakesNothing, session::check, onSession<session::reverseList>},

    {"list", Section::Catalogue,
     "  list [DEVICE...]         list the shared devices (only those the DEVICEs mean)\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::list>},
    {"watch", Section::Catalogue,
     "  watch [--count N] [--seconds S]\n"
     "                           print each device description the server pushes; stop after N\n"
     "                           of them or S seconds, otherwise when interrupted\n",
     Server::OnLine, kTakesWatchLimits, catalogue::check, onSession<catalogue::watch>},
    {"nickname", Section::Catalogue,
     "  nickname DEVICE NAME     give a device a nickname (at most 63 bytes, no comma or line\n"
     "                           break); an empty NAME removes it\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::nickname>},
    {"ignore", Section::Catalogue,
     "  ignore VID/PID[/SERIAL]  stop sharing a device (and keep it out)\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::ignoreOrUnignore>},
    {"unignore", Section::Catalogue,
     "  unignore VID/PID[/SERIAL]\n"
     "                           remove that entry from the ignore list\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::ignoreOrUnignore>},
    {"ignored", Section::Catalogue,
     "  ignored                  show the ignore list\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::ignored>},
    {"password", Section::Catalogue,
     "  password DEVICE PASSWORD\n"
     "                           store a device password (at most 127 bytes); the server keeps\n"
     "                           it for this connection only, so this checks that it takes it\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::password>},
    {"claim-port", Section::Catalogue,
     "  claim-port DEVICE        keep kernel drivers off the port the device is plugged into\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::port>},
    {"release-port", Section::Catalogue,
     "  release-port DEVICE      give that port back\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::port>},
    {"autoprobe", Section::Catalogue,
     "  autoprobe on|off         switch the kernel's driver autoprobe\n",
     Server::OnLine, kTakesNothing, catalogue::check, onSession<catalogue::autoprobe>},

    {"bind", Section::Device,
     "  bind DEVICE              hold the device until interrupted (Ctrl-C or SIGTERM unbinds it);\n"
     "                           shows when another client takes it or the server unbinds it\n",
     Server::OnLine, kTakesFiles, device::check, onSession<device::holdBinding>},
    {"control", Section::Device,
     "  control DEVICE bmRequestType bRequest wValue wIndex wLength [HEXDATA]\n"
     "                           bind, one control transfer (HEXDATA for OUT requests), unbind\n",
     Server::OnLine, kTakesFiles, device::check, onSession<device::oneTransfer>},
    {"read", Section::Device,
     "  read DEVICE ENDPOINT LENGTH [-o FILE]\n"
     "                           bind, one bulk IN transfer (hex dump, or raw bytes to FILE), unbind\n",
     Server::OnLine, kTakesFiles, device::check, onSession<device::oneTransfer>},
    {"write", Section::Device,
     "  write DEVICE ENDPOINT HEXDATA | write DEVICE ENDPOINT -i FILE\n"
     "                           bind, one bulk OUT transfer, unbind\n",
     Server::OnLine, kTakesFiles, device::check, onSession<device::oneTransfer>},

    // attach has always let -o and -i pass unused.
    {"attach", Section::Kernel,
     "  attach [--take] [--no-readahead] DEVICE\n"
     "                           bind the device and attach it to a vhci_hcd port, so that the\n"
     "                           kernel's own drivers use it; stays in the foreground, and\n"
     "                           Ctrl-C or SIGTERM detaches and unbinds it; --take kicks a\n"
     "                           client that holds the device; --no-readahead asks a storage\n"
     "                           device for each stage of a command only when the kernel does\n"
     "  attach --persist [--take] [--retry-refused] [--retry-max S] DEVICE...\n"
     "                           keep every device attached: reconnect after a lost connection\n"
     "                           (1 s, doubling to S, default 30), wait for a pulled device or one\n"
     "                           another client holds, one line per change (--json: JSON lines);\n"
     "                           Ctrl-C, SIGTERM or SIGHUP detaches them all\n"
     "  attach --list            show the vhci ports in use, what qvusb attached there, and the\n"
     "                           devices it is waiting for\n",
     Server::Local, kTakesPortList | kTakesFiles | kTakesPersist | kTakesReadahead, attach::check, attach::run},
    {"detach", Section::Kernel,
     "  detach PORT|DEVICE|--all\n"
     "                           end an attachment of another qvusb attach: by vhci port, by the\n"
     "                           device, or all of them; a port whose qvusb is gone is detached\n"
     "                           directly\n",
     Server::None, kTakesNothing, detach::check, detach::run},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command* findCommand(std::string_view name) {
  auto it = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const Command& c) { return name == c.name; });
  return it == std::end(kCommands) ? nullptr : &*it;
}

}  // namespace qvtool
