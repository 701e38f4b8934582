#include "usb/sysfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "fake_usbfs.hpp"
#include "runtime/server_state.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"

namespace {

using qvtest::FakeUsbDevice;
using qvtest::FakeUsbfs;
using qvtest::FixtureDevice;
using qvtest::LogCapture;
using qvtest::SysfsFixture;

const std::string kController = "pci0000:00/0000:00:04.0";
const std::string kUsb1 = kController + "/usb1";

struct HostRootGuard {
  explicit HostRootGuard(std::string root) : saved(qv::hostRoot()) { qv::setHostRoot(std::move(root)); }
  ~HostRootGuard() { qv::setHostRoot(saved); }
  std::string saved;
};

// ---- paths and names --------------------------------------------------------------------------

TEST(SysfsPaths, HostPathRootsOnlyWholeSysProcDevComponents) {
  HostRootGuard root("/tmp/r");
  const struct {
    const char* path;
    const char* rooted;
  } cases[] = {
      {"/sys/bus/usb/devices", "/tmp/r/sys/bus/usb/devices"},
      {"/sys", "/tmp/r/sys"},
      {"/proc/bus/usb/001/002", "/tmp/r/proc/bus/usb/001/002"},
      {"/dev/bus/usb/001/002", "/tmp/r/dev/bus/usb/001/002"},
      {"/sysfoo/x", "/sysfoo/x"},
      // Hotplug paths start with "/devices", which must not be taken for /dev.
      {"/devices/platform/usb1", "/devices/platform/usb1"},
      {"/home/nodes/_dev_bus_usb_001_004", "/home/nodes/_dev_bus_usb_001_004"},
      {"bus/usb/001/002", "bus/usb/001/002"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::hostPath(c.path), c.rooted) << c.path;

  EXPECT_EQ(qv::fromHostPath("/tmp/r/sys/devices/usb1"), "/sys/devices/usb1");
  EXPECT_EQ(qv::fromHostPath("/tmp/rx/sys/devices"), "/tmp/rx/sys/devices");
  EXPECT_EQ(qv::fromHostPath("/var/nodes/x"), "/var/nodes/x");
}

TEST(SysfsPaths, ProductRootLeavesPathsUnchanged) {
  HostRootGuard root("");
  EXPECT_EQ(qv::hostPath("/sys/bus/usb/devices"), "/sys/bus/usb/devices");
  EXPECT_EQ(qv::fromHostPath("/sys/devices/usb1"), "/sys/devices/usb1");
}

TEST(SysfsPaths, SysfsDirectoryAndDeviceAddress) {
  const struct {
    const char* path;
    const char* directory;
    std::uint32_t address;
  } cases[] = {
      {"/sys/bus/usb/devices/usb1", "/sys/bus/usb/devices/usb1", 1},
      {"/sys/bus/usb/devices/1-1", "/sys/bus/usb/devices/1-1", 11},
      {"/devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1.4", "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1.4", 114},
      {"bus/usb/devices/2-1.4.3", "/sys/bus/usb/devices/2-1.4.3", 2143},
      {"/sys/bus/usb/devices/1-12", "/sys/bus/usb/devices/1-12", 112},
      {"/sys/bus/usb/devices/11-2", "/sys/bus/usb/devices/11-2", 112},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::sysfsDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(qv::deviceAddressOf(c.path), c.address) << c.path;
  }
}

TEST(SysfsNames, IsUsbDeviceName) {
  const struct {
    const char* name;
    bool device;
  } cases[] = {
      {"usb1", true},
      {"1-1", true},
      {"1-1.4", true},
      {"/devices/platform/soc/usb1/1-1", true},
      {"1-1:1.0", false},
      {"1-1.4:1.0", false},
      {"/devices/platform/soc/usb1/1-1:1.0", false},
      {"/devices/platform/soc/usb1", false},
      {"/devices/platform/soc/", false},
      {".", false},
      {"..", false},
      {".1-1", false},
      {"", false},
      {"driver", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::isUsbDeviceName(c.name), c.device) << c.name;
}

// ---- uevent values ----------------------------------------------------------------------------

TEST(SysfsUevent, FindsValuesOnAnyLineAndOnlyWholeKeys) {
  const std::string text =
      "MAJOR=189\nMINOR=3\nDEVNAME=bus/usb/001/004\nDEVTYPE=usb_device\nPRODUCT=1d6b/2/601\nDEVICE=\nSERIAL=abc";
  const std::string noType = "DEVTYPE=usb_interface\nINTERFACE=9/0/0\n";
  const struct {
    const std::string* text;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {&text, "MAJOR", "189"},  // first line
      {&text, "MINOR", "3"},
      {&text, "DEVTYPE", "usb_device"},
      {&text, "PRODUCT", "1d6b/2/601"},
      {&text, "DEVICE", ""},       // present but empty
      {&text, "SERIAL", "abc"},    // last line without a line feed
      {&text, "TYPE", std::nullopt},  // only inside DEVTYPE
      {&noType, "TYPE", std::nullopt},  // only inside DEVTYPE, on the first line
      {&text, "MAJ", std::nullopt},     // a key's prefix on the first line
      {&text, "DRIVER", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::ueventValue(*c.text, c.key), c.value) << c.key;
}

TEST(SysfsUevent, ValueIsCappedAt127Characters) {
  const std::string longValue(200, 'x');
  EXPECT_EQ(qv::ueventValue("A=1\nSERIAL=" + longValue + "\nB=2\n", "SERIAL"), std::string(127, 'x'));
  EXPECT_EQ(qv::ueventValue("SERIAL=" + std::string(127, 'y') + "\n", "SERIAL"), std::string(127, 'y'));
}

// ---- attribute files --------------------------------------------------------------------------

TEST(SysfsFiles, ReadsAttributesFromEveryPathForm) {
  SysfsFixture fx;
  fx.addRootHub(1);
  FixtureDevice d;
  d.devicesPath = kUsb1 + "/1-1";
  d.serial = "ABC123";
  fx.addDevice(d);

  for (const char* dir : {"bus/usb/devices/1-1", "/sys/bus/usb/devices/1-1",
                          "/devices/pci0000:00/0000:00:04.0/usb1/1-1",
                          "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1"})
    EXPECT_EQ(qv::readDeviceFile(dir, "serial", true), "ABC123\n") << dir;
}

TEST(SysfsFiles, KeepsTheFirst1024BytesUpToANul) {
  SysfsFixture fx;
  fx.write("/sys/devices/x/big", std::string(1500, 'a'));
  fx.write("/sys/devices/x/nul", std::string("ab\0cd", 5));
  EXPECT_EQ(qv::readDeviceFile("/sys/devices/x", "big", true), std::string(1024, 'a'));
  EXPECT_EQ(qv::readDeviceFile("/sys/devices/x", "nul", true), "ab");
}

TEST(SysfsFiles, MissingOrEmptyFilesAreLoggedOnlyWhenAsked) {
  SysfsFixture fx;
  fx.write("/sys/devices/x/empty", "");
  {
    LogCapture log;
    EXPECT_EQ(qv::readDeviceFile("devices/x", "absent", false), std::nullopt);
    EXPECT_EQ(qv::readDeviceFile("devices/x", "empty", false), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
  }
  LogCapture log;
  EXPECT_EQ(qv::readDeviceFile("devices/x", "absent", true), std::nullopt);
  EXPECT_EQ(qv::readDeviceFile("/sys/devices/x", "empty", true), std::nullopt);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "LOG_ERR Error 2 opening device file '/sys/devices/x/absent', No such file or directory");
  EXPECT_EQ(lines[1].rfind("LOG_ERR Error ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" loading device file '/sys/devices/x/empty', "), std::string::npos) << lines[1];
}

// ---- device nodes -----------------------------------------------------------------------------

TEST(SysfsNodes, DeviceNodePathPrefersDeviceThenProcThenDev) {
  const struct {
    const char* name;
    const char* uevent;
    std::vector<std::string> existing;
    std::optional<std::string> node;
  } cases[] = {
      {"DEVICE over DEVNAME", "DEVICE=/proc/bus/usb/001/004\nDEVNAME=bus/usb/001/004\n",
       {"/dev/bus/usb/001/004"}, "/proc/bus/usb/001/004"},
      {"absolute value used as it is", "DEVNAME=/dev/bus/usb/001/009\n", {}, "/dev/bus/usb/001/009"},
      {"/proc before /dev", "DEVNAME=bus/usb/001/004\n", {"/proc/bus/usb/001/004", "/dev/bus/usb/001/004"},
       "/proc/bus/usb/001/004"},
      {"/dev", "MAJOR=189\nDEVNAME=bus/usb/001/004\n", {"/dev/bus/usb/001/004"}, "/dev/bus/usb/001/004"},
      {"nowhere: bare name", "DEVNAME=bus/usb/001/004\n", {}, "bus/usb/001/004"},
  };
  for (const auto& c : cases) {
    SysfsFixture fx;
    for (const auto& file : c.existing) fx.write(file, "");
    LogCapture log;
    EXPECT_EQ(qv::deviceNodePath(c.uevent), c.node) << c.name;
    EXPECT_TRUE(log.lines().empty()) << c.name;
  }
}

TEST(SysfsNodes, DeviceNodePathWithoutDeviceOrDevnameWarns) {
  LogCapture log;
  EXPECT_EQ(qv::deviceNodePath("MAJOR=189\nMINOR=3\nDEVTYPE=usb_device\n"), std::nullopt);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"LOG_WARNING Finding device path, neither DEVICE nor DEVNAME are available"});
}

void expectCharDevice(const std::string& path, unsigned major, unsigned minor) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
  EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  EXPECT_EQ(::major(st.st_rdev), major) << path;
  EXPECT_EQ(::minor(st.st_rdev), minor) << path;
}

TEST(SysfsNodes, CreateDeviceNodeMakesAnOwnerOnlyCharDeviceOnce) {
  SysfsFixture fx;
  const std::string expected = fx.nodeDir() + "/_dev_bus_usb_001_004";
  bool created = false;
  EXPECT_EQ(qv::createDeviceNode("/dev/bus/usb/001/004", 189, 3, &created), expected);
  EXPECT_TRUE(created);
  expectCharDevice(expected, 189, 3);

  created = true;
  EXPECT_EQ(qv::createDeviceNode("/dev/bus/usb/001/004", 189, 3, &created), expected);
  EXPECT_FALSE(created);  // already there: used, not made again
}

TEST(SysfsNodes, CreateDeviceNodeFallsBackToHome) {
  SysfsFixture fx;
  qvtest::TempDir home;
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.path.c_str(), 1);
  qv::startupSettings().deviceNodeDir.clear();
  bool created = false;
  const auto node = qv::createDeviceNode("bus/usb/002/007", 189, 134, &created);
  if (oldHome)
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(node, home.path + "/bus_usb_002_007");
  EXPECT_TRUE(created);
  expectCharDevice(home.path + "/bus_usb_002_007", 189, 134);
}

TEST(SysfsNodes, CreateDeviceNodeFailureIsLogged) {
  SysfsFixture fx;
  const std::string dir = fx.nodeDir() + "/missing";
  qv::startupSettings().deviceNodeDir = dir;
  LogCapture log;
  bool created = true;
  EXPECT_EQ(qv::createDeviceNode("/dev/bus/usb/001/004", 189, 3, &created), std::nullopt);
  EXPECT_FALSE(created);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"LOG_ERR Error 2 creating device node at " + dir +
                                                  "/_dev_bus_usb_001_004, No such file or directory"});
}

