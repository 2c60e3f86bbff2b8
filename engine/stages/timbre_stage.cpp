#include "engine/stages/timbre_stage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/dsp/smoothing.h"

namespace sorvex {

TimbreStage::TimbreStage() = default;

void TimbreStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  // The frame sizes come from the rate as the host's single-precision value.
  const double r = static_cast<double>(static_cast<float>(sampleRate));
  try {
    shifter_.configure(2, static_cast<int>(0.12 * r), static_cast<int>(0.03 * r), true);
    ready_ = true;
    latency_ = shifter_.latency() + kBlock;
  } catch (const std::invalid_argument&) {
    ready_ = false;
    latency_ = 0;
  }
  ring_.assign(static_cast<size_t>(latency_) + 1, dsp::ChainFrame{});
  coefficient_ = dsp::onePoleCoefficient(0.03, sampleRate);
  reset();
}

void TimbreStage::reset() {
  if (ready_) shifter_.reset();
  shifter_.frequencyFactor = 1.0f;
  shifter_.inverseFactor = 1.0f;
  std::fill(ring_.begin(), ring_.end(), dsp::ChainFrame{});
  inL_.fill(0.0f);
  inR_.fill(0.0f);
  outL_.fill(0.0f);
  outR_.fill(0.0f);
  counter_ = 0;
  ringPosition_ = 0;
  position_ = 0;
  shift_ = 0.0f;
  mix_ = 0.0f;
  idle_ = false;
  heard_ = false;
  holdUntil_ = 0;
  delayedL_ = delayedR_ = 0.0f;
}

[[gnu::always_inline]] inline TimbreStage::Targets TimbreStage::targetsFor(
    const StageControl& c) {
  // The targets of the glides toward the shift and the wet weight.
  const float value = c.amount;
  Targets t;
  if (c.enabled) {
    t.shift = value < -12.0f ? -12.0f : std::min(12.0f, value);
    t.mix = std::fabs(value) > 0.001f ? 1.0f : 0.0f;
  }
  return t;
}

[[gnu::always_inline]] inline void TimbreStage::processRun(float* L, float* R, float* refL,
                                                           float* refR, float* dryL, float* dryR,
                                                           int count, const Targets& t) {
  if (idle_ && t.mix != 0.0f) {
    // The shifter restarts at the end of this block; its output is read from the next sample
    // on and is whole once its latency has passed. Idling starts only at a block's end, so the
    // first sample of a run is the only one that can see it.
    idle_ = false;
    holdUntil_ = counter_ + static_cast<uint64_t>(kBlock - position_) +
                 static_cast<uint64_t>(latency_ - kBlock);
  }
  // The state in locals for the run: the arrays may alias it as far as the compiler knows.
  const uint64_t latency = static_cast<uint64_t>(latency_), holdUntil = holdUntil_;
  const float coefficient = coefficient_;
  const size_t ringSize = ring_.size();
  dsp::ChainFrame* ring = ring_.data();
  size_t ringPosition = ringPosition_;
  uint64_t counter = counter_;
  int position = position_;
  float shift = shift_, mix = mix_;
  bool heard = heard_;
  for (int i = 0; i < count; ++i) {
    // Dry pair and reference pair through the ring of D + 1 frames: the frame written D samples
    // ago sits right after the one written now.
    const size_t write = ringPosition;
    ring[write] = {L[i], R[i], refL[i], refR[i]};
    ringPosition = write + 1 == ringSize ? 0 : write + 1;
    const dsp::ChainFrame delayed = counter >= latency ? ring[ringPosition] : dsp::ChainFrame{};
    dryL[i] = delayed.l;
    dryR[i] = delayed.r;
    refL[i] = delayed.refL;
    refR[i] = delayed.refR;

    dsp::smoothToward(shift, t.shift, coefficient);
    if (counter >= holdUntil) {
      const float before = mix;
      dsp::smoothToward(mix, t.mix, coefficient);
      // A glide toward 0 stalls near 1e-35 instead of reaching it; where it can move no further
      // it is 0.
      if (t.mix == 0.0f && mix == before) mix = 0.0f;
    }

    const float l = L[i], r = R[i];
    inL_[position] = l;
    inR_[position] = r;
    if (!heard) heard = l != 0.0f || r != 0.0f;
    L[i] = delayed.l + (outL_[position] - delayed.l) * mix;
    R[i] = delayed.r + (outR_[position] - delayed.r) * mix;
    ++position;
    ++counter;
  }
  ringPosition_ = ringPosition;
  counter_ = counter;
  position_ = position;
  shift_ = shift;
  mix_ = mix;
  heard_ = heard;
}

void TimbreStage::process(float& L, float& R, float& refL, float& refR, const StageControl& c) {
  probe_.record(c.enabled, c.amount);
  if (!ready_) {
    delayedL_ = L;
    delayedR_ = R;
    return;
  }
  const Targets t = targetsFor(c);
  float dryL, dryR;
  processRun(&L, &R, &refL, &refR, &dryL, &dryR, 1, t);
  // A restart after a non-finite value leaves the block's last sample with no dry side, as
  // the stage's delayed input reads after a reset.
  if (position_ == kBlock && runShifter(t)) dryL = dryR = 0.0f;
  delayedL_ = dryL;
  delayedR_ = dryR;
}

void TimbreStage::process(float* L, float* R, float* refL, float* refR, float* dryL, float* dryR,
                          int n, const StageControl& c) {
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) probe_.record(c.enabled, c.amount);
  if (!ready_) {
    std::copy(L, L + n, dryL);
    std::copy(R, R + n, dryR);
    delayedL_ = L[n - 1];
    delayedR_ = R[n - 1];
    return;
  }
  const Targets t = targetsFor(c);
  // In runs that end at the next shifter run at the latest.
  for (int i = 0; i < n;) {
    const int count = std::min(n - i, kBlock - position_);
    processRun(L + i, R + i, refL + i, refR + i, dryL + i, dryR + i, count, t);
    i += count;
    if (position_ == kBlock && runShifter(t)) dryL[i - 1] = dryR[i - 1] = 0.0f;
  }
  delayedL_ = dryL[n - 1];
  delayedR_ = dryR[n - 1];
}

bool TimbreStage::runShifter(const Targets& t) {
  position_ = 0;
  shifter_.frequencyFactor = std::exp2(shift_ / 12.0f);
  shifter_.inverseFactor = 1.0f / shifter_.frequencyFactor;
  const float* in[2] = {inL_.data(), inR_.data()};
  float* out[2] = {outL_.data(), outR_.data()};
  // The next block's wet side is multiplied by 0 unless the target rises, and then the weight
  // is held at 0 while the restarted shifter refills.
  if (mix_ == 0.0f && t.mix == 0.0f && heard_) idle_ = true;
  if (idle_) {
    shifter_.skip(in, kBlock);
    return false;
  }
  shifter_.process(in, kBlock, out, kBlock);
  // A non-finite sample anywhere in the shifter's state shows up in its output; start again
  // from rest rather than carry it through every later hop.
  // Every term is 0 unless its sum is not finite; four running sums overlap the adds and find
  // the same thing.
  static_assert(kBlock % 4 == 0);
  float probe[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < kBlock; i += 4) {
    for (int j = 0; j < 4; ++j) probe[j] += (outL_[i + j] + outR_[i + j]) * 0.0f;
  }
  if (std::isfinite((probe[0] + probe[1]) + (probe[2] + probe[3]))) return false;
  reset();
  return true;
}

}  // namespace sorvex
