#include "engine/clean/lagrange_resampler.h"

#include <algorithm>
#include <iterator>

namespace port_clean_full {

void LagrangeResampler::reset(double position) {
  x0_ = x1_ = x2_ = x3_ = x4_ = 0.0f;
  position_ = position;
  std::fill(std::begin(carry_), std::end(carry_), 0.0f);
  carried_ = 0;
}

int LagrangeResampler::process(double step, const float* input, int count, float* output,
                               int n) {
  // Samples are read first from the carried ones, then from this call's input.
  const int available = carried_ + count;
  int taken = 0;
  for (int i = 0; i < n; ++i) {
    while (position_ >= 1.0) {
      x0_ = x1_;
      x1_ = x2_;
      x2_ = x3_;
      x3_ = x4_;
      if (taken < available) {
        x4_ = taken < carried_ ? carry_[taken] : input[taken - carried_];
        ++taken;
      }  // else: an inconsistent step ran past the input; hold the newest sample
      position_ -= 1.0;
    }
    // Interpolate through nodes 0..4 at t; x2 (two samples back) sits at t = 2.
    const double t = position_ + 2.0;
    const double t0 = t, t1 = t - 1.0, t2 = t - 2.0, t3 = t - 3.0, t4 = t - 4.0;
    const double y = x0_ * (t1 * t2 * t3 * t4) * (1.0 / 24.0) -
                     x1_ * (t0 * t2 * t3 * t4) * (1.0 / 6.0) +
                     x2_ * (t0 * t1 * t3 * t4) * (1.0 / 4.0) -
                     x3_ * (t0 * t1 * t2 * t4) * (1.0 / 6.0) +
                     x4_ * (t0 * t1 * t2 * t3) * (1.0 / 24.0);
    output[i] = static_cast<float>(y);
    position_ += step;
  }
  // Keep what the outputs did not reach yet; beyond kMaxCarry the oldest are dropped.
  const int left = std::min(available - taken, kMaxCarry);
  float next[kMaxCarry];
  for (int k = 0; k < left; ++k) {
    const int index = available - left + k;
    next[k] = index < carried_ ? carry_[index] : input[index - carried_];
  }
  std::copy(next, next + left, carry_);
  carried_ = left;
  return taken;
}

}  // namespace port_clean_full
