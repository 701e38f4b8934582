// Hotplug: parsing of kernel and udev messages, the sender check, the consumer's handling of one
// item, and the listener and consumer threads end to end inside a network namespace of the test's
// own, where forged uevents reach nobody else.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "../support/uevent.hpp"
#include "fake_usbfs.hpp"
#include "sharing/lifecycle.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/hotplug.hpp"
#include "usb/sysfs.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::eventually;
using qvtest::sendUevent;
using qvtest::Witness;

// The message in a heap block of exactly its size, so that a read past its end shows under the
// address sanitizer.
std::unique_ptr<std::uint8_t[]> exactCopy(const std::string& bytes) {
  auto block = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(block.get(), bytes.data(), bytes.size());
  return block;
}

std::optional<qv::HotplugItem> parseKernel(const std::string& bytes) {
  auto block = exactCopy(bytes);
  return qv::parseKernelUevent(block.get(), bytes.size());
}

std::optional<qv::HotplugItem> parseUdev(const std::string& bytes) {
  auto block = exactCopy(bytes);
  return qv::parseUdevMessage(block.get(), bytes.size());
}

// A udev monitor message: the 40-byte header ("libudev", magic in network order, header size,
// property offset and length in host order), then the properties, each with its NUL.
std::string udevMessage(const std::vector<std::string>& properties, std::uint32_t magic = 0xFEEDCAFE,
                        std::optional<std::uint32_t> offset = std::nullopt) {
  std::string block;
  for (const auto& p : properties) block += p + '\0';
  const std::uint32_t at = offset.value_or(40);
  std::string m(std::max<std::size_t>(40, at), '\0');
  std::memcpy(m.data(), "libudev", 8);
  const std::uint8_t be[4] = {std::uint8_t(magic >> 24), std::uint8_t(magic >> 16), std::uint8_t(magic >> 8),
                              std::uint8_t(magic)};
  std::memcpy(m.data() + 8, be, 4);
  const std::uint32_t headerSize = 40, length = std::uint32_t(block.size());
  std::memcpy(m.data() + 12, &headerSize, 4);
  std::memcpy(m.data() + 16, &at, 4);
  std::memcpy(m.data() + 20, &length, 4);
  return m + block;
}

const std::string kDevice = "/devices/platform/soc/usb1/1-1/1-1.2";

struct ParseCase {
  const char* name;
  std::string message;
  std::optional<std::string> path;  // nullopt: no item
  bool added = false;
};

void expectItem(const ParseCase& c, const std::optional<qv::HotplugItem>& item) {
  if (!c.path) {
    EXPECT_FALSE(item) << c.name << ": gave " << item->path;
    return;
  }
  ASSERT_TRUE(item) << c.name;
  EXPECT_EQ(item->path, *c.path) << c.name;
  EXPECT_EQ(item->added, c.added) << c.name;
}

TEST(HotplugParsing, KernelMessages) {
  const std::string props = std::string("\0ACTION=add\0DEVPATH=", 20) + kDevice + '\0' + "SUBSYSTEM=usb" + '\0';
  // 512 bytes of "add@/devices/xxx...x/1-1" with no NUL anywhere, and the same followed by more
  // digits that lie beyond the examined 512 bytes.
  std::string full = "add@/devices/";
  full += std::string(512 - full.size() - 4, 'x') + "/1-1";
  const std::string fullPath = full.substr(4);
  const std::string longer = full + "23456789";

  const ParseCase cases[] = {
      {"add of a device", "add@" + kDevice + props, kDevice, true},
      {"remove of a device", "remove@" + kDevice + std::string("\0ACTION=remove\0", 15), kDevice, false},
      {"bare text without NUL", "add@" + kDevice, kDevice, true},
      {"line feed ends the path", "add@/devices/platform/soc/usb1/1-1\nACTION=add", std::string("/devices/platform/soc/usb1/1-1"), true},
      {"interface", "add@" + kDevice + ":1.0" + props, std::nullopt},
      {"root hub", "add@/devices/platform/soc/usb1" + props, std::nullopt},
      {"change", "change@" + kDevice + props, std::nullopt},
      {"bind", "bind@" + kDevice + props, std::nullopt},
      {"no @", "add" + kDevice + props, std::nullopt},
      {"empty path", std::string("add@\0ACTION=add", 15), std::nullopt},
      {"udev message", udevMessage({"ACTION=add", "DEVPATH=" + kDevice}), std::nullopt},
      {"empty message", "", std::nullopt},
      {"512 bytes without NUL", full, fullPath, true},
      {"only 512 bytes examined", longer, fullPath, true},
  };
  for (const auto& c : cases) expectItem(c, parseKernel(c.message));
}

