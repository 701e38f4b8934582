#pragma once
// Whether a server has gone quiet. A network that drops everything leaves a TCP stream open for
// minutes, so an attachment would wait that long with the kernel's URBs pending. A qvusbd pings
// every PingInterval seconds; once two pings have shown the interval, three intervals without a
// ping or any other message (and at least `floor`) mean the server is unreachable. A server that
// never pings is never called silent.

#include <chrono>

namespace qvusb {

class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SilenceWatch(Clock::time_point start = Clock::now(), std::chrono::seconds floor = std::chrono::seconds(12))
      : heardAt_(start), floor_(floor) {}

  // One look: `pings` is the connection's count of pings so far, `received` whether anything
  // else arrived since the last look. True once the server is silent.
  bool silent(Clock::time_point now, int pings, bool received);
  // How long a silence counts as lost, as far as the pings have shown it.
  std::chrono::seconds limit() const;

 private:
  Clock::time_point heardAt_, pingAt_{};
  Clock::duration interval_{};
  int pings_ = -1;
  std::chrono::seconds floor_;
};

}  // namespace qvusb