// Created hub nodes are process-wide: every test that makes some starts and ends with none.
struct SysfsHubNodes : ::testing::Test {
  SysfsHubNodes() { qv::deleteCreatedHubNodes(); }
  ~SysfsHubNodes() override { qv::deleteCreatedHubNodes(); }
  SysfsFixture fx;
};

TEST_F(SysfsHubNodes, ExistingHubNodeIsUsedAsItIs) {
  fx.addRootHub(1);
  EXPECT_EQ(qv::hubNodePath(fx.uevent(kUsb1)), "/dev/bus/usb/001/001");
  EXPECT_TRUE(qv::createdHubNodes().empty());
}

TEST_F(SysfsHubNodes, MissingHubNodeIsCreatedRememberedAndDeleted) {
  fx.addRootHub(2, kController);
  fx.remove(SysfsFixture::nodePath(2, 1));
  const std::string expected = fx.nodeDir() + "/bus_usb_002_001";

  EXPECT_EQ(qv::hubNodePath(fx.uevent(kController + "/usb2")), expected);
  expectCharDevice(expected, 189, 128);
  // A second lookup finds the node made before and does not list it twice.
  EXPECT_EQ(qv::hubNodePath(fx.uevent(kController + "/usb2")), expected);
  EXPECT_EQ(qv::createdHubNodes(), std::vector<std::string>{expected});

  qv::deleteCreatedHubNodes();
  EXPECT_TRUE(qv::createdHubNodes().empty());
  EXPECT_NE(::access(expected.c_str(), F_OK), 0);
}

