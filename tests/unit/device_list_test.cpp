// Enumeration and the device record, on a fixture host tree and a scripted usbfs: which devices
// the scan registers and with which values, how failures stay with one device, the per-device
// threads, the hand-back to the kernel drivers and the set-configuration operation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "config/config_store.hpp"
#include "fake_usbfs.hpp"
#include "sharing/binding.hpp"
#include "sharing/device_control.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/urb_internals.hpp"
#include "sharing/urb_relay.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/enumeration.hpp"
#include "usb/kernel_handover.hpp"
#include "usb/nicknames.hpp"
#include "usb/sysfs.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::eventually;
using qvtest::FixtureDevice;
using qvtest::SysfsFixture;

// Stops and frees a record the way device removal does: threads asked to stop and joined, the
// engine and the record unlinked, its descriptors closed. False when a thread was missing.
bool stopAndFree(std::uint32_t address) {
  std::thread op, reaper, completion;
  qv::withDevice(address, [&](qv::DeviceRecord& r) { r.state = qv::kDeviceRemoved; });
  qv::withEngine(address, [&](qv::DeviceEngine& e) {
    e.reaperStop = true;
    e.opQueue.append(nullptr);
    e.completionQueue.append(nullptr);
    op = std::move(e.opThread);
    reaper = std::move(e.reaperThread);
    completion = std::move(e.completionThread);
  });
  const bool all = op.joinable() && reaper.joinable() && completion.joinable();
  for (std::thread* t : {&op, &reaper, &completion})
    if (t->joinable()) t->join();
  qv::dropDeviceEngine(address);
  std::unique_ptr<qv::DeviceRecord> record;
  qv::deviceList().withLock([&](auto& chain) {
    chain.removeIf([address](const std::unique_ptr<qv::DeviceRecord>& r) { return r->address == address; },
                   [&](std::unique_ptr<qv::DeviceRecord>&& r) { record = std::move(r); });
  });
  if (record) {
    if (record->fd >= 0) qv::usbfs().close(record->fd);
    if (record->parentFd >= 0) qv::usbfs().close(record->parentFd);
  }
  return all;
}

// Names of the process's threads (/proc/self/task/*/comm).
std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = qvtest::readFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

const std::uint8_t kHubContainerId[16] = {0xc0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                          0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::config().clear();
    ASSERT_TRUE(qv::deviceAddresses().empty());
  }
  void TearDown() override {
    for (std::uint32_t address : qv::deviceAddresses()) stopAndFree(address);
    qv::config().clear();
  }

  // A device on the fixture tree with a node the fake usbfs knows.
  std::string plug(const FixtureDevice& d, qvtest::FakeUsbDevice fake = {}) {
    std::string path = sysfs_.addDevice(d);
    if (d.createNode) usbfs_.addDevice(SysfsFixture::nodePath(d.busnum, d.devnum), std::move(fake));
    return path;
  }
  void plugRootHub(int bus, const std::string& controller = "pci0000:00/0000:00:04.0",
                   const std::string& manufacturer = "Linux 6.1.0 xhci-hcd") {
    sysfs_.addRootHub(bus, controller, manufacturer);
    usbfs_.addDevice(SysfsFixture::nodePath(bus, 1), {});
  }

  // The machine: root hubs usb1 and usb2; on bus 1 a device (1-1), a USB 2 hub (1-2) with a
  // full-speed device on port 3 behind it; on bus 2 a USB 3 hub with a Container ID (2-1) and a
  // SuperSpeed device behind it (2-1.1); plus an interface directory and a dot entry.
  void buildMachine() {
    plugRootHub(1);
    plugRootHub(2);
    FixtureDevice a;
    a.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
    a.vendorId = 0x1234;
    a.productId = 0x5678;
    a.manufacturer = "Acme_Corp";
    a.product = "Widget";
    a.serial = "SN-0001";
    a.devnum = 2;
    plug(a);
    sysfs_.addInterface(a.devicesPath);

    FixtureDevice hub;
    hub.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-2";
    hub.vendorId = 0x05e3;
    hub.productId = 0x0608;
    hub.deviceClass = 9;
    hub.maxchild = 4;
    hub.devnum = 3;
    hub.product = "USB2.0 Hub";
    plug(hub);

    FixtureDevice behind;
    behind.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-2/1-2.3";
    behind.vendorId = 0x0abc;
    behind.productId = 0xbeef;
    behind.devnum = 4;
    behind.speed = "12";
    behind.manufacturer.reset();
    behind.product.reset();
    plug(behind);

    FixtureDevice hub3;
    hub3.devicesPath = "pci0000:00/0000:00:04.0/usb2/2-1";
    hub3.vendorId = 0x2109;
    hub3.productId = 0x0817;
    hub3.deviceClass = 9;
    hub3.maxchild = 7;
    hub3.busnum = 2;
    hub3.devnum = 2;
    hub3.speed = "5000";
    qvtest::FakeUsbDevice hubNode;
    hubNode.bos = qvtest::FakeUsbfs::bosWithContainerId(kHubContainerId);
    plug(hub3, hubNode);

    FixtureDevice disk;
    disk.devicesPath = "pci0000:00/0000:00:04.0/usb2/2-1/2-1.1";
    disk.vendorId = 0x0781;
    disk.productId = 0x5581;
    disk.busnum = 2;
    disk.devnum = 3;
    disk.speed = "10000";
    disk.serial = "4C53000";
    plug(disk);

    // A dot entry that leads to a real device: registering anything through it would show.
    std::filesystem::create_directory_symlink(sysfs_.root() + "/sys/devices/" + a.devicesPath,
                                              sysfs_.root() + "/sys/bus/usb/devices/.9-9");
  }

  SysfsFixture sysfs_;
  qvtest::FakeUsbfs usbfs_;
  qvtest::LogCapture log_;
};

