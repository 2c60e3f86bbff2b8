#include "engine/stages/dynamics_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <xmmintrin.h>

#include "engine/dsp/smoothing.h"
#include "engine/dsp/tanh_float.h"

namespace sorvex {

namespace {

// k = exp(-1 / (tau fs)): a value follows its target as v := k v + (1 - k) target.
float follow(double tauSeconds, double fs) {
  // 5 ms at 48 kHz is 240 samples, so k = exp(-1/240), about 0.9958.
  return static_cast<float>(std::exp(-1.0 / (tauSeconds * fs)));
}

void approach(float& v, float target, float k) { v = k * v + (1.0f - k) * target; }

float decibels(float linear) { return 20.0f * std::log10(std::max(linear, 1e-9f)); }

// A linear level 0.01 dB above (margin > 1) or below (margin < 1) the level of db decibels: so
// far from it that decibels() of a value beyond it, whose rounding moves it by a few millionths
// of a decibel, lies beyond db for sure. A NaN db gives NaN, beyond which nothing lies.
float beyondDecibels(float db, double margin) {
  return static_cast<float>(std::pow(10.0, db / 20.0) * margin);
}
constexpr double kAbove = 1.00115, kBelow = 1.0 / kAbove;
// Under -65 dB upward mode lifts nothing; under this level its decibels need not be taken.
constexpr float kUpwardFloorDb = -65.0f;
const float kUpwardFloor = beyondDecibels(kUpwardFloorDb, kBelow);

// The soft-knee curve of the amount x above (or below) the threshold: a parabola of width K
// around the corner, a straight line of slope 1 above it, 0 below.
float kneeCurve(float x, float K) {
  // With K = 6 the parabola gives 0 at x = -3, 0.75 at the corner and 3 at x = 3, where it meets
  // the straight line; K = 0 leaves a hard corner.
  if (K > 0.0f && -K / 2.0f < x && x < K / 2.0f) return (x + K / 2.0f) * (x + K / 2.0f) / (2.0f * K);
  return std::max(x, 0.0f);
}

}  // namespace

bool equalDynamicsSettings(const DynamicsSettings& a, const DynamicsSettings& b) {
  // A field added to the record must be added here too, or records differing only in it compare
  // equal.
  return a.threshold == b.threshold && a.ratio == b.ratio && a.attack == b.attack &&
         a.release == b.release && a.knee == b.knee && a.makeup == b.makeup && a.mix == b.mix &&
         a.levelerOff == b.levelerOff && a.upward == b.upward &&
         a.dynamicsListen == b.dynamicsListen && a.hold == b.hold &&
         a.gateThreshold == b.gateThreshold && a.expandRatio == b.expandRatio &&
         a.sidechainHz == b.sidechainHz && a.limitCeiling == b.limitCeiling &&
         a.warmth == b.warmth && a.gateOn == b.gateOn && a.expandOn == b.expandOn &&
         a.sidechainOn == b.sidechainOn && a.limitOn == b.limitOn && a.warmthOn == b.warmthOn &&
         a.declipActive == b.declipActive && a.limiterRun == b.limiterRun;
}

void DynamicsStage::prepare(double sampleRate) {
  sampleRate_ = std::max(sampleRate, 1.0);
  rest();
  resting_ = false;
  limiter_.prepare(sampleRate_);
  probe_.reset();

  const double fs = sampleRate_;
  envelopeRise_ = follow(0.005, fs);
  envelopeFall_ = follow(0.08, fs);
  gateOpen_ = follow(0.005, fs);
  gateClose_ = follow(0.1, fs);
  detectorRise_ = follow(0.0005, fs);
  detectorFall_ = follow(0.012, fs);
  programRise_ = follow(0.2, fs);
  programFall_ = follow(1.5, fs);
  slowAttack_ = follow(0.06, fs);
  makeupSmoothing_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * fs)));
  blend_ = 0.0f;
  primed_ = false;
  guardHoldSamples_ = static_cast<int32_t>(0.05 * fs);
  guardRelease_ = follow(0.3, fs);
  blendStep_ = dsp::rampStep(0.01, fs);
  outputGlideStep_ = dsp::rampStep(0.02, fs);
  sidechainHz_ = -1.0f;
}

