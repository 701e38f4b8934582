// Hub port claims, port power with the USB 3 companion hub, and the driver autoprobe switch,
// against a fixture sysfs tree and the scripted usbfs.
#include "usb/hub_ports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "fake_usbfs.hpp"
#include "net/dispatch.hpp"
#include "net/message.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/kernel_handover.hpp"

namespace {

using qvtest::FakeUsbDevice;
using qvtest::FakeUsbfs;
using qvtest::FixtureDevice;
using qvtest::SysfsFixture;
using qv::MessageType;

// The requests this module handles; the tests put back whatever handlers they found.
constexpr MessageType kPortTypes[] = {MessageType::ClaimPort, MessageType::ReleasePort, MessageType::AutoprobeOff,
                                      MessageType::AutoprobeOn};

constexpr const char* kController = "pci0000:00/0000:00:04.0";
const std::string kHubNode = "/dev/bus/usb/001/002";        // 1-1, address 11
const std::string kCompanionNode = "/dev/bus/usb/002/002";  // 2-1, the USB 3 half
const std::string kHubScanPath = "/sys/bus/usb/devices/1-1";
const std::string kAutoprobe = "/sys/bus/usb/drivers_autoprobe";

const std::uint8_t kIdA[16] = {0xa1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint8_t kIdB[16] = {0xb1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::uint8_t> deviceDescriptor(std::uint16_t bcdUsb) {
  std::vector<std::uint8_t> d(18, 0);
  d[0] = 18;
  d[1] = 1;
  d[2] = std::uint8_t(bcdUsb & 0xff);
  d[3] = std::uint8_t(bcdUsb >> 8);
  d[4] = 9;
  return d;
}

FakeUsbDevice hubDevice(std::uint16_t bcdUsb, std::uint8_t ports, std::uint16_t characteristics,
                        const std::uint8_t* containerId) {
  FakeUsbDevice d;
  d.deviceDescriptor = deviceDescriptor(bcdUsb);
  d.hubDescriptor = FakeUsbfs::hubDescriptorFor(ports, characteristics);
  if (containerId) d.bos = FakeUsbfs::bosWithContainerId(containerId);
  return d;
}

// Answers the port power request with `result` and leaves every other request to the fake.
std::function<std::optional<int>(const qv::UsbControlRequest&, void*)> portPowerAnswer(int result) {
  return [result](const qv::UsbControlRequest& r, void*) -> std::optional<int> {
    if (r.requestType == 0x23) return result;
    return std::nullopt;
  };
}

class HubPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (MessageType type : kPortTypes) savedHandlers_.push_back(qv::handlerFor(qv::wire(type)));
    qv::createClaimedHubList();
    qv::createPortMemory();
  }

  void TearDown() override {
    qv::restoreKernelHandover();  // no start-up state leaks into the next test
    qv::releaseClaimedHubs();
    qv::clearPortMemory();
    qv::deviceList().clearFree();
    for (const char* key : {"ClaimPorts", "ClaimPort", "AutoAttachToKernel"}) qv::config().remove(key);
    for (std::size_t i = 0; i < savedHandlers_.size(); ++i) qv::setHandler(kPortTypes[i], savedHandlers_[i]);
  }

  FixtureDevice hubAt(const std::string& devicesPath, int bus, int dev, const std::string& speed = "480") {
    FixtureDevice hub;
    hub.devicesPath = std::string(kController) + "/" + devicesPath;
    hub.deviceClass = 9;
    hub.protocol = 1;
    hub.busnum = bus;
    hub.devnum = dev;
    hub.speed = speed;
    hub.maxchild = 4;
    return hub;
  }

  // Root hub usb1 and the four-port hub 1-1 on it; returns 1-1's uevent.
  std::string addHub11() {
    sys.addRootHub(1);
    sys.addDevice(hubAt("usb1/1-1", 1, 2));
    usb.addDevice(kHubNode, hubDevice(0x0210, 4, 0x0001, nullptr));
    return sys.uevent(std::string(kController) + "/usb1/1-1");
  }

  int opens(const std::string& node) const {
    const auto calls = usb.calls();
    return int(std::count(calls.begin(), calls.end(), "open " + node));
  }

  std::vector<qvtest::FakeControl> portPowerRequests(const std::string& node) const {
    std::vector<qvtest::FakeControl> out;
    for (const auto& c : usb.controls())
      if (c.request.requestType == 0x23 && c.node == node) out.push_back(c);
    return out;
  }

  bool isOpen(const std::string& node) const {
    const auto nodes = usb.openNodes();
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
  }

  qv::DeviceRecord& addRecord(std::uint32_t address, std::uint32_t parentAddress, std::uint8_t port, int fd,
                              int parentFd = -1) {
    auto record = std::make_unique<qv::DeviceRecord>();
    record->address = address;
    record->parentAddress = parentAddress;
    record->port = port;
    record->fd = fd;
    record->parentFd = parentFd;
    qv::DeviceRecord& ref = *record;
    qv::deviceList().append(std::move(record));
    return ref;
  }

  static bool dispatch(MessageType type, std::uint32_t address) {
    qv::MessagePtr m = std::make_unique<qv::Message>(type, 0);
    m->setAddress(address);
    qv::MessageHandler handler = qv::handlerFor(qv::wire(type));
    EXPECT_NE(handler, nullptr) << "type " << int(qv::wire(type));
    return handler && handler(1, m);
  }

  qvtest::LogCapture log;
  SysfsFixture sys;
  FakeUsbfs usb;

 private:
  std::vector<qv::MessageHandler> savedHandlers_;
};

// ---------------------------------------------------------------------------------------------
// Static claims

struct ClaimPortCase {
  const char* name;
  const char* setting;
  bool hotplug;
  bool consumed;
  std::vector<unsigned> ports;
};

class HubPortsClaimPortTest : public HubPortsTest, public ::testing::WithParamInterface<ClaimPortCase> {};

TEST_P(HubPortsClaimPortTest, ClaimsOnlyTheListedPortsOfTheHub) {
  const auto& c = GetParam();
  const std::string uevent = addHub11();
  qv::config().set("ClaimPort", c.setting);
  const std::string path =
      c.hotplug ? std::string("/devices/") + kController + "/usb1/1-1" : kHubScanPath;

  EXPECT_EQ(qv::claimHubPorts(uevent, path, c.hotplug, kHubNode), c.consumed);
  EXPECT_EQ(usb.claimedPorts(kHubNode), c.ports);
  EXPECT_EQ(opens(kHubNode), c.consumed ? 1 : 0);
  for (unsigned port : c.ports)
    EXPECT_EQ(log.count("LOG_INFO Claiming port " + std::to_string(port) + " on hub " + path), 1) << port;
}

INSTANTIATE_TEST_SUITE_P(
    HubPorts, HubPortsClaimPortTest,
    ::testing::Values(ClaimPortCase{"OnePort", "113", false, true, {3}},
                      ClaimPortCase{"DuringHotplug", "113", true, true, {3}},
                      ClaimPortCase{"TwoPortsWithSpaces", "24, 113 ,114", false, true, {3, 4}},
                      ClaimPortCase{"LongerAddressIsAnotherHub", "1134", false, false, {}},
                      ClaimPortCase{"ShorterAddressIsAnotherHub", "13", false, false, {}},
                      ClaimPortCase{"Empty", "", false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubPortsTest, ClaimPortEntryForPortTenIsReportedOnceAndNeverMatches) {
  const std::string uevent = addHub11();
  qv::config().set("ClaimPort", "1110");

  EXPECT_FALSE(qv::claimHubPorts(uevent, kHubScanPath, false, kHubNode));
  EXPECT_FALSE(qv::claimHubPorts(uevent, kHubScanPath, true, kHubNode));

  const std::string warning =
      "LOG_WARNING Warning, ClaimPort entry '1110' ignored, each entry is a hub address followed by one port "
      "digit 1 to 9";
  EXPECT_EQ(log.count(warning), 1) << log.text();
  EXPECT_EQ(opens(kHubNode), 0);
}

TEST_F(HubPortsTest, ClaimPortsClaimsEveryPortAtStartUp) {
  const std::string uevent = addHub11();
  qv::config().set("ClaimPorts", "1");

  EXPECT_TRUE(qv::claimHubPorts(uevent, kHubScanPath, false, kHubNode));
  EXPECT_EQ(usb.claimedPorts(kHubNode), (std::vector<unsigned>{1, 2, 3, 4}));
  EXPECT_EQ(log.count("LOG_INFO Claiming 4 ports on hub " + kHubNode), 1) << log.text();
}

TEST_F(HubPortsTest, ClaimPortsRefusesAHubPluggedInLater) {
  addHub11();
  FixtureDevice later = hubAt("usb1/1-1/1-1.2", 1, 3);
  sys.addDevice(later);
  usb.addDevice("/dev/bus/usb/001/003", hubDevice(0x0210, 4, 0x0001, nullptr));
  qv::config().set("ClaimPorts", "1");
  const std::string path = "/devices/" + later.devicesPath;

  EXPECT_TRUE(qv::claimHubPorts(sys.uevent(later.devicesPath), path, true, "/dev/bus/usb/001/003"));

  EXPECT_EQ(log.count("LOG_DEBUG Hub " + path + " just plugged into claimed port for " + kHubNode +
                      ", this is not supported!"),
            1)
      << log.text();
  EXPECT_TRUE(usb.calls().empty());
}

// Both settings keep one descriptor per hub: a hub examined again (a re-scan) is consumed as it is.
TEST_F(HubPortsTest, HubExaminedAgainIsConsumedWithoutSecondOpen) {
  const std::string uevent = addHub11();
  int expectedOpens = 0;
  for (auto [key, value] : {std::pair{"ClaimPorts", "1"}, std::pair{"ClaimPort", "112"}}) {
    SCOPED_TRACE(key);
    qv::config().set(key, value);

    EXPECT_TRUE(qv::claimHubPorts(uevent, kHubScanPath, false, kHubNode));
    EXPECT_TRUE(qv::claimHubPorts(uevent, kHubScanPath, false, kHubNode));
    EXPECT_EQ(opens(kHubNode), ++expectedOpens);

    qv::releaseClaimedHubs();
    qv::config().remove(key);
  }
}

TEST_F(HubPortsTest, HubThatCannotBeOpenedIsConsumedButNotKept) {
  const std::string uevent = addHub11();
  usb.device(kHubNode).openError = EACCES;
  const std::string refused = "LOG_ERR Error 13 opening hub " + kHubNode + ", Permission denied";
  int attempts = 0;
  for (auto [key, value] : {std::pair{"ClaimPorts", "1"}, std::pair{"ClaimPort", "113"}}) {
    SCOPED_TRACE(key);
    qv::config().set(key, value);

    EXPECT_TRUE(qv::claimHubPorts(uevent, kHubScanPath, false, kHubNode));
    EXPECT_EQ(log.count(refused), ++attempts) << log.text();
    // Not kept: the next examination tries again, and shutdown has nothing to release.
    EXPECT_TRUE(qv::claimHubPorts(uevent, kHubScanPath, false, kHubNode));
    EXPECT_EQ(log.count(refused), ++attempts) << log.text();
    qv::releaseClaimedHubs();
    EXPECT_EQ(log.text().find("Releasing"), std::string::npos);

    qv::config().remove(key);
  }
  EXPECT_EQ(opens(kHubNode), attempts);
}

struct MaxChildCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: the attribute is missing
  std::string line;
};

class HubPortsMaxChildTest : public HubPortsTest, public ::testing::WithParamInterface<MaxChildCase> {};

TEST_P(HubPortsMaxChildTest, UnreadablePortCountClaimsNothingButKeepsTheHub) {
  const auto& c = GetParam();
  const std::string uevent = addHub11();
  const std::string file = "/sys/devices/" + std::string(kController) + "/usb1/1-1/maxchild";
  if (c.content)
    sys.write(file, *c.content);
  else
    sys.remove(file);
  qv::config().set("ClaimPorts", "1");

  EXPECT_TRUE(qv::claimHubPorts(uevent, kHubScanPath, false, kHubNode));
  EXPECT_EQ(log.count("LOG_ERR " + c.line), 1) << log.text();
  EXPECT_TRUE(usb.claimedPorts(kHubNode).empty());
  EXPECT_TRUE(isOpen(kHubNode));

  qv::releaseClaimedHubs();
  EXPECT_FALSE(isOpen(kHubNode));
  EXPECT_EQ(log.count("LOG_INFO Releasing all claimed ports on hub " + kHubScanPath), 1);
}

INSTANTIATE_TEST_SUITE_P(
    HubPorts, HubPortsMaxChildTest,
    ::testing::Values(
        MaxChildCase{"Missing", std::nullopt,
                     "Error 2 determining ports for hub /sys/bus/usb/devices/1-1, No such file or directory"},
        MaxChildCase{"Empty", std::string(""),
                     "Error 61 reading num ports for hub /sys/bus/usb/devices/1-1, No data available"},
        MaxChildCase{"NotANumber", std::string("four\n"),
                     "Error 22 parsing num ports for hub /sys/bus/usb/devices/1-1, Invalid argument"},
        MaxChildCase{"TooLarge", std::string("999999999999999\n"),
                     "Error 34 parsing num ports for hub /sys/bus/usb/devices/1-1, Numerical result out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubPortsTest, FailedPortClaimIsLoggedAndTheRestAreTried) {
  const std::string uevent = addHub11();
  usb.device(kHubNode).claimPortError = EBUSY;
  qv::config().set("ClaimPorts", "1");

  EXPECT_TRUE(qv::claimHubPorts(uevent, kHubScanPath, false, kHubNode));
  for (int port = 1; port <= 4; ++port)
    EXPECT_EQ(log.count("LOG_WARNING Warning, error 16 claiming port " + std::to_string(port) +
                        ", Device or resource busy"),
              1)
        << port;
}

TEST_F(HubPortsTest, ReleaseClosesEveryClaimedHub) {
  const std::string uevent11 = addHub11();
  sys.addDevice(hubAt("usb1/1-2", 1, 5));
  usb.addDevice("/dev/bus/usb/001/005", hubDevice(0x0210, 4, 0x0001, nullptr));
  qv::config().set("ClaimPort", "112,124");

  ASSERT_TRUE(qv::claimHubPorts(uevent11, kHubScanPath, false, kHubNode));
  ASSERT_TRUE(qv::claimHubPorts(sys.uevent(std::string(kController) + "/usb1/1-2"), "/sys/bus/usb/devices/1-2",
                                false, "/dev/bus/usb/001/005"));
  ASSERT_EQ(usb.claimedPorts("/dev/bus/usb/001/005"), std::vector<unsigned>{4});

  qv::releaseClaimedHubs();

  EXPECT_TRUE(usb.openNodes().empty());
  EXPECT_TRUE(usb.claimedPorts(kHubNode).empty());
  EXPECT_EQ(log.count("LOG_INFO Releasing all claimed ports on hub /sys/bus/usb/devices/1-1"), 1);
  EXPECT_EQ(log.count("LOG_INFO Releasing all claimed ports on hub /sys/bus/usb/devices/1-2"), 1);
  // The list is empty afterwards: the hub is claimed afresh when examined again.
  EXPECT_TRUE(qv::claimHubPorts(uevent11, kHubScanPath, false, kHubNode));
  EXPECT_EQ(opens(kHubNode), 2);
}

// ---------------------------------------------------------------------------------------------
// Dynamic claims (types 83, 84)

TEST_F(HubPortsTest, DynamicClaimAndReleaseOnTheParentHubDescriptor) {
  qv::registerHandlers();
  usb.addDevice(kHubNode, hubDevice(0x0210, 4, 0x0001, nullptr));
  const int parentFd = usb.open(kHubNode, O_RDWR);
  addRecord(114, 11, 4, -1, parentFd);

  EXPECT_TRUE(dispatch(MessageType::ClaimPort, 114));
  EXPECT_EQ(usb.claimedPorts(kHubNode), std::vector<unsigned>{4});
  EXPECT_EQ(log.count("LOG_INFO Dynamically CLAIMed port 4 for device 114"), 1) << log.text();

  EXPECT_TRUE(dispatch(MessageType::ReleasePort, 114));
  EXPECT_TRUE(usb.claimedPorts(kHubNode).empty());
  EXPECT_EQ(log.count("LOG_INFO Dynamically RELEASEd port 4 for device 114"), 1) << log.text();

  EXPECT_TRUE(dispatch(MessageType::ReleasePort, 114));
  EXPECT_EQ(log.count("LOG_WARNING Warning, error 22 dynamically RELEASEing port 4 for device 114, Invalid argument"),
            1)
      << log.text();

  usb.device(kHubNode).claimPortError = EBUSY;
  EXPECT_TRUE(dispatch(MessageType::ClaimPort, 114));
  EXPECT_EQ(log.count("LOG_WARNING Warning, error 16 dynamically CLAIMing port 4 for device 114, Device or "
                      "resource busy"),
            1)
      << log.text();
}

TEST_F(HubPortsTest, DynamicRequestsForUnknownDeviceOrWithoutParent) {
  qv::registerHandlers();
  addRecord(115, 11, 5, -1, -1);

  EXPECT_TRUE(dispatch(MessageType::ClaimPort, 999));
  EXPECT_TRUE(dispatch(MessageType::ReleasePort, 999));
  EXPECT_TRUE(dispatch(MessageType::ClaimPort, 115));
  EXPECT_TRUE(dispatch(MessageType::ReleasePort, 115));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "LOG_WARNING Warning, error 19 dynamically CLAIMing port for device 999, No such device",
                             "LOG_WARNING Warning, error 19 dynamically RELEASEing port for device 999, No such device",
                         }));
  EXPECT_TRUE(usb.calls().empty());
}

// ---------------------------------------------------------------------------------------------
// Port power

class HubPortsPowerTest : public HubPortsTest {
 protected:
  // usb1 with hub 1-1 (address 11) and device 1-1.3 (address 113) on its port 3; usb2 with the
  // USB 3 half 2-1. Both root hubs answer like 1-1 but carry no Container ID.
  void SetUp() override {
    HubPortsTest::SetUp();
    sys.addRootHub(1);
    sys.addRootHub(2);
    sys.addDevice(hubAt("usb1/1-1", 1, 2));
    sys.addDevice(hubAt("usb2/2-1", 2, 2, "5000"));
    FixtureDevice device;
    device.devicesPath = std::string(kController) + "/usb1/1-1/1-1.3";
    device.busnum = 1;
    device.devnum = 3;
    sys.addDevice(device);

    usb.addDevice("/dev/bus/usb/001/001", hubDevice(0x0200, 4, 0x0001, nullptr));
    usb.addDevice("/dev/bus/usb/002/001", hubDevice(0x0300, 4, 0x0001, nullptr));
    usb.addDevice(kHubNode, hubDevice(0x0210, 4, 0x0001, kIdA));
    usb.addDevice(kCompanionNode, hubDevice(0x0320, 4, 0x0001, kIdA));
    usb.addDevice("/dev/bus/usb/001/003", FakeUsbDevice{});

    hubFd = usb.open(kHubNode, O_RDWR);
    addRecord(11, 1, 1, hubFd);
    addRecord(113, 11, 3, -1);
  }

