#pragma once
#include <optional>
#include <string>

#include "runtime/exit_codes.hpp"

namespace qv {

struct CommandLine {
  std::optional<ExitCode> exitCode;  // set when parsing decided the process ends (-h, -l, errors)
  bool upgradeOnly = false;     // -u
  bool daemonMode = false;      // -b
  bool preferIPv6 = false;      // -i
  std::optional<std::string> configPath;  // -c
  std::optional<std::string> deviceNodeDir;  // -d
  std::optional<std::string> logPath;  // -r, as resolved ("stdout", "stderr" or a file path)
};

// Parses with the option string ":hliboud:c:r:s". Prints usage, licence and errors itself; opens
// the -r log (file mode 0640 at most) and hands it to the logging facility. `exeDir` is where a
// bare -r file name goes.
CommandLine parseCommandLine(int argc, char** argv, const std::string& exeDir);

void printUsage(const char* argv0);

}  // namespace qv