TEST(DeviceListSpeed, CodesAndNames) {
  struct Case {
    const char* text;
    std::uint8_t code;
    const char* name;
  } cases[] = {{"1.5", 0, "Low"},     {"12", 1, "Full"},      {"480", 2, "High"},  {"5000", 3, "Super"},
               {"10000", 3, "Super"}, {"120", 3, "Super"},    {"12\n", 1, "Full"}, {"", 3, "Super"}};
  for (const auto& c : cases) {
    EXPECT_EQ(qv::speedCode(c.text), c.code) << c.text;
    EXPECT_STREQ(qv::speedName(qv::speedCode(c.text)), c.name) << c.text;
  }
}

TEST(DeviceListPort, FromTheLastComponentOrTheLastDash) {
  struct Case {
    const char* path;
    std::uint8_t port;
  } cases[] = {{"/sys/bus/usb/devices/1-1.4", 4},
               {"/sys/bus/usb/devices/1-3", 3},
               {"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2.11", 11},
               {"/sys/bus/usb/devices/usb1", 0},
               {"2-10", 10}};
  for (const auto& c : cases) EXPECT_EQ(qv::portFromPath(c.path), c.port) << c.path;
}

TEST_F(DeviceListTest, ScanRegistersEveryDeviceWithItsValuesInDirectoryOrder) {
  buildMachine();
  qv::enumerateDevices();

  // Directory order of the names that are devices with a parent hub.
  std::vector<std::uint32_t> expectedOrder;
  const std::map<std::string, std::uint32_t> shared = {
      {"1-1", 11}, {"1-2", 12}, {"1-2.3", 123}, {"2-1", 21}, {"2-1.1", 211}};
  DIR* dir = opendir((sysfs_.root() + "/sys/bus/usb/devices").c_str());
  ASSERT_TRUE(dir);
  while (dirent* e = readdir(dir))
    if (auto it = shared.find(e->d_name); it != shared.end()) expectedOrder.push_back(it->second);
  closedir(dir);
  EXPECT_EQ(qv::deviceAddresses(), expectedOrder);

  struct Expected {
    std::uint32_t address;
    std::uint16_t vendorId, productId;
    const char *manufacturer, *product, *serial;
    std::uint8_t speed, port, portCount;
    std::uint32_t parentAddress;
    bool containerId, parentContainerId;
    const char *sysfsPath, *node;
  } expected[] = {
      {11, 0x1234, 0x5678, "Acme Corp", "Widget", "SN-0001", 2, 1, 0, 1, false, false,
       "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1", "/dev/bus/usb/001/002"},
      {12, 0x05e3, 0x0608, "Maker", "USB2.0 Hub", "", 2, 2, 4, 1, false, false,
       "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-2", "/dev/bus/usb/001/003"},
      {123, 0x0abc, 0xbeef, "0x0abc", "0xbeef", "", 1, 3, 0, 12, false, false,
       "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-2/1-2.3", "/dev/bus/usb/001/004"},
      {21, 0x2109, 0x0817, "Maker", "Widget", "", 3, 1, 7, 2, true, false,
       "/sys/devices/pci0000:00/0000:00:04.0/usb2/2-1", "/dev/bus/usb/002/002"},
      {211, 0x0781, 0x5581, "Maker", "Widget", "4C53000", 3, 1, 0, 21, false, true,
       "/sys/devices/pci0000:00/0000:00:04.0/usb2/2-1/2-1.1", "/dev/bus/usb/002/003"},
  };
  const std::uint8_t zero[16] = {};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.address);
    bool found = qv::withDevice(e.address, [&](qv::DeviceRecord& r) {
      EXPECT_EQ(r.vendorId, e.vendorId);
      EXPECT_EQ(r.productId, e.productId);
      EXPECT_STREQ(r.manufacturer, e.manufacturer);
      EXPECT_STREQ(r.product, e.product);
      EXPECT_STREQ(r.serial, e.serial);
      EXPECT_EQ(r.speed, e.speed);
      EXPECT_EQ(r.port, e.port);
      EXPECT_EQ(r.portCount, e.portCount);
      EXPECT_EQ(r.parentAddress, e.parentAddress);
      EXPECT_EQ(0, std::memcmp(r.containerId, e.containerId ? kHubContainerId : zero, 16));
      EXPECT_EQ(0, std::memcmp(r.parentContainerId, e.parentContainerId ? kHubContainerId : zero, 16));
      EXPECT_EQ(r.state, qv::kDeviceAvailable);
      EXPECT_EQ(r.configuration, 255);
      EXPECT_EQ(r.sysfsPath, e.sysfsPath);
      EXPECT_EQ(r.devicePath, e.node);
      EXPECT_FALSE(r.nodeCreated);
      EXPECT_GE(r.fd, 0);
      EXPECT_GE(r.parentFd, 0);
      // The whole descriptors file, the rest of the blob zero.
      const std::string file = sysfs_.read(std::string(e.sysfsPath) + "/descriptors");
      ASSERT_GT(file.size(), 18u);
      EXPECT_TRUE(std::equal(file.begin(), file.end(), r.descriptors.begin(),
                             [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
      EXPECT_TRUE(std::all_of(r.descriptors.begin() + long(file.size()), r.descriptors.end(),
                              [](std::uint8_t b) { return b == 0; }));
    });
    EXPECT_TRUE(found);
  }

  EXPECT_EQ(log_.count("LOG_INFO Found High speed device [1234:5678] \"Acme Corp, Widget\" at address 11"), 1);
  EXPECT_EQ(log_.count("LOG_INFO Found Full speed device [0abc:beef] \"0x0abc, 0xbeef\" at address 123"), 1);
  EXPECT_EQ(log_.count("LOG_INFO Found Super speed device [0781:5581] \"Maker, Widget\" at address 211"), 1);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.rfind("LOG_ERR", 0), std::string::npos) << line;

  // A shared device's node is opened once.
  const auto opens = usbfs_.calls();
  EXPECT_EQ(std::count(opens.begin(), opens.end(), "open /dev/bus/usb/001/002"), 1);
}

