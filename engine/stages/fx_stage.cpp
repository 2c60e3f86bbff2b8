#include "engine/stages/fx_stage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>

#include <xmmintrin.h>

#include "engine/dsp/fractional_read.h"
#include "engine/dsp/smoothing.h"

namespace sorvex {

namespace {

size_t tunedLength(int tuning, int channel, double fs) {
  const double n = std::trunc((tuning + FxReverb::kStereoSpread * channel) * fs / 44100.0);
  return n < 1.0 ? 1 : static_cast<size_t>(n);
}

void zero(std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); }

// Exactly +0: every bit clear (-0 would not add as +0 does to a -0 sample).
bool isPlusZero(float v) { return std::bit_cast<uint32_t>(v) == 0u; }

bool allPlusZero(const std::vector<float>& v) {
  uint32_t bits = 0;
  for (float x : v) bits |= std::bit_cast<uint32_t>(x);
  return bits == 0u;
}

// A line's write index one sample on.
void nextIndex(uint64_t& index, size_t size) {
  if (++index >= size) index = 0;
}

// How often a reverb that gets no input is checked for silence, in samples.
constexpr uint64_t kSilenceCheckInterval = 2048;

}  // namespace

FxReverb::FxReverb() {
  room_.set(0.84f);
  damping_.set(0.2f);
}

void FxReverb::setSampleRate(double sampleRate) {
  sampleRate_ = sampleRate;
  size_t total = 0;
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = 0; i < kCombs; ++i)
      length_[combLine(ch, i)] = static_cast<uint32_t>(tunedLength(kCombTuning[i], ch, sampleRate));
    for (int i = 0; i < kAllpasses; ++i)
      length_[allpassLine(ch, i)] =
          static_cast<uint32_t>(tunedLength(kAllpassTuning[i], ch, sampleRate));
  }
  for (int line = 0; line < kLines; ++line) {
    start_[line] = total;
    total += length_[line];
  }
  lines_.assign(total, 0.0f);
  clear();
}

void FxReverb::clear() {
  zero(lines_);
  std::fill(std::begin(store_), std::end(store_), 0.0f);
  std::fill(std::begin(index_), std::end(index_), 0u);
  step_ = 0;
  rebase();
}

void FxReverb::rebase() {
  span_ = UINT32_MAX;
  for (int line = 0; line < kLines; ++line) {
    index_[line] += step_;
    if (index_[line] >= length_[line]) index_[line] = 0;
    at_[line] = static_cast<uint32_t>(start_[line]) + index_[line];
    span_ = std::min(span_, length_[line] - index_[line]);
  }
  step_ = 0;
}

bool FxReverb::silent() const {
  for (float s : store_) {
    if (!isPlusZero(s)) return false;
  }
  return allPlusZero(lines_);
}

void FxReverb::setTargets(float room, float damping) {
  const int32_t n = std::max<int32_t>(1, static_cast<int32_t>(0.01 * sampleRate_));
  room_.retarget(room, n);
  damping_.retarget(damping, n);
}

void FxReverb::process(float* L, float* R, int n) {
  float* const lines = lines_.data();
  for (int k = 0; k < n; ++k) {
    room_.advance();
    damping_.advance();
    const float room = room_.current, damp = damping_.current;
    const float x = (L[k] + R[k]) * 0.015f;
    // The sixteen combs side by side: each reads its oldest sample, filters it into its store
    // and writes the store back with the input.
    // (Built in registers from the scalars, not stored and loaded back as a vector, which
    // would stall on the stores.)
    float y[kCombLines];
    for (int i = 0; i < kCombLines; ++i) y[i] = lines[at_[i] + step_];
    alignas(16) float w[kCombLines];
    const __m128 keep = _mm_set1_ps(1.0f - damp), hold = _mm_set1_ps(damp);
    const __m128 feedback = _mm_set1_ps(room), input = _mm_set1_ps(x);
    for (int i = 0; i < kCombLines; i += 4) {
      const __m128 oldest = _mm_setr_ps(y[i], y[i + 1], y[i + 2], y[i + 3]);
      const __m128 store = _mm_add_ps(_mm_mul_ps(oldest, keep),
                                      _mm_mul_ps(_mm_load_ps(store_ + i), hold));
      _mm_store_ps(store_ + i, store);
      _mm_store_ps(w + i, _mm_add_ps(_mm_mul_ps(store, feedback), input));
    }
    for (int i = 0; i < kCombLines; ++i) lines[at_[i] + step_] = w[i];
    float out[2];
    for (int ch = 0; ch < 2; ++ch) {
      float sum = 0.0f;
      for (int i = 0; i < kCombs; ++i) sum += y[combLine(ch, i)];
      for (int i = 0; i < kAllpasses; ++i) {
        float& slot = lines[at_[allpassLine(ch, i)] + step_];
        const float b = slot;
        slot = sum + 0.5f * b;
        sum = b - sum;
      }
      out[ch] = sum;
    }
    if (++step_ == span_) rebase();
    const float wet1 = wet_ * (0.5f + 0.5f * width_);
    const float wet2 = wet_ * (0.5f - 0.5f * width_);
    L[k] = L[k] * dry_ + out[0] * wet1 + out[1] * wet2;
    R[k] = R[k] * dry_ + out[1] * wet1 + out[0] * wet2;
  }
}

