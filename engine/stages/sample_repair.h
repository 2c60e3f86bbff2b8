#pragma once
// The six time-domain repair stages of the chain, in chain order: de-click, de-breath,
// de-plosive, de-hum, de-ess and de-clip. Each is called once per sample with the working pair
// in place, an enable flag and an amount from 0 to 1. Stages with a listen flag output the part
// they removed while it is set; for de-breath and de-plosive the chain forms that difference.
//
// De-click delays the working pair and the reference pair by 32 samples at every rate, enabled
// or not; de-clip delays both by its look-ahead.
//
// Placeholder state: no repair is built yet. Each stage passes its input through (de-click
// delayed by its 32 samples); a pass-through removes nothing, so a listened stage is silent.
// De-clip's look-ahead stays 0 until its repair, which sets it from the rate, is built.

#include "engine/stages/delaying_stage.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

class DeclickStage : public DelayingStage<32> {};

class DebreathStage : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  void process(float& L, float& R, bool enabled, float amount) {
    (void)L;
    (void)R;
    probe_.record(enabled, amount);
  }
};

class DeplosiveStage : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  void process(float& L, float& R, bool enabled, float amount) {
    (void)L;
    (void)R;
    probe_.record(enabled, amount);
  }
};

class DehumStage : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  void process(float& L, float& R, bool enabled, float amount, bool listen) {
    probe_.record(enabled, amount, listen);
    if (listen) L = R = 0.0f;  // nothing is removed yet
  }
};

class DeessStage : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  void process(float& L, float& R, float amount, bool enabled, bool listen) {
    probe_.record(enabled, amount, listen);
    if (listen) L = R = 0.0f;  // nothing is removed yet
  }
};

class DeclipStage : public StageCommon {
 public:
  void prepare(double sampleRate) { prepareCommon(sampleRate); }

  // Also delays the reference pair by the look-ahead.
  void process(float& L, float& R, float& refL, float& refR, float amount, bool enabled,
               bool listen) {
    (void)refL;
    (void)refR;
    probe_.record(enabled, amount, listen);
    if (listen) L = R = 0.0f;  // nothing is removed yet
  }

  // Samples by which the stage delays audio and the reference pair. 0 until the repair, whose
  // look-ahead follows the rate, is built.
  int lookAhead() const { return 0; }
};

}  // namespace sorvex
