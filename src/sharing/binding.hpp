#pragma once
// Bindings: which connection holds which device. Binding, unbinding and kicking arrive with the
// device engine; the binding list, the lookup of a bound device's holder and the hand-back of a
// device to the kernel drivers are here already.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "runtime/locked_list.hpp"
#include "usb/device_description.hpp"

namespace qv {

struct Binding {
  std::uint16_t bindingId = 0;
  std::uint16_t connectionId = 0;
  std::uint32_t deviceAddress = 0;
  std::int64_t boundSince = 0;
  char clientName[64] = {};
};

LockedList<std::unique_ptr<Binding>>& bindingList();

// The id of the connection that holds device `address`, if the device is bound.
std::optional<std::uint16_t> deviceHolder(std::uint32_t address);
// True when connection `connectionId` holds device `address`: transfers and device requests are
// served only for the holder.
inline bool holdsDevice(std::uint16_t connectionId, std::uint32_t address) {
  return deviceHolder(address) == connectionId;
}

// The holder of device `address` (binding, then its connection), if the device is bound.
std::optional<BoundClient> boundClientOf(std::uint32_t address);

// The bind request worker; false (with `err` set) when its thread cannot be created.
bool startBindWorker(int* err);
void stopBindWorker();

// Unbinds every device bound to connection `id` (part of its removal, on the DeviceManager thread).
void unbindConnectionDevices(std::uint16_t id);

// Hands device `address` back to the kernel drivers: its reaper stopped and usbfs descriptor
// closed, its sysfs name written to PATH/driver/unbind and to /sys/bus/usb/drivers_probe, the node
// reopened and a new reaper started. For a device not in the list only the two writes are made.
void reattachToKernel(std::uint32_t address, const std::string& sysfsPath);

}  // namespace qv