TEST_F(SysfsHubNodes, HubNodeFailuresAreLogged) {
  {
    LogCapture log;
    EXPECT_EQ(qv::hubNodePath("MAJOR=189\nMINOR=0\nTYPE=9/0/1\n"), std::nullopt);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "LOG_WARNING Finding device path, neither DEVICE nor DEVNAME are available",
                               "LOG_ERR Error, parent hub does not contain a uevent DEVICE or DEVPATH entry"}));
  }
  const std::string dir = fx.nodeDir() + "/missing";
  qv::startupSettings().deviceNodeDir = dir;
  LogCapture log;
  EXPECT_EQ(qv::hubNodePath("MAJOR=189\nMINOR=0\nDEVNAME=bus/usb/001/001\n"), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "LOG_ERR Error 2 creating device node at " + dir +
                                 "/bus_usb_001_001, No such file or directory",
                             "LOG_WARNING Warning, some features may not be available, error 2 making parent hub "
                             "node at bus/usb/001/001, No such file or directory"}));
  EXPECT_TRUE(qv::createdHubNodes().empty());
}

// ---- parent hubs ------------------------------------------------------------------------------

// usb1 -> 1-1 (external hub) -> 1-1.4, usb1 -> 1-2, usb1 -> 1-3 (not a hub) -> 1-3.1.
struct SysfsParentHub : SysfsHubNodes {
  SysfsParentHub() {
    fx.addRootHub(1);
    FixtureDevice hub;
    hub.devicesPath = kUsb1 + "/1-1";
    hub.deviceClass = 9;
    hub.maxchild = 4;
    hub.devnum = 2;
    fx.addDevice(hub);
    fx.addInterface(hub.devicesPath);
    add(kUsb1 + "/1-1/1-1.4", 3);
    fx.addInterface(kUsb1 + "/1-1/1-1.4");
    add(kUsb1 + "/1-2", 4);
    add(kUsb1 + "/1-3", 5);
    add(kUsb1 + "/1-3/1-3.1", 6);
  }
  void add(const std::string& devicesPath, int devnum) {
    FixtureDevice d;
    d.devicesPath = devicesPath;
    d.devnum = devnum;
    fx.addDevice(d);
  }
};

