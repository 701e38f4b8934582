#pragma once
// Process-wide values worked out at start-up and read by the other subsystems.

#include <atomic>
#include <optional>
#include <string>

namespace qv {

inline constexpr unsigned kVersionMajor = 4;
inline constexpr unsigned kVersionMinor = 8;
inline constexpr unsigned kVersionPatch = 4;
inline constexpr const char* kProductName = "Quorvane USB Server";
// Target platform of this build and its display name.
inline constexpr int kBuildFlavour = 13;
const char* flavourDisplayName(int flavour);

// Build-dependent defaults of settings.
inline constexpr const char* kDefaultServerName = "Nimbrel";
inline constexpr const char* kDefaultAutoAttachToKernel = "1";

enum class ServerState : int { Starting = 0, Initialised = 1, Running = 4, Stopped = 5, Failed = 6 };

// Settings taken once at start-up (changes need a restart) and the command line switches.
struct StartupSettings {
  bool daemonMode = false;
  bool preferIPv6 = false;
  std::string deviceNodeDir;  // -d, else the executable's directory
  std::optional<std::string> sslCert, sslCAFile, sslCRLFile;
  bool sslUseClientCerts = false;
  bool remoteAdmin = false;
  std::optional<std::string> remoteAdminPassword;
  bool hideClientInfo = false;
  int pingTimeout = 9;
  bool traceMsgs = false;
  int controlTimeout = 3;
};

StartupSettings& startupSettings();
std::atomic<ServerState>& serverState();

// "qz" + the processor serial; empty until start-up has worked it out, never changed afterwards.
std::string serverSerial();
void setServerSerial(std::string serial);

// The running executable ("/proc/self/exe"), and its directory ("" if unknown).
std::optional<std::string> executablePath();
std::string executableDir();
// The executable's file name without directories.
std::string executableName(const char* argv0);

}  // namespace qv
