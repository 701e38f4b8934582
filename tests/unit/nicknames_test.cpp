// Nicknames: the DeviceNicknames text both ways and its corruption reasons, the lookup rules, and
// the nickname change (type 42) and device password (type 66) requests end to end over a
// socketpair connection, with the operator's hook deciding.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/wire/bind.hpp"
#include "net/wire/catalogue.hpp"
#include "net/wire/session.hpp"
#include "pair_connection.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/filters.hpp"
#include "usb/nicknames.hpp"

namespace qv {
// Found by argument-dependent lookup, so failures show the fields.
void PrintTo(const NicknameEntry& e, std::ostream* os) {
  *os << "{" << std::hex << e.vendorId << "/" << e.productId << std::dec << " @" << e.address << " serial '" << e.serial
      << "' nick '" << e.nickname << "'}";
}
}  // namespace qv

namespace {

using qvtest::LogCapture;
using qvtest::TempDir;

std::vector<qv::NicknameEntry> load(const std::string& text) {
  qv::freeNicknames();
  qv::config().set("DeviceNicknames", text);
  qv::loadNicknames();
  return qv::nicknameEntries();
}

class NicknameListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::config().clear();
    qv::freeNicknames();
  }
  void TearDown() override {
    qv::freeNicknames();
    qv::config().clear();
  }
  LogCapture log;
};

TEST_F(NicknameListTest, SavedTextLoadsBackIntoTheSameEntries) {
  const std::string text = "Printer,04b8,0005,11,CamXYZ,0000,0000,3";
  const std::vector<qv::NicknameEntry> expected = {
      {0x04b8, 0x0005, 11, "", "Printer"},
      {0, 0, 3, "XYZ", "Cam"},
  };
  EXPECT_EQ(load(text), expected);
  qv::config().set("DeviceNicknames", "stale");
  qv::saveNicknames();
  EXPECT_EQ(qv::config().getRaw("DeviceNicknames"), text);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NicknameListTest, LoadCutsNicknamesAndKeepsServerTextRaw) {
  const std::string longName(70, 'n');
  const auto entries = load(longName + ",1,2,0," + longName + "S/N1,0,0,4,${HOME},ffff,ffff,7");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].nickname, std::string(63, 'n'));
  EXPECT_EQ(entries[1].nickname, std::string(63, 'n'));
  EXPECT_EQ(entries[1].serial, "S/N1");
  // A client's nickname is never expanded from the server's environment.
  EXPECT_EQ(entries[2].nickname, "${HOME}");

  // An empty value (what deleting a corrupt list leaves) is no list at all and no fault.
  EXPECT_TRUE(load("").empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NicknameListTest, CorruptTextIsLoggedAndDeletedWithEveryEntry) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"Printer,04b8,0005,11,Cam", "1st comma missing"},
      {"Printer,04b8,0005,11,Cam,0000", "2nd comma missing"},
      {"Printer,04b8,0005,11,Cam,0000,0000", "3rd comma missing"},
      {"Printer", "1st comma missing"},
      {"Printer,zz,0005,11", "invalid vendorId zz"},
      {"Printer,04b8,,11", "invalid productId "},
      {"Printer,04b8,0005,eleven", "invalid address eleven"},
      {"Printer,04b8,0005,11,CamXYZ,0000,0000,9", "serial nickname length wrong 6 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture local;
    EXPECT_TRUE(load(c.text).empty());
    EXPECT_EQ(local.lines(),
              std::vector<std::string>{std::string("LOG_ERR Corrupt nicknames in server configuration (") + c.reason +
                                       "), deleting..."});
    EXPECT_EQ(qv::config().getRaw("DeviceNicknames"), "");
  }
}

