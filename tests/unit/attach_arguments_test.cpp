// The command lines of attach --persist and detach: what the parser takes, and what it refuses
// as a usage error before anything reaches the kernel or a server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.hpp"

namespace {

struct Parsed {
  std::optional<int> status;  // nullopt: usable
  qvtool::Options o;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "qvusb");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  Parsed p;
  p.status = qvtool::parseArguments(int(argv.size()), argv.data(), p.o);
  return p;
}

TEST(AttachArguments, UsableLines) {
  auto p = parse({"attach", "--persist", "46f4:0001:QVSTICK0001", "nickname:kbd", "--retry-max", "90", "--take"});
  ASSERT_FALSE(p.status);
  EXPECT_TRUE(p.o.persist);
  EXPECT_TRUE(p.o.take);
  EXPECT_FALSE(p.o.retryRefused);
  EXPECT_EQ(p.o.retryMaxMs, 90000);
  EXPECT_EQ(p.o.args, (std::vector<std::string>{"46f4:0001:QVSTICK0001", "nickname:kbd"}));
  EXPECT_EQ(p.o.host, "localhost");

  p = parse({"--host", "192.0.2.5", "attach", "--take", "23"});
  ASSERT_FALSE(p.status);
  EXPECT_TRUE(p.o.take);
  EXPECT_FALSE(p.o.persist);
  EXPECT_EQ(p.o.host, "192.0.2.5");

  p = parse({"detach", "--all"});
  ASSERT_FALSE(p.status);
  EXPECT_TRUE(p.o.all);
  for (const char* what : {"0", "9", "46f4:0001", "nickname:kbd"}) {
    p = parse({"detach", what});
    EXPECT_FALSE(p.status) << what;
    EXPECT_EQ(p.o.args, std::vector<std::string>{what});
  }
}

TEST(AttachArguments, UsageErrors) {
  const std::vector<std::vector<std::string>> lines = {
      {"attach", "46f4:0001", "23"},                     // several devices need --persist
      {"attach", "--persist"},                           // no device
      {"attach", "--persist", "46f4:zz"},                // not a selector
      {"attach", "--retry-max", "5", "23"},              // a --persist option without --persist
      {"attach", "--retry-refused", "23"},
      {"attach", "--persist", "--retry-max", "0", "23"},  // out of range
      {"attach", "--persist", "--retry-max", "86401", "23"},
      {"attach", "--persist", "--retry-max"},
      {"attach", "--list", "--persist"},
      {"192.0.2.5", "list", "--persist"},                // attach's options elsewhere
      {"192.0.2.5", "bind", "23", "--take"},
      {"192.0.2.5", "list", "--all"},
      {"detach"},
      {"detach", "--all", "9"},
      {"detach", "9", "10"},
      {"detach", "--host", "192.0.2.5", "9"},            // detach has no server
      {"detach", "--persist", "9"},
      {"detach", "46f4:"},
  };
  for (const auto& line : lines) {
    std::string text;
    for (const auto& w : line) text += w + " ";
    EXPECT_EQ(parse(line).status, qvtool::kUsage) << text;
  }
}

}  // namespace
