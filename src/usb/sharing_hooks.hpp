#pragma once
// What the usb side asks of the sharing layer: the operator's device hooks, the holder of a bound
// device, the removal of a device and the unignore permission. src/usb sits below src/sharing
// and includes none of its headers; the sharing layer installs these calls (installSharingHooks
// in sharing/usb_hooks.hpp) before anything is registered, described or removed.
//
// Until then, and in programs that leave the sharing layer out, each entry behaves as if no
// device were shared: no hook is configured, nothing is bound, a removal does nothing, an
// unignore is allowed. None is called with the device list locked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/script_runner.hpp"
#include "usb/device_description.hpp"

namespace qv {

// The outcome of a device hook (sharing/device_hooks.hpp): none configured, carried out, failed,
// or carried out and the server goes on with its own action ("#continue").
enum class HookResult : int { None = 0, Handled = 1, Failed = 2, Continue = 3 };

struct SharingHooks {
  // runDeviceHook (sharing/device_hooks.hpp), with the same arguments; blocks until the command
  // ends.
  HookResult (*runDeviceHook)(const char* event, std::uint16_t vendorId, std::uint16_t productId,
                              const char* productName, const char* sysfsPath, std::uint32_t address,
                              const std::uint8_t* descriptors, const std::vector<Placeholder>& variables,
                              int* exitStatus);
  // Who holds device `address`, if it is bound (boundClientOf, sharing/binding.hpp): taken under
  // the binding list lock, then the connection list lock inside it.
  std::optional<BoundClient> (*boundClient)(std::uint32_t address);
  // A device that left the bus: its removal (with the unplug hook) posted to the DeviceManager,
  // returning once it is done. For threads the DeviceManager does not join (hotplug's consumer).
  void (*deviceUnplugged)(std::uint32_t address);
  // removeDevice (sharing/lifecycle.hpp), on the DeviceManager thread only.
  void (*removeDevice)(std::uint32_t address, bool runHook);
  // unignoreAllowed (sharing/lifecycle.hpp): the operator's OnDeviceUnignore script for
  // connection `connectionId` and ignore list entry `entry`; sends the refusal notice itself.
  bool (*unignoreAllowed)(std::uint16_t connectionId, const std::string& entry);

  SharingHooks();  // every entry its stand-alone default
};

// Installs `hooks` for the rest of the process; called once at start-up, before other threads run.
void setSharingHooks(const SharingHooks& hooks);
const SharingHooks& sharingHooks();

}  // namespace qv
