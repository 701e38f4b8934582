// The sharing layer's calls as the usb side sees them: one table of function pointers, set once
// at start-up and read without a lock afterwards.
#include "usb/sharing_hooks.hpp"

namespace qv {
namespace {

HookResult noDeviceHook(const char*, std::uint16_t, std::uint16_t, const char*, const char*, std::uint32_t,
                        const std::uint8_t*, const std::vector<Placeholder>&, int*) {
  return HookResult::None;
}
std::optional<BoundClient> nobodyHolds(std::uint32_t) { return std::nullopt; }
void nothingToRemove(std::uint32_t) {}
void nothingToRemove(std::uint32_t, bool) {}
bool noUnignoreScript(std::uint16_t, const std::string&) { return true; }

SharingHooks& installed() {
  static SharingHooks hooks;  // trivially destructible: usable until the process ends
  return hooks;
}

}  // namespace

SharingHooks::SharingHooks()
    : runDeviceHook(noDeviceHook),
      boundClient(nobodyHolds),
      deviceUnplugged(nothingToRemove),
      removeDevice(nothingToRemove),
      unignoreAllowed(noUnignoreScript) {}

void setSharingHooks(const SharingHooks& hooks) { installed() = hooks; }
const SharingHooks& sharingHooks() { return installed(); }

}  // namespace qv
