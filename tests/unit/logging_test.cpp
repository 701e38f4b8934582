#include "runtime/logging.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string timeText(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%c", &local);
  return std::string(buf, n);
}

struct LogLine {
  std::string word;
  std::string message;
};

// Captures file-mode output in a file opened for appending, the way -r opens it.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-logging-test.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    stream_ = fopen(path_.c_str(), "a");
    ASSERT_NE(stream_, nullptr);
    setLogStream(stream_, true);
  }
  void TearDown() override {
    closeLogStream();  // owned: closes stream_
    unlink(path_.c_str());
  }

  std::string fileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Splits the file into lines; every line must end in '\n' and start with the "%c" local time
  // of some second in [from, to], followed by " <level word> ".
  std::vector<LogLine> parsedLines(time_t from, time_t to) const {
    std::vector<std::string> stamps;
    for (time_t t = from; t <= to; ++t) stamps.push_back(timeText(t));

    const std::string text = fileText();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line not terminated";
    std::vector<LogLine> lines;
    int malformed = 0;
    std::string firstMalformed;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      pos = end + 1;

      size_t rest = std::string::npos;
      for (const std::string& s : stamps)
        if (line.compare(0, s.size(), s) == 0 && line.size() > s.size() && line[s.size()] == ' ')
          rest = s.size() + 1;
      if (rest == std::string::npos || line.size() < rest + 12 || line[rest + 11] != ' ') {
        if (malformed++ == 0) firstMalformed = line;
        continue;
      }
      lines.push_back({line.substr(rest, 11), line.substr(rest + 12)});
    }
    EXPECT_EQ(malformed, 0) << "malformed lines, the first: \"" << firstMalformed << "\"";
    return lines;
  }

  std::string path_;
  FILE* stream_ = nullptr;
  char tinyBuffer_[32];  // outlives the stream, which TearDown closes
};

struct SeverityCase {
  const char* name;
  std::function<void()> log;
  const char* word;
  const char* message;
};

void PrintTo(const SeverityCase& c, std::ostream* os) { *os << c.name; }

class LogLineFormat : public LogCapture, public ::testing::WithParamInterface<SeverityCase> {};

