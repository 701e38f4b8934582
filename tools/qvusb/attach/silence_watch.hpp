#pragma once
// Whether a server has gone quiet. A network that drops everything leaves a TCP stream open for
// minutes, and an attachment would keep the kernel's URBs pending all that time. A qvusbd pings
// every few seconds (PingInterval, 4 by default, but an operator may set more), so the watch asks
// on its own: after `probeAfter` without a word it wants an echo request sent, and after `limit`
// without a word (the echo's answer included) the server counts as unreachable.

#include <chrono>

namespace qvusb {

class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Fine, Probe, Silent };

  explicit SilenceWatch(Clock::time_point start = Clock::now(),
                        std::chrono::milliseconds probeAfter = std::chrono::seconds(5),
                        std::chrono::milliseconds limit = std::chrono::seconds(12))
      : heardAt_(start), probeAfter_(probeAfter), limit_(limit) {}

  // One look; `heard`: anything came from the server since the last look (a ping, an answer).
  // Probe comes once per silence.
  Verdict look(Clock::time_point now, bool heard);
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  Clock::time_point heardAt_;
  bool probed_ = false;
  std::chrono::milliseconds probeAfter_, limit_;
};

}  // namespace qvusb
