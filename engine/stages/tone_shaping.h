#pragma once
// The tone stages after timbre: a three-band equaliser (low shelf, peak, high shelf) and the
// low and high cuts. Each keeps its own settings record, filled by the chain once per block,
// and has the stage shape of stage_control.h otherwise; while a band or cut is listened to,
// the stage also returns the part it removed, through the listen pair. Prepared on the control
// thread, processed on the audio thread; the editor runs private instances on its UI thread.
//
// Placeholder state: both pass audio through unchanged; a listened band or cut is silent.

#include "engine/stages/stage_probe.h"

namespace sorvex {

// Per-block EQ settings.
struct EqSettings {
  bool enabled = false;
  float lowDb = 0.0f;   // each band's gain is 0 while its switch is off
  float midDb = 0.0f;
  float highDb = 0.0f;
  int listenBand = -1;  // 0 low, 1 mid, 2 high, -1 none
};

// Per-block cut settings.
struct CutSettings {
  bool lowEnabled = false;
  bool highEnabled = false;
  float lowHz = 80.0f;
  float highHz = 12000.0f;
  int listenCut = -1;  // 0 low cut, 1 high cut, -1 none
};

class EqStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  // When a band is selected, listenL and listenR receive (band input - band output).
  void process(float& L, float& R, const EqSettings& s, float& listenL, float& listenR) {
    (void)L;
    (void)R;
    probe_.record(s.enabled, s.midDb, s.listenBand >= 0 && s.listenBand <= 2);
    lastGainsDb_[0] = s.lowDb;
    lastGainsDb_[1] = s.midDb;
    lastGainsDb_[2] = s.highDb;
    listenL = 0.0f;
    listenR = 0.0f;
  }

  int latency() const { return 0; }
  void reset() {}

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

  // When a cut is selected, listenL and listenR receive what that cut removed.
  void process(float& L, float& R, const CutSettings& s, float& listenL, float& listenR) {
    (void)L;
    (void)R;
    lowProbe_.record(s.lowEnabled, s.lowHz, s.listenCut == 0);
    highProbe_.record(s.highEnabled, s.highHz, s.listenCut == 1);
    listenL = 0.0f;
    listenR = 0.0f;
  }

  int latency() const { return 0; }
  void reset() {}

  double sampleRate() const { return sampleRate_; }
  const StageProbe& lowProbe() const { return lowProbe_; }
  const StageProbe& highProbe() const { return highProbe_; }

 private:
  double sampleRate_ = 48000.0;
  StageProbe lowProbe_;
  StageProbe highProbe_;
};

}  // namespace sorvex
