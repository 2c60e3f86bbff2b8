#pragma once
// The tone stages after timbre: a three-band equaliser (low shelf at 180 Hz, peak at 1200 Hz,
// high shelf at 4500 Hz) and the cuts (a second-order high-pass, then a second-order low-pass).
// Both smooth their settings per sample, redesign their biquads from the smoothed settings
// every kRedesignPeriod samples where those have moved (each sample: a redesign every 32
// samples stepped a moving shelf or cut audibly, a zipper at fs / 32) and filter in double
// precision. Each keeps its own settings record, filled
// by the chain once per block, and has the stage shape of stage_control.h otherwise (one sample
// or a run in arrays at a time, the same bits either way); while a band or cut is listened to,
// the stage also returns what it removed through the listen pair.
//
// The editor runs private instances of both on its UI thread: it sets the rate, the smoothed
// values and the coefficient directly, designs, and processes with no ramp. The chain's
// instances live on the audio thread. Each instance belongs to one thread; nothing allocates.
// Invariants: a disabled EQ glides to 0 dB in every band, which is flat; a disabled cut fades
// its crossfade to the unfiltered signal; a non-finite input sample passes unchanged and clears
// the filter memories, so the next finite sample comes out finite.
//
// Resting: once a disabled EQ has reached exactly 0 dB in every band with flat sections and
// empty memories, its output is its input bit for bit and it stops filtering and designing;
// only its redesign count moves on, so it goes on exactly as if it had filtered all along. A
// cut whose crossfade has reached exactly 0 stops its filter; enabled again, the filter starts
// from empty memories at the smoothed frequency of that moment, under the fade-in.

#include <algorithm>
#include <cmath>

#include "engine/dsp/biquad.h"
#include "engine/dsp/smoothing.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

// Samples between the tone stages' redesigns of their biquads while their settings glide.
inline constexpr int kRedesignPeriod = 1;

// Per-block EQ settings.
struct EqSettings {
  bool enabled = false;
  float lowDb = 0.0f;   // each band's gain is 0 while its switch is off
  float midDb = 0.0f;
  float highDb = 0.0f;
  int listenBand = -1;  // 0 low, 1 mid, 2 high, anything else none
};

// Per-block cut settings.
struct CutSettings {
  bool lowEnabled = false;
  bool highEnabled = false;
  float lowHz = 80.0f;
  float highHz = 12000.0f;
  int listenCut = -1;  // 0 low cut, 1 high cut, anything else none
};

class EqStage {
 public:
  static constexpr double kLowHz = 180.0, kMidHz = 1200.0, kHighHz = 4500.0;
  static constexpr float kMaxGainDb = 12.0f;

  // Control thread: rest at the rate; the filters pass the signal until the first redesign.
  void prepare(double sampleRate);
  void reset() { prepare(sampleRate_); }

  // One sample in place. The listen pair receives (band input - band output) of the selected
  // band, else 0. Gains are clamped to -12 ... +12 dB; disabled, every band glides to 0 dB.
  void process(float& L, float& R, const EqSettings& s, float& listenL, float& listenR) {
    if (resting_ && !s.enabled) {
      rest(L, R, s, listenL, listenR);
      return;
    }
    processActive(L, R, s, listenL, listenR);
  }
  // n samples in arrays: the same as n calls of the one-sample form, in order. Resting lasts
  // the whole run once it holds at the first sample.
  // A run of finite samples toward gains that are not all 0 dB (so that it cannot come to rest)
  // is filtered in both channels' lanes at once, between the redesigns.
  void process(float* L, float* R, int n, const EqSettings& s, float* listenL, float* listenR) {
    if (resting_ && !s.enabled) {
      restBlock(L, R, n, s, listenL, listenR);
      return;
    }
    if (activeBlock(L, R, n, s, listenL, listenR)) return;
    for (int k = 0; k < n; ++k) process(L[k], R[k], s, listenL[k], listenR[k]);
  }
  int latency() const { return 0; }

