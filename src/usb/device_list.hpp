#pragma once
// The device record and the device list (every shared device, in order of registration).
//
// Other threads address a device only by its 32-bit address and look the record up again under the
// list lock each time (withDevice); only the removal on the DeviceManager thread frees a record.
// What a shared device runs (its queues and threads) is not here: the sharing engine keeps it by
// address and is started through the hooks below.

#include <ctime>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/locked_list.hpp"

namespace qv {

inline constexpr std::size_t kDescriptorsLength = 65553;
using DescriptorBlob = std::array<std::uint8_t, kDescriptorsLength>;

enum DeviceState : std::uint8_t { kDeviceRemoved = 0, kDeviceAvailable = 1, kDeviceBound = 3 };

struct DeviceRecord {
  DeviceRecord();
  ~DeviceRecord();
  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;

  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  char manufacturer[64] = {};
  char product[64] = {};
  DescriptorBlob descriptors{};  // device descriptor, then the configuration descriptors; rest zero
  char serial[128] = {};
  std::uint8_t state = kDeviceRemoved;
  std::uint8_t speed = 0;  // 0 low, 1 full, 2 high, 3 super
  std::uint8_t port = 0;
  std::uint32_t parentAddress = 0;
  std::uint8_t parentContainerId[16] = {};
  std::uint8_t reserved1 = 0;
  std::uint8_t containerId[16] = {};
  std::uint8_t reserved2 = 0;
  std::uint8_t portCount = 0;
  std::uint32_t address = 0;
  timespec lastActivity = {};
  std::string sysfsPath;  // canonical, as the product sees it (at most 255 characters)
  std::uint8_t configuration = 255;
  int fd = -1;
  int parentFd = -1;
  std::string devicePath;
  bool nodeCreated = false;
  // The kernel's bus and device number at registration: a replugged device gets a new device
  // number, so unchanged values mean the same device is still attached.
  unsigned busnum = 0;
  unsigned devnum = 0;
  bool reopenPosted = false;  // a re-registration for a stale usbfs handle is queued
};

// What the device engine does when a device is registered or handed to the kernel. Installed with
// the sharing hooks (installSharingHooks, sharing/usb_hooks.hpp) before any device is registered;
// an unset entry does nothing. None is called with the device list locked.
struct DeviceEngineHooks {
  void (*registered)(std::uint32_t address) = nullptr;  // the record was just published
  void (*announced)(std::uint32_t address) = nullptr;   // the device was announced to clients
  void (*releasing)(std::uint32_t address) = nullptr;   // its descriptor is about to be closed
  void (*reopened)(std::uint32_t address) = nullptr;    // a new descriptor took its place
};
void setDeviceEngineHooks(const DeviceEngineHooks& hooks);
const DeviceEngineHooks& deviceEngineHooks();

// The process-wide device list. Its lock guards membership and every field of every record.
LockedList<std::unique_ptr<DeviceRecord>>& deviceList();

// Runs fn(DeviceRecord&) with the list locked when a record with `address` exists; false
// otherwise. fn must not block, run scripts, perform ioctls or call back into the list.
bool withDevice(std::uint32_t address, const std::function<void(DeviceRecord&)>& fn);
bool deviceRegistered(std::uint32_t address);
// The record's usbfs descriptor, copied out under the lock; -1 when it has none or is not listed.
int deviceFd(std::uint32_t address);
// Addresses of every record, in list order.
std::vector<std::uint32_t> deviceAddresses();

// The values of a record that descriptions, hooks and filters need, copied out under the lock.
struct DeviceSnapshot {
  std::uint32_t address = 0;
  std::uint16_t vendorId = 0, productId = 0;
  std::uint8_t state = 0, speed = 0, port = 0, portCount = 0;
  std::uint32_t parentAddress = 0;
  std::uint8_t parentContainerId[16] = {}, containerId[16] = {};
  std::uint8_t reserved1 = 0, reserved2 = 0;
  std::string manufacturer, product, serial, sysfsPath, devicePath;
  std::vector<std::uint8_t> descriptors;  // kDescriptorsLength bytes
};
std::optional<DeviceSnapshot> snapshotDevice(std::uint32_t address);
// Every field of the snapshot but the descriptors; the caller holds the list lock or owns `record`.
void copyDeviceFields(const DeviceRecord& record, DeviceSnapshot& snapshot);

// Speed code from the sysfs speed text ("1.5" 0, "12" 1, "480" 2, anything else 3) and its name.
std::uint8_t speedCode(std::string_view text);
const char* speedName(std::uint8_t code);
// The port from a sysfs path: the number after the last '.' of the last component, else after
// the last '-' of the path, else 0.
std::uint8_t portFromPath(std::string_view path);

}  // namespace qv
