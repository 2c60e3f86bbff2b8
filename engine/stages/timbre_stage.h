#pragma once
// The timbre stage: shifts the spectral envelope of the stereo signal by up to a semitone either
// way while keeping the pitch, and crossfades between its delayed input and the shifted signal.
// It delays audio and the reference pair by its latency and hands its delayed input back to the
// chain as the dry side of the shape mix.
//
// Placeholder state: passes audio through unchanged with no latency; the delayed input is the
// input itself.

#include "engine/stages/stage_probe.h"

namespace sorvex {

class TimbreStage : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  // value: the raw timbre setting (-1 to 1), taken as semitones.
  void process(float& L, float& R, float& refL, float& refR, float& delayedL, float& delayedR,
               float value, bool enabled) {
    (void)refL;
    (void)refR;
    probe_.record(enabled, value);
    delayedL = L;
    delayedR = R;
  }

  // Samples by which the stage delays audio and the reference pair. 0 until the shifter, whose
  // latency comes from its frame design, is built.
  int latency() const { return 0; }
};

}  // namespace sorvex