  // Designs the six sections from the smoothed gains and the rate; the memories stay. Gains and
  // a rate that the sections were last designed for (bit for bit) would give the same
  // coefficients, so the design is then skipped.
  void updateCoefficients();
  // Whether the sections stand designed for the smoothed gains at the rate.
  bool designedForGains() const;

  // Standalone use.
  void setSampleRate(double sampleRate) { sampleRate_ = sampleRate; }
  void setSmoothedGains(float lowDb, float midDb, float highDb) {
    gainsDb_[0] = lowDb;
    gainsDb_[1] = midDb;
    gainsDb_[2] = highDb;
    resting_ = false;
  }
  void setSmoothing(float coefficient) { smoothing_ = coefficient; }

  double sampleRate() const { return sampleRate_; }
  // The smoothed gains in dB: low, mid, high.
  const float* smoothedGainsDb() const { return gainsDb_; }
  // Band b (0 low, 1 mid, 2 high) of the left channel.
  const dsp::Biquad& band(int b) const { return sections_[0][b]; }
  const StageProbe& probe() const { return probe_; }
  // The gains (dB) that the last call asked for: low, mid, high.
  const float* lastGainsDb() const { return lastGainsDb_; }
  // Whether the filters rest (see above).
  bool resting() const { return resting_; }

 private:
  void processActive(float& L, float& R, const EqSettings& s, float& listenL, float& listenR);
  // The block form's active path where it applies (see process); false, having done nothing,
  // where it does not.
  bool activeBlock(float* L, float* R, int n, const EqSettings& s, float* listenL, float* listenR);
  // Samples [k, end) through the six sections with the coefficients in place.
  void filterSpan(float* L, float* R, int k, int end, int band, float* listenL, float* listenR);
  // A resting sample: the input passes (a -0 comes out as +0, as the sections' sums make it),
  // a listened band gives what the sums leave of it, which is silence; only the count moves on.
  void rest(float& L, float& R, const EqSettings& s, float& listenL, float& listenR) {
    probe_.record(s.enabled, s.midDb, s.listenBand >= 0 && s.listenBand <= 2);
    lastGainsDb_[0] = s.lowDb;
    lastGainsDb_[1] = s.midDb;
    lastGainsDb_[2] = s.highDb;
    listenL = listenR = 0.0f;
    if (counter_++ >= kRedesignPeriod - 1) counter_ = 0;
    restChannel(L, listenL, s.listenBand);
    restChannel(R, listenR, s.listenBand);
  }
  void restBlock(float* L, float* R, int n, const EqSettings& s, float* listenL, float* listenR) {
    if (n <= 0) return;
    for (int k = 0; k < n; ++k) {
      probe_.record(s.enabled, s.midDb, s.listenBand >= 0 && s.listenBand <= 2);
    }
    lastGainsDb_[0] = s.lowDb;
    lastGainsDb_[1] = s.midDb;
    lastGainsDb_[2] = s.highDb;
    int counter = counter_;
    for (int k = 0; k < n; ++k) {
      if (counter++ >= kRedesignPeriod - 1) counter = 0;
    }
    counter_ = counter;
    for (int k = 0; k < n; ++k) {
      listenL[k] = listenR[k] = 0.0f;
      restChannel(L[k], listenL[k], s.listenBand);
      restChannel(R[k], listenR[k], s.listenBand);
    }
  }
  static void restChannel(float& x, float& listen, int band) {
    if (!std::isfinite(x)) return;
    const float y = x + 0.0f;
    if (band == 0) listen = x - y;
    x = y;
  }

