#include "engine/stages/true_peak_limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/dsp/smoothing.h"

namespace sorvex {

// 48000 Hz gives 240, and 44100 Hz gives 220.5, rounded up to 221. A NaN rate counts as 1 Hz.
int TruePeakLimiter::lookAheadFor(double sampleRate) {
  const double fs = sampleRate > 1.0 ? sampleRate : 1.0;
  const double samples = std::ceil(0.005 * fs);
  return samples < kMaxLookAhead ? static_cast<int>(samples) : kMaxLookAhead;
}

float TruePeakLimiter::releaseFor(float amount) const {
  return static_cast<float>(std::exp(-1.0 / ((0.21 * amount + 0.04) * sampleRate_)));
}

void TruePeakLimiter::prepare(double sampleRate) {
  sampleRate_ = sampleRate > 1.0 ? sampleRate : 1.0;
  amount_ = 0.0f;
  gain_ = 1.0f;
  mix_ = 0.0f;
  primed_ = false;
  releaseAmount_ = std::numeric_limits<float>::quiet_NaN();  // worked out on the first sample
  mixStep_ = dsp::rampStep(kGlideSeconds, sampleRate_);
  amountRise_ = static_cast<float>(std::exp(-1.0 / (0.015 * sampleRate_)));
  amountFall_ = static_cast<float>(std::exp(-1.0 / (0.3 * sampleRate_)));
  lookAhead_ = static_cast<uint64_t>(lookAheadFor(sampleRate_));
  attackStep_ = 0.0f;
  attackSpan_ = static_cast<float>(std::max<uint64_t>(lookAhead_, kDetectorLag + 2) - kDetectorLag);
  const uint64_t history = lookAhead_ + dsp::InterSamplePeak::kTaps - 1;
  ringMask_ = std::min<uint64_t>(std::bit_ceil(history + 1), kLineFrames) - 1;
  canRest_ = history <= ringMask_ + 1;
  peakFloor_ = canRest_ ? ceiling_ : lowestCeiling();
  rebuildPending_ = false;
  resting_ = false;
  count_ = 0;
  window_.reset();
  std::fill(std::begin(line_), std::end(line_), dsp::ChainFrame{});
  resetDetector();
  probe_.reset();
}

float TruePeakLimiter::lowestCeiling() { return std::pow(10.0f, kLowestCeilingDb / 20.0f); }

void TruePeakLimiter::resetDetector() {
  peak_.reset();
  for (int j = 1; j < dsp::InterSamplePeak::kTaps; ++j) peak_.processAbove(0.0f, 0.0f, peakFloor_);
}

void TruePeakLimiter::rebuildDetector() {
  rebuildPending_ = false;
  resetDetector();
  window_.reset();
  const uint64_t e = count_;
  const uint64_t history = lookAhead_ + dsp::InterSamplePeak::kTaps - 1;
  // The detector's history before the first frame is silence, as after prepare.
  const uint64_t first = e > history ? e - history : 0;
  const uint64_t windowStart = e > lookAhead_ ? e - lookAhead_ : 0;
  for (uint64_t j = first; j < e; ++j) {
    const dsp::ChainFrame& f = line_[j & ringMask_];
    const float g = peak_.processAbove(f.l, f.r, peakFloor_);
    if (j >= windowStart) window_.push(j, g, lookAhead_);
  }
}

void TruePeakLimiter::setCeiling(float ceilingDb) {
  ceilingDb_ = ceilingDb;
  // fmax/fmin, so that a NaN ceiling acts as the lowest one.
  const float db = std::fmin(std::fmax(ceilingDb, kLowestCeilingDb), 0.0f);
  ceiling_ = std::pow(10.0f, db / 20.0f);
  // A lower ceiling makes peaks matter that the window may hold only as sample peaks: the
  // detector is rebuilt from the line before the next sample. (Without room for that history
  // the floor stays at the lowest ceiling, under which no peak ever matters.)
  if (!canRest_) return;
  if (ceiling_ < peakFloor_) rebuildPending_ = true;
  peakFloor_ = ceiling_;
}

float TruePeakLimiter::nextGain(float gain, float A, float peak, bool atOnce) {
  if (A >= gain) {
    attackStep_ = 0.0f;
    return std::min(release_ * gain + (1.0f - release_) * A, A);
  }
  // The newest peak leaves the line attackSpan_ samples from now at the earliest (its
  // interpolated points lag it): the gain falls in a straight line that reaches what it needs by
  // then, at least as steeply as any peak still ahead asked for. The small extra step covers the
  // rounding of the steps.
  const float need = peak > ceiling_ ? ceiling_ / peak : 1.0f;
  if (need < gain) attackStep_ = std::max(attackStep_, (gain - need) / attackSpan_ + 1e-6f);
  if (atOnce || attackStep_ == 0.0f) return A;
  return std::max(A, gain - attackStep_);
}

void TruePeakLimiter::process(float& L, float& R, float& refL, float& refR,
                              const StageControl& c) {
  const bool enabled = c.enabled;
  probe_.record(enabled, ceilingDb_);
  const uint64_t e = count_;

  if (!std::isfinite(L) || !std::isfinite(R)) L = R = 0.0f;
  if (!primed_) {  // the first sample after prepare takes its setting as it is
    primed_ = true;
    mix_ = enabled ? 1.0f : 0.0f;
  }
  // Once the glide has arrived a step would leave it there; skip the call.
  const float target = enabled ? 1.0f : 0.0f;
  if (mix_ != target) dsp::rampToward(mix_, target, mixStep_);
  if (mix_ == 0.0f && canRest_) {
    // Only the delay; the gain rests at unity, which is what is applied.
    if (!resting_) {
      resting_ = true;
      gain_ = 1.0f;
      amount_ = 0.0f;
      attackStep_ = 0.0f;
    }
    line_[e & ringMask_] = {L, R, refL, refR};
    const dsp::ChainFrame out =
        e >= lookAhead_ ? line_[(e - lookAhead_) & ringMask_] : dsp::ChainFrame{};
    L = out.l;
    R = out.r;
    refL = out.refL;
    refR = out.refR;
    count_ = e + 1;
    return;
  }
  // A rebuilt window may hold peaks that leave it within a few samples: the gain takes those at
  // once.
  const bool rebuilt = resting_ || rebuildPending_;
  if (rebuilt) {
    resting_ = false;
    rebuildDetector();
  }

  const float g = peak_.processAbove(L, R, peakFloor_);
  const float W = window_.push(e, g, lookAhead_);
  line_[e & ringMask_] = {L, R, refL, refR};

  const float ceiling = ceiling_;
  const float A = W > ceiling ? ceiling / W : 1.0f;

  const float u = std::clamp(4.0f * (1.0f - A), 0.0f, 1.0f);
  const float k = amount_ < u ? amountRise_ : amountFall_;
  amount_ = k * amount_ + (1.0f - k) * u;
  // The release coefficient follows the amount; it is worked out again only when the amount
  // moves (it rests at 0 whenever nothing is limited).
  if (amount_ != releaseAmount_) {
    releaseAmount_ = amount_;
    release_ = releaseFor(amount_);
  }
  gain_ = nextGain(gain_, A, g, rebuilt);

  const dsp::ChainFrame out =
      e >= lookAhead_ ? line_[(e - lookAhead_) & ringMask_] : dsp::ChainFrame{};
  const float applied = mix_ == 1.0f ? gain_ : 1.0f + mix_ * (gain_ - 1.0f);
  L = out.l * applied;
  R = out.r * applied;
  refL = out.refL;
  refR = out.refR;
  count_ = e + 1;
}

void TruePeakLimiter::process(float* L, float* R, float* refL, float* refR, int n,
                              const StageControl& c) {
  constexpr int kRun = dsp::InterSamplePeak::kBlock;
  int i = 0;
  while (i < n) {
    int m = 0;
    if (settled(c.enabled)) {
      const int most = std::min(n - i, kRun);
      while (m < most && std::isfinite(L[i + m]) && std::isfinite(R[i + m])) ++m;
    }
    if (m == 0) {  // a glide, a rest, a rebuild or a non-finite sample
      process(L[i], R[i], refL[i], refR[i], c);
      ++i;
      continue;
    }
    for (int j = 0; j < m; ++j) probe_.record(true, ceilingDb_);
    processSettled(L + i, R + i, refL + i, refR + i, m);
    i += m;
  }
}

void TruePeakLimiter::processSettled(float* L, float* R, float* refL, float* refR, int n) {
  constexpr int kRun = dsp::InterSamplePeak::kBlock;
  float peak[kRun], A[kRun], amount[kRun], release[kRun];
  peak_.processAboveBlock(L, R, n, peakFloor_, peak);
  const uint64_t e0 = count_;
  const float ceiling = ceiling_;
  float a = amount_;
  for (int j = 0; j < n; ++j) {
    const float W = window_.push(e0 + static_cast<uint64_t>(j), peak[j], lookAhead_);
    A[j] = W > ceiling ? ceiling / W : 1.0f;
    const float u = std::clamp(4.0f * (1.0f - A[j]), 0.0f, 1.0f);
    const float k = a < u ? amountRise_ : amountFall_;
    amount[j] = a = k * a + (1.0f - k) * u;
  }
  amount_ = a;
  // A coefficient is worked out only where the amount moved: the exponentials wait on nothing
  // but the amounts, so they run side by side.
  float lastAmount = releaseAmount_, lastRelease = release_;
  for (int j = 0; j < n; ++j) {
    if (amount[j] != lastAmount) {
      lastAmount = amount[j];
      lastRelease = releaseFor(amount[j]);
    }
    release[j] = lastRelease;
  }
  releaseAmount_ = lastAmount;
  float gain = gain_;
  for (int j = 0; j < n; ++j) {
    release_ = release[j];
    gain = nextGain(gain, A[j], peak[j], false);
    const uint64_t e = e0 + static_cast<uint64_t>(j);
    line_[e & ringMask_] = {L[j], R[j], refL[j], refR[j]};
    const dsp::ChainFrame out =
        e >= lookAhead_ ? line_[(e - lookAhead_) & ringMask_] : dsp::ChainFrame{};
    L[j] = out.l * gain;
    R[j] = out.r * gain;
    refL[j] = out.refL;
    refR[j] = out.refR;
  }
  gain_ = gain;
  release_ = lastRelease;
  count_ = e0 + static_cast<uint64_t>(n);
}

}  // namespace sorvex