TEST(HotplugParsing, KernelAddressOfTheItemIsThatOfItsLastComponent) {
  auto item = parseKernel("add@" + kDevice);
  ASSERT_TRUE(item);
  EXPECT_EQ(qv::deviceAddressOf(item->path), 112u);
}

TEST(HotplugParsing, UdevMessages) {
  const std::string add = "ACTION=add", devpath = "DEVPATH=" + kDevice;
  // The property block at the last offset the 512 examined bytes allow (480 + 32), and one past.
  const std::vector<std::string> shortBlock = {add, "DEVPATH=/1-1"};
  std::string lastOffset = udevMessage(shortBlock, 0xFEEDCAFE, 480);
  lastOffset.resize(512, '\0');
  std::string pastOffset = udevMessage(shortBlock, 0xFEEDCAFE, 481);
  pastOffset.resize(513, '\0');
  // The offset points past the end of a short message.
  std::string beyondEnd = udevMessage({add, devpath}, 0xFEEDCAFE, 100).substr(0, 60);
  // The first property fills the examined bytes: no NUL, no second property.
  std::string unterminated = udevMessage({}, 0xFEEDCAFE, 40);
  unterminated += "ACTION=add" + std::string(512 - unterminated.size() - 10, 'a');

  const ParseCase cases[] = {
      {"add", udevMessage({add, devpath, "SUBSYSTEM=usb"}), kDevice, true},
      {"remove", udevMessage({"ACTION=remove", devpath}), kDevice, false},
      {"wrong magic", udevMessage({add, devpath}, 0xFEEDCAFF), std::nullopt},
      {"magic in host byte order", udevMessage({add, devpath}, 0xFECAEDFE), std::nullopt},
      {"offset at the limit", lastOffset, std::string("/1-1"), true},
      {"offset beyond 512 - 32", pastOffset, std::nullopt},
      {"offset beyond the message", beyondEnd, std::nullopt},
      {"empty first property", udevMessage({"", add, devpath}), std::nullopt},
      {"bind", udevMessage({"ACTION=bind", devpath}), std::nullopt},
      {"action with a suffix", udevMessage({"ACTION=added", devpath}), std::nullopt},
      {"second property is not DEVPATH", udevMessage({add, "SUBSYSTEM=usb", devpath}), std::nullopt},
      {"second property shorter than its key", udevMessage({add, "A=1"}), std::nullopt},
      {"no second property", unterminated, std::nullopt},
      {"interface", udevMessage({add, devpath + ":1.0"}), std::nullopt},
      {"kernel-format message", "add@" + kDevice + std::string("\0ACTION=add\0", 12), std::nullopt},
      {"shorter than the header", std::string("libudev\0\xfe\xed\xca\xfe", 12), std::nullopt},
  };
  for (const auto& c : cases) expectItem(c, parseUdev(c.message));
}

TEST(HotplugSender, OnlyTheKernelOrRootsUdevMonitorIsAccepted) {
  struct Case {
    const char* name;
    bool udevMode;
    std::uint32_t port, groups;
    std::optional<std::uint32_t> uid;
    bool accepted;
  } cases[] = {
      {"kernel", false, 0, 1, 0u, true},
      {"kernel without credentials", false, 0, 1, std::nullopt, true},
      {"process as root to the kernel's group", false, 4242, 1, 0u, false},
      {"kernel port on the udev group", false, 0, 2, 0u, false},
      {"kernel port on several groups", false, 0, 3, 0u, false},
      {"kernel port, no group", false, 0, 0, 0u, false},
      {"udev monitor", true, 4242, 2, 0u, true},
      {"udev group from another user", true, 4242, 2, 1000u, false},
      {"udev group without credentials", true, 4242, 2, std::nullopt, false},
      {"udev group from port 0", true, 0, 2, 0u, false},
      {"kernel message in udev mode", true, 0, 1, 0u, false},
      {"root process to the kernel's group in udev mode", true, 4242, 1, 0u, false},
      {"root process to both groups", true, 4242, 3, 0u, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qv::hotplugSenderAccepted(c.udevMode, c.port, c.groups, c.uid), c.accepted) << c.name;
}

// --- the consumer's handling of one item ---------------------------------------------------------

class HotplugConsumer : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::config().clear();
    ASSERT_TRUE(qv::startDeviceManager());
  }
  void TearDown() override {
    qv::stopDeviceManager();
    qv::config().clear();
  }

  // A device on bus 1 below a root hub, as the kernel lays it out; returns its path relative to
  // /sys, as hotplug events carry it.
  std::string plugIn(const std::string& name, int devnum) {
    if (!rootHub_) {
      fixture_.addRootHub(1);
      fusb_.addDevice(qvtest::SysfsFixture::nodePath(1, 1), {});
      rootHub_ = true;
    }
    qvtest::FixtureDevice d;
    d.devicesPath = "pci0000:00/0000:00:04.0/usb1/" + name;
    d.devnum = devnum;
    fixture_.addDevice(d);
    qvtest::FakeUsbDevice fake;
    fake.deviceDescriptor = qvtest::SysfsFixture::makeDescriptors(0x0200, 0, d.vendorId, d.productId, 0xff, 0, 0);
    fake.deviceDescriptor.resize(18);
    fusb_.addDevice(qvtest::SysfsFixture::nodePath(1, devnum), fake);
    return "/devices/" + d.devicesPath;
  }

  qvtest::SysfsFixture fixture_;
  qvtest::FakeUsbfs fusb_;
  qvtest::LogCapture log_;
  bool rootHub_ = false;
};

