#include "engine/stages/fx_stage.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/fractional_read.h"
#include "engine/dsp/smoothing.h"

namespace sorvex {

namespace {

size_t tunedLength(int tuning, int channel, double fs) {
  const double n = std::trunc((tuning + FxReverb::kStereoSpread * channel) * fs / 44100.0);
  return n < 1.0 ? 1 : static_cast<size_t>(n);
}

void zero(std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); }

}  // namespace

void LinearRamp::retarget(float value, int32_t samples) {
  if (value == target) return;
  target = value;
  left = std::max<int32_t>(1, samples);
  step = (target - current) / static_cast<float>(left);
}

void LinearRamp::advance() {
  if (left <= 0) return;
  --left;
  current = left == 0 ? target : current + step;
}

FxReverb::FxReverb() {
  room_.set(0.84f);
  damping_.set(0.2f);
}

void FxReverb::setSampleRate(double sampleRate) {
  sampleRate_ = sampleRate;
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = 0; i < kCombs; ++i)
      combs_[ch][i].buffer.assign(tunedLength(kCombTuning[i], ch, sampleRate), 0.0f);
    for (int i = 0; i < kAllpasses; ++i)
      allpasses_[ch][i].buffer.assign(tunedLength(kAllpassTuning[i], ch, sampleRate), 0.0f);
  }
  clear();
}

void FxReverb::clear() {
  for (auto& channel : combs_) {
    for (Comb& c : channel) {
      zero(c.buffer);
      c.index = 0;
      c.store = 0.0f;
    }
  }
  for (auto& channel : allpasses_) {
    for (Allpass& a : channel) {
      zero(a.buffer);
      a.index = 0;
    }
  }
}

void FxReverb::setTargets(float room, float damping) {
  const int32_t n = std::max<int32_t>(1, static_cast<int32_t>(0.01 * sampleRate_));
  room_.retarget(room, n);
  damping_.retarget(damping, n);
}

void FxReverb::process(float* L, float* R, int n) {
  for (int k = 0; k < n; ++k) {
    room_.advance();
    damping_.advance();
    const float room = room_.current, damp = damping_.current;
    const float x = (L[k] + R[k]) * 0.015f;
    float out[2];
    for (int ch = 0; ch < 2; ++ch) {
      float sum = 0.0f;
      for (Comb& c : combs_[ch]) {
        const float y = c.buffer[c.index];
        c.store = y * (1.0f - damp) + c.store * damp;
        c.buffer[c.index] = c.store * room + x;
        if (++c.index == c.buffer.size()) c.index = 0;
        sum += y;
      }
      for (Allpass& a : allpasses_[ch]) {
        const float b = a.buffer[a.index];
        a.buffer[a.index] = sum + 0.5f * b;
        sum = b - sum;
        if (++a.index == a.buffer.size()) a.index = 0;
      }
      out[ch] = sum;
    }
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
  widen1_.assign(static_cast<size_t>(std::trunc(0.04 * fs)) + 4, 0.0f);
  widen2_.assign(widen1_.size(), 0.0f);
  preL_.assign(static_cast<size_t>(std::trunc(0.06 * fs)) + 4, 0.0f);
  preR_.assign(preL_.size(), 0.0f);
  reset();
  smoothing_ = dsp::onePoleCoefficient(0.025, fs);
}

void FxStage::reset() {
  reverb_.clear();
  for (auto* line : {&delayL_, &delayR_, &widen1_, &widen2_, &preL_, &preR_}) zero(*line);
  delayIndex_ = widenIndex_ = preIndex_ = 0;
  reverbAmount_ = stereoAmount_ = delayAmount_ = 0.0f;
  lastSide_ = 0.0f;
  loopL_ = loopR_ = 0.0f;
  delayTime_ = static_cast<float>(0.25 * sampleRate_);
}

void FxStage::setupBlock(const FxValues& v) {
  const float decay = v.values[3], reverbTone = v.values[5];
  reverb_.setTargets((decay * 0.8f + 0.12f) * 0.28f + 0.7f,
                     ((1.0f - reverbTone) * 0.8f + 0.15f) * 0.4f);
  reverb_.setGains(1.05f, 1.0f, 0.0f);
  feedback_ = v.values[10] * 0.72f;
  delayTone_ = v.values[11] * 0.7f + 0.02f;
}

void FxStage::process(float& L, float& R, const FxValues& v, FxListen listen) {
  probe_.record(v.fxOn, v.values[0], listen != kFxListenOff);
  if (!std::isfinite(L) || !std::isfinite(R)) {
    reset();
    return;
  }
  const double fs = sampleRate_;
  const float k = smoothing_;

  // 1. Amounts.
  dsp::smoothToward(reverbAmount_, v.fxOn && v.reverbOn ? v.values[0] : 0.0f, k);
  dsp::smoothToward(stereoAmount_, v.fxOn && v.stereoOn ? v.values[1] : 0.0f, k);
  dsp::smoothToward(delayAmount_, v.fxOn && v.delayOn ? v.values[2] : 0.0f, k);

  // 2. Pre-delay.
  const bool feedReverb = v.fxOn && v.reverbOn;
  const size_t pre = static_cast<size_t>(preIndex_);
  preL_[pre] = feedReverb ? L : 0.0f;
  preR_[pre] = feedReverb ? R : 0.0f;
  const double preAt = static_cast<double>(preIndex_) - preDelaySamples(v.values[4]);
  float wL = dsp::readFractional(preL_, preAt), wR = dsp::readFractional(preR_, preAt);
  preIndex_ = (preIndex_ + 1) % preL_.size();

  // 3. Reverb.
  reverb_.process(&wL, &wR, 1);
  const float reverbL = wL * reverbAmount_, reverbR = wR * reverbAmount_;
  const float Lr = L + reverbL, Rr = R + reverbR;

  // 4. Widener.
  const float mid = (Lr + Rr) * 0.5f;
  widen1_[widenIndex_] = mid;
  widen2_[widenIndex_] = mid;
  const double at = static_cast<double>(widenIndex_);
  const float side = (dsp::readFractional(widen1_, at - 0.011 * fs) - dsp::readFractional(widen2_, at - 0.019 * fs)) * 0.5f;
  lastSide_ = side;
  const float a = stereoAmount_;
  const float keep = 1.0f - 0.2f * a * (1.0f - v.values[7]);
  const float spread = v.values[6] * a * v.values[8];
  float outL = Lr * keep + side * spread;
  float outR = Rr * keep - side * spread;
  widenIndex_ = (widenIndex_ + 1) % widen1_.size();
  const float widenedL = outL, widenedR = outR;

  // 5. Delay.
  dsp::smoothToward(delayTime_, static_cast<float>((v.values[9] * 0.96 + 0.04) * fs), k);
  const double delayAt = static_cast<double>(delayIndex_) - delayTime_;
  const float dL = dsp::readFractional(delayL_, delayAt), dR = dsp::readFractional(delayR_, delayAt);
  loopL_ += delayTone_ * (dL - loopL_);
  loopR_ += delayTone_ * (dR - loopR_);
  const bool feedDelay = v.fxOn && v.delayOn;
  delayL_[delayIndex_] = loopL_ * feedback_ + (feedDelay ? outL : 0.0f);
  delayR_[delayIndex_] = loopR_ * feedback_ + (feedDelay ? outR : 0.0f);
  delayIndex_ = (delayIndex_ + 1) % delayL_.size();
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
