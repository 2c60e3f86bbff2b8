#pragma once
// The two spectral repair stages of the chain: wind-rumble reduction and de-reverb. Both take
// the working pair and the reference pair once per sample, with their enable flag, their amount
// (0 to 1) and their listen flag, which makes the output the part the stage removed.
//
// Placeholder state: both stages pass audio and reference through unchanged and report no
// latency until their spectral frames are built.

#include "engine/stages/stage_probe.h"

namespace sorvex {

class WindStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  void process(float& L, float& R, float& refL, float& refR, bool enabled, float amount,
               bool listen) {
    (void)refL;
    (void)refR;
    probe_.record(enabled, amount, listen);
    const float inL = L, inR = R;
    if (listen) {
      L = inL - L;
      R = inR - R;
    }
  }

  // Samples by which the stage delays audio and the reference pair.
  int latency() const { return 0; }
  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

class DereverbStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  void process(float& L, float& R, float& refL, float& refR, bool enabled, float amount,
               bool listen) {
    (void)refL;
    (void)refR;
    probe_.record(enabled, amount, listen);
    const float inL = L, inR = R;
    if (listen) {
      L = inL - L;
      R = inR - R;
    }
  }

  int latency() const { return 0; }
  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

}  // namespace sorvex
