#pragma once
// The timbre stage: shifts the spectral envelope of the stereo signal by up to a semitone either
// way while keeping the pitch, and crossfades between its delayed input and the shifted signal.
// It delays audio and the reference pair by its latency and keeps its delayed input, which the
// chain reads after each sample as the dry side of the shape mix. Prepared on the control
// thread, processed on the audio thread.
//
// Placeholder state: passes audio through unchanged with no latency; the delayed input is the
// input itself.

#include "engine/stages/stage_control.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

class TimbreStage : public StageCommon {
 public:
  void prepare(double sampleRate) {
    prepareCommon(sampleRate);
    reset();
  }

  // c.amount: the raw timbre setting (-1 to 1), taken as semitones.
  void process(float& L, float& R, float& refL, float& refR, const StageControl& c) {
    (void)refL;
    (void)refR;
    probe_.record(c.enabled, c.amount);
    delayedL_ = L;
    delayedR_ = R;
  }

  // The stage's input of the last call, delayed by its latency.
  float delayedL() const { return delayedL_; }
  float delayedR() const { return delayedR_; }

  // Samples by which the stage delays audio and the reference pair. 0 until the shifter, whose
  // latency comes from its frame design, is built.
  int latency() const { return 0; }
  void reset() { delayedL_ = delayedR_ = 0.0f; }

 private:
  float delayedL_ = 0.0f;
  float delayedR_ = 0.0f;
};

}  // namespace sorvex