TEST_F(SysfsParentHub, FindsTheParentOfEveryPathForm) {
  const struct {
    const char* path;
    const char* node;
    std::uint32_t address;
    std::string canonical;
  } cases[] = {
      {"/sys/bus/usb/devices/1-2", "/dev/bus/usb/001/001", 1, "/sys/devices/" + kUsb1},
      {"/sys/bus/usb/devices/1-1.4", "/dev/bus/usb/001/002", 11, "/sys/devices/" + kUsb1 + "/1-1"},
      {"/devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1.4", "/dev/bus/usb/001/002", 11,
       "/sys/devices/" + kUsb1 + "/1-1"},
      {"bus/usb/devices/1-1", "/dev/bus/usb/001/001", 1, "/sys/devices/" + kUsb1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::uint32_t address = 0;
    std::string canonical;
    EXPECT_EQ(qv::findParentHub(c.path, &address, &canonical), c.node) << c.path;
    EXPECT_EQ(address, c.address) << c.path;
    EXPECT_EQ(canonical, c.canonical) << c.path;
    EXPECT_TRUE(log.lines().empty()) << c.path;
  }
  // Both results are optional.
  EXPECT_EQ(qv::findParentHub("/sys/bus/usb/devices/1-2", nullptr, nullptr), "/dev/bus/usb/001/001");
}

TEST_F(SysfsParentHub, RootHubHasNoParentAndSaysNothing) {
  LogCapture log;
  std::uint32_t address = 77;
  EXPECT_EQ(qv::findParentHub("/sys/bus/usb/devices/usb1", &address, nullptr), std::nullopt);
  EXPECT_EQ(address, 77u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SysfsParentHub, ParentThatIsNotAHubIsRefused) {
  LogCapture log;
  EXPECT_EQ(qv::findParentHub("/sys/bus/usb/devices/1-3.1", nullptr, nullptr), std::nullopt);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"LOG_ERR Error, parent of /sys/bus/usb/devices/1-3.1 is not a hub"});
}