  void expectPortPower(const std::vector<qvtest::FakeControl>& sent, std::uint8_t request, std::uint16_t port) {
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent[0].request;
    EXPECT_EQ(r.request, request);
    EXPECT_EQ(r.value, 8);
    EXPECT_EQ(r.index, port);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.timeoutMs, 2000u);
  }

  int hubFd = -1;
};

TEST_F(HubPortsPowerTest, RequestGoesToTheParentHubAndItsUsb3Half) {
  EXPECT_EQ(qv::switchHubPortPower(113, false), 0) << log.text();

  expectPortPower(portPowerRequests(kHubNode), 1, 3);
  expectPortPower(portPowerRequests(kCompanionNode), 1, 3);
  EXPECT_EQ(usb.openNodes(), std::vector<std::string>{kHubNode}) << "companion and candidates closed";
  const auto calls = usb.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open /dev/bus/usb/001/003"), 0) << "not a hub";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open " + kHubNode), 1) << "its own node is skipped";
}

struct CompanionCase {
  const char* name;
  std::function<void(FakeUsbDevice&)> change;
};

class HubPortsCompanionTest : public HubPortsPowerTest, public ::testing::WithParamInterface<CompanionCase> {};

TEST_P(HubPortsCompanionTest, CandidateThatDiffersIsRejectedAndClosed) {
  GetParam().change(usb.device(kCompanionNode));

  EXPECT_EQ(qv::switchHubPortPower(113, true), 0) << log.text();

  expectPortPower(portPowerRequests(kHubNode), 3, 3);
  EXPECT_TRUE(portPowerRequests(kCompanionNode).empty());
  EXPECT_EQ(opens(kCompanionNode), 1) << "it was examined";
  EXPECT_FALSE(isOpen(kCompanionNode));
}

