#pragma once
// What the files of the `qvusb` tool share: the parsed command line, the exit statuses and the
// report of a missing answer. Not part of the client library.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"

namespace qvtool {

enum Exit { kOk = 0, kUsage = 1, kConnectFailed = 2, kNoAnswer = 3, kRefused = 4 };

struct Options {
  bool tls = false;
  bool json = false;
  int timeoutMs = 5000;
  qvusb::TlsOptions tlsOptions;
  std::array<uint8_t, 3> clientVersion = {5, 5, 8};  // hubs are described only to 5.5.8 and later
  std::optional<int> count;    // watch: stop after this many descriptions
  std::optional<int> seconds;  // watch: stop after this long
  std::string host;
  int port = 0;
  std::string command;
  std::vector<std::string> args;
};

// Reports on stderr that `what` did not come, with whatever did arrive meanwhile (that often
// explains the silence); returns kNoAnswer.
int noAnswer(qvusb::Connection& c, const std::string& what, int timeoutMs);

// The catalogue commands (tool_catalogue.cpp): list, watch, nickname, ignore, unignore, ignored,
// password, claim-port, release-port, autoprobe.
bool isCatalogueCommand(const std::string& command);
// The problem with the arguments of a catalogue command, or nullopt when they are usable.
std::optional<std::string> catalogueArgumentProblem(const Options& o);
// Runs the command on a session that has said hello; returns the exit status.
int runCatalogueCommand(qvusb::Connection& c, const Options& o);

}  // namespace qvtool
