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

// four(t) for t = 0, 4, 8, ... while four samples remain, then one(t) for the rest.
template <typename Four, typename One>
void forEachFour(int n, Four four, One one) {
  int t = 0;
  for (; t + 4 <= n; t += 4) four(t);
  for (; t < n; ++t) one(t);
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
  // In stretches that no line wraps within: there each line's positions run on contiguously,
  // and no value written in the stretch is read again in it (a line is read a whole length
  // later), so what a stretch reads is known at its start.
  for (int k = 0; k < n;) {
    const int stretch = std::min({n - k, kStretch, static_cast<int>(span_ - step_)});
    if (stretch == 1) {
      processStretch<1>(L + k, R + k, 1);  // one sample, with every loop bound known
    } else {
      processStretch<kStretch>(L + k, R + k, stretch);
    }
    k += stretch;
    step_ += static_cast<uint32_t>(stretch);
    if (step_ == span_) rebase();
  }
}

template <int kMost>
void FxReverb::processStretch(float* L, float* R, int count) {
  const int n = kMost == 1 ? 1 : count;
  float* const lines = lines_.data();
  alignas(16) float room[kMost], damp[kMost], x[kMost];
  for (int t = 0; t < n; ++t) {
    room_.advance();
    damping_.advance();
    room[t] = room_.current;
    damp[t] = damping_.current;
    x[t] = (L[t] + R[t]) * 0.015f;
  }
  float* comb[kCombLines];
  for (int i = 0; i < kCombLines; ++i) comb[i] = lines + at_[i] + step_;
  // Each channel's sum of its combs' oldest samples, in comb order, samples side by side (read
  // before the combs write over them).
  alignas(16) float out[2][kMost];
  for (int ch = 0; ch < 2; ++ch) {
    const auto sumAt = [&](int t) {
      __m128 sum = _mm_setzero_ps();
      for (int i = 0; i < kCombs; ++i) {
        sum = _mm_add_ps(sum, _mm_loadu_ps(comb[combLine(ch, i)] + t));
      }
      return sum;
    };
    forEachFour(n, [&](int t) { _mm_store_ps(out[ch] + t, sumAt(t)); },
                [&](int t) {
                  float sum = 0.0f;
                  for (int i = 0; i < kCombs; ++i) sum += comb[combLine(ch, i)][t];
                  out[ch][t] = sum;
                });
  }
  // The sixteen combs side by side: each reads its oldest sample, filters it into its store
  // and writes the store back with the input.
  // (Built in registers from the scalars, not stored and loaded back as a vector, which
  // would stall on the stores.)
  for (int t = 0; t < n; ++t) {
    const __m128 keep = _mm_set1_ps(1.0f - damp[t]), hold = _mm_set1_ps(damp[t]);
    const __m128 feedback = _mm_set1_ps(room[t]), input = _mm_set1_ps(x[t]);
    for (int i = 0; i < kCombLines; i += 4) {
      const __m128 oldest = _mm_setr_ps(comb[i][t], comb[i + 1][t], comb[i + 2][t], comb[i + 3][t]);
      const __m128 store = _mm_add_ps(_mm_mul_ps(oldest, keep),
                                      _mm_mul_ps(_mm_load_ps(store_ + i), hold));
      _mm_store_ps(store_ + i, store);
      alignas(16) float w[4];
      _mm_store_ps(w, _mm_add_ps(_mm_mul_ps(store, feedback), input));
      for (int q = 0; q < 4; ++q) comb[i + q][t] = w[q];
    }
  }
  // The all-passes in series, samples side by side.
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = 0; i < kAllpasses; ++i) {
      float* slot = lines + at_[allpassLine(ch, i)] + step_;
      float* sum = out[ch];
      const __m128 half = _mm_set1_ps(0.5f);
      forEachFour(n,
                  [&](int t) {
                    const __m128 b = _mm_loadu_ps(slot + t), v = _mm_load_ps(sum + t);
                    _mm_storeu_ps(slot + t, _mm_add_ps(v, _mm_mul_ps(half, b)));
                    _mm_store_ps(sum + t, _mm_sub_ps(b, v));
                  },
                  [&](int t) {
                    const float b = slot[t];
                    slot[t] = sum[t] + 0.5f * b;
                    sum[t] = b - sum[t];
                  });
    }
  }
  const float wet1 = wet_ * (0.5f + 0.5f * width_);
  const float wet2 = wet_ * (0.5f - 0.5f * width_);
  for (int t = 0; t < n; ++t) {
    L[t] = L[t] * dry_ + out[0][t] * wet1 + out[1][t] * wet2;
    R[t] = R[t] * dry_ + out[1][t] * wet1 + out[0][t] * wet2;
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
  delayFadeStep_ = dsp::rampStep(0.03, fs);
  controlStep_ = dsp::rampStep(0.02, fs);
  preDelayStep_ = dsp::rampStep(0.25, fs);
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
  delayTime_ = nextDelayTime_ = static_cast<float>(0.25 * sampleRate_);
  delayFade_ = 0.0f;
  delayTimeKnown_ = false;
  widenPrimed_ = preDelayPrimed_ = loopPrimed_ = false;
  reverbResting_ = delayResting_ = true;
  reverbQuiet_ = delayQuiet_ = 0;
}

