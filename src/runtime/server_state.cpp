#include "runtime/server_state.hpp"

#include <limits.h>
#include <unistd.h>

#include <mutex>

namespace qv {
namespace {
std::mutex serialLock;
// Never destroyed, like the settings below: detached threads may read them while the process exits.
std::string& serialText() {
  static auto* text = new std::string;
  return *text;
}
}  // namespace

const char* flavourDisplayName(int flavour) {
  return flavour == 13 ? "Nimbrel (Optimized build)" : "Unknown (Optimized build)";
}

StartupSettings& startupSettings() {
  static auto* settings = new StartupSettings;
  return *settings;
}

std::atomic<ServerState>& serverState() {
  static std::atomic<ServerState> state{ServerState::Starting};
  return state;
}

std::string serverSerial() {
  std::lock_guard<std::mutex> guard(serialLock);
  return serialText();
}

void setServerSerial(std::string serial) {
  std::lock_guard<std::mutex> guard(serialLock);
  serialText() = std::move(serial);
}

std::optional<std::string> executablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::nullopt;
  return std::string(path, static_cast<size_t>(n));
}

std::string executableDir() {
  auto path = executablePath();
  if (!path) return "";
  auto slash = path->rfind('/');
  return slash == std::string::npos ? "" : path->substr(0, slash);
}

std::string executableName(const char* argv0) {
  std::string path = executablePath().value_or(argv0 ? argv0 : "qvusbd");
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace qv