TEST_F(DeviceListTest, TextsAreCutAndFallBackToTheIds) {
  plugRootHub(1);
  const std::string longText(80, 'x');
  const std::string longSerial(140, '7');
  FixtureDevice d;
  d.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  d.manufacturer = "A_B_" + longText;
  d.product = longText;
  d.serial = longSerial;
  plug(d);
  FixtureDevice bare;
  bare.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-4";
  bare.devnum = 3;
  bare.vendorId = 0x00ab;
  bare.productId = 0x0001;
  bare.manufacturer.reset();
  bare.product.reset();
  plug(bare);
  sysfs_.write("/sys/devices/" + bare.devicesPath + "/product", "");  // present but empty

  qv::enumerateDevices();
  auto d11 = qv::snapshotDevice(11);
  ASSERT_TRUE(d11);
  EXPECT_EQ(d11->manufacturer, "A B " + longText.substr(0, 59));
  EXPECT_EQ(d11->product, longText.substr(0, 63));
  EXPECT_EQ(d11->serial, longSerial.substr(0, 127));
  auto d14 = qv::snapshotDevice(14);
  ASSERT_TRUE(d14);
  EXPECT_EQ(d14->manufacturer, "0x00ab");
  EXPECT_EQ(d14->product, "0x0001");
  EXPECT_EQ(d14->port, 4);
}