TEST_F(SysfsParentHub, ParentWithoutUeventIsReported) {
  fx.remove("/sys/devices/" + kUsb1 + "/1-1/uevent");
  LogCapture log;
  std::string canonical;
  EXPECT_EQ(qv::findParentHub("/devices/" + kUsb1 + "/1-1/1-1.4", nullptr, &canonical), std::nullopt);
  EXPECT_EQ(canonical, "/sys/devices/" + kUsb1 + "/1-1");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"LOG_ERR Error loading uevent from parent hub calculated to be at "
                                                  "/sys/devices/" + kUsb1 + "/1-1 from device path /sys/devices/" +
                                                  kUsb1 + "/1-1/1-1.4"});
}

TEST_F(SysfsParentHub, MissingParentNodeIsCreatedAndRemembered) {
  fx.remove(SysfsFixture::nodePath(1, 2));
  std::uint32_t address = 0;
  const auto node = qv::findParentHub("/sys/bus/usb/devices/1-1.4", &address, nullptr);
  EXPECT_EQ(node, fx.nodeDir() + "/bus_usb_001_002");
  EXPECT_EQ(address, 11u);
  EXPECT_EQ(qv::createdHubNodes(), std::vector<std::string>{fx.nodeDir() + "/bus_usb_001_002"});
}

TEST_F(SysfsParentHub, UnreadableDeviceDirectoryIsReported) {
  fx.remove("/sys/bus/usb/devices");
  LogCapture log;
  EXPECT_EQ(qv::findParentHub("/sys/bus/usb/devices/1-2", nullptr, nullptr), std::nullopt);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"LOG_ERR Failed to open /sys/bus/usb/devices, 2 (No such file or directory)"});
}

// ---- Container ID -----------------------------------------------------------------------------

const std::uint8_t kId[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xff};

std::vector<std::uint8_t> bos(std::vector<std::uint8_t> capabilities, std::uint8_t count) {
  const std::size_t total = 5 + capabilities.size();
  // Sized up front: growing a short vector by insert trips a false array-bounds warning at -O2.
  std::vector<std::uint8_t> b(total);
  b[0] = 5;
  b[1] = 0x0F;
  b[2] = static_cast<std::uint8_t>(total);
  b[3] = static_cast<std::uint8_t>(total >> 8);
  b[4] = count;
  std::copy(capabilities.begin(), capabilities.end(), b.begin() + 5);
  return b;
}

