#pragma once
// Building blocks of the true-peak limiter: the peak of a stereo sample including the peaks
// between it and its neighbours (three 32-tap windowed-sinc interpolators at a quarter, a half
// and three quarters of a sample), and the sliding maximum over a window of recent indices.
//
// Threads: each instance belongs to one thread; process and push allocate nothing.
// Invariants: every interpolator has unity gain at 0 Hz; the interpolated points lie between
// the samples 16 and 15 samples back, so they lag the sample peak by 15.25 to 15.75 samples.
// No interpolated point exceeds gainBound() times the largest magnitude of the last 32 inputs
// (the rounding of the sums included), which lets processAbove skip the filters where they
// cannot reach a level that matters.

#include <emmintrin.h>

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

  // As process, where the result can exceed floor; elsewhere (the six interpolated points are
  // then known to be at most floor, from a bound or from the sums added in a quicker order) the
  // sample peak alone, without the filters' slow form. So the
  // result (for finite inputs) is process's whenever that is above floor, and at most floor
  // otherwise. The history moves as with process, so the two can be mixed.
  float processAbove(float L, float R, float floor);

  // The longest run that processAboveBlock takes at once.
  static constexpr int kBlock = 64;
  // processAbove of n <= kBlock finite pairs in turn, written to out, with the same contract:
  // process's value wherever that is above floor, at most floor elsewhere. Consecutive samples'
  // sums are independent, so they run side by side, one sample per lane, each added tap by tap
  // as in process (so a value above floor is process's to the bit); the quicker order is not
  // needed.
  void processAboveBlock(const float* L, const float* R, int n, float floor, float* out);

  // Tap i of filter f, for tests.
  float tap(int f, int i) const { return taps_[i][f]; }
  // The largest sum of magnitudes of one filter's taps, raised by a margin that covers the
  // rounding of 32 products and sums.
  float gainBound() const { return gainBound_; }

 private:
  // Four floats in one register: the three filters side by side (the fourth lane is unused), so
  // that the three sums of a channel advance together, each in its own lane.
  typedef float Lanes __attribute__((vector_size(16)));
  Lanes taps_[kTaps];

  // Stores the newest pair and returns its position in the history.
  size_t store(float L, float R);
  // The largest magnitude of the six interpolated points over the history ending at pos, each
  // sum added tap by tap (one chain of 32 dependent adds).
  float interpolated(size_t pos) const;
  // The same, each sum added in four interleaved parts: a quarter of the chain, and rounded
  // differently (see orderSlack_).
  float interpolatedSoon(size_t pos) const;
  static float largestOf(Lanes yL, Lanes yR);
  // The six interpolated sums of four consecutive samples, each in its own lane: xL and xR point
  // at the newest inputs of the first of them, which run on contiguously after it, with their
  // 31 predecessors before it. Writes the largest magnitude of each sample's six, reduced in
  // largestOf's order.
  void interpolatedFour(const float* xL, const float* xR, float* y) const;

  // Each input is stored twice, at (n mod 32) and 32 above, so that the last 32 inputs always
  // lie side by side.
  float historyL_[2 * kTaps];
  float historyR_[2 * kTaps];
  // max(|L|, |R|) of each input, stored twice like the pair.
  float historyPeak_[2 * kTaps];
  float gainBound_ = 0.0f;
  // Either order of adding puts a sum of 32 products within 32 x 2^-24 / (1 - 32 x 2^-24) =
  // 1.91e-6 times the sum of the products' magnitudes of the exact one, so the two orders
  // differ by at most 3.82e-6 x gainBound_ x the largest input; this is 1e-5 x gainBound_, which
  // leaves room for the roundings of the test that uses it.
  float orderSlack_ = 0.0f;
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
  // Each float sum of 32 products is within 32 x 2^-24 of the exact sum of magnitudes
  // (relatively), in any order of adding; 1e-4 covers that, and the rounding of the bound's own
  // product, many times over.
  double largest = 0.0;
  for (int f = 0; f < 3; ++f) {
    double magnitudes = 0.0;
    for (int i = 0; i < kTaps; ++i) magnitudes += std::fabs(static_cast<double>(taps_[i][f]));
    largest = std::max(largest, magnitudes);
  }
  gainBound_ = static_cast<float>(largest * (1.0 + 1e-4));
  orderSlack_ = 1e-5f * gainBound_;
  std::fill(std::begin(historyL_), std::end(historyL_), 0.0f);
  std::fill(std::begin(historyR_), std::end(historyR_), 0.0f);
  std::fill(std::begin(historyPeak_), std::end(historyPeak_), 0.0f);
  count_ = 0;
}

inline size_t InterSamplePeak::store(float L, float R) {
  const size_t pos = static_cast<size_t>(count_++ % kTaps);
  historyL_[pos] = historyL_[pos + kTaps] = L;
  historyR_[pos] = historyR_[pos + kTaps] = R;
  historyPeak_[pos] = historyPeak_[pos + kTaps] = std::max(std::fabs(L), std::fabs(R));
  return pos;
}

inline float InterSamplePeak::process(float L, float R) {
  const size_t pos = store(L, R);
  const float g = historyPeak_[pos];
  if (count_ < kTaps) return g;
  return std::max(g, interpolated(pos));
}

