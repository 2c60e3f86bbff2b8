#pragma once
// The effects after the dynamics stage: reverb, stereo widener and feedback delay. The chain
// hands it the twelve effect values (each a percentage x 0.01) and the four switches once per
// block and calls it only while nothing is being listened to. Prepared on the control thread,
// processed on the audio thread.
//
// Placeholder state: passes audio through unchanged; an effect listened alone is silent.

#include <array>

#include "engine/stages/stage_probe.h"

namespace sorvex {

// The block's effect values in order: reverb, stereo and delay amounts, decay, size, reverb
// tone, width, center, stereo mix, time, feedback, delay tone; then the four switches.
struct FxValues {
  std::array<float, 12> values{};
  bool fxOn = false;
  bool reverbOn = false;
  bool stereoOn = false;
  bool delayOn = false;
};

class FxStage : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  // Block-rate settings (reverb room and damping targets, delay feedback and tone).
  void setupBlock(const FxValues& v) { (void)v; }

  // fxListen: 0 off, 1 reverb, 2 stereo, 3 delay.
  void process(float& L, float& R, const FxValues& v, int fxListen) {
    probe_.record(v.fxOn, v.values[0], fxListen != 0);
    if (fxListen != 0) {
      L = 0.0f;
      R = 0.0f;
    }
  }

  int latency() const { return 0; }
  void reset() {}
};

}  // namespace sorvex
