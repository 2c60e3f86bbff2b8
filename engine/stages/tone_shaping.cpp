#include "engine/stages/tone_shaping.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/smoothing.h"

namespace sorvex {

void EqStage::prepare(double sampleRate) {
  sampleRate_ = sampleRate;
  gainsDb_[0] = gainsDb_[1] = gainsDb_[2] = 0.0f;
  counter_ = 0;
  for (auto& channel : sections_)
    for (dsp::Biquad& q : channel) q.reset();
  smoothing_ = dsp::onePoleCoefficient(0.02, sampleRate);
  probe_.reset();
}

void EqStage::updateCoefficients() {
  const double fs = sampleRate_;
  const dsp::BiquadCoefficients designs[3] = {dsp::lowShelf(kLowHz, gainsDb_[0], fs),
                                              dsp::peak(kMidHz, gainsDb_[1], fs),
                                              dsp::highShelf(kHighHz, gainsDb_[2], fs)};
  for (auto& channel : sections_)
    for (int b = 0; b < 3; ++b) channel[b].setCoefficients(designs[b]);
}

void EqStage::process(float& L, float& R, const EqSettings& s, float& listenL, float& listenR) {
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
  for (int b = 0; b < 3; ++b) dsp::smoothToward(gainsDb_[b], targets[b], smoothing_);
  if (counter_++ >= 31) {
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
}

void CutStage::updateCoefficients(bool clearMemory) {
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
}

void CutStage::process(float& L, float& R, const CutSettings& s, float& listenL,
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
  if (counter_++ >= 31) {
    counter_ = 0;
    updateCoefficients(false);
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
    const double h = highPass_[ch].process(x);
    const double r = x + lowEnable_ * (h - x);
    const double l = lowPass_[ch].process(r);
    const double y = r + highEnable_ * (l - r);
    *io[ch] = static_cast<float>(y);
    if (cutListen == 0) *listen[ch] = static_cast<float>(x - r);
    if (cutListen == 1) *listen[ch] = static_cast<float>(r - y);
  }
}

}  // namespace sorvex
