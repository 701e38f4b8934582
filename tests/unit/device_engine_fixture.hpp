#pragma once
// Clients on socketpairs, the DeviceManager, and a fixture host with root hub 1 on which tests plug
// devices the way the start-up scan registers them, each with its threads on the scripted usbfs.

#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "fake_usbfs.hpp"
#include "net/framing.hpp"
#include "pair_connection.hpp"
#include "sharing/binding.hpp"
#include "sharing/lifecycle.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/enumeration.hpp"
#include "usb/sysfs.hpp"

namespace qvtest {

class DeviceEngineTest : public PairConnectionTest {
 protected:
  void SetUp() override {
    PairConnectionTest::SetUp();
    qv::registerHandlers();
    fixture_.addRootHub(1);
    fusb_.addDevice(SysfsFixture::nodePath(1, 1), {});
  }
  void TearDown() override {
    PairConnectionTest::TearDown();
    qv::bindingList().clearFree();
  }

  static std::optional<std::vector<std::uint8_t>> readMessage(int fd, int timeoutMs) {
    std::uint8_t head[8];
    if (!readFull(fd, head, 8, timeoutMs)) return std::nullopt;
    const qv::FramePrefix prefix = qv::decodePrefix(head);
    std::vector<std::uint8_t> message(prefix.messageLength);
    if (prefix.compressedLength) {
      std::vector<std::uint8_t> block(prefix.compressedLength);
      if (!readFull(fd, block.data(), block.size(), timeoutMs)) return std::nullopt;
      if (!qv::decompressMessage(block.data(), prefix.compressedLength, message.data(), prefix.messageLength))
        return std::nullopt;
    } else if (!readFull(fd, message.data(), message.size(), timeoutMs)) {
      return std::nullopt;
    }
    return message;
  }

  // The next message of one of `types` (keep-alives and anything else skipped).
  static std::optional<std::vector<std::uint8_t>> nextOf(int fd, std::initializer_list<qv::MessageType> types,
                                                         int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = readMessage(fd, timeoutMs);
      if (!m) return std::nullopt;
      for (qv::MessageType t : types)
        if (!m->empty() && (*m)[0] == qv::wire(t)) return m;
    }
    return std::nullopt;
  }

  // Registers a device below root hub 1 the way the start-up scan does; returns its address.
  std::uint32_t plug(FixtureDevice d) {
    const std::string name = d.devicesPath;
    d.devicesPath = "pci0000:00/0000:00:04.0/usb1/" + name;
    fixture_.addDevice(d);
    FakeUsbDevice fake;
    fake.deviceDescriptor = SysfsFixture::makeDescriptors(0x0200, d.deviceClass, d.vendorId, d.productId,
                                                                  0xff, 0, 0);
    fake.deviceDescriptor.resize(18);
    std::string node = SysfsFixture::nodePath(d.busnum, d.devnum);
    if (!d.createNode) {
      // Made from DEVNAME (bus/usb/BBB/DDD) in the node directory.
      node = node.substr(std::string("/dev/").size());
      for (char& c : node)
        if (c == '/') c = '_';
      node = fixture_.nodeDir() + "/" + node;
    }
    fusb_.addDevice(node, fake);
    qv::addDevice(fixture_.uevent(d.devicesPath), "/sys/bus/usb/devices/" + name, false);
    const std::uint32_t address = qv::deviceAddressOf(name);
    EXPECT_TRUE(qv::deviceRegistered(address)) << log_.text();
    return address;
  }
  std::uint32_t plug(const std::string& name, int devnum) {
    FixtureDevice d;
    d.devicesPath = name;
    d.devnum = devnum;
    return plug(d);
  }

  // A connected client of `version`; its end of the socketpair is returned through `peer`.
  std::uint16_t connect(int* peer, std::array<std::uint8_t, 3> version = {5, 5, 8}) {
    const std::uint16_t id = PairConnectionTest::connect(peer);
    qv::withConnection(id, [&](qv::Connection& c) { std::copy(version.begin(), version.end(), c.clientVersion); });
    return id;
  }

  void bind(std::uint32_t address, std::uint16_t connectionId) {
    auto b = std::make_unique<qv::Binding>();
    b->bindingId = 77;
    b->connectionId = connectionId;
    b->deviceAddress = address;
    qv::bindingList().append(std::move(b));
  }

  // A removal as the hotplug consumer asks for it: on the DeviceManager, with the unplug hook.
  void unplug(std::uint32_t address) {
    qv::DeviceEvent event;
    event.kind = qv::DeviceEventKind::Removed;
    event.deviceAddress = address;
    EXPECT_EQ(qv::postDeviceEvent(event), 0);
  }

  int linesStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : log_.lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  int indexOf(const std::string& line) const {
    const auto lines = log_.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == line) return int(i);
    return -1;
  }

  SysfsFixture fixture_;
  FakeUsbfs fusb_;
  LogCapture log_;
  TempDir dir_;
};

}  // namespace qvtest
