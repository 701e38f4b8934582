// Device filters (IgnoredBuses, IgnoredDevices, AllowedDevices), ignoreDevice, and the ignore list
// requests (78/79, 80) over a socketpair connection, the unignore rescan running against a
// fixture sysfs tree and the fake usbfs.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "fake_usbfs.hpp"
#include "net/wire/catalogue.hpp"
#include "pair_connection.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/filters.hpp"

namespace {

using qvtest::LogCapture;

class FilterSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { qv::config().clear(); }
  void TearDown() override { qv::config().clear(); }
  // nullopt: the setting is absent.
  static void setting(const char* key, const std::optional<std::string>& value) {
    qv::config().remove(key);
    if (value) qv::config().set(key, *value);
  }
  LogCapture log;
};

TEST_F(FilterSettingsTest, IgnoredDevicesMatchVendorProductAndSerial) {
  struct Case {
    std::optional<std::string> setting;
    const char* product;
    const char* serial;
    bool ignored;
  } cases[] = {
      {std::nullopt, "424/ec00/200", "", false},
      {"424/ec00", "424/ec00/200", "", true},
      {"424/ec00", "424/ec00/200", "ABC", true},
      {"424/ec00", "424/ec01/200", "", false},
      {"424/ec00", "425/ec00/200", "", false},
      {"424/*", "424/1/0", "", true},
      {"424/*", "425/1/0", "", false},
      {"424/0", "424/abcd/0", "", true},
      {"424/", "424/abcd/0", "", true},
      {"424", "424/abcd/0", "", true},
      {"424/ec00/ABC", "424/ec00/200", "ABC", true},
      {"424/ec00/ABC", "424/ec00/200", "XYZ", false},
      {"424/ec00/ABC", "424/ec00/200", "", true},
      {"1/2,424/ec00/ABC,46d/c52b", "46d/c52b/1200", "any", true},
      // Entry values are cut to 16 bits.
      {"10424/1ec00", "424/ec00/200", "", true},
      {"", "424/ec00/200", "", false},
  };
  for (const auto& c : cases) {
    setting("IgnoredDevices", c.setting);
    EXPECT_EQ(qv::isDeviceIgnored(c.product, c.serial), c.ignored)
        << c.setting.value_or("<absent>") << " / " << c.product << " '" << c.serial << "'";
  }
}

TEST_F(FilterSettingsTest, AllowedDevicesRestrictOnlyWhenSet) {
  struct Case {
    std::optional<std::string> setting;
    const char* product;
    bool allowed;
  } cases[] = {
      {std::nullopt, "1/2/3", true},
      {"", "1/2/3", true},
      {"46d/*,1234/5678", "46d/c52b/1200", true},
      {"46d/*,1234/5678", "1234/5678/100", true},
      {"46d/*,1234/5678", "1234/5679/100", false},
      {"46d/*,1234/5678", "47d/c52b/1200", false},
      {"46d", "46d/c52b/1200", true},
      {"46D/C52B", "46d/c52b/1200", true},
      {"46d/c52c", "46d/c52b/1200", false},
  };
  for (const auto& c : cases) {
    setting("AllowedDevices", c.setting);
    EXPECT_EQ(qv::isDeviceAllowed(c.product), c.allowed) << c.setting.value_or("<absent>") << " / " << c.product;
  }
}