INSTANTIATE_TEST_SUITE_P(
    HubPorts, HubPortsCompanionTest,
    ::testing::Values(
        CompanionCase{"OtherContainerId", [](FakeUsbDevice& d) { d.bos = FakeUsbfs::bosWithContainerId(kIdB); }},
        CompanionCase{"NoContainerId", [](FakeUsbDevice& d) { d.bos.clear(); }},
        CompanionCase{"OtherPortCount", [](FakeUsbDevice& d) { d.hubDescriptor = FakeUsbfs::hubDescriptorFor(7, 1); }},
        CompanionCase{"OtherPowerSwitching",
                      [](FakeUsbDevice& d) { d.hubDescriptor = FakeUsbfs::hubDescriptorFor(4, 0x0000); }},
        CompanionCase{"NoHubDescriptor", [](FakeUsbDevice& d) { d.hubDescriptor.clear(); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct PowerResultCase {
  const char* name;
  int hubResult;
  std::optional<int> companionResult;  // nullopt: no companion
  int expected;
};

class HubPortsPowerResultTest : public HubPortsPowerTest, public ::testing::WithParamInterface<PowerResultCase> {};

TEST_P(HubPortsPowerResultTest, CompanionResultDecides) {
  const auto& c = GetParam();
  usb.device(kHubNode).onControl = portPowerAnswer(c.hubResult);
  if (c.companionResult)
    usb.device(kCompanionNode).onControl = portPowerAnswer(*c.companionResult);
  else
    usb.device(kCompanionNode).bos.clear();

  EXPECT_EQ(qv::switchHubPortPower(113, false), c.expected);
  const std::string failed = "LOG_INFO switchHubPortPower failed " + std::to_string(c.expected);
  EXPECT_EQ(log.count(failed), c.expected ? 1 : 0) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    HubPorts, HubPortsPowerResultTest,
    ::testing::Values(PowerResultCase{"CompanionFails", 0, -EPIPE, -EPIPE},
                      PowerResultCase{"CompanionSucceedsWhereHubFailed", -EPIPE, 0, 0},
                      PowerResultCase{"HubFailsWithoutCompanion", -ETIMEDOUT, std::nullopt, -ETIMEDOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubPortsPowerTest, PortMemoryServesADeviceThatIsGone) {
  ASSERT_EQ(qv::switchHubPortPower(113, false), 0);
  qv::deviceList().withLock([](auto& chain) {
    chain.removeIf([](const std::unique_ptr<qv::DeviceRecord>& r) { return r->address == 113; });
  });
  ASSERT_FALSE(qv::deviceRegistered(113));

  EXPECT_EQ(qv::switchHubPortPower(113, true), 0) << log.text();
  const auto sent = portPowerRequests(kHubNode);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].request.request, 3);
  EXPECT_EQ(sent[1].request.index, 3);

  qv::clearPortMemory();
  EXPECT_EQ(qv::switchHubPortPower(113, true), -ENODEV);
}

TEST_F(HubPortsPowerTest, PortThatCannotBeDeterminedIsNoSuchDevice) {
  addRecord(120, 11, 0, -1);  // port 0
  addRecord(7, 0, 2, -1);     // no parent, never remembered

  EXPECT_EQ(qv::switchHubPortPower(555, true), -ENODEV);
  EXPECT_EQ(qv::switchHubPortPower(120, true), -ENODEV);
  EXPECT_EQ(qv::switchHubPortPower(7, true), -ENODEV);
  EXPECT_EQ(qv::switchHubPortPower(0, true), -ENODEV);
  EXPECT_TRUE(usb.controls().empty());
}

TEST_F(HubPortsPowerTest, ParentHubWithoutOpenDescriptorOrRecord) {
  qv::withDevice(11, [](qv::DeviceRecord& hub) { hub.fd = -1; });
  EXPECT_EQ(qv::switchHubPortPower(113, false), -ENODEV);
  EXPECT_EQ(log.count("LOG_INFO switchHubPortPower failed -19"), 1) << log.text();

  // A parent that is not registered (a root hub) fails like the request on a closed descriptor.
  addRecord(12, 1, 2, -1);
  addRecord(121, 12, 1, -1);
  qv::deviceList().withLock([](auto& chain) {
    chain.removeIf([](const std::unique_ptr<qv::DeviceRecord>& r) { return r->address == 12; });
  });
  EXPECT_EQ(qv::switchHubPortPower(121, false), -EBADF);
  EXPECT_EQ(log.count("LOG_INFO switchHubPortPower failed -9"), 1) << log.text();
  EXPECT_TRUE(usb.controls().empty());
}

struct HubInfoCase {
  const char* name;
  std::vector<std::uint8_t> deviceDescriptor;
  std::vector<std::uint8_t> hubDescriptor;
  bool ok;
  std::uint16_t hubDescriptorValue;  // 0: not asked for
  std::uint8_t ports, switching;
};

class HubPortsInfoTest : public HubPortsTest, public ::testing::WithParamInterface<HubInfoCase> {};

TEST_P(HubPortsInfoTest, ReadsPortCountAndPowerSwitching) {
  const auto& c = GetParam();
  FakeUsbDevice d;
  d.deviceDescriptor = c.deviceDescriptor;
  d.hubDescriptor = c.hubDescriptor;
  usb.addDevice(kHubNode, d);
  const int fd = usb.open(kHubNode, O_RDWR);

  std::uint8_t ports = 0xee, switching = 0xee;
  EXPECT_EQ(qv::readHubInfo(fd, &ports, &switching), c.ok);
  if (c.ok) {
    EXPECT_EQ(ports, c.ports);
    EXPECT_EQ(switching, c.switching);
  }
  std::vector<std::uint16_t> hubRequests;
  for (const auto& r : usb.controls())
    if (r.request.requestType == 0xA0) hubRequests.push_back(r.request.value);
  EXPECT_EQ(hubRequests, c.hubDescriptorValue ? std::vector<std::uint16_t>{c.hubDescriptorValue}
                                              : std::vector<std::uint16_t>{});
  usb.close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    HubPorts, HubPortsInfoTest,
    ::testing::Values(
        HubInfoCase{"Usb2Hub", deviceDescriptor(0x0200), FakeUsbfs::hubDescriptorFor(7, 0x00e9), true, 0x2900, 7, 1},
        HubInfoCase{"Usb3Hub", deviceDescriptor(0x0300), FakeUsbfs::hubDescriptorFor(4, 0x0002), true, 0x2A00, 4, 2},
        HubInfoCase{"ShortDeviceDescriptor", std::vector<std::uint8_t>(8, 1), FakeUsbfs::hubDescriptorFor(4, 1),
                    false, 0, 0, 0},
        HubInfoCase{"HubDescriptorStalls", deviceDescriptor(0x0200), {}, false, 0x2900, 0, 0},
        HubInfoCase{"HubDescriptorTooShort", deviceDescriptor(0x0200), {9, 0x29, 4}, false, 0x2900, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Kernel driver autoprobe

class HubPortsAutoprobeTest : public HubPortsTest {
 protected:
  std::string file() const { return sys.root() + kAutoprobe; }
  // Puts the file's modification time far in the past, so that any write shows.
  void age() const {
    timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  }
  bool written() const {
    struct stat st {};
    EXPECT_EQ(stat(file().c_str(), &st), 0);
    return st.st_mtim.tv_sec != 1000;
  }
};

TEST_F(HubPortsAutoprobeTest, WritesOnlyWhenTheValueDiffers) {
  struct Case {
    std::string before;
    char value;
    bool write;
    std::string after;
  };
  for (const Case& c : {Case{"0\n", '0', false, "0\n"}, Case{"1\n", '1', false, "1\n"}, Case{"1\n", '0', true, "0\n"},
                        Case{"0\n", '1', true, "1\n"}}) {
    SCOPED_TRACE(c.before + " <- " + c.value);
    sys.write(kAutoprobe, c.before);
    age();
    EXPECT_TRUE(qv::setDriversAutoprobe(c.value));
    EXPECT_EQ(written(), c.write);
    EXPECT_EQ(sys.read(kAutoprobe), c.after);
  }
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(HubPortsAutoprobeTest, FailuresAreLoggedAndReturnFalse) {
  sys.remove(kAutoprobe);
  EXPECT_FALSE(qv::setDriversAutoprobe('0'));
  EXPECT_EQ(log.count("LOG_ERR Error 2 opening auto_probe failed, No such file or directory"), 1) << log.text();

  // /dev/full refuses every write.
  std::filesystem::create_symlink("/dev/full", file());
  EXPECT_FALSE(qv::setDriversAutoprobe('1'));
  EXPECT_EQ(log.count("LOG_ERR Error 28 writing to auto_probe, No space left on device"), 1) << log.text();
}

TEST_F(HubPortsAutoprobeTest, HandoverSwitchesOffAndRestoresTheFormerValue) {
  qv::config().set("AutoAttachToKernel", "0");
  sys.write(kAutoprobe, "1\n");

  ASSERT_TRUE(qv::setupKernelHandover());
  EXPECT_EQ(sys.read(kAutoprobe), "0\n");
  qv::restoreKernelHandover();
  EXPECT_EQ(sys.read(kAutoprobe), "1\n");

  // A value that was already off stays off at exit.
  sys.write(kAutoprobe, "0\n");
  ASSERT_TRUE(qv::setupKernelHandover());
  sys.write(kAutoprobe, "1\n");  // a client switched it on meanwhile (type 88)
  qv::restoreKernelHandover();
  EXPECT_EQ(sys.read(kAutoprobe), "0\n");
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(HubPortsAutoprobeTest, HandoverLeavesAutoprobeAloneWhenAutoAttachIsOne) {
  for (const char* setting : {"1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(setting ? setting : "unset");
    if (setting) qv::config().set("AutoAttachToKernel", setting);
    sys.write(kAutoprobe, "1\n");
    age();
    EXPECT_TRUE(qv::setupKernelHandover());
    qv::restoreKernelHandover();
    EXPECT_FALSE(written());
  }
}

TEST_F(HubPortsAutoprobeTest, HandoverFailsWhenAutoprobeCannotBeRead) {
  qv::config().set("AutoAttachToKernel", "0");

  sys.remove(kAutoprobe);
  EXPECT_FALSE(qv::setupKernelHandover());
  EXPECT_EQ(log.count("LOG_ERR Error 2 opening auto_probe to obtain the current value. Do you have usb support in "
                      "your kernel?"),
            1)
      << log.text();

  std::filesystem::create_directory(file());
  EXPECT_FALSE(qv::setupKernelHandover());
  EXPECT_EQ(log.count("LOG_ERR Error 21 reading auto_probe, Is a directory"), 1) << log.text();

  // Switching off fails: start-up must stop too, and there is nothing to give back at exit.
  std::filesystem::remove(file());
  std::filesystem::create_symlink("/dev/full", file());
  EXPECT_FALSE(qv::setupKernelHandover());
  EXPECT_EQ(log.count("LOG_ERR Error 28 writing to auto_probe, No space left on device"), 1) << log.text();
  qv::restoreKernelHandover();
  EXPECT_EQ(log.count("LOG_ERR Error 28 writing to auto_probe, No space left on device"), 1) << log.text();
}

TEST_F(HubPortsAutoprobeTest, ClientRequestsSwitchAutoprobeAndAlwaysLog) {
  qv::registerHandlers();
  sys.write(kAutoprobe, "0\n");
  age();

  EXPECT_TRUE(dispatch(MessageType::AutoprobeOff, 0));
  EXPECT_FALSE(written());
  EXPECT_TRUE(dispatch(MessageType::AutoprobeOn, 0));
  EXPECT_EQ(sys.read(kAutoprobe), "1\n");

  sys.remove(kAutoprobe);
  EXPECT_TRUE(dispatch(MessageType::AutoprobeOff, 0));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "LOG_INFO Turned drivers_autoprobe OFF",
                             "LOG_INFO Turned drivers_autoprobe ON",
                             "LOG_ERR Error 2 opening auto_probe failed, No such file or directory",
                             "LOG_INFO Turned drivers_autoprobe OFF",
                         }));
}

}  // namespace
