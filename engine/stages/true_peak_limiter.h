#pragma once
// The chain's output limiter: keeps the pair below a ceiling, including the peaks between
// samples, with a fixed look-ahead that delays audio and the reference pair alike.
//
// Placeholder state: passes audio and reference through unchanged with unity gain; the shell
// computes the look-ahead it reports from the rate.

#include "engine/stages/stage_probe.h"

namespace sorvex {

class TruePeakLimiter {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate > 1.0 ? sampleRate : 1.0;
    gain_ = 1.0f;
    probe_.reset();
  }

  void process(float& L, float& R, float& refL, float& refR, bool enabled, float ceilingDb) {
    (void)L;
    (void)R;
    (void)refL;
    (void)refR;
    probe_.record(enabled, ceilingDb);
  }

  // The current gain (linear, at most 1).
  float gain() const { return gain_; }
  double sampleRate() const { return sampleRate_; }
  // The record of the last call; its value is the ceiling in dB.
  const StageProbe& probe() const { return probe_; }

 private:
  double sampleRate_ = 48000.0;
  float gain_ = 1.0f;
  StageProbe probe_;
};

}  // namespace sorvex
