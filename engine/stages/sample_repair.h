#pragma once
// The six time-domain repair stages of the chain, in chain order: de-click, de-breath,
// de-plosive, de-hum, de-ess and de-clip. Each is called once per sample with the working pair
// in place and its StageControl (stage_control.h); while listen is set it outputs the part it
// removed. Prepared on the control thread, processed on the audio thread.
//
// De-click delays the working pair and the reference pair by 32 samples at every rate, enabled
// or not; de-clip delays both by its look-ahead.
//
// Placeholder state: no repair is built yet. Each stage passes its input through (de-click
// delayed by its 32 samples); a pass-through removes nothing, so a listened stage is silent.
// De-clip's look-ahead stays 0 until its repair, which sets it from the rate, is built.

#include "engine/stages/delaying_stage.h"
#include "engine/stages/stage_control.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

class DeclickStage : public DelayingStage<32> {};

// A stage that removes nothing yet: its result is its input and its listened part is silence.
class PassThroughRepair : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  void process(float& L, float& R, const StageControl& c) {
    probe_.record(c.enabled, c.amount, c.listen);
    if (c.listen) L = R = 0.0f;  // nothing is removed yet
  }

  int latency() const { return 0; }
  void reset() {}
};

class DebreathStage : public PassThroughRepair {};
class DeplosiveStage : public PassThroughRepair {};
class DehumStage : public PassThroughRepair {};
class DeessStage : public PassThroughRepair {};

class DeclipStage : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  // Also delays the reference pair by its latency (the look-ahead).
  void process(float& L, float& R, float& refL, float& refR, const StageControl& c) {
    (void)refL;
    (void)refR;
    probe_.record(c.enabled, c.amount, c.listen);
    if (c.listen) L = R = 0.0f;  // nothing is removed yet
  }

  // Samples by which the stage delays audio and the reference pair (its look-ahead). 0 until
  // the repair, whose look-ahead follows the rate, is built.
  int latency() const { return 0; }
  void reset() {}
};

}  // namespace sorvex
