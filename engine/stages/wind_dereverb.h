#pragma once
// The two spectral repair stages of the chain: wind-rumble reduction and de-reverb. Both take
// the working pair and the reference pair once per sample, with their enable flag, their amount
// (0 to 1) and their listen flag, which makes the output the part the stage removed.
//
// Both work on 2048-sample frames and delay the working pair and the reference pair by exactly
// 2048 samples at every rate, enabled or not, so the output is silent for the first 2048
// samples after prepare.
//
// Placeholder state: the spectral frames are not built yet, so the processed signal is the
// delayed input itself and a listened stage (delayed input - output) is silent.

#include "engine/dsp/frame_delay.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

class WindStage {
 public:
  // Samples by which the stage delays audio and the reference pair.
  static constexpr int kLatency = 2048;

  // Control thread: sizes and clears the delay line.
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    delay_.prepare(kLatency);
    probe_.reset();
  }

  void process(float& L, float& R, float& refL, float& refR, bool enabled, float amount,
               bool listen) {
    probe_.record(enabled, amount, listen);
    const dsp::ChainFrame delayed = delay_.process({L, R, refL, refR});
    L = delayed.l;
    R = delayed.r;
    if (listen) {
      L = delayed.l - L;
      R = delayed.r - R;
    }
    refL = delayed.refL;
    refR = delayed.refR;
  }

  int latency() const { return kLatency; }
  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  dsp::FrameDelay delay_;
  StageProbe probe_;
};

class DereverbStage {
 public:
  // Samples by which the stage delays audio and the reference pair.
  static constexpr int kLatency = 2048;

  // Control thread: sizes and clears the delay line.
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    delay_.prepare(kLatency);
    probe_.reset();
  }

  void process(float& L, float& R, float& refL, float& refR, bool enabled, float amount,
               bool listen) {
    probe_.record(enabled, amount, listen);
    const dsp::ChainFrame delayed = delay_.process({L, R, refL, refR});
    L = delayed.l;
    R = delayed.r;
    if (listen) {
      L = delayed.l - L;
      R = delayed.r - R;
    }
    refL = delayed.refL;
    refR = delayed.refR;
  }

  int latency() const { return kLatency; }
  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  dsp::FrameDelay delay_;
  StageProbe probe_;
};

}  // namespace sorvex