void FxStage::setupBlock(const FxValues& v) {
  reverb_.setTargets((v.decay * 0.8f + 0.12f) * 0.28f + 0.7f,
                     ((1.0f - v.reverbTone) * 0.8f + 0.15f) * 0.4f);
  reverb_.setGains(1.05f, 1.0f, 0.0f);
  feedbackTarget_ = v.feedback * 0.72f;
  delayToneTarget_ = v.delayTone * 0.7f + 0.02f;
}

void FxStage::process(float& L, float& R, const FxValues& v, FxListen listen) {
  if (!std::isfinite(L) || !std::isfinite(R)) {
    probe_.record(v.fxOn, v.reverb, listen != kFxListenOff);
    reset();
    return;
  }
  processRun(&L, &R, 1, v, listen);
}

void FxStage::process(float* L, float* R, int n, const FxValues& v, FxListen listen) {
  const auto finite = [&](int k) { return std::isfinite(L[k]) && std::isfinite(R[k]); };
  int i = 0;
  while (i < n) {
    if (!finite(i)) {  // the pair passes unchanged and every line starts again from silence
      process(L[i], R[i], v, listen);
      ++i;
      continue;
    }
    int m = 1;
    const int most = std::min(n - i, kRun);
    while (m < most && finite(i + m)) ++m;
    processRun(L + i, R + i, m, v, listen);
    i += m;
  }
}

[[gnu::always_inline]] inline
void FxStage::processRun(float* L, float* R, int n, const FxValues& v, FxListen listen) {
  // 1. Amounts.
  Amounts amounts[kRun];
  const float k = smoothing_;
  for (int j = 0; j < n; ++j) {
    probe_.record(v.fxOn, v.reverb, listen != kFxListenOff);
    dsp::smoothToward(reverbAmount_, v.fxOn && v.reverbOn ? v.reverb : 0.0f, k);
    dsp::smoothToward(stereoAmount_, v.fxOn && v.stereoOn ? v.stereo : 0.0f, k);
    dsp::smoothToward(delayAmount_, v.fxOn && v.delayOn ? v.delay : 0.0f, k);
    amounts[j] = {reverbAmount_, stereoAmount_, delayAmount_};
  }
  // 2. Pre-delay and 3. reverb, over the run.
  float wL[kRun], wR[kRun];
  reverbRun(L, R, n, v, wL, wR);
  // 4. Widener, 5. delay and 6. listen, sample by sample.
  for (int j = 0; j < n; ++j) mixSample(L[j], R[j], wL[j], wR[j], amounts[j], v, listen);
}

