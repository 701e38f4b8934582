#include "silence_watch.hpp"

#include <algorithm>

namespace qvusb {

std::chrono::seconds SilenceWatch::limit() const {
  return std::max(floor_, std::chrono::duration_cast<std::chrono::seconds>(interval_ * 3));
}

bool SilenceWatch::silent(Clock::time_point now, int pings, bool received) {
  if (pings_ < 0) {
    pings_ = pings;  // pings before the first look tell nothing about the interval
  } else if (pings != pings_) {
    if (pingAt_ != Clock::time_point{}) interval_ = (now - pingAt_) / (pings - pings_);
    pingAt_ = now;
    pings_ = pings;
    received = true;
  }
  if (received) heardAt_ = now;
  return interval_.count() > 0 && now - heardAt_ > limit();
}

}  // namespace qvusb
