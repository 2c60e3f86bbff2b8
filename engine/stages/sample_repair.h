#pragma once
// The six time-domain repair stages of the chain, in chain order: de-click, de-breath,
// de-plosive, de-hum, de-ess and de-clip. Each is called once per sample with the working pair
// in place, an enable flag and an amount from 0 to 1. Stages with a listen flag output the part
// they removed while it is set; for de-breath and de-plosive the chain forms that difference.
//
// Placeholder state: every stage passes its input through unchanged and reports no latency
// until its repair is built; a pass-through removes nothing, so a listened stage is silent.

#include "engine/stages/stage_probe.h"

namespace sorvex {

class DeclickStage {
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

  // Samples by which the stage delays audio and the reference pair.
  int lookAhead() const { return 0; }
  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

}  // namespace sorvex
