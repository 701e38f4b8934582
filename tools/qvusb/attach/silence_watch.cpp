/*
 * Measures the time since the server was last heard and turns it into a verdict, with one probe
 * per silence.
 */
#include "silence_watch.hpp"

namespace qvusb {

SilenceWatch::Verdict SilenceWatch::look(Clock::time_point now, bool heard) {
  if (heard) {
    heardAt_ = now;
    probed_ = false;
    return Verdict::Fine;
  }
  const auto quiet = now - heardAt_;
  // Tested before the probe, so a first look after the limit gives Silent straight away.
  if (quiet > limit_) return Verdict::Silent;
  if (quiet > probeAfter_ && !probed_) {
    probed_ = true;
    return Verdict::Probe;
  }
  return Verdict::Fine;
}

}  // namespace qvusb