TEST_F(NicknameListTest, LookupFollowsTheThreeRulesInListOrder) {
  load("ByAddr,04b8,0005,11,AnyAddr,04b8,0006,0,Any,ffff,ffff,13,CamXYZ,0000,0000,3,Zero,0000,0007,0,"
       "Late,04b8,0005,0");
  struct Case {
    std::uint32_t address;
    std::uint16_t vendorId, productId;
    const char* serial;
    const char* nickname;
  } cases[] = {
      {11, 0x04b8, 0x0005, "", "ByAddr"},
      // Tied to address 11: elsewhere the later entry for any address answers.
      {12, 0x04b8, 0x0005, "", "Late"},
      {12, 0x04b8, 0x0006, "", "AnyAddr"},
      {11, 0x04b8, 0x0007, "", ""},
      {13, 0x1234, 0x5678, "", "Any"},
      {14, 0x1234, 0x5678, "", ""},
      {40, 0x1234, 0x5678, "XYZ", "Cam"},
      {40, 0x1234, 0x5678, "XYZW", ""},
      // Without a serial, an entry with vendor 0 names a vendor-0 device by product.
      {40, 0x0000, 0x0007, "", "Zero"},
      {40, 0x0001, 0x0007, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qv::findNickname(c.address, c.vendorId, c.productId, c.serial), c.nickname)
        << c.address << " " << std::hex << c.vendorId << ":" << c.productId << " '" << c.serial << "'";
}

// --- requests over a connection ----------------------------------------------------------------

qv::Message nicknameRequest(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t address,
                            const std::string& nickname, std::optional<std::string> serial = std::nullopt) {
  qv::Message m(qv::MessageType::SetNickname, serial ? 200 : 72);
  std::uint8_t* p = m.payload();
  qv::writeLe16(p, vendorId);
  qv::writeLe16(p + 2, productId);
  qv::writeLe32(p + 4, address);
  std::memcpy(p + 8, nickname.data(), std::min<std::size_t>(nickname.size(), 64));
  if (serial) std::memcpy(p + 72, serial->data(), std::min<std::size_t>(serial->size(), 128));
  return m;
}

qv::MessagePtr asMessage(const std::vector<std::uint8_t>& bytes) {
  auto m = qv::Message::forReceive(bytes.size());
  std::memcpy(m->data(), bytes.data(), bytes.size());
  return m;
}

class NicknameRequestTest : public qvtest::PairConnectionTest {
 protected:
  void SetUp() override {
    PairConnectionTest::SetUp();
    qv::freeNicknames();
    qv::registerHandlers();
    auto record = std::make_unique<qv::DeviceRecord>();
    record->address = 11;
    record->vendorId = 0x04b8;
    record->productId = 0x0005;
    record->state = qv::kDeviceAvailable;
    record->sysfsPath = "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1";
    qv::deviceList().append(std::move(record));
    id_ = connect(&peer_, "tester's pc");
  }
  void TearDown() override {
    qv::deviceList().clearFree();
    qv::freeNicknames();
    PairConnectionTest::TearDown();
  }

  // The next description pushed to the client, read by the catalogue family.
  qv::proto::DeviceDescription nextDescription() {
    auto d = receive(peer_, qv::MessageType::DeviceDescription);
    EXPECT_TRUE(d);
    if (!d) return {};
    auto decoded = qv::proto::decodeDeviceDescription(*asMessage(*d));
    EXPECT_TRUE(decoded) << "a description is 539 payload bytes";
    return decoded.value_or(qv::proto::DeviceDescription{});
  }

  // Requests of one connection are handled in order: once the ignore list answer is back, every
  // request sent before it has been through its handler.
  void sync() {
    send(peer_, qv::Message(qv::MessageType::IgnoredListRequest, 0));
    ASSERT_TRUE(receive(peer_, qv::MessageType::IgnoredList));
  }

  std::string saved() { return qv::config().getRaw("DeviceNicknames").value_or("<absent>"); }

  LogCapture log_;
  int peer_ = -1;
  std::uint16_t id_ = 0;
};

TEST_F(NicknameRequestTest, ChangesAreStoredSavedAndPushedToClients) {
  send(peer_, nicknameRequest(0x04b8, 0x0005, 11, "Printer"));
  auto d = nextDescription();
  EXPECT_EQ(d.address, 11u);
  EXPECT_EQ(d.nickname, "Printer");
  EXPECT_EQ(saved(), "Printer,04b8,0005,11");

  // A request with a serial is keyed by it; the one before stays.
  send(peer_, nicknameRequest(0x1234, 0x5678, 12, "Cam", std::string("XYZ")));
  d = nextDescription();
  EXPECT_EQ(d.address, 12u);
  EXPECT_EQ(saved(), "Printer,04b8,0005,11,CamXYZ,0000,0000,3");
  EXPECT_EQ(qv::findNickname(77, 0x9999, 0x9999, "XYZ"), "Cam");

  // Renaming replaces the entry in place of adding a second one.
  send(peer_, nicknameRequest(0x04b8, 0x0005, 11, std::string(70, 'p')));
  d = nextDescription();
  EXPECT_EQ(d.nickname, std::string(63, 'p'));
  EXPECT_EQ(saved(), "CamXYZ,0000,0000,3," + std::string(63, 'p') + ",04b8,0005,11");

  // An empty nickname removes it, and the description says so.
  send(peer_, nicknameRequest(0x04b8, 0x0005, 11, ""));
  d = nextDescription();
  EXPECT_EQ(d.address, 11u);
  EXPECT_EQ(d.nickname, "");
  EXPECT_EQ(saved(), "CamXYZ,0000,0000,3");
}

TEST_F(NicknameRequestTest, TheHookSeesLiteralValuesAndDecides) {
  TempDir dir;
  const std::string out = dir / "out";
  // Exit status chosen by the requested name: deny* 2, keep* 1, anything else 0.
  qv::config().set("onChangeNickname",
                   "printf '%s|' $NICKNAME$ $NEW_NICKNAME$ $CLIENT_ID$ $CLIENT_IP$ $DEVPATH$ $ADDRESS$ > " + out +
                       "; case $NEW_NICKNAME$ in deny*) exit 2;; keep*) exit 1;; esac; exit 0");
  // Short enough to fit the 63 characters of a nickname.
  const std::string hostile = "it's $(>" + (dir / "p") + ") `>" + (dir / "q") + "`;\"";
  ASSERT_LE(hostile.size(), 63u);
  send(peer_, nicknameRequest(0x04b8, 0x0005, 11, hostile));
  auto d = nextDescription();
  EXPECT_EQ(d.nickname, hostile);
  EXPECT_EQ(qvtest::readFile(out), "|" + hostile + "|tester's pc|127.0.0.9|/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1|11|");
  EXPECT_FALSE(std::filesystem::exists(dir / "p"));
  EXPECT_FALSE(std::filesystem::exists(dir / "q"));

  // Exit status 2: the client is told, nothing changes.
  send(peer_, nicknameRequest(0x04b8, 0x0005, 11, "deny me"));
  auto notice = receive(peer_, qv::MessageType::ErrorText);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->size(), qv::kHeaderLength + 29);
  EXPECT_EQ(qv::proto::decodeNotice(*asMessage(*notice)), "INSUFFICIENT_PERMISSIONS_MSG");
  // The current nickname is the one just stored.
  EXPECT_EQ(qvtest::readFile(out), hostile + "|deny me|tester's pc|127.0.0.9|/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1|11|");

  // Any other status: nothing changes and nothing is sent. The hook has ended once its output is
  // there; the next change then shows that the refused one left no entry behind.
  send(peer_, nicknameRequest(0x04b8, 0x0005, 12, "keep out"));
  ASSERT_TRUE(qvtest::eventually([&] { return qvtest::readFile(out).find("|keep out|") != std::string::npos; }));
  send(peer_, nicknameRequest(0x04b8, 0x0005, 11, "Printer"));
  d = nextDescription();
  EXPECT_EQ(d.nickname, "Printer");
  EXPECT_EQ(saved(), "Printer,04b8,0005,11");
  EXPECT_FALSE(receive(peer_, qv::MessageType::ErrorText, 100));
}