TEST_F(HotplugConsumer, AddRegistersAnUnlistedDevice) {
  const std::string path = plugIn("1-1", 2);
  qv::handleHotplugItem({path, true});
  EXPECT_TRUE(qv::deviceRegistered(11)) << log_.text();
}

TEST_F(HotplugConsumer, AddOfAListedAddressIsDropped) {
  const std::string path = plugIn("1-1", 2);
  qv::handleHotplugItem({path, true});
  ASSERT_TRUE(qv::deviceRegistered(11)) << log_.text();
  const auto calls = fusb_.calls();
  const auto lines = log_.lines();

  qv::handleHotplugItem({path, true});
  // Not examined again: no node opened, nothing logged.
  EXPECT_EQ(fusb_.calls(), calls);
  EXPECT_EQ(log_.lines(), lines);
  EXPECT_EQ(qv::deviceAddresses(), std::vector<std::uint32_t>{11});
}

TEST_F(HotplugConsumer, AddWithoutAUeventFileIsReportedAndDropped) {
  qv::handleHotplugItem({"/devices/pci0000:00/0000:00:04.0/usb1/1-3", true});
  EXPECT_FALSE(qv::deviceRegistered(13));
  bool reported = false;
  for (const auto& line : log_.lines())
    reported |= line.rfind("LOG_ERR Error 2 opening device file '", 0) == 0 &&
                line.find("usb1/1-3/uevent'") != std::string::npos;
  EXPECT_TRUE(reported) << log_.text();
}

TEST_F(HotplugConsumer, RemoveOfAnUnlistedAddressDoesNothing) {
  const std::string path = plugIn("1-1", 2);
  qv::handleHotplugItem({path, true});
  ASSERT_TRUE(qv::deviceRegistered(11));
  const auto lines = log_.lines();

  qv::handleHotplugItem({"/devices/pci0000:00/0000:00:04.0/usb1/1-2", false});
  EXPECT_TRUE(qv::deviceRegistered(11));
  EXPECT_EQ(log_.lines(), lines);
}

TEST_F(HotplugConsumer, RemoveReturnsOnceTheDeviceManagerHasRemovedTheDevice) {
  const std::string path = plugIn("1-1.4", 3);
  qv::handleHotplugItem({path, true});
  ASSERT_TRUE(qv::deviceRegistered(114)) << log_.text();

  qv::handleHotplugItem({path, false});
  // No waiting here: the removal must be complete when the call returns.
  EXPECT_FALSE(qv::deviceRegistered(114));
  EXPECT_EQ(log_.count("LOG_INFO Unmanaging device 114 [1234:5678]"), 1) << log_.text();
  EXPECT_TRUE(fusb_.openNodes().empty());
}

// --- the threads -------------------------------------------------------------------------------

// Runs `body` on a thread that has a network namespace of its own; sockets it creates stay there.
void inPrivateNetns(const std::function<void()>& body) {
  int err = 0;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    body();
  });
  t.join();
  ASSERT_EQ(err, 0) << "unshare(CLONE_NEWNET): " << strerror(err);
}

int hotplugThreads() {
  int n = 0;
  for (const auto& name : qvtest::threadNames()) n += name.rfind("hotplug", 0) == 0;
  return n;
}