void FxStage::prepare(double sampleRate) {
  prepareCommon(sampleRate);
  reverb_.setSampleRate(sampleRate);
  const double fs = sampleRate;
  delayL_.assign(static_cast<size_t>(std::trunc(2.1 * fs)) + 4, 0.0f);
  delayR_.assign(delayL_.size(), 0.0f);
  widen_.assign(static_cast<size_t>(std::trunc(0.04 * fs)) + 4, 0.0f);
  preL_.assign(static_cast<size_t>(std::trunc(0.06 * fs)) + 4, 0.0f);
  preR_.assign(preL_.size(), 0.0f);
  reset();
  smoothing_ = dsp::onePoleCoefficient(0.025, fs);
  feedStep_ = dsp::rampStep(0.01, fs);
}

void FxStage::reset() {
  reverb_.clear();
  for (auto* line : {&delayL_, &delayR_, &widen_, &preL_, &preR_}) zero(*line);
  delayIndex_ = widenIndex_ = preIndex_ = 0;
  reverbAmount_ = stereoAmount_ = delayAmount_ = 0.0f;
  reverbFeed_ = 0.0f;
  lastSide_ = 0.0f;
  hugeMidLeft_ = 0;
  loopL_ = loopR_ = 0.0f;
  delayTime_ = static_cast<float>(0.25 * sampleRate_);
  delayTimeKnown_ = delayTimeStill_ = false;
  reverbResting_ = delayResting_ = true;
  reverbQuiet_ = delayQuiet_ = 0;
}

void FxStage::setupBlock(const FxValues& v) {
  reverb_.setTargets((v.decay * 0.8f + 0.12f) * 0.28f + 0.7f,
                     ((1.0f - v.reverbTone) * 0.8f + 0.15f) * 0.4f);
  reverb_.setGains(1.05f, 1.0f, 0.0f);
  feedback_ = v.feedback * 0.72f;
  delayTone_ = v.delayTone * 0.7f + 0.02f;
}

