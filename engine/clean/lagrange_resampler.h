#pragma once
// Fixed-ratio resampler by 4th-order Lagrange interpolation over the five newest input samples,
// fed frame by frame. The read position carries over between calls, and so do the few input
// samples of a frame that the outputs of its call did not yet reach, so the signal comes out
// delayed by exactly two input samples whichever way the rate goes.

namespace port_clean_full {

class LagrangeResampler {
 public:
  // Input samples that one call may leave for the next: a call leaves fewer than its step,
  // and the step stays below 512 at every frame length from 1 to 2048.
  static constexpr int kMaxCarry = 512;

  // Zero history, nothing carried, read position `position` (1.0: the two samples' delay; a
  // lower one, down to 0, delays the output by 1 - position input samples more).
  void reset(double position = 1.0);

  // Appends `count` input samples and produces n output samples, stepping the read position
  // by `step` input samples per output. With step = count / n on every call the input is
  // taken at the rate it arrives and at most kMaxCarry samples wait for the next call.
  // Returns the number of input samples taken by this call (carried ones included).
  int process(double step, const float* input, int count, float* output, int n);

 private:
  float x0_ = 0.0f, x1_ = 0.0f, x2_ = 0.0f, x3_ = 0.0f, x4_ = 0.0f;
  double position_ = 1.0;
  float carry_[kMaxCarry] = {};
  int carried_ = 0;
};

}  // namespace port_clean_full