TEST_F(DeviceListTest, DescriptorsArrivingInPiecesAreReadWhole) {
  plugRootHub(1);
  FixtureDevice d;
  d.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  plug(d);
  // Sysfs gives at most a page per read; a pipe that delivers the file in two writes stands in.
  const std::string file = "/sys/devices/" + d.devicesPath + "/descriptors";
  const std::string blob = sysfs_.read(file);
  sysfs_.remove(file);
  ASSERT_EQ(mkfifo((sysfs_.root() + file).c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);  // a reader that stops early must fail the test, not end the process
  std::thread writer([&] {
    int fd = open((sysfs_.root() + file).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, blob.data(), 18), 18);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(write(fd, blob.data() + 18, blob.size() - 18), ssize_t(blob.size() - 18));
    close(fd);
  });
  qv::enumerateDevices();
  writer.join();
  auto device = qv::snapshotDevice(11);
  ASSERT_TRUE(device);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), device->descriptors.begin(),
                         [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
}

TEST(DeviceListFailures, AFailureLeavesOutOnlyThatDevice) {
  qv::config().clear();
  const std::string name = "1-5";
  const std::string dir = "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-5";
  const std::string file = "/sys/bus/usb/devices/1-5/";
  struct Case {
    const char* what;
    std::function<void(SysfsFixture&, qvtest::FakeUsbfs&)> breakIt;
    std::string line;
  } cases[] = {
      {"no node name",
       [&](SysfsFixture& s, qvtest::FakeUsbfs&) {
         s.write(dir + "/uevent", "MAJOR=189\nMINOR=4\nDEVTYPE=usb_device\nPRODUCT=1234/5678/100\nTYPE=0/0/0\n");
       },
       "LOG_ERR Error determining the device path for /sys/bus/usb/devices/1-5. This device will be unavailable "
       "for sharing"},
      {"no node and no device numbers",
       [&](SysfsFixture& s, qvtest::FakeUsbfs&) {
         s.remove("/dev/bus/usb/001/005");
         s.write(dir + "/uevent", "DEVNAME=bus/usb/001/005\nDEVTYPE=usb_device\nPRODUCT=1234/5678/100\nTYPE=0/0/0\n");
       },
       "LOG_ERR Error making device node at bus/usb/001/005"},
      {"node refuses to open",
       [&](SysfsFixture&, qvtest::FakeUsbfs& u) { u.device("/dev/bus/usb/001/005").openError = EACCES; },
       "LOG_ERR Error 13 opening device (/dev/bus/usb/001/005) file descriptor, Permission denied"},
      {"no descriptors", [&](SysfsFixture& s, qvtest::FakeUsbfs&) { s.remove(dir + "/descriptors"); },
       "LOG_ERR Error 2 opening device descriptors (" + file + "descriptors), No such file or directory"},
      {"empty descriptors", [&](SysfsFixture& s, qvtest::FakeUsbfs&) { s.write(dir + "/descriptors", ""); },
       "LOG_ERR Error 0 reading device descriptors (" + file + "descriptors), Success"},
      {"no speed", [&](SysfsFixture& s, qvtest::FakeUsbfs&) { s.remove(dir + "/speed"); },
       "LOG_ERR Error 2 opening device speed " + file + "speed, No such file or directory"},
      {"empty speed", [&](SysfsFixture& s, qvtest::FakeUsbfs&) { s.write(dir + "/speed", ""); },
       "LOG_ERR Error 0 reading device speed at " + file + "speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SysfsFixture sysfs;
    qvtest::FakeUsbfs usbfs;
    qvtest::LogCapture log;
    sysfs.addRootHub(1);
    FixtureDevice good;
    good.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
    sysfs.addDevice(good);
    usbfs.addDevice("/dev/bus/usb/001/002", {});
    FixtureDevice bad;
    bad.devicesPath = "pci0000:00/0000:00:04.0/usb1/" + name;
    bad.devnum = 5;
    sysfs.addDevice(bad);
    usbfs.addDevice("/dev/bus/usb/001/005", {});
    c.breakIt(sysfs, usbfs);

    qv::enumerateDevices();
    EXPECT_EQ(qv::deviceAddresses(), std::vector<std::uint32_t>{11});
    EXPECT_EQ(log.count(c.line), 1) << testing::PrintToString(log.lines());
    // Nothing of the failed device stays open.
    auto open = usbfs.openNodes();
    EXPECT_EQ(std::count(open.begin(), open.end(), "/dev/bus/usb/001/005"), 0);
    for (std::uint32_t address : qv::deviceAddresses()) stopAndFree(address);
  }
}

TEST_F(DeviceListTest, AMissingNodeIsCreatedAndRemembered) {
  plugRootHub(1);
  FixtureDevice d;
  d.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-3";
  d.devnum = 7;
  d.createNode = false;
  plug(d);
  const std::string created = sysfs_.nodeDir() + "/bus_usb_001_007";
  usbfs_.addDevice(created, {});

  qv::enumerateDevices();
  bool found = qv::withDevice(13, [&](qv::DeviceRecord& r) {
    EXPECT_EQ(r.devicePath, created);
    EXPECT_TRUE(r.nodeCreated);
    EXPECT_GE(r.fd, 0);
  });
  EXPECT_TRUE(found);
}

TEST_F(DeviceListTest, DevicesBehindAVirtualHostControllerAreNotShared) {
  plugRootHub(1);
  plugRootHub(3, "platform/vhci_hcd.0", "Linux 6.1.0 vhci_hcd");
  FixtureDevice local;
  local.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  plug(local);
  FixtureDevice remote;
  remote.devicesPath = "platform/vhci_hcd.0/usb3/3-1";
  remote.busnum = 3;
  plug(remote);

  qv::enumerateDevices();
  EXPECT_EQ(qv::deviceAddresses(), std::vector<std::uint32_t>{11});

  // The hotplug form of the paths (relative to /sys): the local device is registered, the remote
  // one is still recognised.
  stopAndFree(11);
  qv::addDevice(sysfs_.uevent(remote.devicesPath), "/devices/" + remote.devicesPath, true);
  qv::addDevice(sysfs_.uevent(local.devicesPath), "/devices/" + local.devicesPath, true);
  EXPECT_EQ(qv::deviceAddresses(), std::vector<std::uint32_t>{11});
}

TEST(DeviceListFilters, DevicesGoBackToTheKernelOnlyWhenAskedAndOnHotplug) {
  // A device the filters catch is handed back instead of registered; a hub is handed back and
  // still registered, so that the devices behind it appear.
  struct Case {
    const char* autoAttach;  // nullptr: the default
    bool hotplug;
    bool hub;
    bool handedBack;
  } cases[] = {{nullptr, true, false, false}, {"1", true, false, false}, {"0", false, false, false},
               {"0", true, false, true},      {"0", true, true, true},     {"0", false, true, false},
               {nullptr, true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.autoAttach ? c.autoAttach : "default") << " hotplug " << c.hotplug
                                    << " hub " << c.hub);
    SysfsFixture sysfs;
    qvtest::FakeUsbfs usbfs;
    qv::config().clear();
    if (c.autoAttach) qv::config().set("AutoAttachToKernel", c.autoAttach);
    qv::config().set("IgnoredDevices", "1234/5678");
    sysfs.addRootHub(1);
    FixtureDevice d;
    d.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
    if (c.hub) {
      d.vendorId = 0x05e3;
      d.deviceClass = 9;
      d.maxchild = 4;
    }
    sysfs.addDevice(d);
    usbfs.addDevice("/dev/bus/usb/001/002", {});
    sysfs.write("/sys/devices/" + d.devicesPath + "/driver/unbind", "");

    qv::addDevice(sysfs.uevent(d.devicesPath), c.hotplug ? "/devices/" + d.devicesPath : "/sys/bus/usb/devices/1-1",
                  c.hotplug);
    EXPECT_EQ(qv::deviceAddresses(), c.hub ? std::vector<std::uint32_t>{11} : std::vector<std::uint32_t>{});
    EXPECT_EQ(sysfs.read("/sys/bus/usb/drivers_probe"), c.handedBack ? "1-1" : "");
    EXPECT_EQ(sysfs.read("/sys/devices/" + d.devicesPath + "/driver/unbind"), c.handedBack ? "1-1" : "");
    for (std::uint32_t address : qv::deviceAddresses()) stopAndFree(address);
  }
  qv::config().clear();
}