// Runs stopHotplug on a thread of its own; a stop that hangs ends the run with a message rather
// than leaving it waiting.
void stopInTime() {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([done] {
    qv::stopHotplug();
    done->set_value();
  }).detach();
  if (returned.wait_for(10s) != std::future_status::ready) {
    fprintf(stderr, "stopHotplug did not return within 10 s\n");
    std::abort();
  }
}

// Bytes waiting in the receive queue of this process's uevent socket (port id = pid), as the
// calling thread's network namespace lists it; nullopt when there is no such socket.
std::optional<long> listenerBacklog() {
  std::istringstream table(qvtest::readFile("/proc/thread-self/net/netlink"));
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string sk;
    long protocol = -1, port = -1, rmem = -1;
    std::string groups;
    row >> sk >> protocol >> port >> groups >> rmem;
    if (protocol == NETLINK_KOBJECT_UEVENT && port == getpid()) return rmem;
  }
  return std::nullopt;
}

class HotplugThreads : public ::testing::Test {
 protected:
  void SetUp() override { qv::config().clear(); }
  void TearDown() override {
    qv::stopHotplug();
    qv::config().clear();
  }

  bool logged(const std::string& needle) const { return log_.text().find(needle) != std::string::npos; }

  qvtest::SysfsFixture fixture_;
  qvtest::FakeUsbfs fusb_;
  qvtest::LogCapture log_;
};

TEST_F(HotplugThreads, StopEndsAConsumerWaitingOnAnEmptyQueue) {
  inPrivateNetns([] { qv::startHotplug(); });
  // Each thread names itself once it runs.
  EXPECT_TRUE(eventually([] { return hotplugThreads() == 2; }));
  // Long enough for the consumer to be blocked on the empty queue.
  std::this_thread::sleep_for(50ms);
  stopInTime();
  EXPECT_EQ(hotplugThreads(), 0);
  // A second start after a stop works the same.
  inPrivateNetns([] { qv::startHotplug(); });
  EXPECT_TRUE(eventually([] { return hotplugThreads() == 2; }));
  stopInTime();
  EXPECT_EQ(hotplugThreads(), 0);
}

// Messages from anyone but root's udev monitor are read and dropped; the accepted one behind them
// shows that the listener had read them all, since items are handled in arrival order.
TEST_F(HotplugThreads, UdevModeTakesOnlyRootsMessagesOnTheUdevGroup) {
  qv::config().set("UdevMode", "1");
  const std::string base = "/devices/pci0000:00/0000:00:04.0/usb1/";
  auto udev = [&](const std::string& name) { return udevMessage({"ACTION=add", "DEVPATH=" + base + name}); };
  inPrivateNetns([&] {
    qv::startHotplug();
    sendUevent(1, udev("1-5"));                                      // the kernel's group
    sendUevent(2, udev("1-6"), 1000);                                // another user
    sendUevent(3, udev("1-7"));                                      // both groups
    sendUevent(1, "add@" + base + "1-8" + std::string("\0ACTION=add", 11));  // kernel format
    sendUevent(2, udev("1-9"));                                      // root's monitor
  });
  // The accepted add reads a uevent file that is not there, which is reported.
  EXPECT_TRUE(eventually([&] { return logged("usb1/1-9/uevent'"); })) << log_.text();
  for (const char* forged : {"usb1/1-5", "usb1/1-6", "usb1/1-7", "usb1/1-8"})
    EXPECT_FALSE(logged(forged)) << forged << "\n" << log_.text();
}

TEST_F(HotplugThreads, KernelModeDropsWhatProcessesSend) {
  const std::string base = "/devices/pci0000:00/0000:00:04.0/usb1/";
  bool drained = false;
  inPrivateNetns([&] {
    qv::startHotplug();
    Witness witness;
    // The only sender of port id 0 is the kernel, which a test cannot make send a USB path;
    // these are what any root process can send.
    sendUevent(1, "add@" + base + "1-5" + std::string("\0ACTION=add", 11));
    sendUevent(2, udevMessage({"ACTION=add", "DEVPATH=" + base + "1-6"}));
    EXPECT_EQ(witness.received(), 2) << "the forged messages were not delivered";
    drained = eventually([] { return listenerBacklog() == 0L; });
  });
  ASSERT_TRUE(drained) << "the listener did not read its socket";
  // Read and dropped; an item that had been queued would be handled (and its missing uevent file
  // reported) within moments.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(logged("usb1/1-5")) << log_.text();
  EXPECT_FALSE(logged("usb1/1-6")) << log_.text();
  EXPECT_TRUE(eventually([] { return hotplugThreads() == 2; })) << "a thread ended";
}

}  // namespace