TEST_F(NicknameRequestTest, TextsThatCannotBeSavedAndShortRequestsAreRefused) {
  send(peer_, nicknameRequest(0x04b8, 0x0005, 11, "Printer"));
  nextDescription();
  struct Case {
    qv::Message request;
    std::string logLine;
  } cases[] = {
      {nicknameRequest(0x04b8, 0x0005, 11, "a,b"), ""},
      {nicknameRequest(0x04b8, 0x0005, 11, "line\nbreak"), ""},
      {nicknameRequest(0x04b8, 0x0005, 11, "cr\r"), ""},
      {nicknameRequest(0x04b8, 0x0005, 11, "Cam", std::string("X,Y")), ""},
      {qv::Message(qv::MessageType::SetNickname, 71),
       "LOG_WARNING Malformed nickname change request from connection " + std::to_string(id_)},
  };
  const std::string refused = "LOG_ERR Nickname change for device 11 from connection " + std::to_string(id_) +
                              " refused, comma or line break in nickname or serial";
  for (auto& c : cases) {
    SCOPED_TRACE(c.logLine);
    LogCapture local;
    send(peer_, c.request);
    sync();
    EXPECT_EQ(local.count(c.logLine.empty() ? refused : c.logLine), 1);
  }
  EXPECT_EQ(saved(), "Printer,04b8,0005,11");
  EXPECT_EQ(qv::nicknameEntries().size(), 1u);
  EXPECT_FALSE(receive(peer_, qv::MessageType::DeviceDescription, 100));
}

