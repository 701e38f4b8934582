// The start-up steps that read the machine: the processor serial, the kernel release that picks
// the URB size limits, and the usbfs memory limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/logging.hpp"
#include "runtime/server_serial.hpp"
#include "runtime/usbfs_memory.hpp"
#include "test_support.hpp"
#include "usb/urb_limits.hpp"

namespace {

using qvtest::LogCapture;
using qvtest::readFile;
using qvtest::TempDir;

struct SerialCase {
  const char* name;
  const char* cpuinfo;
  const char* expected;  // nullptr: no serial
};

class ServerSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(ServerSerial, ReadsTheFirstSerialLine) {
  TempDir dir;
  const SerialCase& c = GetParam();
  auto serial = qv::loadServerSerial(dir.file("cpuinfo", c.cpuinfo).c_str());
  if (c.expected) {
    ASSERT_TRUE(serial.has_value());
    EXPECT_EQ(*serial, c.expected);
  } else {
    EXPECT_FALSE(serial.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSerial,
    ::testing::Values(
        SerialCase{"Tabs", "processor\t: 0\nSerial\t\t: 00000000aBcDeF12\nRevision\t: a02082\n",
                   "qz00000000aBcDeF12"},
        SerialCase{"EmptyValue", "Serial\t\t: \n", "qz"},
        SerialCase{"FirstLineWins", "Serial\t: first\nSerial\t: second\n", "qzfirst"},
        SerialCase{"NoNewlineAtEnd", "Serial\t: 1234", "qz1234"},
        SerialCase{"AnywhereInLine", "Hardware Serial Number: 42\n", "qz42"},
        SerialCase{"NoSerialLine", "processor\t: 0\nmodel name\t: x\n", nullptr},
        SerialCase{"NoColon", "Serial 1234\nSerial\t: later\n", nullptr},
        SerialCase{"LongValueCut", "Serial\t: 0123456789abcdef0123456789abcdefXYZ\n",
                   "qz0123456789abcdef0123456789abcde"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerSerialFile, MissingFileGivesNoSerial) {
  EXPECT_FALSE(qv::loadServerSerial("/nonexistent/cpuinfo").has_value());
}

struct ReleaseCase {
  const char* release;
  std::uint32_t bulk;
  const char* logged;  // a line the choice must log, or ""
};

class UrbLimits : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(UrbLimits, FollowTheKernelRelease) {
  TempDir dir;
  LogCapture log;
  qv::maxBulkChunk = 1;  // make sure a kept default really is the default
  qv::maxIsoUrbBytes = 1;
  qv::resetUrbLimits();
  qv::setUrbLimits(GetParam().release);
  EXPECT_EQ(qv::maxBulkChunk.load(), GetParam().bulk);
  EXPECT_EQ(qv::maxIsoUrbBytes.load(), GetParam().bulk == qv::kLargeUrbBytes ? qv::kLargeUrbBytes
                                                                              : qv::kSmallIsoUrbBytes);
  EXPECT_NE(log.text().find(GetParam().logged), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Releases, UrbLimits,
    ::testing::Values(ReleaseCase{"6.1.0-58-amd64\n", qv::kLargeUrbBytes, ""},
                      ReleaseCase{"3.3.8", qv::kLargeUrbBytes, ""},
                      ReleaseCase{"3.2.0", qv::kSmallBulkChunk, "Using small URB's!"},
                      ReleaseCase{"2.6.32-5", qv::kSmallBulkChunk, "Using small URB's!"},
                      ReleaseCase{"", qv::kSmallBulkChunk,
                                  "Warning, failed quering major linux version '', defaulting to small URB sizes"},
                      ReleaseCase{"6", qv::kSmallBulkChunk,
                                  "Warning, failed quering minor linux version '6', defaulting to small URB sizes"}));

TEST(UsbfsMemory, RaisesALowLimitTo64) {
  TempDir dir;
  std::string path = dir.file("usbfs_memory_mb", "16\n");
  qv::raiseUsbfsMemory(path.c_str());
  EXPECT_EQ(std::stoi(readFile(path)), 64);
}

TEST(UsbfsMemory, LeavesAHigherLimitAlone) {
  TempDir dir;
  std::string path = dir.file("usbfs_memory_mb", "256\n");
  qv::raiseUsbfsMemory(path.c_str());
  EXPECT_EQ(readFile(path), "256\n");
}

TEST(UsbfsMemory, LogsUnreadableAndUnparsableValues) {
  TempDir dir;
  LogCapture log;
  std::string missing = dir / "missing";
  qv::raiseUsbfsMemory(missing.c_str());
  std::string garbage = dir.file("garbage", "lots\n");
  qv::raiseUsbfsMemory(garbage.c_str());
  std::string text = log.text();
  EXPECT_NE(text.find("Error 2 opening " + missing + " for read, No such file or directory"), std::string::npos)
      << text;
  EXPECT_NE(text.find("parsing " + garbage), std::string::npos) << text;
  EXPECT_EQ(readFile(garbage), "lots\n");  // never overwritten when it cannot be read as a number
}

}  // namespace