TEST_F(FilterSettingsTest, IgnoredBusesMatchWholePathComponentsInAnyCase) {
  struct Case {
    std::optional<std::string> setting;
    const char* path;
    bool ignored;
  } cases[] = {
      {std::nullopt, "/sys/bus/usb/devices/1-1", false},
      {"1-1", "/sys/bus/usb/devices/1-1", true},
      {"1-1", "/sys/bus/usb/devices/1-11", false},
      {"1-1", "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2", true},
      {"1-1", "/devices/pci0000:00/0000:00:14.0/usb1/1-11/1-11.2", false},
      {"usb1", "/devices/platform/soc/usb1/1-1", true},
      {"usb1", "/devices/platform/soc/usb11/11-1", false},
      {"USB1", "/devices/platform/soc/usb1/1-1", true},
      {"usb1", "/DEVICES/PLATFORM/SOC/USB1", true},
      {"2-1,1-1.4", "/sys/bus/usb/devices/1-1.4", true},
      // An empty entry (a stray comma) names nothing.
      {"1-9,", "/sys/bus/usb/devices/1-1/", false},
  };
  for (const auto& c : cases) {
    setting("IgnoredBuses", c.setting);
    EXPECT_EQ(qv::isBusIgnored(c.path), c.ignored) << c.setting.value_or("<absent>") << " / " << c.path;
  }
}

// The scan names devices by their links in /sys/bus/usb/devices, which show neither the bus nor
// the ports above; a device found there lies on the same bus as when it is hotplugged.
TEST_F(FilterSettingsTest, IgnoredBusesCatchScannedDevicesByWhereTheyHang) {
  qvtest::SysfsFixture sys;
  sys.addRootHub(1);
  sys.addRootHub(2);
  qvtest::FixtureDevice hub;
  hub.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-4";
  hub.deviceClass = 9;
  hub.maxchild = 8;
  sys.addDevice(hub);
  qvtest::FixtureDevice mouse;
  mouse.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-4/1-4.1";
  mouse.devnum = 3;
  sys.addDevice(mouse);
  qvtest::FixtureDevice stick;
  stick.devicesPath = "pci0000:00/0000:00:04.0/usb2/2-3";
  stick.busnum = 2;
  sys.addDevice(stick);
  struct Case {
    const char* setting;
    const char* path;
    bool ignored;
  } cases[] = {
      {"usb1", "/sys/bus/usb/devices/1-4.1", true},
      {"1-4", "/sys/bus/usb/devices/1-4.1", true},
      {"1-4", "/sys/bus/usb/devices/1-4", true},
      {"USB2", "/sys/bus/usb/devices/2-3", true},
      {"usb2", "/sys/bus/usb/devices/1-4.1", false},
      {"1-4.1", "/sys/bus/usb/devices/1-4", false},
      // A path that resolves to nothing is judged by its text alone.
      {"usb1", "/sys/bus/usb/devices/1-9", false},
  };
  for (const auto& c : cases) {
    setting("IgnoredBuses", std::string(c.setting));
    EXPECT_EQ(qv::isBusIgnored(c.path), c.ignored) << c.setting << " / " << c.path;
  }
}

TEST_F(FilterSettingsTest, IgnoreDeviceAppendsUnlessAnEntryCoversTheRequest) {
  struct Case {
    std::optional<std::string> before;
    std::uint16_t vendorId, productId;
    std::optional<std::string> serial;
    std::string after;
  } cases[] = {
      {std::nullopt, 0x424, 0xec00, std::nullopt, "424/ec00"},
      {"", 0x46d, 0xc52b, std::string("S1"), "46d/c52b/S1"},
      {"1/2", 0x424, 0xec00, std::nullopt, "1/2,424/ec00"},
      // An entry without serial covers the device whatever its serial.
      {"424/ec00", 0x424, 0xec00, std::string("ABC"), "424/ec00"},
      {"0424/EC00", 0x424, 0xec00, std::nullopt, "0424/EC00"},
      {"424/ec00/ABC", 0x424, 0xec00, std::string("ABC"), "424/ec00/ABC"},
      {"424/ec00/ABC", 0x424, 0xec00, std::nullopt, "424/ec00/ABC,424/ec00"},
      {"424/ec00/ABC", 0x424, 0xec00, std::string("XYZ"), "424/ec00/ABC,424/ec00/XYZ"},
      {"424/ec00", 0x424, 0xec01, std::nullopt, "424/ec00,424/ec01"},
      // A serial that would split into two entries is not stored.
      {"1/2", 0x424, 0xec00, std::string("A,3"), "1/2"},
  };
  for (const auto& c : cases) {
    setting("IgnoredDevices", c.before);
    qv::ignoreDevice(c.vendorId, c.productId, c.serial);
    EXPECT_EQ(qv::config().getRaw("IgnoredDevices").value_or("<absent>"), c.after)
        << c.before.value_or("<absent>") << " + " << std::hex << c.vendorId << "/" << c.productId << "/"
        << c.serial.value_or("-");
  }
  EXPECT_EQ(log.count("LOG_ERR Serial number of device 0424:ec00 cannot be stored in IgnoredDevices, not ignored"), 1);
}