  dsp::Biquad sections_[2][3];  // left, right; low shelf, peak, high shelf
  double sampleRate_ = 48000.0;
  float gainsDb_[3] = {0.0f, 0.0f, 0.0f};
  float smoothing_ = 0.001f;
  int counter_ = 0;
  StageProbe probe_;
  float lastGainsDb_[3] = {0.0f, 0.0f, 0.0f};
  bool flat_ = true;      // every section passes its input unchanged (b0 = 1, b1 = a1, b2 = a2)
  bool resting_ = true;   // flat, at 0 dB, memories empty: nothing is filtered
  // What the sections were last designed for; designed_ is false while they hold no design.
  bool designed_ = false;
  float designedGainsDb_[3] = {0.0f, 0.0f, 0.0f};
  double designedRate_ = 0.0;
};

class CutStage {
 public:
  static constexpr float kLowCutMinHz = 20.0f, kLowCutMaxHz = 500.0f;
  static constexpr float kHighCutMinHz = 1000.0f, kHighCutMaxHz = 20000.0f;

  // Control thread: designs at 80 Hz and 12000 Hz with empty memories; both enables start at 0
  // so that a cut fades in.
  void prepare(double sampleRate);
  void reset() { prepare(sampleRate_); }

  // One sample in place. The listen pair receives what the selected cut removed, else 0.
  // Frequencies are clamped to 20 ... 500 Hz (low cut) and 1000 ... 20000 Hz (high cut).
  void process(float& L, float& R, const CutSettings& s, float& listenL, float& listenR) {
    if (lowResting_ && highResting_ && !s.lowEnabled && !s.highEnabled) {
      rest(L, R, s, listenL, listenR);
      return;
    }
    processActive(L, R, s, listenL, listenR);
  }
  // n samples in arrays: the same as n calls of the one-sample form, in order. Resting lasts
  // the whole run once it holds at the first sample.
  // A finite run in which each cut stays as it is, on and filtering or off and at rest, is
  // filtered in both channels' lanes at once, between the redesigns.
  void process(float* L, float* R, int n, const CutSettings& s, float* listenL, float* listenR) {
    if (lowResting_ && highResting_ && !s.lowEnabled && !s.highEnabled) {
      restBlock(L, R, n, s, listenL, listenR);
      return;
    }
    if (steadyBlock(L, R, n, s, listenL, listenR)) return;
    for (int k = 0; k < n; ++k) process(L[k], R[k], s, listenL[k], listenR[k]);
  }
  int latency() const { return 0; }

  // Designs the four sections from the smoothed frequencies; clearMemory also zeroes the
  // filter states. Without it, the frequencies and rate of the last design (bit for bit) would
  // give the same coefficients, so the design is then skipped.
  void updateCoefficients(bool clearMemory);
  // Whether the filters stand designed for the smoothed frequencies at the rate.
  bool designedForFrequencies() const;

  // Standalone use.
  void setSampleRate(double sampleRate) { sampleRate_ = sampleRate; }
  void setSmoothedEnables(float low, float high) {
    lowEnable_ = low;
    highEnable_ = high;
  }
  void setSmoothedFrequencies(float lowHz, float highHz) {
    lowHz_ = lowHz;
    highHz_ = highHz;
  }
  void setSmoothing(float coefficient) { smoothing_ = coefficient; }

  double sampleRate() const { return sampleRate_; }
  float smoothedLowEnable() const { return lowEnable_; }
  float smoothedHighEnable() const { return highEnable_; }
  float smoothedLowHz() const { return lowHz_; }
  float smoothedHighHz() const { return highHz_; }
  // The left channel's sections.
  const dsp::Biquad& highPass() const { return highPass_[0]; }
  const dsp::Biquad& lowPass() const { return lowPass_[0]; }
  const StageProbe& lowProbe() const { return lowProbe_; }
  const StageProbe& highProbe() const { return highProbe_; }
  // Whether the low cut's and the high cut's filters rested on the last sample.
  bool lowResting() const { return lowResting_; }
  bool highResting() const { return highResting_; }

