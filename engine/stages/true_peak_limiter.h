#pragma once
// The chain's output limiter: keeps the pair below a ceiling, including the peaks between
// samples, with a fixed look-ahead of ceil(0.005 x fs) samples (at most 4094) that delays audio
// and the reference pair alike, enabled or not. The output is silent for the first look-ahead
// samples after prepare. Prepared on the control thread, processed on the audio thread.
//
// Placeholder state: the gain computation is not built yet, so the gain stays 1 and the output
// is the input delayed by exactly the look-ahead, bit for bit.

#include <cmath>

#include "engine/dsp/frame_delay.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

class TruePeakLimiter {
 public:
  // The longest look-ahead, in samples.
  static constexpr int kMaxLookAhead = 4094;

  // The look-ahead at a sample rate: ceil(0.005 x fs), at least 1 and at most kMaxLookAhead.
  static int lookAheadFor(double sampleRate) {
    const double fs = sampleRate > 1.0 ? sampleRate : 1.0;
    const double samples = std::ceil(0.005 * fs);
    return samples < kMaxLookAhead ? static_cast<int>(samples) : kMaxLookAhead;
  }

  // Control thread: sizes and clears the delay line for the rate.
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate > 1.0 ? sampleRate : 1.0;
    gain_ = 1.0f;
    lookAhead_ = lookAheadFor(sampleRate_);
    delay_.prepare(lookAhead_);
    probe_.reset();
  }

  void process(float& L, float& R, float& refL, float& refR, bool enabled, float ceilingDb) {
    probe_.record(enabled, ceilingDb);
    const dsp::ChainFrame delayed = delay_.process({L, R, refL, refR});
    const float applied = enabled ? gain_ : 1.0f;
    L = delayed.l * applied;
    R = delayed.r * applied;
    refL = delayed.refL;
    refR = delayed.refR;
  }

  // Samples by which the limiter delays audio and the reference pair.
  int lookAhead() const { return lookAhead_; }
  int latency() const { return lookAhead_; }
  // Back to the state after prepare: gain 1, the delay line silent.
  void reset() {
    gain_ = 1.0f;
    delay_.reset();
  }
  // The current gain (linear, at most 1).
  float gain() const { return gain_; }
  double sampleRate() const { return sampleRate_; }
  // The record of the last call; its value is the ceiling in dB.
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  int lookAhead_ = lookAheadFor(48000.0);
  float gain_ = 1.0f;
  dsp::FrameDelay delay_;
  StageProbe probe_;
};

}  // namespace sorvex
