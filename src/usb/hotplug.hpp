#pragma once
// Hotplug: a listener thread reads kernel (or, with UdevMode, udev monitor) uevents from netlink
// and queues an item per USB device added or removed; a consumer thread registers added devices
// and has the DeviceManager remove removed ones, one item at a time, in event order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qv {

struct HotplugItem {
  std::string path;  // relative to /sys, e.g. /devices/pci0000:00/.../usb1/1-1
  bool added = false;
};

// Parsing of one received message (only its first 512 bytes are examined). Kernel mode takes
// "add@PATH" and "remove@PATH"; udev mode takes messages with the udev monitor header whose first
// property is ACTION=add or ACTION=remove and whose second is DEVPATH=PATH. Paths that are not
// USB device names give nothing.
std::optional<HotplugItem> parseKernelUevent(const std::uint8_t* message, std::size_t length);
std::optional<HotplugItem> parseUdevMessage(const std::uint8_t* message, std::size_t length);
// Whether a message is trusted, from its netlink sender (port id, multicast groups) and the
// sender's credentials (uid; nullopt when the message carried none): kernel mode only the kernel
// (port id 0, group 1); udev mode only udev's monitor (group 2, a process of uid 0).
bool hotplugSenderAccepted(bool udevMode, std::uint32_t senderPortId, std::uint32_t groups,
                           std::optional<std::uint32_t> senderUid);

// What the consumer does with one item: add through addDevice (unless already listed), or a
// removal posted to the DeviceManager (unless not listed), which returns when it is done.
void handleHotplugItem(const HotplugItem& item);

// Start-up: lists created, the netlink socket bound and the listener started, the start-up scan
// run on the calling thread, then the consumer started. A socket that cannot be opened or bound is
// logged and hotplug stays off for the run.
void startHotplug();
// Shutdown: listener joined, claimed hubs released, created hub nodes deleted, consumer joined.
void stopHotplug();

}  // namespace qv