std::vector<std::uint8_t> containerIdCapability() {
  std::vector<std::uint8_t> c(20);
  c[0] = 20;
  c[1] = 0x10;
  c[2] = 0x04;
  std::copy(kId, kId + 16, c.begin() + 4);
  return c;
}

const std::vector<std::uint8_t> kUsb2Extension = {7, 0x10, 0x02, 0x06, 0, 0, 0};
const std::vector<std::uint8_t> kSuperSpeedCapability = {10, 0x10, 0x03, 0, 0x0e, 0, 1, 0x0a, 0xff, 0x07};

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SysfsContainerId, WalksTheBosDescriptor) {
  auto noCaps = FakeUsbfs::bosWithContainerId(kId);
  noCaps[4] = 0;
  auto truncated = FakeUsbfs::bosWithContainerId(kId);
  truncated.resize(20);  // claims 32 bytes, sends 20: the Container ID is cut off

  const struct {
    const char* name;
    std::vector<std::uint8_t> bos;
    bool found;
  } cases[] = {
      {"no BOS (stall)", {}, false},
      {"Container ID after another capability", FakeUsbfs::bosWithContainerId(kId), true},
      {"Container ID after two capabilities", bos(concat({kUsb2Extension, kSuperSpeedCapability,
                                                          containerIdCapability()}), 3), true},
      {"Container ID first", bos(containerIdCapability(), 1), true},
      {"no Container ID", bos(concat({kUsb2Extension, kSuperSpeedCapability}), 2), false},
      {"no capabilities counted", noCaps, false},
      {"zero-length capability ends the walk",
       bos(concat({{0, 0x10, 0x02, 0, 0, 0, 0}, containerIdCapability()}), 2), false},
      {"wTotalLength 5", {5, 0x0F, 5, 0, 1}, false},
      {"wTotalLength below 5", {5, 0x0F, 3, 0, 1}, false},
      {"Container ID cut short", truncated, false},
  };
  for (const auto& c : cases) {
    FakeUsbfs fake;
    FakeUsbDevice device;
    device.bos = c.bos;
    fake.addDevice("/dev/bus/usb/001/002", device);
    const int fd = fake.open("/dev/bus/usb/001/002", O_RDWR);
    std::uint8_t id[16] = {};
    EXPECT_EQ(qv::readContainerId(fd, id), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(std::memcmp(id, kId, 16), 0) << c.name;
    }
  }
}

TEST(SysfsContainerId, ReadsHeaderThenWholeBosWithTimeout) {
  FakeUsbfs fake;
  FakeUsbDevice device;
  device.bos = FakeUsbfs::bosWithContainerId(kId);
  fake.addDevice("/dev/bus/usb/002/003", device);
  const int fd = fake.open("/dev/bus/usb/002/003", O_RDWR);
  std::uint8_t id[16];
  ASSERT_TRUE(qv::readContainerId(fd, id));
  const auto controls = fake.controls();
  ASSERT_EQ(controls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = controls[i].request;
    EXPECT_EQ(controls[i].fd, fd);
    EXPECT_EQ(r.requestType, 0x80);
    EXPECT_EQ(r.request, 6);
    EXPECT_EQ(r.value, 0x0F00);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.timeoutMs, 500u);
  }
  EXPECT_EQ(controls[0].request.length, 5);
  EXPECT_EQ(controls[1].request.length, 32);
}

TEST(SysfsContainerId, FailedSecondReadGivesFalse) {
  FakeUsbfs fake;
  FakeUsbDevice device;
  device.bos = FakeUsbfs::bosWithContainerId(kId);
  device.onControl = [](const qv::UsbControlRequest& r, void*) -> std::optional<int> {
    if (r.length > 5) return -ETIMEDOUT;
    return std::nullopt;
  };
  fake.addDevice("/dev/bus/usb/002/003", device);
  const int fd = fake.open("/dev/bus/usb/002/003", O_RDWR);
  std::uint8_t id[16];
  EXPECT_FALSE(qv::readContainerId(fd, id));
}

}  // namespace
