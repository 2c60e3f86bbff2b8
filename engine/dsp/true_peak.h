#pragma once
// Building blocks of the true-peak limiter: the peak of a stereo sample including the peaks
// between it and its neighbours (three 32-tap windowed-sinc interpolators at a quarter, a half
// and three quarters of a sample), and the sliding maximum over a window of recent indices.
//
// Threads: each instance belongs to one thread; process and push allocate nothing.
// Invariants: every interpolator has unity gain at 0 Hz; the interpolated points lie between
// the samples 16 and 15 samples back, so they lag the sample peak by 15.25 to 15.75 samples.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <numbers>

namespace sorvex::dsp {

class InterSamplePeak {
 public:
  static constexpr int kTaps = 32;
  // The three fractional positions, in samples back from the newest input.
  static constexpr double kCenters[3] = {15.75, 15.5, 15.25};

  InterSamplePeak() { reset(); }

  // Builds the filters and empties the history.
  void reset();

  // Takes the newest pair and returns max(|L|, |R|) raised to the largest magnitude of the six
  // interpolated points once 32 samples have been taken.
  float process(float L, float R);

  // Tap i of filter f, for tests.
  float tap(int f, int i) const { return taps_[i][f]; }

 private:
  // Four floats in one register: the three filters side by side (the fourth lane is unused), so
  // that the three sums of a channel advance together, each in its own lane and in the same
  // order as one at a time.
  typedef float Lanes __attribute__((vector_size(16)));
  Lanes taps_[kTaps];
  // Each input is stored twice, at (n mod 32) and 32 above, so that the last 32 inputs always
  // lie side by side.
  float historyL_[2 * kTaps];
  float historyR_[2 * kTaps];
  uint64_t count_ = 0;
};

inline void InterSamplePeak::reset() {
  const double pi = std::numbers::pi;
  for (Lanes& t : taps_) t = Lanes{0.0f, 0.0f, 0.0f, 0.0f};
  for (int f = 0; f < 3; ++f) {
    double sum = 0.0;
    double taps[kTaps];
    for (int i = 0; i < kTaps; ++i) {
      const double x = kCenters[f] - i;
      const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(pi * x) / (pi * x);
      const double window = 0.42 - 0.5 * std::cos(2.0 * pi * i / (kTaps - 1)) +
                            0.08 * std::cos(4.0 * pi * i / (kTaps - 1));
      taps[i] = window * sinc;
      sum += taps[i];
    }
    for (int i = 0; i < kTaps; ++i) taps_[i][f] = static_cast<float>(taps[i] / sum);
  }
  std::fill(std::begin(historyL_), std::end(historyL_), 0.0f);
  std::fill(std::begin(historyR_), std::end(historyR_), 0.0f);
  count_ = 0;
}

inline float InterSamplePeak::process(float L, float R) {
  const uint64_t e = count_++;
  const size_t pos = static_cast<size_t>(e % kTaps);
  historyL_[pos] = historyL_[pos + kTaps] = L;
  historyR_[pos] = historyR_[pos + kTaps] = R;
  float g = std::max(std::fabs(L), std::fabs(R));
  if (e < kTaps - 1) return g;
  // x[e - i] is at pos + 32 - i.
  const float* xL = historyL_ + pos + kTaps;
  const float* xR = historyR_ + pos + kTaps;
  Lanes yL = {0.0f, 0.0f, 0.0f, 0.0f};
  Lanes yR = yL;
  for (int i = 0; i < kTaps; ++i) {
    // A multiply, then an add: the same roundings as the scalar sums.
    const float l = xL[-i], r = xR[-i];
    const Lanes pL = taps_[i] * Lanes{l, l, l, l};
    const Lanes pR = taps_[i] * Lanes{r, r, r, r};
    yL += pL;
    yR += pR;
  }
  for (int f = 0; f < 3; ++f) g = std::max(g, std::max(std::fabs(yL[f]), std::fabs(yR[f])));
  return g;
}

// The maximum of the values pushed at the indices [index - window, index], by a monotonic queue
// of at most kCapacity entries: amortised constant time per push.
class SlidingMaximum {
 public:
  // Largest window + 1 that the queue holds.
  static constexpr size_t kCapacity = 4096;

  void reset() { head_ = tail_ = 0; }

  // Pushes value at index (indices increase by one per push) and returns the window maximum.
  // window must be below kCapacity.
  float push(uint64_t index, float value, uint64_t window) {
    while (tail_ > head_ && entries_[(tail_ - 1) % kCapacity].value <= value) --tail_;
    entries_[tail_ % kCapacity] = {index, value};
    ++tail_;
    while (tail_ - head_ > 1 && entries_[head_ % kCapacity].index + window < index) ++head_;
    return entries_[head_ % kCapacity].value;
  }

 private:
  struct Entry {
    uint64_t index = 0;
    float value = 0.0f;
  };
  Entry entries_[kCapacity];
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};

}  // namespace sorvex::dsp
