// When an attachment calls its server silent: a timeline of looks (seconds from the start, the
// connection's ping count, whether another message came) and the answer each look must get.

#include "silence_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qvusb {
namespace {

struct Look {
  double at;  // seconds
  int pings;
  bool received;
  bool silent;
};

struct Case {
  const char* name;
  std::vector<Look> looks;
  int limitS;  // the limit after the last look
};

TEST(SilenceWatch, Timelines) {
  const Case cases[] = {
      {"a server that never pings is never silent", {{0, 0, false, false}, {3600, 0, false, false}}, 12},
      {"one ping shows no interval yet", {{0, 0, false, false}, {4, 1, false, false}, {600, 1, false, false}}, 12},
      {"pings every 4 s, then none: silent just after 12 s",
       {{0, 0, false, false}, {4, 1, false, false}, {8, 2, false, false}, {20, 2, false, false},
        {20.1, 2, false, true}},
       12},
      {"pings every 10 s stretch the limit to three intervals",
       {{0, 0, false, false}, {10, 1, false, false}, {20, 2, false, false}, {45, 2, false, false},
        {50.5, 2, false, true}},
       30},
      {"answers keep it alive while pings stop",
       {{0, 0, false, false}, {4, 1, false, false}, {8, 2, false, false}, {18, 2, true, false},
        {28, 2, true, false}, {40, 2, false, false}, {40.5, 2, false, true}},
       12},
      {"pings counted before the watch began say nothing of the interval",
       {{0, 57, false, false}, {4, 58, false, false}, {100, 58, false, false}},
       12},
      {"two pings between looks count as two intervals",
       {{0, 0, false, false}, {4, 1, false, false}, {12, 3, false, false}, {24, 3, false, false},
        {24.5, 3, false, true}},
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = SilenceWatch::Clock::time_point{} + std::chrono::hours(1);
    SilenceWatch watch(start);
    for (const auto& l : c.looks) {
      const auto now = start + std::chrono::duration_cast<SilenceWatch::Clock::duration>(
                                   std::chrono::duration<double>(l.at));
      EXPECT_EQ(watch.silent(now, l.pings, l.received), l.silent) << "at " << l.at << " s";
    }
    EXPECT_EQ(watch.limit().count(), c.limitS);
  }
}

}  // namespace
}  // namespace qvusb
