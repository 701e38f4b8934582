// vhci_hcd's sysfs files: reading the port table, and attaching on a free port of the root hub
// the device's speed needs, on fixture trees laid under a temporary root.

#include "vhci_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "test_support.hpp"

namespace qvusb {
namespace {

const std::string kHeader = "hub port sta spd dev      sockfd local_busid\n";

std::string line(const char* hub, int port, int state, uint32_t devid = 0, const char* busid = "0-0") {
  char text[128];
  std::snprintf(text, sizeof text, "%s  %04d %03d %03d %08x %06d %s\n", hub, port, state, state == 6 ? 5 : 0, devid,
                0, busid);
  return text;
}

TEST(VhciStatus, ReadsEveryPortAndRefusesLayoutsItDoesNotKnow) {
  auto ports = parseVhciStatus(kHeader + line("hs", 0, 4) + line("hs", 1, 6, 0x10017, "3-2") + line("ss", 8, 4));
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_FALSE((*ports)[0].superSpeedHub);
  EXPECT_EQ((*ports)[1].port, 1);
  EXPECT_EQ((*ports)[1].state, kVhciPortUsed);
  EXPECT_EQ((*ports)[1].devid, 0x10017u);
  EXPECT_EQ((*ports)[1].busid, "3-2");
  EXPECT_TRUE((*ports)[2].superSpeedHub);
  EXPECT_EQ((*ports)[2].port, 8);

  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"an older header", "port sta spd dev socket local_busid\n" + line("hs", 0, 4)},
      {"an unknown hub", kHeader + line("xs", 0, 4)},
      {"a field missing", kHeader + "hs  0000 004 000 00000000 000000\n"},
      {"a field too many", kHeader + "hs  0000 004 000 00000000 000000 0-0 extra\n"},
      {"a port that is no number", kHeader + "hs  00x0 004 000 00000000 000000 0-0\n"},
      {"a devid that is no hex", kHeader + "hs  0000 004 000 0000zz00 000000 0-0\n"},
  };
  for (const auto& c : bad) EXPECT_EQ(parseVhciStatus(c.text), std::nullopt) << c.name;
}

TEST(VhciStatus, KernelSpeedsForTheBindAnswersCodes) {
  const std::pair<uint8_t, int> cases[] = {{0, kKernelSpeedLow},   {1, kKernelSpeedFull}, {2, kKernelSpeedHigh},
                                           {3, kKernelSpeedSuper}, {4, 0},                {255, 0}};
  for (auto [code, speed] : cases) EXPECT_EQ(kernelSpeed(code), speed) << int(code);
}

// A vhci_hcd with two controllers of 2 + 2 ports each, laid out as the kernel does: control
// files on controller 0, status.1 for controller 1.
struct VhciTree : ::testing::Test {
  qvtest::TempDir root;
  std::string platform, controller0;

  void SetUp() override {
    platform = root / "devices/platform";
    controller0 = platform + "/vhci_hcd.0";
    std::filesystem::create_directories(controller0);
    std::filesystem::create_directories(platform + "/vhci_hcd.1");
    qvtest::writeFile(controller0 + "/attach", "");
    qvtest::writeFile(controller0 + "/detach", "");
  }
  void status(const std::string& zero, const std::string& one) {
    qvtest::writeFile(controller0 + "/status", kHeader + zero);
    qvtest::writeFile(controller0 + "/status.1", kHeader + one);
  }
  std::string written(const char* file) { return qvtest::readFile(controller0 + "/" + file); }
};

TEST_F(VhciTree, AttachTakesTheFirstFreePortOfTheHubTheSpeedNeeds) {
  status(line("hs", 0, 6, 1) + line("hs", 1, 4) + line("ss", 2, 6, 2) + line("ss", 3, 6, 3),
         line("hs", 4, 4) + line("hs", 5, 4) + line("ss", 6, 5) + line("ss", 7, 4));
  VhciHost host(root.path);
  EXPECT_TRUE(host.present());
  std::string error;
  auto ports = host.ports(&error);
  ASSERT_TRUE(ports) << error;
  EXPECT_EQ(ports->size(), 8u) << "both controllers' ports";

  const struct {
    int speed, port;
  } cases[] = {{kKernelSpeedHigh, 1}, {kKernelSpeedLow, 1}, {kKernelSpeedSuper, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    qvtest::writeFile(controller0 + "/attach", "");
    EXPECT_EQ(host.attach(11, 0x20003, c.speed, &error), c.port) << error;
    EXPECT_EQ(written("attach"), std::to_string(c.port) + " 11 131075 " + std::to_string(c.speed));
  }
  EXPECT_EQ(host.detach(7), 0);
  EXPECT_EQ(written("detach"), "7");
}

TEST_F(VhciTree, AttachSaysWhyItCannot) {
  status(line("hs", 0, 4) + line("ss", 1, 6, 5), line("hs", 2, 6, 6) + line("ss", 3, 7));
  VhciHost host(root.path);
  std::string error;
  EXPECT_EQ(host.attach(3, 1, kKernelSpeedSuper, &error), -ENOSPC);
  EXPECT_NE(error.find("no free port"), std::string::npos) << error;
  EXPECT_NE(error.find("SuperSpeed"), std::string::npos) << error;

  // The kernel refusing outright (here: attach is not writable as a file) is not retried.
  std::filesystem::remove(controller0 + "/attach");
  std::filesystem::create_directory(controller0 + "/attach");
  error.clear();
  EXPECT_EQ(host.attach(3, 1, kKernelSpeedHigh, &error), -EISDIR);
  EXPECT_NE(error.find("\"0 3 1 3\""), std::string::npos) << error;

  qvtest::writeFile(controller0 + "/status", "port sta spd dev socket local_busid\n");
  error.clear();
  EXPECT_FALSE(host.ports(&error));
  EXPECT_NE(error.find("layout"), std::string::npos) << error;
}

TEST(VhciHostMissing, WithoutTheModuleNothingIsPresent) {
  qvtest::TempDir root;
  VhciHost host(root.path);
  EXPECT_FALSE(host.present());
  std::string error;
  EXPECT_FALSE(host.ports(&error));
  EXPECT_NE(error.find("no vhci_hcd"), std::string::npos) << error;
}

}  // namespace
}  // namespace qvusb
