#pragma once
// The tone stages after timbre: a three-band equaliser (low shelf, peak, high shelf) and the
// low and high cuts. Both can return the part that a selected band or cut removed.
//
// Placeholder state: both pass audio through unchanged; a listened band or cut is silent.

#include "engine/stages/stage_probe.h"

namespace sorvex {

class EqStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  // bandListen: 0 low, 1 mid, 2 high, anything else none. When a band is selected and the
  // listen pair is given, it receives (band input - band output).
  void process(float& L, float& R, float lowDb, float midDb, float highDb, bool enabled,
               int bandListen, float* listenL, float* listenR) {
    (void)L;
    (void)R;
    probe_.record(enabled, midDb, bandListen >= 0 && bandListen <= 2);
    lastGainsDb_[0] = lowDb;
    lastGainsDb_[1] = midDb;
    lastGainsDb_[2] = highDb;
    if (listenL) *listenL = 0.0f;
    if (listenR) *listenR = 0.0f;
  }

  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }
  // The band gains (dB) of the last call: low, mid, high.
  const float* lastGainsDb() const { return lastGainsDb_; }

 private:
  double sampleRate_ = 48000.0;
  float lastGainsDb_[3] = {0.0f, 0.0f, 0.0f};
  StageProbe probe_;
};

class CutStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    lowProbe_.reset();
    highProbe_.reset();
  }

  // cutListen: 0 low cut, 1 high cut, anything else none. When a cut is selected and the
  // listen pair is given, it receives what that cut removed.
  void process(float& L, float& R, bool lowEnable, bool highEnable, float lowHz, float highHz,
               int cutListen, float* listenL, float* listenR) {
    (void)L;
    (void)R;
    lowProbe_.record(lowEnable, lowHz, cutListen == 0);
    highProbe_.record(highEnable, highHz, cutListen == 1);
    if (listenL) *listenL = 0.0f;
    if (listenR) *listenR = 0.0f;
  }

  double sampleRate() const { return sampleRate_; }
  const StageProbe& lowProbe() const { return lowProbe_; }
  const StageProbe& highProbe() const { return highProbe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe lowProbe_;
  StageProbe highProbe_;
};

}  // namespace sorvex