void FxStage::process(float& L, float& R, const FxValues& v, FxListen listen) {
  probe_.record(v.fxOn, v.reverb, listen != kFxListenOff);
  if (!std::isfinite(L) || !std::isfinite(R)) {
    reset();
    return;
  }
  const double fs = sampleRate_;
  const float k = smoothing_;

  // 1. Amounts.
  dsp::smoothToward(reverbAmount_, v.fxOn && v.reverbOn ? v.reverb : 0.0f, k);
  dsp::smoothToward(stereoAmount_, v.fxOn && v.stereoOn ? v.stereo : 0.0f, k);
  dsp::smoothToward(delayAmount_, v.fxOn && v.delayOn ? v.delay : 0.0f, k);

  // 2. Pre-delay and 3. reverb; a resting reverb gives the +0 that it would compute.
  const bool feedReverb = v.fxOn && v.reverbOn;
  if (reverbResting_ && feedReverb) reverbResting_ = false;
  float wL = 0.0f, wR = 0.0f;
  if (reverbResting_) {
    reverb_.skipSilentSample();
  } else {
    const size_t pre = static_cast<size_t>(preIndex_);
    // The feed glides over 10 ms on the switches, so that the tank never takes a step.
    dsp::rampToward(reverbFeed_, feedReverb ? 1.0f : 0.0f, feedStep_);
    preL_[pre] = reverbFeed_ * L;
    preR_[pre] = reverbFeed_ * R;
    const double preAt = static_cast<double>(preIndex_) - preDelaySamples(v.size);
    const dsp::FractionalPosition at = dsp::fractionalPosition(preL_.size(), preAt);
    wL = dsp::readAt(preL_, at);
    wR = dsp::readAt(preR_, at);
    nextIndex(preIndex_, preL_.size());
    reverb_.process(&wL, &wR, 1);
    // Without input the pre-delay holds only zeros after one pass; the reverb's tail then dies
    // away to exactly zero with denormals flushed.
    reverbQuiet_ = reverbFeed_ > 0.0f ? 0 : reverbQuiet_ + 1;
    if (reverbQuiet_ >= preL_.size() && reverbQuiet_ % kSilenceCheckInterval == 0 &&
        reverb_.silent()) {
      reverbResting_ = true;
    }
  }
  const float reverbL = wL * reverbAmount_, reverbR = wR * reverbAmount_;
  const float Lr = L + reverbL, Rr = R + reverbR;

  // 4. Widener. Its line always takes the mid; the side is read only where it can count: at a
  // stereo amount of exactly 0 the side is scaled by +0 and keep is 1, which leaves a sample
  // that is not zero as it is, provided the side is finite (no mid near overflow in the lines).
  const float mid = (Lr + Rr) * 0.5f;
  widen_[widenIndex_] = mid;
  if (!(std::fabs(mid) < 1e37f)) {
    hugeMidLeft_ = widen_.size();
  } else if (hugeMidLeft_ > 0) {
    --hugeMidLeft_;
  }
  const float a = stereoAmount_;
  const float keep = 1.0f - 0.2f * a * (1.0f - v.center);
  const float spread = v.width * a * v.stereoMix;
  float outL = Lr, outR = Rr;
  if (!isPlusZero(spread) || keep != 1.0f || Lr == 0.0f || Rr == 0.0f || hugeMidLeft_ > 0) {
    const double at = static_cast<double>(widenIndex_);
    const float side = (dsp::readFractional(widen_, at - 0.011 * fs) - dsp::readFractional(widen_, at - 0.019 * fs)) * 0.5f;
    lastSide_ = side;
    outL = Lr * keep + side * spread;
    outR = Rr * keep - side * spread;
  }
  nextIndex(widenIndex_, widen_.size());
  const float widenedL = outL, widenedR = outR;

  // 5. Delay. A resting delay's lines hold only +0, so they are neither read nor written while
  // the loop filters, running on, feed them nothing but +0.
  // The delay time's target is recomputed only when the time value changes, and its glide
  // skipped once a step has left it unchanged: with the same target every further step would.
  if (!delayTimeKnown_ || std::bit_cast<uint32_t>(v.time) != std::bit_cast<uint32_t>(delayTimeValue_)) {
    delayTimeKnown_ = true;
    delayTimeValue_ = v.time;
    delayTimeTarget_ = static_cast<float>((v.time * 0.96 + 0.04) * fs);
    delayTimeStill_ = false;
  }
  if (!delayTimeStill_) {
    const float before = delayTime_;
    dsp::smoothToward(delayTime_, delayTimeTarget_, k);
    delayTimeStill_ = std::bit_cast<uint32_t>(delayTime_) == std::bit_cast<uint32_t>(before);
  }
  const bool feedDelay = v.fxOn && v.delayOn;
  if (delayResting_ && feedDelay) delayResting_ = false;
  if (delayResting_) {
    loopL_ += delayTone_ * (0.0f - loopL_);
    loopR_ += delayTone_ * (0.0f - loopR_);
    const float inL = loopL_ * feedback_ + 0.0f, inR = loopR_ * feedback_ + 0.0f;
    if (!isPlusZero(inL) || !isPlusZero(inR)) {
      delayL_[delayIndex_] = inL;
      delayR_[delayIndex_] = inR;
      delayResting_ = false;
      delayQuiet_ = 0;
    }
    nextIndex(delayIndex_, delayL_.size());
  } else {
    const double delayAt = static_cast<double>(delayIndex_) - delayTime_;
    const dsp::FractionalPosition at = dsp::fractionalPosition(delayL_.size(), delayAt);
    const float dL = dsp::readAt(delayL_, at), dR = dsp::readAt(delayR_, at);
    loopL_ += delayTone_ * (dL - loopL_);
    loopR_ += delayTone_ * (dR - loopR_);
    const float inL = loopL_ * feedback_ + (feedDelay ? outL : 0.0f);
    const float inR = loopR_ * feedback_ + (feedDelay ? outR : 0.0f);
    delayL_[delayIndex_] = inL;
    delayR_[delayIndex_] = inR;
    nextIndex(delayIndex_, delayL_.size());
    // Once a whole line's length of +0 has been written, both lines hold only +0. (The loop
    // filters need not reach 0: a one-pole glide stops just short of it once its steps flush
    // to zero, and what it then feeds back flushes to zero too.)
    delayQuiet_ = !feedDelay && isPlusZero(inL) && isPlusZero(inR) ? delayQuiet_ + 1 : 0;
    if (delayQuiet_ >= delayL_.size()) delayResting_ = true;
  }
  const float echoL = 0.7f * delayAmount_ * loopL_, echoR = 0.7f * delayAmount_ * loopR_;
  outL += echoL;
  outR += echoR;

  // 6. Listen.
  switch (listen) {
    case kFxListenOff:
      L = outL;
      R = outR;
      break;
    case kFxListenReverb:
      L = reverbL;
      R = reverbR;
      break;
    case kFxListenStereo:
      L = widenedL - Lr;
      R = widenedR - Rr;
      break;
    case kFxListenDelay:
      L = echoL;
      R = echoR;
      break;
  }
}

}  // namespace sorvex