void DynamicsStage::rest() {
  fast_ = slow_ = program_ = detector_ = 0.0f;
  sidechainL_ = sidechainR_ = 0.0f;
  gateEnvelope_ = 0.0f;
  gateGain_ = 1.0f;
  holdCounter_ = 0;
  gainDb_ = 0.0f;
  makeupDb_ = 0.0f;
  cachedAttack_ = -1.0f;
  cachedRelease_ = -1.0f;
  linearGain_ = 1.0f;
  cachedMakeupDb_ = 0.0f;
  makeupGain_ = 1.0f;
  fastReleaseMs_ = -1.0f;
  cachedCeilingDb_ = 0.0f;
  ceilingGain_ = 1.0f;
  linearGainDb_ = 0.0f;
  gateFor_ = {};
  liftFor_ = {};
  guardPeak_ = 0.0f;
  guardLast_ = 0.0f;
  guardHold_ = 0;
  outputPrimed_ = false;
}

void DynamicsStage::process(float& L, float& R, float& refL, float& refR,
                            const DynamicsSettings& s) {
  (void)refL;
  (void)refR;
  probe_.record(!s.levelerOff, s.threshold, s.dynamicsListen);
  // Switched off, the leveler glides to its input and rests there: once glided out the pair
  // leaves untouched, so nothing here would be heard.
  if (!primed_) {  // the first sample after prepare takes its setting as it is
    primed_ = true;
    blend_ = s.levelerOff ? 0.0f : 1.0f;
  }
  dsp::rampToward(blend_, s.levelerOff ? 0.0f : 1.0f, blendStep_);
  if (blend_ == 0.0f) {
    resting_ = true;
    return;
  }
  if (resting_) {
    resting_ = false;
    rest();
  }
  if (!std::isfinite(L) || !std::isfinite(R)) {
    rest();
    return;
  }
  const float inL = L, inR = R;
  if (s.upward) {
    upwardRun(&L, &R, 1, s);
  } else {
    levelerSample(L, R, s);
  }
  if (blend_ < 1.0f) {  // gliding in or out: a crossfade with the input
    L = inL + blend_ * (L - inL);
    R = inR + blend_ * (R - inR);
  }
}

void DynamicsStage::process(float* L, float* R, float* refL, float* refR, int n,
                            const DynamicsSettings& s) {
  int i = 0;
  while (i < n) {
    // Settled upward runs: the leveler glided in, and the glide a sample would take leaves it
    // there (rampToward does nothing at its target).
    int m = 0;
    if (s.upward && !s.levelerOff && primed_ && blend_ == 1.0f && !resting_) {
      const int most = std::min(n - i, kRun);
      while (m < most && std::isfinite(L[i + m]) && std::isfinite(R[i + m])) ++m;
    }
    if (m == 0) {
      process(L[i], R[i], refL[i], refR[i], s);
      ++i;
      continue;
    }
    for (int j = 0; j < m; ++j) probe_.record(true, s.threshold, s.dynamicsListen);
    upwardRun(L + i, R + i, m, s);
    i += m;
  }
}

// What the passes of an upward run hand on, sample by sample.
struct DynamicsStage::Run {
  float peak[kRun];      // max(|L|, |R|)
  float detector[kRun];  // the peak, or with the lows removed
  float envelope[kRun];  // the gate envelope
  float gateTarget[kRun];
  float lift[kRun];      // the upward target t, dB
  float gateGain[kRun];
  float gainDb[kRun];
  float makeupDb[kRun];
  float guard[kRun];     // the ceiling guard's peak envelope
};

[[gnu::always_inline]] inline
void DynamicsStage::upwardRun(float* L, float* R, int n, const DynamicsSettings& s) {
  Run u;
  updateCoefficients(s);
  detectRun(u, L, R, n, s);
  gateTargetsRun(u, n, s);
  liftTargetsRun(u, n, s);
  gainsRun(u, n, s);
  outputRun(u, L, R, n, s);
}

[[gnu::always_inline]] inline
void DynamicsStage::updateCoefficients(const DynamicsSettings& s) {
  const double fs = sampleRate_;
  if (s.sidechainOn) {
    const float hz = std::clamp(s.sidechainHz, 20.0f, 500.0f);
    if (hz != sidechainHz_) {
      sidechainHz_ = hz;
      sidechainCoefficient_ =
          static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * hz / fs));
    }
  }
  if (!s.upward) return;
  if (s.attack != cachedAttack_) {
    cachedAttack_ = s.attack;
    attackCoefficient_ = follow(std::max(s.attack, 0.01f) * 0.001, fs);
  }
  if (s.release != cachedRelease_) {
    cachedRelease_ = s.release;
    releaseCoefficient_ = follow(std::max(s.release, 0.01f) * 0.001, fs);
  }
  if (s.limitCeiling != cachedCeilingDb_) {
    cachedCeilingDb_ = s.limitCeiling;
    ceilingGain_ = std::pow(10.0f, s.limitCeiling / 20.0f);
  }
}