[[gnu::always_inline]] inline
void FxStage::reverbRun(const float* L, const float* R, int n, const FxValues& v, float* wL,
                        float* wR) {
  const bool feedReverb = v.fxOn && v.reverbOn;
  for (int j = 0; j < n;) {
    if (reverbResting_ && feedReverb) reverbResting_ = false;
    if (reverbResting_) {  // a resting reverb gives the +0 that it would compute
      glidePreDelay(v);
      reverb_.skipSilentSample();
      wL[j] = wR[j] = 0.0f;
      ++j;
      continue;
    }
    // The pre-delay up to the next sample after which the reverb is due to be checked for
    // silence, then the reverb over those samples.
    const int first = j;
    bool checkDue = false;
    while (j < n && !checkDue) {
      const size_t pre = static_cast<size_t>(preIndex_);
      // The feed glides over 10 ms on the switches, so that the tank never takes a step.
      dsp::rampToward(reverbFeed_, feedReverb ? 1.0f : 0.0f, feedStep_);
      preL_[pre] = reverbFeed_ * L[j];
      preR_[pre] = reverbFeed_ * R[j];
      const double preAt = static_cast<double>(preIndex_) - preDelaySamples(glidePreDelay(v));
      const dsp::FractionalPosition at = dsp::fractionalPosition(preL_.size(), preAt);
      wL[j] = dsp::readAt(preL_, at);
      wR[j] = dsp::readAt(preR_, at);
      nextIndex(preIndex_, preL_.size());
      // Without input the pre-delay holds only zeros after one pass; the reverb's tail then
      // dies away to exactly zero with denormals flushed.
      reverbQuiet_ = reverbFeed_ > 0.0f ? 0 : reverbQuiet_ + 1;
      checkDue = reverbQuiet_ >= preL_.size() && reverbQuiet_ % kSilenceCheckInterval == 0;
      ++j;
    }
    reverb_.process(wL + first, wR + first, j - first);
    if (checkDue && reverb_.silent()) reverbResting_ = true;
  }
}

// The size as the pre-delay reads it: it glides end to end in 250 ms, so that the read tap
// moves through the line (a jump of the tap would step the reverb's input); the first sample
// after prepare or reset takes it as it is.
[[gnu::always_inline]] inline
float FxStage::glidePreDelay(const FxValues& v) {
  if (!preDelayPrimed_) {
    preDelayPrimed_ = true;
    preDelaySize_ = v.size;
  }
  dsp::rampToward(preDelaySize_, v.size, preDelayStep_);
  return preDelaySize_;
}