inline float InterSamplePeak::processAbove(float L, float R, float floor) {
  const size_t pos = store(L, R);
  const float g = historyPeak_[pos];
  if (count_ < kTaps) return g;
  // The largest input magnitude of the last 32, in four lanes.
  const float* p = historyPeak_ + pos + 1;
  Lanes m = {p[0], p[1], p[2], p[3]};
  for (int i = 4; i < kTaps; i += 4) {
    const Lanes v = {p[i], p[i + 1], p[i + 2], p[i + 3]};
    m = m > v ? m : v;
  }
  const float largest = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  if (largest * gainBound_ <= floor) return g;
  // The sums added in the quicker order differ from process's by at most orderSlack_ times the
  // largest input: where even so they stay at or under floor, so do process's.
  if (interpolatedSoon(pos) + orderSlack_ * largest <= floor) return g;
  return std::max(g, interpolated(pos));
}

inline float InterSamplePeak::interpolated(size_t pos) const {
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
  return largestOf(yL, yR);
}

inline float InterSamplePeak::interpolatedSoon(size_t pos) const {
  const float* xL = historyL_ + pos + kTaps;
  const float* xR = historyR_ + pos + kTaps;
  // Four partial sums per channel (taps i, i + 4, i + 8, ...), added pairwise at the end.
  constexpr int kParts = 4;
  Lanes yL[kParts] = {}, yR[kParts] = {};
  for (int i = 0; i < kTaps; i += kParts) {
    for (int j = 0; j < kParts; ++j) {
      const float l = xL[-(i + j)], r = xR[-(i + j)];
      yL[j] += taps_[i + j] * Lanes{l, l, l, l};
      yR[j] += taps_[i + j] * Lanes{r, r, r, r};
    }
  }
  return largestOf((yL[0] + yL[1]) + (yL[2] + yL[3]), (yR[0] + yR[1]) + (yR[2] + yR[3]));
}

inline void InterSamplePeak::interpolatedFour(const float* xL, const float* xR, float* y) const {
  __m128 aL[3], aR[3];
  for (int f = 0; f < 3; ++f) aL[f] = aR[f] = _mm_setzero_ps();
  for (int i = 0; i < kTaps; ++i) {
    const __m128 l = _mm_loadu_ps(xL - i), r = _mm_loadu_ps(xR - i);
    for (int f = 0; f < 3; ++f) {
      const __m128 t = _mm_set1_ps(taps_[i][f]);
      aL[f] = _mm_add_ps(aL[f], _mm_mul_ps(t, l));
      aR[f] = _mm_add_ps(aR[f], _mm_mul_ps(t, r));
    }
  }
  alignas(16) float sL[3][4], sR[3][4];
  for (int f = 0; f < 3; ++f) {
    _mm_store_ps(sL[f], aL[f]);
    _mm_store_ps(sR[f], aR[f]);
  }
  for (int s = 0; s < 4; ++s) {
    float v = 0.0f;
    for (int f = 0; f < 3; ++f) v = std::max(v, std::max(std::fabs(sL[f][s]), std::fabs(sR[f][s])));
    y[s] = v;
  }
}

inline void InterSamplePeak::processAboveBlock(const float* L, const float* R, int n, float floor,
                                               float* out) {
  // Until 32 inputs have been taken a sample's value is its sample peak: one at a time.
  int first = 0;
  for (; first < n && count_ + 1 < kTaps; ++first) {
    out[first] = processAbove(L[first], R[first], floor);
  }
  const int m = n - first;
  if (m <= 0) return;
  L += first;
  R += first;
  out += first;
  // The inputs in order, oldest first: the 31 before the run, then the run (padded to a whole
  // number of four-sample groups with zeros, whose values are never used).
  constexpr int kBefore = kTaps - 1;
  alignas(16) float xL[kBefore + kBlock + 4], xR[kBefore + kBlock + 4], xP[kBefore + kBlock];
  const size_t last = static_cast<size_t>((count_ - 1) % kTaps);
  std::copy_n(historyL_ + last + 2, kBefore, xL);
  std::copy_n(historyR_ + last + 2, kBefore, xR);
  std::copy_n(historyPeak_ + last + 2, kBefore, xP);
  for (int j = 0; j < m; ++j) {
    const size_t pos = store(L[j], R[j]);
    xL[kBefore + j] = L[j];
    xR[kBefore + j] = R[j];
    xP[kBefore + j] = historyPeak_[pos];
  }
  std::fill(xL + kBefore + m, xL + kBefore + kBlock + 4, 0.0f);
  std::fill(xR + kBefore + m, xR + kBefore + kBlock + 4, 0.0f);
  // Which samples the bound leaves open (the largest of the last 32 magnitudes, as in
  // processAbove; the order of taking a maximum of finite values does not matter).
  bool open[kBlock + 4] = {};
  for (int j = 0; j < m; ++j) {
    __m128 mx = _mm_loadu_ps(xP + j);
    for (int i = 4; i < kTaps; i += 4) mx = _mm_max_ps(mx, _mm_loadu_ps(xP + j + i));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, mx);
    const float largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    open[j] = !(largest * gainBound_ <= floor);
    out[j] = xP[kBefore + j];
  }
  for (int j = 0; j < m; j += 4) {
    if (!(open[j] || open[j + 1] || open[j + 2] || open[j + 3])) continue;
    float y[4];
    interpolatedFour(xL + kBefore + j, xR + kBefore + j, y);
    for (int s = 0; s < 4 && j + s < m; ++s) {
      if (open[j + s]) out[j + s] = std::max(out[j + s], y[s]);
    }
  }
}

inline float InterSamplePeak::largestOf(Lanes yL, Lanes yR) {
  float y = 0.0f;
  for (int f = 0; f < 3; ++f) y = std::max(y, std::max(std::fabs(yL[f]), std::fabs(yR[f])));
  return y;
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