// --- with a connection, registered devices and the rescan --------------------------------------

class IgnoreListTest : public qvtest::PairConnectionTest {
 protected:
  void SetUp() override {
    PairConnectionTest::SetUp();
    qv::registerHandlers();
    id_ = connect(&peer_, "tester");
  }
  void TearDown() override {
    PairConnectionTest::TearDown();  // removes every device while the fakes are still installed
  }

  static void addRecord(std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId, const char* serial) {
    auto record = std::make_unique<qv::DeviceRecord>();
    record->address = address;
    record->vendorId = vendorId;
    record->productId = productId;
    record->state = qv::kDeviceAvailable;
    std::strncpy(record->serial, serial, sizeof record->serial - 1);
    qv::deviceList().append(std::move(record));
  }

  // The ignore list as the client reads it (type 79 payload). Requests of one connection are
  // handled in order, so this also waits for every request sent before.
  std::vector<std::uint8_t> readList() {
    qv::Message request(qv::MessageType::IgnoredListRequest, 0);
    for (std::size_t i = 1; i < qv::kPayloadLengthOffset; ++i) request.data()[i] = 0x5a;
    send(peer_, request);
    auto answer = receive(peer_, qv::MessageType::IgnoredList);
    EXPECT_TRUE(answer);
    if (!answer) return {};
    // Nothing of the request is copied into the answer's header.
    EXPECT_EQ(std::vector<std::uint8_t>(answer->begin() + 1, answer->begin() + qv::kPayloadLengthOffset),
              std::vector<std::uint8_t>(qv::kPayloadLengthOffset - 1, 0));
    EXPECT_EQ(qv::readLe32(answer->data() + qv::kPayloadLengthOffset), answer->size() - qv::kHeaderLength);
    return std::vector<std::uint8_t>(answer->begin() + qv::kHeaderLength, answer->end());
  }

  static std::vector<std::uint8_t> withNul(const std::string& text) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
  }

  void unignore(const std::string& entry) {
    send(peer_, *qv::proto::encodeUnignoreRequest(entry));
  }

  qvtest::SysfsFixture sys_;
  qvtest::FakeUsbfs usb_;
  LogCapture log_;
  int peer_ = -1;
  std::uint16_t id_ = 0;
};

TEST_F(IgnoreListTest, ListAnswerCarriesTheSettingOrASingleNul) {
  EXPECT_EQ(readList(), withNul(""));
  qv::config().set("IgnoredDevices", "424/ec00,46d/c52b/${HOME}");
  // Raw: a serial a client sent is never expanded from the server's environment.
  EXPECT_EQ(readList(), withNul("424/ec00,46d/c52b/${HOME}"));
}

