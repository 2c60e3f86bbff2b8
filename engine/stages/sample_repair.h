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

#include "engine/dsp/frame_delay.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

class DeclickStage {
 public:
  // Samples by which the stage delays audio and the reference pair.
  static constexpr int kLatency = 32;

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

class DebreathStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  void process(float& L, float& R, bool enabled, float amount) {
    (void)L;
    (void)R;
    probe_.record(enabled, amount);
  }

  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

class DeplosiveStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  void process(float& L, float& R, bool enabled, float amount) {
    (void)L;
    (void)R;
    probe_.record(enabled, amount);
  }

  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

class DehumStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  void process(float& L, float& R, bool enabled, float amount, bool listen) {
    probe_.record(enabled, amount, listen);
    const float inL = L, inR = R;
    if (listen) {
      L = inL - L;
      R = inR - R;
    }
  }

  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

class DeessStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  void process(float& L, float& R, float amount, bool enabled, bool listen) {
    probe_.record(enabled, amount, listen);
    const float inL = L, inR = R;
    if (listen) {
      L = inL - L;
      R = inR - R;
    }
  }

  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

class DeclipStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  // Also delays the reference pair by the look-ahead.
  void process(float& L, float& R, float& refL, float& refR, float amount, bool enabled,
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

  // Samples by which the stage delays audio and the reference pair. 0 until the repair, whose
  // look-ahead follows the rate, is built.
  int lookAhead() const { return 0; }
  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

}  // namespace sorvex
