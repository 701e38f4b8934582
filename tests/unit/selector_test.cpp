// Device selectors: how the text people write is read, and which descriptions of a list it means.

#include "selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvusb {
namespace {

using Kind = DeviceSelector::Kind;

struct Good {
  const char* text;
  Kind kind;
  uint32_t address;
  uint16_t vendorId, productId;
  const char* serial;
  const char* nickname;
  uint32_t parentAddress, port;
};

TEST(SelectorParsing, ReadsEveryForm) {
  const Good kCases[] = {
      {"23", Kind::Address, 23, 0, 0, "", "", 0, 0},
      {"0023", Kind::Address, 23, 0, 0, "", "", 0, 0},            // leading zeros: still decimal
      {"0x17", Kind::Address, 23, 0, 0, "", "", 0, 0},            // hex as the device commands took it
      {"0XfF", Kind::Address, 255, 0, 0, "", "", 0, 0},
      {"4294967295", Kind::Address, 0xffffffffu, 0, 0, "", "", 0, 0},
      {"0781:5567", Kind::VidPid, 0, 0x0781, 0x5567, "", "", 0, 0},
      {"781:5567", Kind::VidPid, 0, 0x0781, 0x5567, "", "", 0, 0},  // leading zeros are optional
      {"ABCD:ef01", Kind::VidPid, 0, 0xabcd, 0xef01, "", "", 0, 0},  // either case
      {"0:0", Kind::VidPid, 0, 0, 0, "", "", 0, 0},
      {"0781:5567:4C530001", Kind::VidPidSerial, 0, 0x0781, 0x5567, "4C530001", "", 0, 0},
      {"1d6b:0002:0000:00:1d.0", Kind::VidPidSerial, 0, 0x1d6b, 2, "0000:00:1d.0", "", 0, 0},  // colons in a serial
      {"1:2: padded ", Kind::VidPidSerial, 0, 1, 2, " padded ", "", 0, 0},  // the serial as written
      {"nickname:disk", Kind::Nickname, 0, 0, 0, "", "disk", 0, 0},
      {"nickname:a:b", Kind::Nickname, 0, 0, 0, "", "a:b", 0, 0},
      {"nickname:port:1.2", Kind::Nickname, 0, 0, 0, "", "port:1.2", 0, 0},
      {"nickname:23", Kind::Nickname, 0, 0, 0, "", "23", 0, 0},
      {"port:3.1", Kind::Port, 0, 0, 0, "", "", 3, 1},
      {"port:003.07", Kind::Port, 0, 0, 0, "", "", 3, 7},
      {"port:4294967295.255", Kind::Port, 0, 0, 0, "", "", 0xffffffffu, 255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto s = parseSelector(c.text, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->address, c.address);
    EXPECT_EQ(s->vendorId, c.vendorId);
    EXPECT_EQ(s->productId, c.productId);
    EXPECT_EQ(s->serial, c.serial);
    EXPECT_EQ(s->nickname, c.nickname);
    EXPECT_EQ(s->parentAddress, c.parentAddress);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->text, c.text);
  }
}

TEST(SelectorParsing, RefusesBadInputWithAReasonNamingIt) {
  const struct {
    std::string text;
    const char* reason;  // a part of the one-line reason
  } kCases[] = {
      {"", "empty"},
      {"0", "not a device address"},
      {"0x0", "not a device address"},
      {"0x", "not a device address"},
      {"4294967296", "not a device address"},
      {"12345678901", "not a device address"},
      {"0x123456789", "not a device address"},
      {"-1", "not a device address"},
      {"+5", "not a device address"},
      {" 23", "not a device address"},
      {"23 ", "not a device address"},
      {"disk", "not a device address"},
      {"12345:1", "one to four hex digits"},
      {"0781:", "one to four hex digits"},
      {":5567", "one to four hex digits"},
      {"0781:55g7", "one to four hex digits"},
      {"0x781:5567", "one to four hex digits"},
      {"Nickname:disk", "one to four hex digits"},  // the prefixes are lower case
      {"0781:5567:", "empty serial"},
      {"1:2:" + std::string(128, 's'), "at most 127"},
      {"nickname:", "after the colon"},
      {"nickname:" + std::string(64, 'n'), "at most 63"},
      {"port:", "PARENT.PORT"},
      {"port:3", "PARENT.PORT"},
      {"port:.1", "parent hub"},
      {"port:0.1", "parent hub"},
      {"port:x.1", "parent hub"},
      {"port:-3.1", "parent hub"},
      {"port:4294967296.1", "parent hub"},
      {"port:3.", "from 1 to 255"},
      {"port:3.0", "from 1 to 255"},
      {"port:3.256", "from 1 to 255"},
      {"port:3.1.2", "from 1 to 255"},
      {"port:3.0x1", "from 1 to 255"},
      {std::string(200, '1'), "too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parseSelector(c.text, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  EXPECT_FALSE(parseSelector("", nullptr));  // no place for the reason is fine
}

DeviceDescription device(uint32_t address, uint16_t vid, uint16_t pid, std::string serial, std::string nickname,
                         uint32_t parent, uint8_t port, uint8_t state = 1) {
  DeviceDescription d;
  d.address = address;
  d.vendorId = vid;
  d.productId = pid;
  d.serial = std::move(serial);
  d.nickname = std::move(nickname);
  d.parentAddress = parent;
  d.port = port;
  d.state = state;
  return d;
}

// Two sticks of one kind, told apart only by their serials; a hub; a removed stick of the same
// kind that still sits in the list; a device in use.
const std::vector<DeviceDescription> kList = {
    device(5, 0x0781, 0x5567, "AAA1", "", 2, 1),
    device(6, 0x0781, 0x5567, "BBB2", "backup", 2, 2),
    device(2, 0x05e3, 0x0608, "", "", 0, 0),
    device(7, 0x0781, 0x5567, "CCC3", "gone", 2, 3, 0),
    device(9, 0x046d, 0xc31c, "", "keys", 2, 4, 3),
};

std::vector<uint32_t> addressesFor(const std::string& text) {
  std::string error;
  auto s = parseSelector(text, &error);
  EXPECT_TRUE(s) << text << ": " << error;
  std::vector<uint32_t> out;
  if (s)
    for (const auto& d : matchingDevices(*s, kList)) out.push_back(d.address);
  return out;
}

TEST(SelectorMatching, FindsTheMeantDevicesInListOrderAndNeverARemovedOne) {
  const struct {
    const char* text;
    std::vector<uint32_t> addresses;
  } kCases[] = {
      {"5", {5}},
      {"9", {9}},                    // in use is still present
      {"7", {}},                     // removed
      {"8", {}},
      {"0781:5567", {5, 6}},         // both sticks, never the removed one
      {"781:5567", {5, 6}},
      {"0781:5567:BBB2", {6}},
      {"0781:5567:bbb2", {}},        // serials compare exactly
      {"0781:5567:CCC3", {}},
      {"0781:5568:AAA1", {}},
      {"05e3:0608", {2}},
      {"nickname:backup", {6}},
      {"nickname:Backup", {}},
      {"nickname:gone", {}},
      {"nickname:keys", {9}},
      {"port:2.2", {6}},
      {"port:2.3", {}},
      {"port:2.4", {9}},
      {"port:5.1", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(addressesFor(c.text), c.addresses);
  }
}

TEST(SelectorMatching, AnEmptyNicknameOrSerialInTheListIsNeverMatchedByAccident) {
  // A device without a serial or nickname must not answer a selector that has one.
  const auto d = device(3, 1, 2, "", "", 0, 0);
  for (const char* text : {"1:2:x", "nickname:x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(selectorMatches(*parseSelector(text, nullptr), d));
  }
  EXPECT_TRUE(selectorMatches(*parseSelector("1:2", nullptr), d));
}

TEST(SelectorCandidates, OneLineWithWhatTellsTheDevicesApart) {
  EXPECT_EQ(candidateLine(kList[1]), "6 0781:5567 serial \"BBB2\" nickname \"backup\" port 2.2");
  auto d = device(12, 0x1234, 0xabcd, "S\nN", "", 0, 0);
  d.product = "Stick";
  // Texts from the server are shown without their control characters.
  EXPECT_EQ(candidateLine(d), "12 1234:abcd serial \"S?N\" product \"Stick\"");
}

}  // namespace
}  // namespace qvusb
