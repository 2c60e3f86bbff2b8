#include "engine/stages/tone_shaping.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/dsp/finite.h"
#include "engine/dsp/smoothing.h"

namespace sorvex {

void EqStage::prepare(double sampleRate) {
  sampleRate_ = sampleRate;
  gainsDb_[0] = gainsDb_[1] = gainsDb_[2] = 0.0f;
  counter_ = 0;
  for (auto& channel : sections_)
    for (dsp::Biquad& q : channel) q.reset();
  designed_ = false;
  smoothing_ = dsp::onePoleCoefficient(0.02, sampleRate);
  probe_.reset();
  flat_ = true;  // pass-through sections
  resting_ = true;
}

namespace {

// A section that passes its input unchanged while its memories are empty, and leaves them empty.
bool passesThrough(const dsp::Biquad& q) { return q.b0 == 1.0 && q.b1 == q.a1 && q.b2 == q.a2; }
bool empty(const dsp::Biquad& q) { return q.s1 == 0.0 && q.s2 == 0.0; }

// A gain this close to 0 dB gives the 0 dB design exactly (10^(g/40) rounds to 1). The gains'
// one-pole glide toward 0 stalls near 1e-35 dB, where its step flushes to 0.
bool flatGain(float db) { return std::fabs(db) < 1e-20f; }

}  // namespace

bool EqStage::designedForGains() const {
  bool same = designed_ && std::bit_cast<uint64_t>(designedRate_) == std::bit_cast<uint64_t>(sampleRate_);
  for (int b = 0; b < 3; ++b) {
    same = same && std::bit_cast<uint32_t>(designedGainsDb_[b]) == std::bit_cast<uint32_t>(gainsDb_[b]);
  }
  return same;
}

void EqStage::updateCoefficients() {
  const double fs = sampleRate_;
  resting_ = false;
  if (designedForGains()) return;
  designed_ = true;
  designedRate_ = fs;
  for (int b = 0; b < 3; ++b) designedGainsDb_[b] = gainsDb_[b];
  const dsp::BiquadCoefficients designs[3] = {dsp::lowShelf(kLowHz, gainsDb_[0], fs),
                                              dsp::peak(kMidHz, gainsDb_[1], fs),
                                              dsp::highShelf(kHighHz, gainsDb_[2], fs)};
  flat_ = true;
  for (auto& channel : sections_) {
    for (int b = 0; b < 3; ++b) {
      channel[b].setCoefficients(designs[b]);
      flat_ = flat_ && passesThrough(channel[b]);
    }
  }
}

void EqStage::processActive(float& L, float& R, const EqSettings& s, float& listenL,
                            float& listenR) {
  probe_.record(s.enabled, s.midDb, s.listenBand >= 0 && s.listenBand <= 2);
  lastGainsDb_[0] = s.lowDb;
  lastGainsDb_[1] = s.midDb;
  lastGainsDb_[2] = s.highDb;
  listenL = 0.0f;
  listenR = 0.0f;
  const int bandListen = s.listenBand;

  const float targets[3] = {s.enabled ? std::clamp(s.lowDb, -kMaxGainDb, kMaxGainDb) : 0.0f,
                            s.enabled ? std::clamp(s.midDb, -kMaxGainDb, kMaxGainDb) : 0.0f,
                            s.enabled ? std::clamp(s.highDb, -kMaxGainDb, kMaxGainDb) : 0.0f};
  const bool flatTargets = targets[0] == 0.0f && targets[1] == 0.0f && targets[2] == 0.0f;
  if (resting_ && flatTargets) {
    // At 0 dB in every band with flat sections and empty memories the filters give their input
    // unchanged and stay empty, and their redesigns would stay flat: only the count moves on.
    if (counter_++ >= kRedesignPeriod - 1) counter_ = 0;
    for (int ch = 0; ch < 2; ++ch) {
      float& x = *(ch == 0 ? &L : &R);
      if (!std::isfinite(x)) continue;
      const float y = x + 0.0f;  // what the sections' sums make of a -0
      if (bandListen == 0) *(ch == 0 ? &listenL : &listenR) = x - y;
      x = y;
    }
    return;
  }
  resting_ = false;
  for (int b = 0; b < 3; ++b) dsp::smoothToward(gainsDb_[b], targets[b], smoothing_);
  if (counter_++ >= kRedesignPeriod - 1) {
    counter_ = 0;
    updateCoefficients();
  }

  float* io[2] = {&L, &R};
  float* listen[2] = {&listenL, &listenR};
  for (int ch = 0; ch < 2; ++ch) {
    if (!std::isfinite(*io[ch])) {
      for (dsp::Biquad& q : sections_[ch]) q.clearState();
      continue;
    }
    double v = *io[ch];
    for (int b = 0; b < 3; ++b) {
      const double in = v;
      v = sections_[ch][b].process(in);
      if (b == bandListen) *listen[ch] = static_cast<float>(in - v);
    }
    *io[ch] = static_cast<float>(v);
  }
  if (flatTargets && flat_ && flatGain(gainsDb_[0]) && flatGain(gainsDb_[1]) &&
      flatGain(gainsDb_[2])) {
    bool settled = true;
    for (const auto& channel : sections_)
      for (const dsp::Biquad& q : channel) settled = settled && empty(q);
    resting_ = settled;
  }
}

namespace {

// Both channels side by side (left, right) in the lanes of one SSE2 vector; each lane takes the
// scalar section's steps, so it gives the scalar's bits.
typedef double ChannelPair __attribute__((vector_size(16)));

// One section for both channels: in each lane that channel's coefficients and memories, stepped
// as dsp::Biquad::process steps them.
struct PairSection {
  ChannelPair b0, b1, b2, a1, a2, s1, s2;
  PairSection(const dsp::Biquad& l, const dsp::Biquad& r)
      : b0{l.b0, r.b0}, b1{l.b1, r.b1}, b2{l.b2, r.b2}, a1{l.a1, r.a1}, a2{l.a2, r.a2},
        s1{l.s1, r.s1}, s2{l.s2, r.s2} {}
  ChannelPair run(ChannelPair x) {
    const ChannelPair y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
  // The memories back into the channels' sections.
  void storeState(dsp::Biquad& l, dsp::Biquad& r) const {
    l.s1 = s1[0];
    r.s1 = s1[1];
    l.s2 = s2[0];
    r.s2 = s2[1];
  }
};

}  // namespace

bool EqStage::activeBlock(float* L, float* R, int n, const EqSettings& s, float* listenL,
                          float* listenR) {
  const float targets[3] = {s.enabled ? std::clamp(s.lowDb, -kMaxGainDb, kMaxGainDb) : 0.0f,
                            s.enabled ? std::clamp(s.midDb, -kMaxGainDb, kMaxGainDb) : 0.0f,
                            s.enabled ? std::clamp(s.highDb, -kMaxGainDb, kMaxGainDb) : 0.0f};
  if (n <= 0 || (targets[0] == 0.0f && targets[1] == 0.0f && targets[2] == 0.0f) ||
      !dsp::allFinitePairs(L, R, n)) {
    return false;
  }
  for (int k = 0; k < n; ++k) {
    probe_.record(s.enabled, s.midDb, s.listenBand >= 0 && s.listenBand <= 2);
  }
  lastGainsDb_[0] = s.lowDb;
  lastGainsDb_[1] = s.midDb;
  lastGainsDb_[2] = s.highDb;
  resting_ = false;
  // Each sample smooths the gains and counts; where the count wraps, the sections are designed
  // before that sample is filtered, so the samples before it are filtered first.
  int from = 0;
  for (int k = 0; k < n; ++k) {
    for (int b = 0; b < 3; ++b) dsp::smoothToward(gainsDb_[b], targets[b], smoothing_);
    if (counter_++ >= kRedesignPeriod - 1) {
      counter_ = 0;
      if (!designedForGains()) {
        filterSpan(L, R, from, k, s.listenBand, listenL, listenR);
        from = k;
        updateCoefficients();
      }
    }
  }
  filterSpan(L, R, from, n, s.listenBand, listenL, listenR);
  return true;
}

void EqStage::filterSpan(float* L, float* R, int k, int end, int band, float* listenL,
                         float* listenR) {
  PairSection q[3] = {{sections_[0][0], sections_[1][0]},
                      {sections_[0][1], sections_[1][1]},
                      {sections_[0][2], sections_[1][2]}};
  for (int j = k; j < end; ++j) {
    ChannelPair v{static_cast<double>(L[j]), static_cast<double>(R[j])};
    listenL[j] = listenR[j] = 0.0f;
    for (int b = 0; b < 3; ++b) {
      const ChannelPair in = v;
      v = q[b].run(in);
      if (b == band) {
        listenL[j] = static_cast<float>(in[0] - v[0]);
        listenR[j] = static_cast<float>(in[1] - v[1]);
      }
    }
    L[j] = static_cast<float>(v[0]);
    R[j] = static_cast<float>(v[1]);
  }
  for (int b = 0; b < 3; ++b) q[b].storeState(sections_[0][b], sections_[1][b]);
}

void CutStage::prepare(double sampleRate) {
  sampleRate_ = sampleRate;
  lowHz_ = 80.0f;
  highHz_ = 12000.0f;
  updateCoefficients(true);
  lowEnable_ = highEnable_ = 0.0f;
  counter_ = 0;
  smoothing_ = dsp::onePoleCoefficient(0.01, sampleRate);
  lowProbe_.reset();
  highProbe_.reset();
  lowResting_ = highResting_ = true;
  stale_ = false;
}

bool CutStage::designedForFrequencies() const {
  // The same frequencies and rate, bit for bit, would give the same coefficients.
  return designed_ && std::bit_cast<uint32_t>(designedLowHz_) == std::bit_cast<uint32_t>(lowHz_) &&
         std::bit_cast<uint32_t>(designedHighHz_) == std::bit_cast<uint32_t>(highHz_) &&
         std::bit_cast<uint64_t>(designedRate_) == std::bit_cast<uint64_t>(sampleRate_);
}

void CutStage::updateCoefficients(bool clearMemory) {
  if (designedForFrequencies() && !clearMemory) {
    stale_ = false;
    return;
  }
  designed_ = true;
  designedLowHz_ = lowHz_;
  designedHighHz_ = highHz_;
  designedRate_ = sampleRate_;
  const dsp::BiquadCoefficients hp = dsp::highPass(lowHz_, sampleRate_);
  const dsp::BiquadCoefficients lp = dsp::lowPass(highHz_, sampleRate_);
  for (int ch = 0; ch < 2; ++ch) {
    highPass_[ch].setCoefficients(hp);
    lowPass_[ch].setCoefficients(lp);
    if (clearMemory) {
      highPass_[ch].clearState();
      lowPass_[ch].clearState();
    }
  }
  stale_ = false;
}

bool CutStage::steadyBlock(float* L, float* R, int n, const CutSettings& s, float* listenL,
                           float* listenR) {
  // A cut on and filtering stays so; one off at rest, its crossfade at exactly 0, stays so (its
  // glide toward 0 from 0 gives 0). Both at rest is the resting path's.
  const bool lowOn = s.lowEnabled && !lowResting_;
  const bool lowOff = !s.lowEnabled && lowResting_ && lowEnable_ == 0.0f;
  const bool highOn = s.highEnabled && !highResting_;
  const bool highOff = !s.highEnabled && highResting_ && highEnable_ == 0.0f;
  if (n <= 0 || !(lowOn || lowOff) || !(highOn || highOff) || (lowOff && highOff) ||
      !dsp::allFinitePairs(L, R, n)) {
    return false;
  }
  for (int k = 0; k < n; k += kSpan) {
    steadySpan(L + k, R + k, std::min(kSpan, n - k), s, listenL + k, listenR + k);
  }
  return true;
}

void CutStage::steadySpan(float* L, float* R, int n, const CutSettings& s, float* listenL,
                          float* listenR) {
  // Each sample glides and counts as processActive does; where the count wraps, the filters
  // are designed before that sample, so the samples before it are filtered first.
  float lowFade[kSpan], highFade[kSpan];
  const float c = smoothing_;
  const float lowTarget = std::clamp(s.lowHz, kLowCutMinHz, kLowCutMaxHz);
  const float highTarget = std::clamp(s.highHz, kHighCutMinHz, kHighCutMaxHz);
  int from = 0;
  for (int k = 0; k < n; ++k) {
    lowProbe_.record(s.lowEnabled, s.lowHz, s.listenCut == 0);
    highProbe_.record(s.highEnabled, s.highHz, s.listenCut == 1);
    dsp::smoothToward(lowEnable_, s.lowEnabled ? 1.0f : 0.0f, c);
    dsp::smoothToward(highEnable_, s.highEnabled ? 1.0f : 0.0f, c);
    dsp::smoothToward(lowHz_, lowTarget, c);
    dsp::smoothToward(highHz_, highTarget, c);
    if (!s.lowEnabled) dsp::settleToZero(lowEnable_);
    if (!s.highEnabled) dsp::settleToZero(highEnable_);
    lowFade[k] = lowEnable_;
    highFade[k] = highEnable_;
    if (counter_++ >= kRedesignPeriod - 1) {
      counter_ = 0;
      if (!designedForFrequencies()) {
        filterSpan(L, R, from, k, lowFade, highFade, s.listenCut, listenL, listenR);
        from = k;
        updateCoefficients(false);
      }
    }
  }
  filterSpan(L, R, from, n, lowFade, highFade, s.listenCut, listenL, listenR);
}

void CutStage::filterSpan(float* L, float* R, int k, int end, const float* lowFade,
                          const float* highFade, int cut, float* listenL, float* listenR) {
  // A resting cut gives the sum its crossfade would make with a weight of 0.
  const bool lowRest = lowResting_, highRest = highResting_;
  PairSection lowCut{highPass_[0], highPass_[1]}, highCut{lowPass_[0], lowPass_[1]};
  for (int j = k; j < end; ++j) {
    const ChannelPair x{static_cast<double>(L[j]), static_cast<double>(R[j])};
    const ChannelPair r =
        lowRest ? x + 0.0 : x + static_cast<double>(lowFade[j]) * (lowCut.run(x) - x);
    const ChannelPair out =
        highRest ? r + 0.0 : r + static_cast<double>(highFade[j]) * (highCut.run(r) - r);
    L[j] = static_cast<float>(out[0]);
    R[j] = static_cast<float>(out[1]);
    const ChannelPair part = cut == 0 ? x - r : r - out;
    listenL[j] = cut == 0 || cut == 1 ? static_cast<float>(part[0]) : 0.0f;
    listenR[j] = cut == 0 || cut == 1 ? static_cast<float>(part[1]) : 0.0f;
  }
  lowCut.storeState(highPass_[0], highPass_[1]);
  highCut.storeState(lowPass_[0], lowPass_[1]);
}

void CutStage::processActive(float& L, float& R, const CutSettings& s, float& listenL,
                             float& listenR) {
  lowProbe_.record(s.lowEnabled, s.lowHz, s.listenCut == 0);
  highProbe_.record(s.highEnabled, s.highHz, s.listenCut == 1);
  listenL = 0.0f;
  listenR = 0.0f;
  const int cutListen = s.listenCut;

  const float c = smoothing_;
  dsp::smoothToward(lowEnable_, s.lowEnabled ? 1.0f : 0.0f, c);
  dsp::smoothToward(highEnable_, s.highEnabled ? 1.0f : 0.0f, c);
  dsp::smoothToward(lowHz_, std::clamp(s.lowHz, kLowCutMinHz, kLowCutMaxHz), c);
  dsp::smoothToward(highHz_, std::clamp(s.highHz, kHighCutMinHz, kHighCutMaxHz), c);
  if (!s.lowEnabled) dsp::settleToZero(lowEnable_);
  if (!s.highEnabled) dsp::settleToZero(highEnable_);
  // A cut whose crossfade is at exactly 0 and asked to stay there adds nothing of its filter
  // to the output: the filter rests. Coming back, it starts from empty memories, designed for
  // the smoothed frequency of this moment, and fades in as after prepare.
  const bool lowRest = lowEnable_ == 0.0f && !s.lowEnabled;
  const bool highRest = highEnable_ == 0.0f && !s.highEnabled;
  if ((!lowRest && lowResting_) || (!highRest && highResting_)) {
    if (stale_) updateCoefficients(false);
    for (int ch = 0; ch < 2; ++ch) {
      if (!lowRest && lowResting_) highPass_[ch].clearState();
      if (!highRest && highResting_) lowPass_[ch].clearState();
    }
  }
  lowResting_ = lowRest;
  highResting_ = highRest;
  if (counter_++ >= kRedesignPeriod - 1) {
    counter_ = 0;
    if (lowRest && highRest) {
      stale_ = true;  // designed again when a cut comes back
    } else {
      updateCoefficients(false);
    }
  }

  float* io[2] = {&L, &R};
  float* listen[2] = {&listenL, &listenR};
  for (int ch = 0; ch < 2; ++ch) {
    if (!std::isfinite(*io[ch])) {
      highPass_[ch].clearState();
      lowPass_[ch].clearState();
      continue;
    }
    const double x = *io[ch];
    // A resting cut gives the sum its crossfade would make with a weight of 0.
    const double r = lowRest ? x + 0.0 : x + lowEnable_ * (highPass_[ch].process(x) - x);
    const double y = highRest ? r + 0.0 : r + highEnable_ * (lowPass_[ch].process(r) - r);
    *io[ch] = static_cast<float>(y);
    if (cutListen == 0) *listen[ch] = static_cast<float>(x - r);
    if (cutListen == 1) *listen[ch] = static_cast<float>(r - y);
  }
}

}  // namespace sorvex