// The detector, the side-chain filters and the gate envelope: short recursions, sample by sample.
[[gnu::always_inline]] inline
void DynamicsStage::detectRun(Run& u, const float* L, const float* R, int n,
                              const DynamicsSettings& s) {
  for (int j = 0; j < n; ++j) {
    const float p = std::max(std::fabs(L[j]), std::fabs(R[j]));
    float x = p;
    if (s.sidechainOn) {
      sidechainL_ += sidechainCoefficient_ * (L[j] - sidechainL_);
      sidechainR_ += sidechainCoefficient_ * (R[j] - sidechainR_);
      x = std::max(std::fabs(L[j] - sidechainL_), std::fabs(R[j] - sidechainR_));
    }
    approach(gateEnvelope_, x, x > gateEnvelope_ ? envelopeRise_ : envelopeFall_);
    u.peak[j] = p;
    u.detector[j] = x;
    u.envelope[j] = gateEnvelope_;
  }
}

// The gate's and the lift's targets: decibels and powers of values already known, so the
// samples' calls overlap. The logarithms and the power only where they matter.
[[gnu::always_inline]] inline
void DynamicsStage::gateTargetsRun(Run& u, int n, const DynamicsSettings& s) {
  const bool gating = s.gateOn || s.expandOn;
  const float openAbove = gating ? gateOpenAbove(s) : 0.0f;
  for (int j = 0; j < n; ++j) {
    float w = 0.0f;
    if (gating && !(u.envelope[j] > openAbove)) {
      const float envDb = decibels(u.envelope[j]);
      if (s.gateOn && envDb < s.gateThreshold) w = std::min(8.0f * (s.gateThreshold - envDb), 80.0f);
      if (s.expandOn && envDb < kExpanderFromDb)
        w = std::max(w, std::min((std::max(s.expandRatio, 1.0f) - 1.0f) * (kExpanderFromDb - envDb), 60.0f));
    }
    u.gateTarget[j] = w == 0.0f ? 1.0f : std::pow(10.0f, -w / 20.0f);
  }
}

[[gnu::always_inline]] inline
void DynamicsStage::liftTargetsRun(Run& u, int n, const DynamicsSettings& s) {
  const float above = liftAbove(s);
  for (int j = 0; j < n; ++j) {
    const float x = u.detector[j];
    // Above the knee's top and under the floor the target is +0 with no logarithm taken.
    float t = 0.0f;
    if (!(x > above) && !(x < kUpwardFloor)) {
      const float level = decibels(x);
      const float slope = 1.0f - 1.0f / std::max(s.ratio, 1.0f);
      const float q = kneeCurve(s.threshold - level, s.knee) * slope;
      t = std::clamp(q, 0.0f, 18.0f) *
          std::clamp((level - kUpwardFloorDb) / 15.0f, 0.0f, 1.0f);
    }
    u.lift[j] = t;
  }
}

// The gate gain, the lift with its hold, the makeup glide and the ceiling guard: short
// recursions, sample by sample.
[[gnu::always_inline]] inline
void DynamicsStage::gainsRun(Run& u, int n, const DynamicsSettings& s) {
  const int32_t holdSamples = static_cast<int32_t>(std::max(s.hold, 0.0f) * 0.001 * sampleRate_);
  for (int j = 0; j < n; ++j) {
    const float gateTarget = u.gateTarget[j];
    approach(gateGain_, gateTarget, gateTarget > gateGain_ ? gateOpen_ : gateClose_);
    const float t = u.lift[j];
    if (t > gainDb_) {
      holdCounter_ = holdSamples;
      approach(gainDb_, t, attackCoefficient_);
    } else if (holdCounter_ > 0) {
      --holdCounter_;
    } else {
      approach(gainDb_, t, releaseCoefficient_);
    }
    makeupDb_ += makeupSmoothing_ * (s.makeup - makeupDb_);
    // The guard reads a held peak envelope, not the sample: the sample's own peak would
    // lift each sample up to the ceiling and so cut the waveform flat there. On a rising edge
    // it takes the peak two samples ahead, extrapolated from the rise, so that a new peak is
    // met below the ceiling rather than held flat at it.
    const float p = u.peak[j];
    const float ahead = p + 2.0f * std::max(0.0f, p - guardLast_);
    guardLast_ = p;
    if (ahead >= guardPeak_) {
      guardPeak_ = ahead;
      guardHold_ = guardHoldSamples_;
    } else if (guardHold_ > 0) {
      --guardHold_;
    } else {
      guardPeak_ *= guardRelease_;
    }
    u.gateGain[j] = gateGain_;
    u.gainDb[j] = gainDb_;
    u.makeupDb[j] = makeupDb_;
    u.guard[j] = guardPeak_;
  }
}

