// The names the advertisement registers: the friendly name and service type from the settings,
// their cuts, and the rename rule after a name conflict.
#include <gtest/gtest.h>

#include <string>

#include "discovery/service_names.hpp"

namespace {

TEST(ServiceNames, DefaultsInPlainAndTlsMode) {
  EXPECT_EQ(qv::advertisedFriendlyName("Quorvane USB Sharing", false), "Quorvane USB Sharing");
  EXPECT_EQ(qv::advertisedFriendlyName("Quorvane USB Sharing", true), "Quorvane USB Sharing (SSL)");
  EXPECT_EQ(qv::advertisedServiceType("_qvusb._tcp", false), "_qvusb._tcp");
  EXPECT_EQ(qv::advertisedServiceType("_qvusb._tcp", true), "_ssl_qvusb._tcp");
}

TEST(ServiceNames, ServiceTypeIsCutAt31Bytes) {
  const std::string longType = "_abcdefghijklmnopqrstuvwxyz0123._tcp";  // 36 bytes
  EXPECT_EQ(qv::advertisedServiceType(longType, false), longType.substr(0, 31));
  // In TLS mode the prefix takes four of the 31.
  EXPECT_EQ(qv::advertisedServiceType(longType, true), "_ssl" + longType.substr(0, 27));
  EXPECT_EQ(qv::advertisedServiceType(std::string(31, 'x'), false).size(), 31u);
}

TEST(ServiceNames, FriendlyNameAndLabelCutsKeepWholeCharacters) {
  const std::string ascii(200, 'a');
  EXPECT_EQ(qv::advertisedFriendlyName(ascii, false), std::string(127, 'a'));
  // The suffix is added before the cut, so a long name loses it.
  EXPECT_EQ(qv::advertisedFriendlyName(std::string(125, 'a'), true), std::string(125, 'a') + " (");
  EXPECT_EQ(qv::cutToLabel(ascii), std::string(63, 'a'));
  EXPECT_EQ(qv::cutToLabel("short"), "short");

  // "é" is two bytes: a cut in its middle backs off to before it.
  std::string accented = std::string(62, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(qv::cutToLabel(accented), std::string(62, 'a'));
  accented = std::string(126, 'a') + "\xC3\xA9";
  EXPECT_EQ(qv::advertisedFriendlyName(accented, false), std::string(126, 'a'));
  // A three-byte character ("€") at bytes 62..64.
  EXPECT_EQ(qv::cutToLabel(std::string(61, 'a') + "\xE2\x82\xAC"), std::string(61, 'a'));
  EXPECT_EQ(qv::cutToLabel(std::string(60, 'a') + "\xE2\x82\xAC"), std::string(60, 'a') + "\xE2\x82\xAC");
}

struct RenameCase {
  std::string name;
  std::string next;
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class ConflictRename : public ::testing::TestWithParam<RenameCase> {};

TEST_P(ConflictRename, CountsUpInParentheses) { EXPECT_EQ(qv::nextConflictName(GetParam().name), GetParam().next); }

INSTANTIATE_TEST_SUITE_P(
    Names, ConflictRename,
    ::testing::Values(RenameCase{"Quorvane USB Sharing", "Quorvane USB Sharing (2)"},
                      RenameCase{"Quorvane USB Sharing (2)", "Quorvane USB Sharing (3)"},
                      RenameCase{"Hub (9)", "Hub (10)"},
                      RenameCase{"Hub (99)", "Hub (100)"},
                      RenameCase{"Quorvane USB Sharing (SSL)", "Quorvane USB Sharing (SSL) (2)"},
                      RenameCase{"Hub (0)", "Hub (0) (2)"},
                      RenameCase{"Hub (02)", "Hub (02) (2)"},
                      RenameCase{"Hub(2)", "Hub(2) (2)"},
                      RenameCase{"Hub ()", "Hub () (2)"},
                      RenameCase{"(2)", "(2) (2)"},
                      RenameCase{"", " (2)"},
                      // The result fits one label: the base gives way to the suffix.
                      RenameCase{std::string(63, 'a'), std::string(59, 'a') + " (2)"},
                      RenameCase{std::string(58, 'a') + " (9)", std::string(58, 'a') + " (10)"},
                      RenameCase{std::string(59, 'a') + " (9)", std::string(58, 'a') + " (10)"},
                      // ... without splitting a character.
                      RenameCase{std::string(58, 'a') + "\xC3\xA9" + "bbb", std::string(58, 'a') + " (2)"}),
    [](const ::testing::TestParamInfo<RenameCase>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
