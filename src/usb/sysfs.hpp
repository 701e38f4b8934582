#pragma once
// The USB side of sysfs shared by the catalogue: device directory names, uevent values, attribute
// files, usbfs device nodes (found or created), parent hubs and Container IDs. The files
// themselves are opened through runtime/kernel_files.hpp, which also holds the test root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kernel_files.hpp"

namespace qv {

// A device's sysfs directory: `path` itself when it begins with "/sys", else "/sys/" + path
// (hotplug paths are relative to /sys). Never rooted: pass the result through hostPath to open it.
std::string sysfsDirectory(std::string_view path);

// The device address: all decimal digits of the last path component, in order, as one number
// (1-1.4 gives 114, usb1 gives 1). Digits beyond what 32 bits hold wrap like the unsigned sum.
std::uint32_t deviceAddressOf(std::string_view path);

bool isUsbDeviceName(std::string_view name);

// The value of `key` in a uevent text (KEY=VALUE lines), at most 127 characters; nullopt if absent.
std::optional<std::string> ueventValue(std::string_view text, std::string_view key);

// The start (up to 1024 bytes, cut at the first NUL) of attribute `name` of directory `dir`
// (/sys/DIR/NAME unless DIR begins with /sys). nullopt when the file cannot be opened or reads
// nothing; the failure is logged only with `reportErrors`.
std::optional<std::string> readDeviceFile(std::string_view dir, std::string_view name, bool reportErrors);

// The usbfs node of a device from its uevent text (DEVICE, else DEVNAME); nullopt (logged) if
// neither is there. A bare name that exists nowhere is returned as it is, for createDeviceNode.
std::optional<std::string> deviceNodePath(std::string_view uevent);

// Makes sure there is a usable node for `nodePath`: a character device (mode 0600) named after
// the path with '/' replaced by '_', in the node directory (-d, else the executable's directory,
// else $HOME, else "."). `created` tells whether this call created it. nullopt (logged) on failure.
std::optional<std::string> createDeviceNode(std::string nodePath, unsigned major, unsigned minor, bool* created);

// The node of a hub from its uevent text, created when missing (and then remembered in the
// created hub node list); nullopt (logged) on failure.
std::optional<std::string> hubNodePath(std::string_view hubUevent);

// The node of the parent hub of the device at `path` (scan or hotplug form). With `parentAddress`
// the parent's device address is stored, with `parentCanonical` its canonical sysfs path (as the
// product sees it, without the test root). nullopt for root hubs (silently) and on failure (logged).
std::optional<std::string> findParentHub(std::string_view path, std::uint32_t* parentAddress,
                                         std::string* parentCanonical);

// The Container ID from the device's BOS descriptor, read through usbfs (500 ms per request).
bool readContainerId(int fd, std::uint8_t containerId[16]);

// The hub nodes this server created (hubNodePath); deleteCreatedHubNodes unlinks and forgets them.
std::vector<std::string> createdHubNodes();
void deleteCreatedHubNodes();

}  // namespace qv