// The linear gains of the lift and the makeup (powers worked out only where the decibels
// moved, so they too overlap), the guard's limit, the mix, the gate and the warmth.
[[gnu::always_inline]] inline
void DynamicsStage::outputRun(const Run& u, float* L, float* R, int n, const DynamicsSettings& s) {
  float lift[kRun], makeup[kRun];
  for (int j = 0; j < n; ++j) {
    lift[j] = linearOf(u.gainDb[j], linearGainDb_, linearGain_);
    makeup[j] = linearOf(u.makeupDb[j], cachedMakeupDb_, makeupGain_);
  }
  float mix[kRun], warmth[kRun];
  glideOutputControls(s, n, mix, warmth);
  for (int j = 0; j < n; ++j) {
    // The lift never takes the input peak above the ceiling, nor the gain below unity.
    const float outputGain = std::min(makeup[j] * lift[j],
                                      std::max(1.0f, ceilingGain_ / std::max(u.guard[j], 1e-9f)));
    const float g = 1.0f - mix[j] + mix[j] * outputGain;
    L[j] *= u.gateGain[j] * g;
    R[j] *= u.gateGain[j] * g;
  }
  // A warmth of 0 leaves the pair as it is (it adds 0 x the saturation), so it is skipped.
  if (warmth[0] == 0.0f && warmth[n - 1] == 0.0f && warmth_ == 0.0f) return;
  int j = 0;
  for (; j + 2 <= n; j += 2) {
    if (warmth[j] == warmth[j + 1]) {
      if (warmth[j] != 0.0f) warmTwo(L + j, R + j, warmth[j]);
    } else {
      warm(L[j], R[j], warmth[j]);
      warm(L[j + 1], R[j + 1], warmth[j + 1]);
    }
  }
  if (j < n && warmth[j] != 0.0f) warm(L[j], R[j], warmth[j]);
}

[[gnu::always_inline]] inline
void DynamicsStage::glideOutputControls(const DynamicsSettings& s, int n, float* mix,
                                        float* warmth) {
  const float mixTarget = std::clamp(s.mix * 0.01f, 0.0f, 1.0f);
  // The switch glides the warmth to and from 0.
  const float warmthTarget = s.warmthOn ? std::clamp(s.warmth, 0.0f, 100.0f) : 0.0f;
  if (!outputPrimed_) {  // the first sample after a rest takes them as they are
    outputPrimed_ = true;
    mix_ = mixTarget;
    warmth_ = warmthTarget;
  }
  for (int j = 0; j < n; ++j) {
    dsp::rampToward(mix_, mixTarget, outputGlideStep_);
    dsp::rampToward(warmth_, warmthTarget, 100.0f * outputGlideStep_);
    mix[j] = mix_;
    warmth[j] = warmth_;
  }
}

