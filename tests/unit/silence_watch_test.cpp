// When an attachment asks its server for a sign of life and when it gives it up: timelines of
// looks (seconds from the start, whether anything came since the last look) and the verdict each
// look must get.

#include "silence_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qvusb {
namespace {

using V = SilenceWatch::Verdict;

struct Look {
  double at;  // seconds
  bool heard;
  V verdict;
};

TEST(SilenceWatch, Timelines) {
  const struct {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"pings every 4 s: never a probe", {{4, true, V::Fine}, {8, true, V::Fine}, {12, true, V::Fine}, {16, true, V::Fine}}},
      {"quiet from the start: one probe after 5 s, silent after 12 s",
       {{1, false, V::Fine}, {5, false, V::Fine}, {5.1, false, V::Probe}, {6, false, V::Fine}, {12, false, V::Fine},
        {12.1, false, V::Silent}, {13, false, V::Silent}}},
      {"the probe's answer starts the count again, and a later silence gets a probe of its own",
       {{5.1, false, V::Probe}, {6, true, V::Fine}, {11, false, V::Fine}, {11.2, false, V::Probe},
        {17, false, V::Fine}, {18.1, false, V::Silent}}},
      {"a server that pings every 30 s stays, answering the probes",
       {{5.5, false, V::Probe}, {6, true, V::Fine}, {11.5, false, V::Probe}, {12, true, V::Fine},
        {17.5, false, V::Probe}, {18, true, V::Fine}, {30, true, V::Fine}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = SilenceWatch::Clock::time_point{} + std::chrono::hours(1);
    SilenceWatch watch(start);
    for (const auto& l : c.looks) {
      const auto now = start + std::chrono::duration_cast<SilenceWatch::Clock::duration>(
                                   std::chrono::duration<double>(l.at));
      EXPECT_EQ(int(watch.look(now, l.heard)), int(l.verdict)) << "at " << l.at << " s";
    }
  }
}

}  // namespace
}  // namespace qvusb