TEST_F(DeviceListTest, AListedAddressIsNotRegisteredAgain) {
  buildMachine();
  qv::enumerateDevices();
  const auto before = qv::deviceAddresses();
  const auto callsBefore = usbfs_.calls().size();
  const auto controlsBefore = usbfs_.controls().size();

  qv::addDevice(sysfs_.uevent("pci0000:00/0000:00:04.0/usb1/1-1"), "/devices/pci0000:00/0000:00:04.0/usb1/1-1", true);
  qv::registerDevice(11, "/sys/bus/usb/devices/1-1", "1234/5678/100", "", "/dev/bus/usb/001/002", 1,
                     "/dev/bus/usb/001/001", false);

  EXPECT_EQ(qv::deviceAddresses(), before);
  EXPECT_EQ(log_.count("LOG_INFO Device at address 11 is already listed"), 2);
  EXPECT_EQ(log_.count("LOG_INFO Found High speed device [1234:5678] \"Acme Corp, Widget\" at address 11"), 1);
  // Nothing opened or asked of the listed device a second time.
  EXPECT_EQ(usbfs_.calls().size(), callsBefore);
  EXPECT_EQ(usbfs_.controls().size(), controlsBefore);
}

TEST_F(DeviceListTest, ARegistrationOvertakenByAnotherGivesBackWhatItOpened) {
  plugRootHub(1);
  // A USB 3 hub: its registration asks the device for its Container ID, which is where the other
  // registration of the same address slips in here.
  FixtureDevice hub;
  hub.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  hub.deviceClass = 9;
  hub.maxchild = 4;
  hub.speed = "5000";
  const std::uint8_t id[16] = {1, 2, 3};
  qvtest::FakeUsbDevice node;
  node.bos = qvtest::FakeUsbfs::bosWithContainerId(id);
  plug(hub, node);

  // The overtaken registration uses a node it has just created itself.
  const std::string created = sysfs_.nodeDir() + "/bus_usb_001_002";
  qvtest::writeFile(created, "");
  qvtest::FakeUsbDevice createdNode = node;
  bool overtaken = false;
  createdNode.onControl = [&](const qv::UsbControlRequest&, void*) -> std::optional<int> {
    if (!overtaken) {
      overtaken = true;
      qv::registerDevice(11, "/sys/bus/usb/devices/1-1", "1234/5678/100", "", "/dev/bus/usb/001/002", 1,
                         "/dev/bus/usb/001/001", false);
    }
    return std::nullopt;
  };
  usbfs_.addDevice(created, createdNode);

  qv::registerDevice(11, "/sys/bus/usb/devices/1-1", "1234/5678/100", "", created, 1, "/dev/bus/usb/001/001", true);
  ASSERT_TRUE(overtaken);
  EXPECT_EQ(qv::deviceAddresses(), std::vector<std::uint32_t>{11});
  EXPECT_EQ(log_.count("LOG_INFO Device at address 11 is already listed"), 1);
  qv::withDevice(11, [&](qv::DeviceRecord& r) {
    EXPECT_EQ(r.devicePath, "/dev/bus/usb/001/002");
    EXPECT_FALSE(r.nodeCreated);
  });
  // The loser closed its device and parent descriptors and deleted the node it had made.
  auto open = usbfs_.openNodes();
  EXPECT_EQ(std::count(open.begin(), open.end(), created), 0);
  EXPECT_EQ(std::count(open.begin(), open.end(), "/dev/bus/usb/001/002"), 1);
  EXPECT_EQ(std::count(open.begin(), open.end(), "/dev/bus/usb/001/001"), 1);
  EXPECT_FALSE(std::filesystem::exists(created));
}

