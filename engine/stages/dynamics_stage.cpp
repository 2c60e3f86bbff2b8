#include "engine/stages/dynamics_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/dsp/smoothing.h"
#include "engine/dsp/tanh_float.h"

namespace sorvex {

namespace {

// k = exp(-1 / (tau fs)): a value follows its target as v := k v + (1 - k) target.
float follow(double tauSeconds, double fs) {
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
  if (K > 0.0f && -K / 2.0f < x && x < K / 2.0f) return (x + K / 2.0f) * (x + K / 2.0f) / (2.0f * K);
  return std::max(x, 0.0f);
}

}  // namespace

bool equalDynamicsSettings(const DynamicsSettings& a, const DynamicsSettings& b) {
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
  const double fs = sampleRate_;
  const float inL = L, inR = R;

  // Detector: the peak, or the peak with the lows removed.
  const float p = std::max(std::fabs(L), std::fabs(R));
  float x = p;
  if (s.sidechainOn) {
    const float hz = std::clamp(s.sidechainHz, 20.0f, 500.0f);
    if (hz != sidechainHz_) {
      sidechainHz_ = hz;
      sidechainCoefficient_ =
          static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * hz / fs));
    }
    sidechainL_ += sidechainCoefficient_ * (L - sidechainL_);
    sidechainR_ += sidechainCoefficient_ * (R - sidechainR_);
    x = std::max(std::fabs(L - sidechainL_), std::fabs(R - sidechainR_));
  }
  // Gate and expander; the logarithms and the power only where they matter.
  approach(gateEnvelope_, x, x > gateEnvelope_ ? envelopeRise_ : envelopeFall_);
  float w = 0.0f;
  if ((s.gateOn || s.expandOn) && !(gateEnvelope_ > gateOpenAbove(s))) {
    const float envDb = decibels(gateEnvelope_);
    if (s.gateOn && envDb < s.gateThreshold) w = std::min(8.0f * (s.gateThreshold - envDb), 80.0f);
    if (s.expandOn && envDb < kExpanderFromDb)
      w = std::max(w, std::min((std::max(s.expandRatio, 1.0f) - 1.0f) * (kExpanderFromDb - envDb), 60.0f));
  }
  const float gateTarget = w == 0.0f ? 1.0f : std::pow(10.0f, -w / 20.0f);
  approach(gateGain_, gateTarget, gateTarget > gateGain_ ? gateOpen_ : gateClose_);

  if (s.upward) {
    // Above the knee's top and under the floor the target is +0 with no logarithm taken.
    float t = 0.0f;
    if (!(x > liftAbove(s)) && !(x < kUpwardFloor)) {
      const float level = decibels(x);
      const float slope = 1.0f - 1.0f / std::max(s.ratio, 1.0f);
      const float q = kneeCurve(s.threshold - level, s.knee) * slope;
      t = std::clamp(q, 0.0f, 18.0f) *
          std::clamp((level - kUpwardFloorDb) / 15.0f, 0.0f, 1.0f);
    }
    if (s.attack != cachedAttack_) {
      cachedAttack_ = s.attack;
      attackCoefficient_ = follow(std::max(s.attack, 0.01f) * 0.001, fs);
    }
    if (s.release != cachedRelease_) {
      cachedRelease_ = s.release;
      releaseCoefficient_ = follow(std::max(s.release, 0.01f) * 0.001, fs);
    }
    if (t > gainDb_) {
      holdCounter_ = static_cast<int32_t>(std::max(s.hold, 0.0f) * 0.001 * fs);
      approach(gainDb_, t, attackCoefficient_);
    } else if (holdCounter_ > 0) {
      --holdCounter_;
    } else {
      approach(gainDb_, t, releaseCoefficient_);
    }
  } else {
    // Feedback: the detector sees the signal after the current gain.
    const float y = x * linearGain_;  // 10^(G / 20), as the last sample left it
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
  }

  // Output stage.
  if (gainDb_ != linearGainDb_) {
    linearGainDb_ = gainDb_;
    linearGain_ = std::pow(10.0f, gainDb_ / 20.0f);
  }
  const float D = linearGain_;
  makeupDb_ += makeupSmoothing_ * (s.makeup - makeupDb_);
  if (makeupDb_ != cachedMakeupDb_) {
    cachedMakeupDb_ = makeupDb_;
    makeupGain_ = std::pow(10.0f, makeupDb_ / 20.0f);
  }
  const float m = std::clamp(s.mix * 0.01f, 0.0f, 1.0f);
  float outputGain = makeupGain_ * D;
  if (s.upward) {
    // The lift never takes the input peak above the ceiling, nor the gain below unity.
    if (s.limitCeiling != cachedCeilingDb_) {
      cachedCeilingDb_ = s.limitCeiling;
      ceilingGain_ = std::pow(10.0f, s.limitCeiling / 20.0f);
    }
    // The guard reads a held peak envelope, not the sample: the sample's own peak would
    // lift each sample up to the ceiling and so cut the waveform flat there. On a rising edge
    // it takes the peak two samples ahead, extrapolated from the rise, so that a new peak is
    // met below the ceiling rather than held flat at it.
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
    outputGain = std::min(outputGain, std::max(1.0f, ceilingGain_ / std::max(guardPeak_, 1e-9f)));
  }
  const float g = 1.0f - m + m * outputGain;
  L *= gateGain_ * g;
  R *= gateGain_ * g;
  if (s.warmthOn) {
    const float warmth = std::clamp(s.warmth * 0.01f, 0.0f, 1.0f);
    const float k = 2.0f * warmth + 1.0f;
    float tL = k * L, tR = k * R;
    dsp::tanhFloatPair(tL, tR);
    L += warmth * (tL / k - L);
    R += warmth * (tR / k - R);
  }
  if (blend_ < 1.0f) {  // gliding in or out: a crossfade with the input
    L = inL + blend_ * (L - inL);
    R = inR + blend_ * (R - inR);
  }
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
