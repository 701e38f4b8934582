#include "runtime/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"

namespace qv {
namespace {

constexpr const char* kLicence =
    "Quorvane USB Server %u.%u.%u\n"
    "Copyright (c) Quorvane. All rights reserved.\n"
    "\n"
    "This software is licensed, not sold, for use on the appliance it ships with.\n"
    "You may run it to share the USB devices attached to that appliance with client\n"
    "computers on your network. You may not sell, sublicense or redistribute it\n"
    "separately, and you may not remove these notices.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED. IN NO EVENT SHALL THE AUTHORS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY ARISING FROM THE USE OF THE SOFTWARE.\n";

// Opens the -r target; false with errno set on failure.
bool openLogTarget(const std::string& name, const std::string& exeDir, std::string& resolved) {
  if (name == "stdout") {
    resolved = name;
    setLogStream(stdout, false);
    return true;
  }
  if (name == "stderr") {
    resolved = name;
    setLogStream(stderr, false);
    return true;
  }
  // A bare file name goes next to the executable, whatever the working directory.
  resolved = name.find('/') == std::string::npos && !exeDir.empty() ? exeDir + "/" + name : name;
  // The log may show client addresses and names: never wider than owner read/write, group read.
  int fd = open(resolved.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  FILE* stream = fdopen(fd, "a");
  if (!stream) {
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  setLogStream(stream, true);
  return true;
}

}  // namespace

void printUsage(const char* argv0) {
  std::string name = executableName(argv0);
  printf("%s v%d.%d.%d\n", name.c_str(), kVersionMajor, kVersionMinor, kVersionPatch);
  printf("Quorvane USB Server for %s\n", flavourDisplayName(kBuildFlavour));
  printf("Use USB Devices over the network\n");
  printf("usage: %s [-bhliqnu] [-c <configuration file>] [-r <log file>]\n", name.c_str());
  printf("\noptions:\n");
  printf("   -b run as daemon in the background\n");
  printf("   -c configuration file\n");
  printf("   -h display this usage\n");
  printf("   -l display license text\n");
  printf("   -i prefer ipv6 (dual/stack)\n");
  printf("   -r log to file instead of syslog\n");
  printf("\n");
  fflush(stdout);
}

CommandLine parseCommandLine(int argc, char** argv, const std::string& exeDir) {
  CommandLine cl;
  opterr = 0;
  optind = 1;
  int opt;
  while (!cl.exitCode && (opt = getopt(argc, argv, ":hliboud:c:r:s")) != -1) {
    switch (opt) {
      case 'h':
        printUsage(argv[0]);
        cl.exitCode = ExitCode::Ok;
        break;
      case 'l':
        printf(kLicence, kVersionMajor, kVersionMinor, kVersionPatch);
        fflush(stdout);
        cl.exitCode = ExitCode::Ok;
        break;
      case 'i':
        cl.preferIPv6 = true;
        break;
      case 'b':
        cl.daemonMode = true;
        break;
      case 'o':
      case 's':
        break;
      case 'u':
        cl.upgradeOnly = true;
        break;
      case 'd':
        cl.deviceNodeDir = optarg;
        break;
      case 'c':
        cl.configPath = optarg;
        break;
      case 'r': {
        std::string resolved;
        if (!openLogTarget(optarg, exeDir, resolved)) {
          int err = errno;
          fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", resolved.c_str(), err,
                  strerror(err));
          printUsage(argv[0]);
          cl.exitCode = ExitCode::CommandLineError;
        } else {
          cl.logPath = resolved;
        }
        break;
      }
      case ':':
        fprintf(stderr, "ERROR, Option -%c requires an operand\n\n", optopt);
        printUsage(argv[0]);
        cl.exitCode = ExitCode::CommandLineError;
        break;
      default:
        fprintf(stderr, "ERROR, Unrecognized option: -%c\n\n", optopt);
        printUsage(argv[0]);
        cl.exitCode = ExitCode::CommandLineError;
        break;
    }
  }
  return cl;
}

}  // namespace qv