TEST_F(DeviceListTest, TheEnumerationHookSeesTheNewDevice) {
  plugRootHub(1);
  FixtureDevice d;
  d.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  d.serial = "S/N 'x'";
  d.product = "Pad";
  plug(d);
  qv::config().set("DeviceNicknames", "Desk pad,1234,5678,0");
  qv::loadNicknames();
  qvtest::TempDir out;
  qv::config().set("onEnumeration",
                   "printf '%s|%s|%s|%s|%s' $NICKNAME$ $SERIAL$ $PRODUCT$ $ADDRESS$ $DEVPATH$ > " + out / "hook");
  qv::enumerateDevices();
  qv::freeNicknames();
  EXPECT_EQ(qvtest::readFile(out / "hook"),
            "Desk pad|S/N 'x'|Pad|11|/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1");
}

TEST_F(DeviceListTest, PerDeviceThreadsRunAndStop) {
  buildMachine();
  qv::enumerateDevices();
  // Threads name themselves once running.
  EXPECT_TRUE(eventually([] {
    auto names = threadNames();
    return names.count("op11") == 1 && names.count("rt11") == 1 && names.count("op211") == 1 &&
           names.count("rt211") == 1;
  }));

  // The operation worker performs what is queued (aborting an idle endpoint answers 0).
  std::promise<int> result;
  auto op = std::make_unique<qv::DeviceOperation>();
  op->deviceAddress = 11;
  op->kind = qv::OperationKind::AbortEndpoint;
  op->argument = 0x81;
  op->complete = [&](int r) { result.set_value(r); };
  ASSERT_TRUE(qv::withEngine(11, [&](qv::DeviceEngine& e) { e.opQueue.append(std::move(op)); }));
  auto answered = result.get_future();
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get(), 0);
  // The worker notes the activity after answering.
  EXPECT_TRUE(eventually([] {
    timespec activity{};
    qv::withDevice(11, [&](qv::DeviceRecord& r) { activity = r.lastActivity; });
    return activity.tv_sec != 0 || activity.tv_nsec != 0;
  }));

  // A finished URB is reaped and leaves the in-flight list.
  qv::InFlightUrb urb;
  urb.urb.type = USBDEVFS_URB_TYPE_BULK;
  urb.urb.endpoint = 0x81;
  int fd = -1;
  qv::withDevice(11, [&](qv::DeviceRecord& r) {
    fd = r.fd;
    qv::withEngine(11, [&](qv::DeviceEngine& e) { e.inFlight.append(&urb); });
  });
  ASSERT_EQ(qv::usbfs().submitUrb(fd, &urb.urb), 0);
  ASSERT_TRUE(usbfs_.completeUrb(&urb.urb, 0, 0));
  EXPECT_TRUE(eventually([] {
    bool empty = false;
    qv::withEngine(11, [&](qv::DeviceEngine& e) { empty = e.inFlight.empty(); });
    return empty;
  }));

  for (std::uint32_t address : qv::deviceAddresses()) EXPECT_TRUE(stopAndFree(address)) << address;
  auto names = threadNames();
  EXPECT_EQ(names.count("op11"), 0u);
  EXPECT_EQ(names.count("rt11"), 0u);
  EXPECT_EQ(names.count("rt211"), 0u);
}