TEST_F(IgnoreListTest, IgnoringRemovesEveryMatchingRegisteredDevice) {
  addRecord(11, 0x424, 0xec00, "ABC");
  addRecord(12, 0x424, 0xec00, "XYZ");
  addRecord(13, 0x424, 0xec01, "ABC");
  addRecord(14, 0x424, 0xec00, "ABC");
  qv::ignoreDevice(0x424, 0xec00, std::string("ABC"));
  EXPECT_EQ(qv::deviceAddresses(), (std::vector<std::uint32_t>{12, 13}));
  // Clients are told the removed devices are gone.
  for (std::uint32_t address : {11u, 14u}) {
    auto d = receive(peer_, qv::MessageType::DeviceDescription);
    ASSERT_TRUE(d);
    auto m = qv::Message::forReceive(d->size());
    std::memcpy(m->data(), d->data(), d->size());
    const auto description = qv::proto::decodeDeviceDescription(*m);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->address, address);
    EXPECT_EQ(description->state, 0);
  }
  // Without a serial every device of that vendor and product goes.
  qv::ignoreDevice(0x424, 0xec00, std::nullopt);
  EXPECT_EQ(qv::deviceAddresses(), (std::vector<std::uint32_t>{13}));
  // Already covered: nothing is removed.
  addRecord(15, 0x424, 0xec00, "");
  qv::ignoreDevice(0x424, 0xec00, std::string("ABC"));
  EXPECT_EQ(qv::deviceAddresses(), (std::vector<std::uint32_t>{13, 15}));
  EXPECT_EQ(qv::config().getRaw("IgnoredDevices"), "424/ec00/ABC,424/ec00");
}

TEST_F(IgnoreListTest, UnignoreRemovesOnlyTheEntryOfTheSameFormAndRescans) {
  sys_.addRootHub(1);
  qvtest::FixtureDevice device;
  device.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  device.vendorId = 0x0424;
  device.productId = 0xec00;
  device.serial = "XYZ";
  sys_.addDevice(device);
  usb_.addDevice(qvtest::SysfsFixture::nodePath(1, 2), qvtest::FakeUsbDevice{});

  qv::config().set("IgnoredDevices", "424/ec00,424/ec00/ABC,46d/*");
  unignore("0424/EC00");
  EXPECT_EQ(readList(), withNul("424/ec00/ABC,46d/*"));
  // The rescan registers the device no entry ignores any longer.
  ASSERT_TRUE(qvtest::eventually([] { return qv::deviceRegistered(11); }));
  // Gone from the tree, so the rescans below cannot register it again behind the teardown.
  sys_.remove("/sys/bus/usb/devices/1-1");

  unignore("424/ec00/ABC");
  unignore("46d/*");
  EXPECT_EQ(readList(), withNul(""));

  // With the setting absent there is nothing to remove, and it stays absent.
  qv::config().remove("IgnoredDevices");
  unignore("424/ec00");
  EXPECT_EQ(readList(), withNul(""));
  EXPECT_FALSE(qv::config().getRaw("IgnoredDevices"));

  LogCapture local;
  send(peer_, qv::Message(qv::MessageType::UnignoreDevice, 0));
  readList();
  EXPECT_EQ(local.count("LOG_WARNING Malformed unignore request from connection " + std::to_string(id_)), 1);
}

TEST_F(IgnoreListTest, UnignoreAsksThePermissionScript) {
  qvtest::TempDir dir;
  const std::string out = dir / "out";
  // Exit status chosen by the entry: 1 allows, 2 refuses and tells the client, 0 refuses.
  qv::config().set("OnDeviceUnignore", "printf '%s|' $UNIGNORE$ $CLIENT_ID$ > " + out +
                                           "; case $UNIGNORE$ in 1/*) exit 1;; 2/*) exit 2;; esac; exit 0");
  qv::config().set("IgnoredDevices", "1/1,2/2,3/3");
  unignore("3/3");
  EXPECT_EQ(readList(), withNul("1/1,2/2,3/3"));
  EXPECT_EQ(qvtest::readFile(out), "3/3|tester|");

  unignore("2/2");
  auto notice = receive(peer_, qv::MessageType::ErrorText);
  ASSERT_TRUE(notice);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(notice->data()) + qv::kHeaderLength),
            "INSUFFICIENT_PERMISSIONS_MSG");
  EXPECT_EQ(readList(), withNul("1/1,2/2,3/3"));

  unignore("1/1");
  EXPECT_EQ(readList(), withNul("2/2,3/3"));
}

}  // namespace
