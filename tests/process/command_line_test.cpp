// The command line of qvusbd: the options that only print or only log, command line errors and
// where the -r log goes.

#include <sys/stat.h>

#include "harness.hpp"

namespace qvtest {
namespace {

const char* const kShutdown = ">>> Shutdown <<<";

// The build date and time are the compiler's __DATE__ and __TIME__ texts.
::testing::AssertionResult isStartLine(const LogEntry& e) {
  const std::string prefix = ">>> Starting Quorvane USB Server v4.8.4 (Built: ";
  const std::string suffix = ")<<<";
  const std::string& m = e.message;
  if (e.wellFormed && m.size() > prefix.size() + suffix.size() &&
      m.compare(0, prefix.size(), prefix) == 0 &&
      m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0 &&
      matchesShape(m.substr(prefix.size(), m.size() - prefix.size() - suffix.size()),
                   "Aaa _9 9999, 99:99:99"))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the start line: \"" << e.raw << "\"";
}

// The run began and ended with the start and shutdown lines and logged nothing else.
void expectOnlyStartAndShutdown(const std::vector<LogEntry>& log) {
  ASSERT_EQ(log.size(), 2u) << describe(log);
  EXPECT_TRUE(isStartLine(log[0]));
  EXPECT_TRUE(log[1].wellFormed) << log[1].raw;
  EXPECT_EQ(log[1].message, kShutdown);
}

struct InfoCase {
  const char* name;
  std::vector<std::string> args;
  enum { kUsage, kSomeText, kNothing } output;
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InformationOptions : public DaemonTest, public ::testing::WithParamInterface<InfoCase> {};

// These options end the process before the configuration is touched: no config.ini appears next
// to the executable, and the log holds only the start and shutdown lines.
TEST_P(InformationOptions, PrintLogStartAndShutdownAndExitZero) {
  const InfoCase& c = GetParam();
  std::vector<std::string> args = {"-r", logPath()};
  args.insert(args.end(), c.args.begin(), c.args.end());

  const ExitStatus status = run(args);
  EXPECT_TRUE(status.exitedWith(0)) << status;
  EXPECT_EQ(err(), "");
  switch (c.output) {
    case InfoCase::kUsage:
      EXPECT_EQ(out(), usageText());
      break;
    case InfoCase::kSomeText:
      EXPECT_NE(out(), "");
      EXPECT_NE(out(), usageText());
      break;
    case InfoCase::kNothing:
      EXPECT_EQ(out(), "");
      break;
  }
  expectOnlyStartAndShutdown(readLog(logPath()));
  EXPECT_FALSE(fileExists(configPath())) << "the configuration was looked for";
}

INSTANTIATE_TEST_SUITE_P(
    Options, InformationOptions,
    ::testing::Values(InfoCase{"Help", {"-h"}, InfoCase::kUsage},
                      InfoCase{"HelpStopsParsing", {"-h", "-q"}, InfoCase::kUsage},
                      InfoCase{"Licence", {"-l"}, InfoCase::kSomeText},
                      InfoCase{"StartAndStopOnly", {"-u"}, InfoCase::kNothing},
                      InfoCase{"NoEffectOptions", {"-o", "-s", "-u"}, InfoCase::kNothing}),
    [](const ::testing::TestParamInfo<InfoCase>& info) { return info.param.name; });

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for the test directory
  std::string stderrText;
  bool logged;  // an earlier -r names a log that must show the start and shutdown lines
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::string expandDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

class CommandLineErrors : public DaemonTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CommandLineErrors, ReportOnStderrPrintUsageAndExitSix) {
  const ErrorCase& c = GetParam();
  std::vector<std::string> args;
  if (c.logged) args = {"-r", logPath()};
  for (const std::string& a : c.args) args.push_back(expandDir(a, dir()));

