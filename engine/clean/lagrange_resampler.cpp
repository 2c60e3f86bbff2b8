#include "engine/clean/lagrange_resampler.h"

namespace port_clean_full {

void LagrangeResampler::reset() {
  x0_ = x1_ = x2_ = x3_ = x4_ = 0.0f;
  position_ = 1.0;
}

void LagrangeResampler::process(double step, const float* input, float* output, int n) {
  for (int i = 0; i < n; ++i) {
    while (position_ >= 1.0) {
      x0_ = x1_;
      x1_ = x2_;
      x2_ = x3_;
      x3_ = x4_;
      x4_ = *input++;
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
}

}  // namespace port_clean_full