TEST_F(NicknameRequestTest, DeviceThatIsNotRegisteredStillGetsItsNickname) {
  send(peer_, nicknameRequest(0x1111, 0x2222, 99, "Spare"));
  auto d = nextDescription();
  // Described with zero values: the client reads it as gone.
  EXPECT_EQ(d.address, 99u);
  EXPECT_EQ(d.vendorId, 0u);
  EXPECT_EQ(saved(), "Spare,1111,2222,99");
}

// --- device passwords --------------------------------------------------------------------------

qv::Message passwordRequest(std::uint32_t address, const std::string& password) {
  auto m = qv::proto::encodeDevicePassword(address, password);
  m->data()[qv::kTagOffset] = 0x77;
  return std::move(*m);
}

TEST_F(NicknameRequestTest, PasswordsAreKeptOnePerDeviceAndEveryRequestIsAnswered) {
  auto passwords = [&] {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    qv::withConnection(id_, [&](qv::Connection& c) {
      c.devicePasswords.forEach(nullptr, [&](const std::unique_ptr<qv::DevicePassword>& p) {
        out.emplace_back(p->deviceAddress, p->password);
      }, false);
    });
    return out;
  };
  struct Case {
    std::uint32_t address;
    std::string password;
    std::vector<std::pair<std::uint32_t, std::string>> stored;  // afterwards
    bool tooLong;
  } cases[] = {
      {11, std::string(127, 'a'), {{11, std::string(127, 'a')}}, false},
      {12, "other", {{11, std::string(127, 'a')}, {12, "other"}}, false},
      {11, "second", {{12, "other"}, {11, "second"}}, false},
      {11, std::string(128, 'b'), {{12, "other"}, {11, "second"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    LogCapture local;
    send(peer_, passwordRequest(c.address, c.password));
    auto answer = receive(peer_, qv::MessageType::DevicePasswordReply);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), qv::kHeaderLength);
    std::vector<std::uint8_t> expected(qv::kHeaderLength, 0);
    expected[0] = qv::wire(qv::MessageType::DevicePasswordReply);
    qv::writeLe32(expected.data() + qv::kAddressOffset, c.address);
    EXPECT_EQ(*answer, expected);
    EXPECT_EQ(passwords(), c.stored);
    EXPECT_EQ(local.count("LOG_ERR Password for device 11 is too long, max 127 chars"), c.tooLong ? 1 : 0);
  }
}

}  // namespace
