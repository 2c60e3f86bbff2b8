#pragma once
// Fixed-ratio resampler by 4th-order Lagrange interpolation over the five newest input samples.
// The read position carries over between calls, so a stream may be fed frame by frame. The
// signal comes out delayed by two input samples.

namespace port_clean_full {

class LagrangeResampler {
 public:
  // Zero history, read position 1.0.
  void reset();

  // Produces n output samples, stepping the read position by `step` input samples per output
  // and taking input samples from `input` in order as the position passes them. From a reset,
  // one call with step = inputFrame / n never takes more than inputFrame samples.
  void process(double step, const float* input, float* output, int n);

 private:
  float x0_ = 0.0f, x1_ = 0.0f, x2_ = 0.0f, x3_ = 0.0f, x4_ = 0.0f;
  double position_ = 1.0;
};

}  // namespace port_clean_full