  const ExitStatus status = run(args);
  EXPECT_TRUE(status.exitedWith(6)) << status;
  EXPECT_EQ(err(), expandDir(c.stderrText, dir()));
  EXPECT_EQ(out(), usageText());
  if (c.logged) {
    expectOnlyStartAndShutdown(readLog(logPath()));
  }
  EXPECT_FALSE(fileExists(configPath())) << "the configuration was looked for";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CommandLineErrors,
    ::testing::Values(
        // -q and -n appear in the usage line, yet are not options.
        ErrorCase{"ListedButUnknownQ", {"-q"}, "ERROR, Unrecognized option: -q\n\n", true},
        ErrorCase{"ListedButUnknownN", {"-n"}, "ERROR, Unrecognized option: -n\n\n", true},
        ErrorCase{"Unknown", {"-x"}, "ERROR, Unrecognized option: -x\n\n", true},
        ErrorCase{"UnknownAfterValidOnes", {"-o", "-i", "-z"},
                  "ERROR, Unrecognized option: -z\n\n", true},
        ErrorCase{"ConfigWithoutFile", {"-c"}, "ERROR, Option -c requires an operand\n\n", true},
        ErrorCase{"DeviceDirWithoutDir", {"-d"}, "ERROR, Option -d requires an operand\n\n", true},
        ErrorCase{"LogWithoutFile", {"-r"}, "ERROR, Option -r requires an operand\n\n", false},
        ErrorCase{"LogInMissingDirectory",
                  {"-r", "{dir}/no-such-dir/x.log"},
                  "ERROR, Cannot write to log file {dir}/no-such-dir/x.log, error 2 "
                  "(No such file or directory)\n\n",
                  false}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

struct StreamCase {
  const char* name;
  const char* stream;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class LogToStandardStream : public DaemonTest, public ::testing::WithParamInterface<StreamCase> {};

// "stdout" and "stderr" are streams, not file names, and carry the same time and level prefix.
TEST_P(LogToStandardStream, LinesCarryTheFilePrefix) {
  const StreamCase& c = GetParam();
  const ExitStatus status = run({"-r", c.stream, "-u"});
  EXPECT_TRUE(status.exitedWith(0)) << status;
  EXPECT_FALSE(fileExists(path(c.stream))) << "a file was made of the stream name";

  const bool toStdout = std::string(c.stream) == "stdout";
  expectOnlyStartAndShutdown(readLog(path(toStdout ? "stdout.txt" : "stderr.txt")));
  EXPECT_EQ(toStdout ? err() : out(), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, LogToStandardStream,
                         ::testing::Values(StreamCase{"Stdout", "stdout"},
                                           StreamCase{"Stderr", "stderr"}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           return info.param.name;
                         });

struct PlacementCase {
  const char* name;
  const char* argument;
  const char* expected;  // relative to the test directory
};
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class LogFilePlacement : public DaemonTest, public ::testing::WithParamInterface<PlacementCase> {};

// Run from another working directory, with umask 0 so that the file's mode is the daemon's own
// choice: the log holds operational detail and is no wider than 0640.
TEST_P(LogFilePlacement, LandsWhereNamedWithARestrictedMode) {
  const PlacementCase& c = GetParam();
  const std::string cwd = path("elsewhere");
  ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cwd + "/logs").c_str(), 0755), 0);

  Launch launch;
  launch.cwd = cwd;
  launch.umask = 0;
  start({"-r", c.argument, "-u"}, launch);
  const ExitStatus status = waitExit();
  EXPECT_TRUE(status.exitedWith(0)) << status << "\n" << err();

  const std::string where = path(c.expected);
  expectOnlyStartAndShutdown(readLog(where));
  const int mode = fileMode(where);
  ASSERT_NE(mode, -1) << where << " missing";
  EXPECT_EQ(mode & ~0640, 0) << "mode 0" << std::oct << mode;
  for (const char* wrong : {"elsewhere/server.log", "server.log", "elsewhere/logs/x.log"})
    if (std::string(wrong) != c.expected) {
      EXPECT_FALSE(fileExists(path(wrong))) << wrong;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LogFilePlacement,
    ::testing::Values(PlacementCase{"BareNameGoesNextToTheExecutable", "server.log", "server.log"},
                      PlacementCase{"RelativePathStaysRelativeToTheWorkingDirectory",
                                    "logs/x.log", "elsewhere/logs/x.log"}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvtest
