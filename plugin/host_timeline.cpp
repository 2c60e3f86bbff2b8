/*
 * Turns host positions into continuous time by adding the previous block's length while they
 * advance normally, stand still or are missing, and by taking over the host position otherwise.
 * Stopping forgets the previous block, so the next moving one restarts.
 */
#include "plugin/host_timeline.h"

#include <cmath>

namespace sorvex {

double HostTimeline::advance(double x, int32_t n, bool moving) noexcept {
  jump_ = false;
  const bool invalid = x == -1.0 || !std::isfinite(x);

  if (!moving) {
    hadPrevious_ = false;
    return invalid ? time_ : x;
  }

  const bool reset = resetRequested_.exchange(false, std::memory_order_acq_rel);
  const double c = lastHostPosition_;
  double result;
  if (reset || !hadPrevious_) {
    time_ = invalid ? 0.0 : x;
    ratio_ = 1.0;
    jump_ = true;
    result = time_;
  } else {
    const double d = lastBlockLength_;
    const double delta = x - c;
    const bool regular = std::fabs(delta - d) < 0.5;
    if (std::fabs(delta) < 0.5 || invalid || regular) {
      time_ += d;
      result = time_;
    } else {
      // With blocks of 512, a first step of 1024 jumps and stores ratio 2; the next such step
      // matches 2 * 512 and does not jump.
      double f = d > 0.0 ? delta / d : 0.0;
      if (f >= 1.0 / 32.0 && f <= 32.0) {
        // A step that repeats the previous irregular ratio continues the stretch.
        jump_ = !(std::fabs(delta - ratio_ * d) < 0.5);
      } else {
        f = 1.0;
        jump_ = true;
      }
      time_ = x;
      ratio_ = f;
      result = x;
    }
    if (!invalid && regular) ratio_ = 1.0;
  }
  lastHostPosition_ = invalid ? c : x;
  lastBlockLength_ = n;
  hadPrevious_ = true;
  return result;
}

}  // namespace sorvex
