// Device event hooks. A hook is found by trying up to four keys (event.vid.pid, the built-in
// table, event.vid, event), each a case-insensitive lookup in the settings store; the command is
// then either carried out by the server itself (set-configuration remap, port power cycle) or run
// through the shell on the calling thread.
//
// A remapped set-configuration goes to syncSetConfig, which gives the "onSetConfiguration" hook
// its say like any other configuration change, except when the remap is that hook's own command:
// then the hook step is skipped, so the hook is carried out once and cannot re-enter itself.

#include "sharing/device_hooks.hpp"

#include <strings.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "config/config_store.hpp"
#include "runtime/logging.hpp"
#include "sharing/device_control.hpp"
#include "usb/hub_ports.hpp"

namespace qv {
namespace {

constexpr std::size_t kNumConfigurationsOffset = 17;

std::atomic<long long> powerCycleDelayMs{5000};

bool containsNoCase(const char* text, const char* word) {
  if (!text) return false;
  std::string haystack(text);
  for (char& c : haystack) c = char(std::tolower(static_cast<unsigned char>(c)));
  return haystack.find(word) != std::string::npos;
}

// The command of a built-in hook for this device and event, if it has one.
std::optional<std::string> builtInHook(const char* event, std::uint16_t vendorId, std::uint16_t productId,
                                       const char* productName) {
  const bool onReset = strcasecmp(event, "onReset") == 0;
  const bool onUnbind = strcasecmp(event, "onUnbind") == 0;
  // Force-feedback wheels lose their calibration when reset, and some fail to come back at all.
  if (onReset) {
    if (vendorId == 0x046d && (containsNoCase(productName, "wheel") || containsNoCase(productName, "driving")))
      return std::string();
    if (vendorId == 0x044f && containsNoCase(productName, "wheel")) return std::string();
    if (vendorId == 0x9886 && productId == 0x0001) return std::string();
  }
  // These devices only work again after a power cycle once a client has let go of them.
  if (onUnbind) {
    if (vendorId == 0x088e || (vendorId == 0x1677 && productId == 0x0054) ||
        (vendorId == 0x110a && productId == 0x0407))
      return std::string("power_cycle_port");
  }
  return std::nullopt;
}

struct FoundHook {
  std::string command;
  std::string key;  // the key named in the log lines
};

std::optional<FoundHook> findHook(const char* event, std::uint16_t vendorId, std::uint16_t productId,
                                  const char* productName) {
  char full[32];
  std::snprintf(full, sizeof full, "%s.%04x.%04x", event, vendorId, productId);
  if (auto value = config().getString(full)) return FoundHook{*value, full};
  if (auto value = builtInHook(event, vendorId, productId, productName)) return FoundHook{*value, full};
  char vendorOnly[32];
  std::snprintf(vendorOnly, sizeof vendorOnly, "%s.%04x", event, vendorId);
  if (auto value = config().getString(vendorOnly)) return FoundHook{*value, vendorOnly};
  if (auto value = config().getString(event)) return FoundHook{*value, event};
  return std::nullopt;
}

bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// "echo N > .../bConfigurationValue" or "cat .../bNumConfigurations > .../bConfigurationValue",
// carried out as a usbfs set-configuration instead of a sysfs write.
HookResult remapSetConfiguration(const std::string& command, std::uint32_t address, const std::uint8_t* descriptors,
                                 HookStep hook) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (words.size() < 2) {
    at = command.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    const std::size_t end = command.find_first_of(" \t", at);
    words.push_back(command.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  const std::string first = words.empty() ? std::string() : words[0];
  if (first != "echo" && first != "cat") {
    logError("Failed to remap set config parse (cat/echo '%s')", first.c_str());
    return HookResult::Failed;
  }
  if (words.size() < 2) {
    logError("Failed to remap set config parse (%s)", command.c_str());
    return HookResult::Failed;
  }
  const std::string& word = words[1];
  int value;
  if (word.find("bNumConfigurations") != std::string::npos) {
    // Without the descriptors there is nothing to read the count from.
    if (!descriptors) {
      logError("Failed to remap set config parse (%s)", command.c_str());
      return HookResult::Failed;
    }
    value = descriptors[kNumConfigurationsOffset];
  } else {
    const char* digits = word.c_str();
    if (*digits == '\'' || *digits == '"') ++digits;
    value = std::atoi(digits);
  }
  const int rc = syncSetConfig(address, value == 0 ? -1 : value, hook);
  if (rc != 0) {
    const int magnitude = rc < 0 ? -rc : rc;
    logError("Call to syncSetConfig %d Failed with err %d (%s)", value, magnitude, strerror(magnitude));
    return HookResult::Failed;
  }
  logInfo("Successfully remapped and executed \"%s\"", command.c_str());
  return HookResult::Handled;
}

}  // namespace

void setPowerCycleDelay(std::chrono::milliseconds delay) { powerCycleDelayMs = delay.count(); }

HookResult runDeviceHook(const char* event, std::uint16_t vendorId, std::uint16_t productId,
                         const char* productName, const char* sysfsPath, std::uint32_t address,
                         const std::uint8_t* descriptors, const std::vector<Placeholder>& variables,
                         int* exitStatus) {
  std::optional<FoundHook> hook = findHook(event, vendorId, productId, productName);
  if (!hook) return HookResult::None;

  char vendorText[5], productText[5];
  std::snprintf(vendorText, sizeof vendorText, "%04x", vendorId);
  std::snprintf(productText, sizeof productText, "%04x", productId);
  std::vector<Placeholder> own;
  if (sysfsPath) own.push_back({"$DEVPATH$", sysfsPath, false});
  own.push_back({"$ADDRESS$", std::to_string(address), false});
  own.push_back({"$VENDOR_ID$", vendorText, false});
  own.push_back({"$PRODUCT_ID$", productText, false});
  // "#continue" is looked for before the caller's values go in, so no text a client chose can
  // turn a handled event into one the server carries out as well.
  const std::string operatorCommand = applyPlaceholders(hook->command, own);
  const bool continues = operatorCommand.find("#continue") != std::string::npos;
  const std::string command = applyPlaceholders(operatorCommand, variables);

  if (endsWith(command, "/bConfigurationValue")) {
    const bool ownEvent = strcasecmp(event, "onSetConfiguration") == 0;
    return remapSetConfiguration(command, address, descriptors, ownEvent ? HookStep::Skip : HookStep::Run);
  }

  if (strcasecmp(command.c_str(), "power_cycle_port") == 0) {
    switchHubPortPower(address, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(powerCycleDelayMs.load()));
    switchHubPortPower(address, true);
    return HookResult::Handled;
  }

  errno = 0;
  const int status = runCommand(command);
  const int err = errno;
  if (status == -1) {
    logError("Error %d executing hook \"%s\" for %s", err, command.c_str(), hook->key.c_str());
    return HookResult::Failed;
  }
  if (continues)
    logInfo("Executed \"%s\" for %s, continuing", command.c_str(), hook->key.c_str());
  else
    logInfo("Executed \"%s\" for %s", command.c_str(), hook->key.c_str());
  if (exitStatus) {
    if (WIFSIGNALED(status)) {
      logError("Error %d (%s) unhandled signal %d:%d running hook", err, strerror(err), (status >> 8) & 0xff,
               status & 0x7f);
      *exitStatus = -1;
    } else if (WIFEXITED(status)) {
      *exitStatus = WEXITSTATUS(status);
    }
  }
  return continues ? HookResult::Continue : HookResult::Handled;
}

}  // namespace qv