[[gnu::always_inline]] inline
void FxStage::mixSample(float& L, float& R, float wL, float wR, const Amounts& amounts,
                        const FxValues& v, FxListen listen) {
  const float reverbL = wL * amounts.reverb, reverbR = wR * amounts.reverb;
  const float Lr = L + reverbL, Rr = R + reverbR;
  float outL = Lr, outR = Rr;
  widenSample(outL, outR, amounts.stereo, v);
  const float widenedL = outL, widenedR = outR;
  float echoL = 0.0f, echoR = 0.0f;
  delaySample(outL, outR, amounts.delay, v, echoL, echoR);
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

// 4. Widener. Its line always takes the mid; the side is read only where it can count: at a
// stereo amount of exactly 0 the side is scaled by +0 and keep is 1, which leaves a sample that
// is not zero as it is, provided the side is finite (no mid near overflow in the lines).
[[gnu::always_inline]] inline
void FxStage::widenSample(float& L, float& R, float amount, const FxValues& v) {
  const float Lr = L, Rr = R;
  const float mid = (Lr + Rr) * 0.5f;
  widen_[widenIndex_] = mid;
  if (!(std::fabs(mid) < 1e37f)) {
    hugeMidLeft_ = widen_.size();
  } else if (hugeMidLeft_ > 0) {
    --hugeMidLeft_;
  }
  // Width, center and mix glide end to end in 20 ms, so that turning them never steps the pair.
  if (!widenPrimed_) {
    widenPrimed_ = true;
    widenWidth_ = v.width;
    widenCenter_ = v.center;
    widenMix_ = v.stereoMix;
  }
  dsp::rampToward(widenWidth_, v.width, controlStep_);
  dsp::rampToward(widenCenter_, v.center, controlStep_);
  dsp::rampToward(widenMix_, v.stereoMix, controlStep_);
  const float keep = 1.0f - 0.2f * amount * (1.0f - widenCenter_);
  const float spread = widenWidth_ * amount * widenMix_;
  if (!isPlusZero(spread) || keep != 1.0f || Lr == 0.0f || Rr == 0.0f || hugeMidLeft_ > 0) {
    const double fs = sampleRate_;
    const double at = static_cast<double>(widenIndex_);
    const float side = (dsp::readFractional(widen_, at - 0.011 * fs) - dsp::readFractional(widen_, at - 0.019 * fs)) * 0.5f;
    lastSide_ = side;
    L = Lr * keep + side * spread;
    R = Rr * keep - side * spread;
  }
  nextIndex(widenIndex_, widen_.size());
}

// The delay time: a new time value crossfades the echo from the old tap to the new one over
// 30 ms (moving the tap would sweep the pitch of everything the line holds, a zip on every
// turn of the control); a value that changes during a crossfade is taken once it has ended. The
// first value after prepare or reset is taken at once, over lines that hold only silence.
[[gnu::always_inline]] inline
void FxStage::stepDelayTime(const FxValues& v) {
  if (!delayTimeKnown_ || std::bit_cast<uint32_t>(v.time) != std::bit_cast<uint32_t>(delayTimeValue_)) {
    const bool first = !delayTimeKnown_;
    delayTimeKnown_ = true;
    delayTimeValue_ = v.time;
    delayTimeTarget_ = static_cast<float>((v.time * 0.96 + 0.04) * sampleRate_);
    if (first) delayTime_ = nextDelayTime_ = delayTimeTarget_;
  }
  if (delayFade_ == 0.0f) {
    if (delayTime_ == delayTimeTarget_) return;
    nextDelayTime_ = delayTimeTarget_;
  }
  delayFade_ = std::fmin(1.0f, delayFade_ + delayFadeStep_);
}

// Once a crossfade has reached the new tap, that tap is the delay time.
[[gnu::always_inline]] inline
void FxStage::endDelayFade() {
  if (delayFade_ != 1.0f) return;
  delayTime_ = nextDelayTime_;
  delayFade_ = 0.0f;
}

// 5. Delay, fed with the widened pair; its echo (before the mix) comes back in echoL/echoR. A
// resting delay's lines hold only +0, so they are neither read nor written while the loop
// filters, running on, feed them nothing but +0; the time's crossfade moves on as it would.
[[gnu::always_inline]] inline
void FxStage::delaySample(float outL, float outR, float amount, const FxValues& v, float& echoL,
                          float& echoR) {
  stepDelayTime(v);
  // The loop's gain and low-pass glide end to end in 20 ms (a jump of the low-pass would let
  // the line's highs through in a few samples); taken as they are after prepare or reset.
  if (!loopPrimed_) {
    loopPrimed_ = true;
    feedback_ = feedbackTarget_;
    delayTone_ = delayToneTarget_;
  }
  dsp::rampToward(feedback_, feedbackTarget_, 0.72f * controlStep_);
  dsp::rampToward(delayTone_, delayToneTarget_, 0.7f * controlStep_);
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
    float dL = dsp::readAt(delayL_, at), dR = dsp::readAt(delayR_, at);
    if (delayFade_ > 0.0f) {
      const double nextAt = static_cast<double>(delayIndex_) - nextDelayTime_;
      const dsp::FractionalPosition to = dsp::fractionalPosition(delayL_.size(), nextAt);
      dL += delayFade_ * (dsp::readAt(delayL_, to) - dL);
      dR += delayFade_ * (dsp::readAt(delayR_, to) - dR);
    }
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
  endDelayFade();
  echoL = 0.7f * amount * loopL_;
  echoR = 0.7f * amount * loopR_;
}

}  // namespace sorvex