TEST_P(LogLineFormat, LineIsLocalTimeLevelWordAndMessage) {
  const SeverityCase& c = GetParam();
  const time_t before = time(nullptr);
  c.log();
  const time_t after = time(nullptr);

  std::vector<LogLine> lines = parsedLines(before, after);
  ASSERT_EQ(lines.size(), 1u) << fileText();
  EXPECT_EQ(lines[0].word, c.word);
  EXPECT_EQ(lines[0].message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Severities, LogLineFormat,
    ::testing::Values(
        SeverityCase{"Error", [] { logError("Error %d opening %s, %s", 2, "x", "gone"); },
                     "LOG_ERR    ", "Error 2 opening x, gone"},
        SeverityCase{"Warning", [] { logWarning("warned %u", 7u); }, "LOG_WARNING", "warned 7"},
        SeverityCase{"Info", [] { logInfo("Using configuration %s", "/a/config.ini"); },
                     "LOG_INFO   ", "Using configuration /a/config.ini"},
        SeverityCase{"Debug", [] { logAt(kLogDebug, "trace %s", "msg"); }, "LOG_DEBUG  ",
                     "trace msg"},
        SeverityCase{"AtError", [] { logAt(kLogError, "e"); }, "LOG_ERR    ", "e"},
        SeverityCase{"UnusedSeverity5", [] { logAt(5, "notice"); }, "LOG_       ", "notice"},
        SeverityCase{"CrashHandler", [] { logFromCrashHandler("caught signal 11"); },
                     "LOG_ERR    ", "caught signal 11"}),
    [](const ::testing::TestParamInfo<SeverityCase>& info) { return info.param.name; });

struct LengthCase {
  const char* name;
  size_t length;
  bool crashPath;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class LogMessageLength : public LogCapture, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LogMessageLength, MessagesAreCutAt511Characters) {
  const LengthCase& c = GetParam();
  std::string message;
  for (size_t i = 0; i < c.length; ++i) message.push_back(static_cast<char>('a' + i % 26));

  const time_t before = time(nullptr);
  if (c.crashPath)
    logFromCrashHandler(message.c_str());
  else
    logInfo("%s", message.c_str());
  const time_t after = time(nullptr);

  std::vector<LogLine> lines = parsedLines(before, after);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, message.substr(0, 511));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LogMessageLength,
    ::testing::Values(LengthCase{"Exactly511", 511, false}, LengthCase{"Of512", 512, false},
                      LengthCase{"Of2000", 2000, false}, LengthCase{"Of510", 510, false},
                      LengthCase{"CrashHandlerOf511", 511, true},
                      LengthCase{"CrashHandlerOf900", 900, true}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// Several threads log long lines at once, some through the crash handler, which bypasses the
// stream and writes to the descriptor. A tiny stream buffer makes every ordinary line reach the
// file in many pieces, so only the log lock keeps a crash line from landing between them.
TEST_F(LogCapture, ConcurrentLinesNeverInterleave) {
  // glibc ignores the size unless it is given the buffer too.
  ASSERT_EQ(setvbuf(stream_, tinyBuffer_, _IOFBF, sizeof(tinyBuffer_)), 0);
  constexpr int kThreads = 4;
  constexpr int kCrashThreads = 2;
  constexpr int kLines = 200;
  constexpr size_t kPad = 300;

  auto body = [&](int id, int seq) {
    return "t" + std::to_string(id) + " " + std::to_string(seq) + " " +
           std::string(kPad, static_cast<char>('A' + id));
  };
  const time_t before = time(nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads + kCrashThreads; ++id) {
    threads.emplace_back([&, id] {
      while (!go) std::this_thread::yield();
      for (int seq = 0; seq < kLines; ++seq) {
        const std::string m = body(id, seq);
        if (id < kThreads)
          logInfo("%s", m.c_str());
        else
          logFromCrashHandler(m.c_str());
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const time_t after = time(nullptr);

  std::vector<LogLine> lines = parsedLines(before, after);
  ASSERT_EQ(lines.size(), static_cast<size_t>((kThreads + kCrashThreads) * kLines));
  std::map<int, int> nextSeq;
  for (const LogLine& line : lines) {
    int id = -1;
    int seq = -1;
    ASSERT_EQ(sscanf(line.message.c_str(), "t%d %d", &id, &seq), 2) << line.message;
    ASSERT_GE(id, 0);
    ASSERT_LT(id, kThreads + kCrashThreads);
    ASSERT_EQ(line.message, body(id, seq)) << "line mixed with another";
    EXPECT_EQ(line.word, id < kThreads ? "LOG_INFO   " : "LOG_ERR    ");
    EXPECT_EQ(seq, nextSeq[id]++) << "thread " << id << " lines out of order";
  }
}

// Holds the stream's own lock so that a logging thread blocks inside its call with the log lock
// held, as a thread interrupted by a crash signal mid-line would. The crash handler must still
// get its line out, and must do so without waiting for that thread.
TEST_F(LogCapture, CrashHandlerWritesWhileAnotherThreadIsStuckInALogCall) {
  flockfile(stream_);
  bool streamLocked = true;
  auto unlockStream = [&] {
    if (streamLocked) funlockfile(stream_);
    streamLocked = false;
  };

  auto stuck = std::async(std::launch::async, [] { logInfo("line of the stuck thread"); });
  std::this_thread::sleep_for(100ms);  // let it take the log lock and block on the stream
  const bool reallyStuck = stuck.wait_for(0s) == std::future_status::timeout;

  auto crash = std::async(std::launch::async, [] {
    logFromCrashHandler("Quorvane USB Server 4.8.4 caught signal 11 (Segmentation fault)");
  });
  const bool crashReturned = crash.wait_for(5s) == std::future_status::ready;
  const std::string whileStuck = fileText();
  unlockStream();

  ASSERT_TRUE(reallyStuck) << "setup: the logging thread did not block on the stream";
  ASSERT_TRUE(crashReturned) << "crash handler waited for the blocked logging thread";
  EXPECT_NE(whileStuck.find(" LOG_ERR     Quorvane USB Server 4.8.4 caught signal 11 "
                            "(Segmentation fault)\n"),
            std::string::npos)
      << whileStuck;
  EXPECT_EQ(whileStuck.find("line of the stuck thread"), std::string::npos);

  ASSERT_EQ(stuck.wait_for(5s), std::future_status::ready);
  const time_t now = time(nullptr);
  std::vector<LogLine> lines = parsedLines(now - 10, now);
  ASSERT_EQ(lines.size(), 2u) << fileText();
  EXPECT_EQ(lines[1].message, "line of the stuck thread");
}

}  // namespace
}  // namespace qv
