// Start-up of qvusbd up to the running state: the server serial from /proc/cpuinfo, finding and
// loading config.ini, and the start-up failures with their exit codes.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "harness.hpp"
#include "netns.hpp"

namespace qvtest {
namespace {

const char* const kShutdown = ">>> Shutdown <<<";

struct SerialCase {
  const char* name;
  std::string cpuinfo;
  bool starts;
};
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class ServerSerial : public DaemonTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(ServerSerial, StartsOnlyWithAUsableSerialLine) {
  const SerialCase& c = GetParam();
  writeCpuinfo(c.cpuinfo);
  writeConfig(isolatedConfig());

  if (c.starts) {
    ASSERT_TRUE(startRunning());
    signal(SIGTERM);
    const ExitStatus status = waitExit();
    EXPECT_TRUE(status.exitedWith(0)) << status;
    EXPECT_EQ(findEntry(readLog(logPath()), "Failed to load serial number"), -1);
    return;
  }

  const ExitStatus status = run({"-r", logPath()});
  EXPECT_TRUE(status.exitedWith(9)) << status;
  EXPECT_NE(err().find("Failed to load serial number"), std::string::npos) << err();
  EXPECT_EQ(out(), "");
  const std::vector<LogEntry> log = readLog(logPath());
  const int failed = findEntry(log, "Failed to load serial number");
  ASSERT_NE(failed, -1) << describe(log);
  EXPECT_EQ(log[failed].word, "LOG_ERR    ");
  EXPECT_EQ(log[failed].message, "Failed to load serial number");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().message, kShutdown) << describe(log);
}

INSTANTIATE_TEST_SUITE_P(
    Cpuinfo, ServerSerial,
    ::testing::Values(
        SerialCase{"SerialLine", cpuinfoWithSerial(), true},
        // "qz" alone still counts as a serial.
        SerialCase{"EmptySerialValue", "processor\t: 0\nSerial\t\t: \n", true},
        SerialCase{"SerialLineWithoutNewline", "processor\t: 0\nSerial\t\t: 0000abcd", true},
        SerialCase{"NoSerialLine", cpuinfoWithoutSerial(), false},
        SerialCase{"EmptyFile", "", false},
        // Only the first line mentioning "Serial" counts; without a colon it gives nothing.
        SerialCase{"FirstSerialLineHasNoColon",
                   "processor\t: 0\nSerial number follows\nSerial\t\t: 00000000c0ffee42\n", false}),
    [](const ::testing::TestParamInfo<SerialCase>& info) { return info.param.name; });

struct UnreadableCase {
  const char* name;
  // Lays out the case in the test directory and returns the -c argument.
  std::string (*prepare)(const std::string& dir);
  int err;
  const char* errText;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableConfiguration : public DaemonTest,
                                public ::testing::WithParamInterface<UnreadableCase> {};

// A configuration that exists but cannot be opened stops the server; only a missing one is
// replaced by defaults. (Root reads any file whatever its mode, so the failures here are ones
// root gets too.)
TEST_P(UnreadableConfiguration, StopsWithExitOne) {
  const UnreadableCase& c = GetParam();
  const std::string configArg = c.prepare(dir());
  ASSERT_FALSE(HasFailure());

  const ExitStatus status = run({"-r", logPath(), "-c", configArg});
  EXPECT_TRUE(status.exitedWith(1)) << status;
  EXPECT_NE(err().find("Failed to load configuration"), std::string::npos) << err();
  EXPECT_EQ(out(), "");

  const std::vector<LogEntry> log = readLog(logPath());
  const std::string expected = "Error " + std::to_string(c.err) + " loading config file " +
                               configArg + ", (" + c.errText + ")";
  const int at = findEntry(log, "Error ");
  ASSERT_NE(at, -1) << describe(log);
  EXPECT_EQ(log[at].word, "LOG_ERR    ");
  EXPECT_EQ(log[at].message, expected);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().message, kShutdown) << describe(log);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnreadableConfiguration,
    ::testing::Values(
        UnreadableCase{"PathThroughAFile",
                       [](const std::string& dir) {
                         writeFile(dir + "/plain", "TCPPort=1\n");
                         return dir + "/plain/config.ini";
                       },
                       ENOTDIR, "Not a directory"},
        UnreadableCase{"Directory",
                       [](const std::string& dir) {
                         const std::string sub = dir + "/config.d";
                         if (mkdir(sub.c_str(), 0755) != 0) ADD_FAILURE() << "mkdir";
                         return sub;
                       },
                       EISDIR, "Is a directory"},
        UnreadableCase{"SymlinkLoop",
                       [](const std::string& dir) {
                         const std::string loop = dir + "/loop.ini";
                         if (symlink(loop.c_str(), loop.c_str()) != 0) ADD_FAILURE() << "symlink";
                         return loop;
                       },
                       ELOOP, "Too many levels of symbolic links"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

struct PermissionCase {
  const char* name;
  uid_t uid;
  const char* usbNode;  // mode of /proc/bus/usb/001/001, or "none"
  bool starts;
};
void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class UsbPermission : public DaemonTest, public ::testing::WithParamInterface<PermissionCase> {};

// Without root the server needs the first bus's root hub node, read and writable by everyone;
// the host's nodes are hidden and /proc/bus/usb (the fallback) holds the node of the case.
TEST_P(UsbPermission, NonRootNeedsAWorldReadWritableNode) {
  const PermissionCase& c = GetParam();
  writeConfig(isolatedConfig());
  ASSERT_EQ(chown(dir().c_str(), c.uid, c.uid), 0);
  ASSERT_EQ(chown(configPath().c_str(), c.uid, c.uid), 0);
  Launch as;
  as.uid = c.uid;
  as.usbNode = c.usbNode;

  if (c.starts) {
    ASSERT_TRUE(startRunning(as));
    signal(SIGTERM);
    const ExitStatus status = waitExit();
    EXPECT_TRUE(status.exitedWith(0)) << status;
    return;
  }

  start({"-r", logPath()}, as);
  const ExitStatus status = waitExit();
  EXPECT_TRUE(status.exitedWith(2)) << status;
  EXPECT_EQ(err(), "Permission denied, did you run with sudo?\n");
  EXPECT_EQ(out(), "");
  const std::vector<LogEntry> log = readLog(logPath());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().message, kShutdown) << describe(log);
}

constexpr uid_t kNobody = 65534;

INSTANTIATE_TEST_SUITE_P(
    Nodes, UsbPermission,
    ::testing::Values(PermissionCase{"RootNeedsNoNode", 0, "none", true},
                      PermissionCase{"WorldReadWritable", kNobody, "0666", true},
                      PermissionCase{"NoNode", kNobody, "none", false},
                      PermissionCase{"OwnerOnly", kNobody, "0600", false},
                      PermissionCase{"WorldReadOnly", kNobody, "0664", false},
                      PermissionCase{"WorldWriteOnly", kNobody, "0662", false}),
    [](const ::testing::TestParamInfo<PermissionCase>& info) { return info.param.name; });

struct LocationCase {
  const char* name;
  const char* file;  // where the configuration is written, in the test directory
  bool passWithC;
};
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationLocation : public DaemonTest,
                              public ::testing::WithParamInterface<LocationCase> {};

// The file in use is named in the log, and its settings are read: SSLCert is reported at
// start-up. With -c the file next to the executable is not even probed.
TEST_P(ConfigurationLocation, UsesTheFileItNames) {
  const LocationCase& c = GetParam();
  const std::string file = path(c.file);
  const std::string cert = path("marker-cert.pem");
  writeFile(file, isolatedConfig() + "SSLCert=" + cert + "\n");

  std::vector<std::string> args = {"-r", logPath()};
  if (c.passWithC) args.insert(args.end(), {"-c", file});
  start(args);

  EXPECT_TRUE(waitForLog("Using SSL Server certificate at " + cert)) << readFile(logPath());
  const std::vector<LogEntry> log = readLog(logPath());
  const int using_ = findEntry(log, "Using configuration ");
  ASSERT_NE(using_, -1) << describe(log);
  EXPECT_EQ(log[using_].message, "Using configuration " + file);
  EXPECT_EQ(log[using_].word, "LOG_INFO   ");
  if (c.passWithC) {
    EXPECT_FALSE(fileExists(configPath())) << "config.ini was probed despite -c";
  }
  // The rest of start-up is not this test's business.
  proc_.kill();
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigurationLocation,
    ::testing::Values(LocationCase{"NextToTheExecutable", "config.ini", false},
                      LocationCase{"GivenWithC", "other.ini", true}),
    [](const ::testing::TestParamInfo<LocationCase>& info) { return info.param.name; });

// The server on default settings, which announce it by multicast DNS and listen on the default
// ports: it runs in a network namespace of its own with only loopback, so that nothing reaches the
// host's networks and no parallel test's ports are in the way.
class DefaultConfiguration : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    launch_.netns = lab_.addNamespace("lo");
    ASSERT_FALSE(launch_.netns.empty());
  }
  NetnsLab lab_{"start"};
  Launch launch_;
};

// With -c naming a file that does not exist the server starts on defaults and says so.
TEST_F(DefaultConfiguration, MissingFileGivenWithCMeansDefaults) {
  const std::string file = path("missing.ini");
  start({"-r", logPath(), "-c", file}, launch_);
  EXPECT_TRUE(waitForLog("Creating default configuration " + file)) << readFile(logPath());
  EXPECT_EQ(findEntry(readLog(logPath()), "Using configuration"), -1);
  EXPECT_FALSE(fileExists(configPath()));
  proc_.kill();
}

// Without -c the start-up probe creates config.ini next to the executable (opening it for
// appending) and then uses it. The server keeps passwords in that file, so it is created
// readable by root only; umask 0 leaves the mode to the daemon.
TEST_F(DefaultConfiguration, ProbeCreatesConfigNextToTheExecutableReadableByOwnerOnly) {
  ASSERT_FALSE(fileExists(configPath()));
  Launch launch = launch_;
  launch.umask = 0;
  start({"-r", logPath()}, launch);
  EXPECT_TRUE(waitForLog("Using configuration " + configPath())) << readFile(logPath());
  ASSERT_TRUE(fileExists(configPath()));
  EXPECT_EQ(fileMode(configPath()), 0600) << "mode 0" << std::oct << fileMode(configPath());
  proc_.kill();
}

}  // namespace
}  // namespace qvtest
