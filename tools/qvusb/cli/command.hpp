#pragma once
// What the files of the `qvusb` tool share: the parsed command line, the exit statuses and the
// report of a missing answer. Not part of the client library.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "relay_client.hpp"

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
  bool json = false;
  int timeoutMs = 5000;
  qvusb::TlsOptions tlsOptions;
  std::array<uint8_t, 3> clientVersion = {5, 5, 8};  // hubs are described only to 5.5.8 and later
  std::optional<int> count;    // watch: stop after this many descriptions
  std::optional<int> seconds;  // watch: stop after this long
  std::string outputFile;      // read: raw bytes here instead of a hex dump
  std::string inputFile;       // write: the bytes to send
  bool list = false;           // attach --list
  std::string host;
  int port = 0;
  bool relay = false;  // reach the server through a relay: relayTarget instead of host and port
  qvusb::RelayTarget relayTarget;
  std::string command;
  std::vector<std::string> args;
};

// The usage text (help.cpp), the commands it lists, and the help of one of them (nullopt for
// a word that is no command).
const char* usageText();
std::vector<std::string> commandNames();
std::optional<std::string> commandHelp(const std::string& command);

// Reports on stderr that `what` did not come, with whatever did arrive meanwhile (that often
// explains the silence); returns kNoAnswer.
int noAnswer(qvusb::Connection& c, const std::string& what, int timeoutMs);

// The catalogue commands (catalogue_commands.cpp): list, watch, nickname, ignore, unignore, ignored,
// password, claim-port, release-port, autoprobe.
bool isCatalogueCommand(const std::string& command);
// The problem with the arguments of a catalogue command, or nullopt when they are usable.
std::optional<std::string> catalogueArgumentProblem(const Options& o);
// Runs the command on a session that has said hello; returns the exit status.
int runCatalogueCommand(qvusb::Connection& c, const Options& o);

// The commands that use a device (device_commands.cpp): bind, control, read, write.
bool isDeviceCommand(const std::string& command);
std::optional<std::string> deviceArgumentProblem(const Options& o);
int runDeviceCommand(qvusb::Connection& c, const Options& o);

// `attach` (attach/attach_command.cpp): the device used by this machine's kernel through vhci_hcd. It
// connects by itself, after checking what it needs locally.
bool isAttachCommand(const std::string& command);
std::optional<std::string> attachArgumentProblem(const Options& o);
int runAttach(const Options& o);

}  // namespace qvtool