TEST_F(DeviceListTest, TheReaperOfAnUnpluggedDeviceWaitsForItsStop) {
  plugRootHub(1);
  FixtureDevice d;
  d.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  plug(d);
  qv::enumerateDevices();
  usbfs_.unplug("/dev/bus/usb/001/002");
  std::this_thread::sleep_for(150ms);
  // The reaper is still there (removal joins it) and has logged nothing about the dead device.
  EXPECT_EQ(threadNames().count("rt11"), 1u);
  EXPECT_TRUE(log_.text().find("LOG_ERR") == std::string::npos) << log_.text();
  EXPECT_TRUE(stopAndFree(11));
}

TEST_F(DeviceListTest, ReattachHandsTheDeviceToTheKernelAndReopensIt) {
  buildMachine();
  qv::enumerateDevices();
  const std::string dir = "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1";
  sysfs_.write(dir + "/driver/unbind", "");
  int oldFd = -1;
  qv::withDevice(11, [&](qv::DeviceRecord& r) { oldFd = r.fd; });

  qv::reattachToKernel(11, dir);
  EXPECT_EQ(sysfs_.read(dir + "/driver/unbind"), "1-1");
  EXPECT_EQ(sysfs_.read("/sys/bus/usb/drivers_probe"), "1-1");
  qv::withDevice(11, [&](qv::DeviceRecord& r) {
    EXPECT_GE(r.fd, 0);
    EXPECT_NE(r.fd, oldFd);
  });
  EXPECT_TRUE(qv::withEngine(11, [&](qv::DeviceEngine& e) {
    EXPECT_FALSE(e.reaperStop);
    EXPECT_TRUE(e.reaperThread.joinable());
  }));
  auto calls = usbfs_.calls();
  auto closed = std::find(calls.begin(), calls.end(), "close /dev/bus/usb/001/002");
  ASSERT_NE(closed, calls.end());
  EXPECT_NE(std::find(closed, calls.end(), "open /dev/bus/usb/001/002"), calls.end());
  EXPECT_TRUE(eventually([] { return threadNames().count("rt11") == 1; }));

  // A device that is not listed: only the two writes; no descriptor touched.
  sysfs_.write("/sys/bus/usb/drivers_probe", "");
  const auto callsBefore = usbfs_.calls().size();
  qv::reattachToKernel(99, "/devices/pci0000:00/0000:00:04.0/usb1/1-2/1-2.3");
  EXPECT_EQ(sysfs_.read("/sys/bus/usb/drivers_probe"), "1-2.3");
  EXPECT_EQ(usbfs_.calls().size(), callsBefore);

  sysfs_.remove("/sys/bus/usb/drivers_probe");
  qv::reattachToKernel(99, "/sys/bus/usb/devices/1-2.3");
  EXPECT_EQ(log_.count("LOG_ERR Error 2 opening drivers_probe, No such file or directory"), 1);
}

TEST_F(DeviceListTest, SetConfigurationIsRecorded) {
  buildMachine();
  qv::enumerateDevices();
  EXPECT_EQ(qv::syncSetConfig(11, 2), 0);
  std::uint8_t configuration = 0;
  qv::withDevice(11, [&](qv::DeviceRecord& r) { configuration = r.configuration; });
  EXPECT_EQ(configuration, 2);
  auto calls = usbfs_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "setConfiguration /dev/bus/usb/001/002 2"), calls.end());

  EXPECT_EQ(qv::syncSetConfig(11, -1), 0);
  qv::withDevice(11, [&](qv::DeviceRecord& r) { configuration = r.configuration; });
  EXPECT_EQ(configuration, 255);

  EXPECT_EQ(qv::syncSetConfig(99, 1), -19);
  usbfs_.unplug("/dev/bus/usb/001/002");
  EXPECT_EQ(qv::syncSetConfig(11, 1), -19);
}

}  // namespace
