#pragma once
// A fixture host tree for the catalogue's unit tests: a temporary root installed with
// qv::setHostRoot (and removed again), under which /sys/devices, /sys/bus/usb/devices (symbolic
// links, as the kernel lays them out), /dev/bus/usb nodes (plain files),
// /sys/bus/usb/drivers_autoprobe ("1") and an empty /sys/bus/usb/drivers_probe are written, and
// /proc/sys/kernel/random/uuid links to the kernel's own generator. The node directory for
// created nodes is a second temporary directory, installed as the start-up settings'
// deviceNodeDir.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct FixtureDevice {
  // Directory below /sys/devices, e.g. "pci0000:00/0000:00:04.0/usb1/1-1/1-1.4"; the last
  // component is the sysfs name linked from /sys/bus/usb/devices.
  std::string devicesPath;
  std::uint16_t vendorId = 0x1234, productId = 0x5678, bcdDevice = 0x0100;
  std::uint8_t deviceClass = 0, subClass = 0, protocol = 0;  // the TYPE value
  int busnum = 1, devnum = 2;
  std::string speed = "480";
  std::optional<std::string> manufacturer = std::string("Maker"), product = std::string("Widget"), serial;
  std::optional<int> maxchild;  // hubs
  // The sysfs `descriptors` file; empty: an 18-byte device descriptor and one configuration with
  // one interface of class 0xff (9 for hubs) is made from the fields above; bcdUSB is 0x0300 for
  // speeds above 480, else 0x0200.
  std::vector<std::uint8_t> descriptors;
  bool createNode = true;  // a plain file at /dev/bus/usb/BBB/DDD
  std::string extraUevent;  // more KEY=VALUE lines
};

class SysfsFixture {
 public:
  SysfsFixture();   // installs the root and the node directory
  ~SysfsFixture();  // restores both and removes the trees
  SysfsFixture(const SysfsFixture&) = delete;
  SysfsFixture& operator=(const SysfsFixture&) = delete;

  const std::string& root() const;
  const std::string& nodeDir() const;
  // Adds a root hub ("usbN", class 9, devnum 1, maxchild 4) or a device; returns the device's
  // canonical sysfs path as the product sees it ("/sys/devices/...").
  std::string addRootHub(int bus, const std::string& controllerPath = "pci0000:00/0000:00:04.0",
                         const std::string& manufacturer = "Linux 6.1.0 xhci-hcd");
  std::string addDevice(const FixtureDevice& device);
  // Adds an interface directory NAME:1.0 below a device (never a device itself).
  void addInterface(const std::string& devicesPath, const std::string& suffix = ":1.0");
  // The uevent text addDevice wrote for a device.
  std::string uevent(const std::string& devicesPath) const;
  // Writes, reads or removes any file below the root (path as the product sees it: "/sys/...").
  void write(const std::string& path, const std::string& content);
  std::string read(const std::string& path) const;
  void remove(const std::string& path);
  bool exists(const std::string& path) const;
  // The node path the product uses for a device: "/dev/bus/usb/BBB/DDD".
  static std::string nodePath(int bus, int dev);
  // An 18-byte device descriptor followed by one configuration holding one interface.
  static std::vector<std::uint8_t> makeDescriptors(std::uint16_t bcdUsb, std::uint8_t deviceClass,
                                                   std::uint16_t vendorId, std::uint16_t productId,
                                                   std::uint8_t interfaceClass, std::uint8_t interfaceSubClass,
                                                   std::uint8_t interfaceProtocol);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qvtest