 private:
  void processActive(float& L, float& R, const CutSettings& s, float& listenL, float& listenR);
  // The block form's steady path where it applies (see process); false, having done nothing,
  // where it does not.
  bool steadyBlock(float* L, float* R, int n, const CutSettings& s, float* listenL,
                   float* listenR);
  // Up to kSpan samples of the steady path, and the stretch [k, end) of them through the
  // filters with the coefficients in place and each sample's crossfades.
  static constexpr int kSpan = 64;
  void steadySpan(float* L, float* R, int n, const CutSettings& s, float* listenL,
                  float* listenR);
  void filterSpan(float* L, float* R, int k, int end, const float* lowFade,
                  const float* highFade, int cut, float* listenL, float* listenR);
  // A sample with both cuts resting: the crossfades stay at 0, the frequencies glide on, the
  // input passes (a -0 comes out as +0, as the crossfade's sum makes it).
  void rest(float& L, float& R, const CutSettings& s, float& listenL, float& listenR) {
    lowProbe_.record(s.lowEnabled, s.lowHz, s.listenCut == 0);
    highProbe_.record(s.highEnabled, s.highHz, s.listenCut == 1);
    listenL = listenR = 0.0f;
    dsp::smoothToward(lowHz_, std::clamp(s.lowHz, kLowCutMinHz, kLowCutMaxHz), smoothing_);
    dsp::smoothToward(highHz_, std::clamp(s.highHz, kHighCutMinHz, kHighCutMaxHz), smoothing_);
    if (counter_++ >= kRedesignPeriod - 1) {
      counter_ = 0;
      stale_ = true;  // designed again when a cut comes back
    }
    restChannel(0, L, listenL, s.listenCut);
    restChannel(1, R, listenR, s.listenCut);
  }
  void restBlock(float* L, float* R, int n, const CutSettings& s, float* listenL, float* listenR) {
    if (n <= 0) return;
    for (int k = 0; k < n; ++k) {
      lowProbe_.record(s.lowEnabled, s.lowHz, s.listenCut == 0);
      highProbe_.record(s.highEnabled, s.highHz, s.listenCut == 1);
    }
    dsp::smoothTowardTimes(lowHz_, std::clamp(s.lowHz, kLowCutMinHz, kLowCutMaxHz), smoothing_, n);
    dsp::smoothTowardTimes(highHz_, std::clamp(s.highHz, kHighCutMinHz, kHighCutMaxHz), smoothing_,
                           n);
    int counter = counter_;
    for (int k = 0; k < n; ++k) {
      if (counter++ >= kRedesignPeriod - 1) {
        counter = 0;
        stale_ = true;  // designed again when a cut comes back
      }
    }
    counter_ = counter;
    for (int k = 0; k < n; ++k) {
      listenL[k] = listenR[k] = 0.0f;
      restChannel(0, L[k], listenL[k], s.listenCut);
      restChannel(1, R[k], listenR[k], s.listenCut);
    }
  }
  void restChannel(int ch, float& x, float& listen, int cut) {
    if (!std::isfinite(x)) {
      highPass_[ch].clearState();
      lowPass_[ch].clearState();
      return;
    }
    const float y = x + 0.0f;
    if (cut == 0) listen = x - y;
    x = y;
  }

  dsp::Biquad highPass_[2];
  dsp::Biquad lowPass_[2];
  float lowEnable_ = 0.0f;
  float highEnable_ = 0.0f;
  float smoothing_ = 0.002f;
  float lowHz_ = 80.0f;
  float highHz_ = 12000.0f;
  double sampleRate_ = 48000.0;
  int counter_ = 0;
  StageProbe lowProbe_;
  StageProbe highProbe_;
  bool lowResting_ = true, highResting_ = true;
  // The frequencies and rate the filters were last designed for; designed_ is false until then.
  bool designed_ = false;
  float designedLowHz_ = 0.0f, designedHighHz_ = 0.0f;
  double designedRate_ = 0.0;
  bool stale_ = false;  // redesigns were skipped while both cuts rested
};

}  // namespace sorvex
