#pragma once
// The leveling section: leveler or upward mode, gate, expander, side-chain filter and warmth,
// with the chain's output limiter, which the chain calls on its own after the effects.
//
// Same stage shape as stage_control.h, with its own settings record. Prepared on the control
// thread, processed on the audio thread.
//
// Placeholder state: the stage passes audio through unchanged.

#include "engine/stages/stage_probe.h"
#include "engine/stages/true_peak_limiter.h"

namespace sorvex {

// Per-block leveling settings, filled by the chain from the snapshot and by the editor for
// preview requests.
struct DynamicsSettings {
  float threshold = -18.0f;  // dB
  float ratio = 4.0f;
  float attack = 10.0f;    // ms
  float release = 120.0f;  // ms
  float knee = 6.0f;       // dB
  float makeup = 0.0f;     // dB
  float mix = 100.0f;      // percent
  bool levelerOff = false;
  bool upward = false;
  bool dynamicsListen = false;
  float hold = 0.0f;             // ms
  float gateThreshold = -55.0f;  // dB
  float expandRatio = 2.0f;
  float sidechainHz = 100.0f;
  float limitCeiling = 0.0f;  // dB
  float warmth = 15.0f;       // percent
  bool gateOn = false;
  bool expandOn = false;
  bool sidechainOn = false;
  bool limitOn = false;
  bool warmthOn = false;
  bool declipActive = false;
  bool limiterRun = false;
};

// True when every field of the two records is equal; floats compare by value, so a NaN never
// equals anything.
bool equalDynamicsSettings(const DynamicsSettings& a, const DynamicsSettings& b);

class DynamicsStage {
 public:
  void prepare(double sampleRate) {
    sampleRate_ = sampleRate > 1.0 ? sampleRate : 1.0;
    limiter_.prepare(sampleRate_);
    probe_.reset();
  }

  // The reference pair passes through untouched.
  void process(float& L, float& R, float& refL, float& refR, const DynamicsSettings& s) {
    (void)L;
    (void)R;
    (void)refL;
    (void)refR;
    probe_.record(!s.levelerOff, s.threshold, s.dynamicsListen);
  }

  // The leveling adds no delay; the limiter's look-ahead is its own term of the latency.
  int latency() const { return 0; }
  // Back to the state after prepare, limiter included.
  void reset() { limiter_.reset(); }

  TruePeakLimiter& limiter() { return limiter_; }
  const TruePeakLimiter& limiter() const { return limiter_; }
  double sampleRate() const { return sampleRate_; }
  // enabledCalls counts samples with the leveler on.
  const StageProbe& probe() const { return probe_; }

 private:
  TruePeakLimiter limiter_;
  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

}  // namespace sorvex