void DynamicsStage::levelerSample(float& L, float& R, const DynamicsSettings& s) {
  Run u;
  updateCoefficients(s);
  detectRun(u, &L, &R, 1, s);
  gateTargetsRun(u, 1, s);
  const float gateTarget = u.gateTarget[0];
  approach(gateGain_, gateTarget, gateTarget > gateGain_ ? gateOpen_ : gateClose_);

  // Feedback: the detector sees the signal after the current gain.
  const double fs = sampleRate_;
  const float y = u.detector[0] * linearGain_;  // 10^(G / 20), as the last sample left it
  approach(detector_, y, y > detector_ ? detectorRise_ : detectorFall_);
  const float q = kneeCurve(decibels(detector_) - s.threshold, s.knee);
  const float r = std::clamp(q * (std::max(s.ratio, 1.0f) - 1.0f), 0.0f, 40.0f);
  const float programTarget = std::min(r / 18.0f, 1.0f);
  approach(program_, programTarget, programTarget > program_ ? programRise_ : programFall_);
  // Deep reductions attack faster; the slow part releases more slowly after long leveling.
  const float fastTarget = 0.8f * r;
  if (fastTarget > fast_) {
    approach(fast_, fastTarget, follow(std::max(s.attack * 0.001, 0.0001) / (1.0 + r / 40.0), fs));
  } else {
    if (s.release != fastReleaseMs_) {
      fastReleaseMs_ = s.release;
      fastRelease_ = follow(std::max(s.release * 0.001, 0.015), fs);
    }
    approach(fast_, fastTarget, fastRelease_);
  }
  const float slowTarget = 0.2f * r;
  if (slowTarget > slow_) {
    approach(slow_, slowTarget, slowAttack_);
  } else {
    approach(slow_, slowTarget, follow((1.0 + 2.0 * program_) * std::max(s.release * 0.001, 0.04), fs));
  }
  gainDb_ = -(fast_ + slow_);

  // Output stage.
  const float D = linearOf(gainDb_, linearGainDb_, linearGain_);
  makeupDb_ += makeupSmoothing_ * (s.makeup - makeupDb_);
  const float makeup = linearOf(makeupDb_, cachedMakeupDb_, makeupGain_);
  float m = 0.0f, warmth = 0.0f;
  glideOutputControls(s, 1, &m, &warmth);
  const float g = 1.0f - m + m * (makeup * D);
  L *= gateGain_ * g;
  R *= gateGain_ * g;
  if (warmth != 0.0f) warm(L, R, warmth);
}

[[gnu::always_inline]] inline
float DynamicsStage::linearOf(float db, float& cachedDb, float& cachedLinear) {
  if (db != cachedDb) {
    cachedDb = db;
    cachedLinear = std::pow(10.0f, db / 20.0f);
  }
  return cachedLinear;
}

void DynamicsStage::warmTwo(float* L, float* R, float amount) {
  const float warmth = std::clamp(amount * 0.01f, 0.0f, 1.0f);
  const float k = 2.0f * warmth + 1.0f;
  float t[4] = {k * L[0], k * R[0], k * L[1], k * R[1]};
  dsp::tanhFloatPair(t[0], t[1]);
  dsp::tanhFloatPair(t[2], t[3]);
  // The four quotients t / k in one divide: each lane rounds as the single divide would.
  alignas(16) float q[4];
  _mm_store_ps(q, _mm_div_ps(_mm_loadu_ps(t), _mm_set1_ps(k)));
  L[0] += warmth * (q[0] - L[0]);
  R[0] += warmth * (q[1] - R[0]);
  L[1] += warmth * (q[2] - L[1]);
  R[1] += warmth * (q[3] - R[1]);
}

[[gnu::always_inline]] inline
void DynamicsStage::warm(float& L, float& R, float amount) {
  const float warmth = std::clamp(amount * 0.01f, 0.0f, 1.0f);
  const float k = 2.0f * warmth + 1.0f;
  float tL = k * L, tR = k * R;
  dsp::tanhFloatPair(tL, tR);
  L += warmth * (tL / k - L);
  R += warmth * (tR / k - R);
}

void DynamicsStage::updateGateOpenLevel(const DynamicsSettings& s) {
  gateFor_ = {s.gateThreshold, 0.0f, s.gateOn, s.expandOn};
  const float gate = s.gateOn ? s.gateThreshold : -std::numeric_limits<float>::infinity();
  const float expand = s.expandOn ? kExpanderFromDb : -std::numeric_limits<float>::infinity();
  gateOpenLevel_ = beyondDecibels(std::isnan(gate) ? gate : std::max(gate, expand), kAbove);
}

void DynamicsStage::updateLiftLevel(const DynamicsSettings& s) {
  liftFor_ = {s.threshold, s.knee, false, false};
  // kneeCurve is 0 where threshold - level <= -max(knee, 0) / 2.
  liftLevel_ = beyondDecibels(s.threshold + (s.knee > 0.0f ? s.knee / 2.0f : 0.0f), kAbove);
}

}  // namespace sorvex
