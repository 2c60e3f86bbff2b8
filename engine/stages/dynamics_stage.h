#pragma once
// The leveling section: a program-dependent feedback leveler with soft knee, mix and makeup, or
// an upward mode that lifts quiet passages; a gate and an expander; a side-chain high-pass for
// the detector; a warmth saturator. It owns the chain's output limiter, which the chain calls on
// its own after the effects.
//
// Same stage shape as stage_control.h, with its own settings record.
// Threads: prepare and reset on the control thread, process on the audio thread (fixed-size
// state, no allocation). Invariants: the dynamics gain G is at most 0 dB in leveler mode and at
// least 0 dB in upward mode; the leveler switch glides: over 10 ms the output crossfades between
// the leveler's result and its input, both ways (the first sample after prepare takes its
// setting at once). Once glided out the pair passes bit for bit and
// nothing else is done: the detectors, gate and smoothers wait at rest, and the first sample with
// the leveler on starts from there, as after prepare (the gain starts at unity, the makeup fades
// in over about 10 ms); a non-finite input sample passes unchanged and puts the stage back at rest, so the
// next finite sample comes out finite.

#include <cstdint>
#include <limits>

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
  bool dynamicsListen = false;  // compared only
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
  bool declipActive = false;  // compared only
  bool limiterRun = false;    // the preview's limiter step
};

// True when every field of the two records is equal; floats compare by value, so a NaN never
// equals anything.
bool equalDynamicsSettings(const DynamicsSettings& a, const DynamicsSettings& b);

class DynamicsStage {
 public:
  // Control thread: back to rest for the rate, the limiter included.
  void prepare(double sampleRate);
  void reset() { prepare(sampleRate_); }

  // One sample, in place. The reference pair passes through untouched.
  void process(float& L, float& R, float& refL, float& refR, const DynamicsSettings& s);
  // n samples in place, the same bits as n calls of the one-sample form. In upward mode with
  // the leveler glided in and the input finite, up to kRun samples at a time go in passes: the
  // detectors and envelopes, then the decibels and powers of all of them (which wait on nothing
  // but the envelopes, so they run side by side), the gains, and the output with its warmth.
  // The leveler's feedback, the glides and non-finite input go one sample at a time.
  void process(float* L, float* R, float* refL, float* refR, int n, const DynamicsSettings& s);
  static constexpr int kRun = 64;

  TruePeakLimiter& limiter() { return limiter_; }
  const TruePeakLimiter& limiter() const { return limiter_; }
  double sampleRate() const { return sampleRate_; }
  // The leveling adds no delay; the limiter's look-ahead is its own term of the latency.
  int latency() const { return 0; }
  // The dynamics gain G in dB and the gate gain (linear), after the last sample.
  float gainDb() const { return gainDb_; }
  float gateGain() const { return gateGain_; }
  // enabledCalls counts samples with the leveler on.
  const StageProbe& probe() const { return probe_; }

 private:
  void rest();
  // The gate envelope above which neither the gate nor the expander acts, and the detector
  // level above which upward mode lifts nothing, each with a margin that keeps them clear of the
  // rounding of the decibels; worked out again only when their settings change. A NaN
  // threshold gives NaN, so that the decibels are always taken.
  float gateOpenAbove(const DynamicsSettings& s) {
    if (s.gateThreshold != gateFor_.threshold || s.gateOn != gateFor_.gateOn ||
        s.expandOn != gateFor_.expandOn) {
      updateGateOpenLevel(s);
    }
    return gateOpenLevel_;
  }
  float liftAbove(const DynamicsSettings& s) {
    if (s.threshold != liftFor_.threshold || s.knee != liftFor_.knee) updateLiftLevel(s);
    return liftLevel_;
  }
  void updateGateOpenLevel(const DynamicsSettings& s);

  // The upward path over n <= kRun finite samples with the leveler on (one sample of the
  // one-sample form, or a settled run), pass by pass; the leveler's path, one sample.
  struct Run;
  void upwardRun(float* L, float* R, int n, const DynamicsSettings& s);
  void levelerSample(float& L, float& R, const DynamicsSettings& s);
  void detectRun(Run& u, const float* L, const float* R, int n, const DynamicsSettings& s);
  void gateTargetsRun(Run& u, int n, const DynamicsSettings& s);
  void liftTargetsRun(Run& u, int n, const DynamicsSettings& s);
  void gainsRun(Run& u, int n, const DynamicsSettings& s);
  void outputRun(const Run& u, float* L, float* R, int n, const DynamicsSettings& s);
  // The mix (0 to 1) and the warmth (percent; 0 with its switch off) for the next n samples:
  // each glides to the block's value in a straight line, end to end in 20 ms, so that turning
  // either or switching the warmth never steps the gain or the saturation; the first sample
  // after a rest takes them as they are.
  void glideOutputControls(const DynamicsSettings& s, int n, float* mix, float* warmth);
  // The coefficients that depend on the block's settings only, worked out when they change.
  void updateCoefficients(const DynamicsSettings& s);
  // 10^(db / 20), worked out again only when db differs from the value it was last worked out
  // for (a power that depends on db alone, so the cache never changes a result).
  static float linearOf(float db, float& cachedDb, float& cachedLinear);
  // The warmth saturator at an amount in percent; warmTwo on two consecutive pairs, the same
  // bits with their divides shared.
  static void warm(float& L, float& R, float amount);
  static void warmTwo(float* L, float* R, float amount);
  void updateLiftLevel(const DynamicsSettings& s);

  // The expander works under this level.
  static constexpr float kExpanderFromDb = -45.0f;

  // Set while the leveler is off: the state is at rest and nothing runs.
  bool resting_ = false;
  float blend_ = 1.0f;  // how much of the leveler is heard: glides over 10 ms on its switch
  float blendStep_ = 1.0f / 480.0f;
  bool primed_ = false;  // false until the first sample after prepare

  // Leveler state.
  float fast_ = 0.0f;     // F0, dB
  float slow_ = 0.0f;     // F1, dB
  float program_ = 0.0f;  // S, 0 to 1
  float detector_ = 0.0f; // P, linear

  TruePeakLimiter limiter_;

  float sidechainL_ = 0.0f;
  float sidechainR_ = 0.0f;
  float gateEnvelope_ = 0.0f;
  float gateGain_ = 1.0f;
  int32_t holdCounter_ = 0;
  double sampleRate_ = 48000.0;
  float gainDb_ = 0.0f;  // G
  float makeupDb_ = 0.0f;
  // The gliding mix and warmth, and whether they have been taken since the last rest.
  float mix_ = 1.0f;
  float warmth_ = 0.0f;
  bool outputPrimed_ = false;
  float outputGlideStep_ = 1.0f / 960.0f;

  // Upward attack and release, recomputed only when their milliseconds change.
  float cachedAttack_ = -1.0f;
  float cachedRelease_ = -1.0f;
  float attackCoefficient_ = 0.0f;
  float releaseCoefficient_ = 0.0f;

  // Fixed coefficients k = exp(-1 / (tau fs)), set by prepare.
  float envelopeRise_ = 0.0f, envelopeFall_ = 0.0f;
  float gateOpen_ = 0.0f, gateClose_ = 0.0f;
  float detectorRise_ = 0.0f, detectorFall_ = 0.0f;
  float programRise_ = 0.0f, programFall_ = 0.0f;
  float slowAttack_ = 0.0f;
  float makeupSmoothing_ = 0.0f;  // 1 - exp(-1 / (0.01 fs))
  // Values kept from the last sample so that they are computed only when they change: the
  // linear dynamics gain 10^(G / 20), the makeup gain, the fast release, the upward ceiling.
  float linearGain_ = 1.0f;
  float cachedMakeupDb_ = 0.0f;
  float makeupGain_ = 1.0f;
  float fastReleaseMs_ = -1.0f;
  float fastRelease_ = 0.0f;
  float cachedCeilingDb_ = 0.0f;
  float ceilingGain_ = 1.0f;
  // The upward ceiling guard's peak envelope: it takes a new peak at once (two samples ahead on a
  // rise), holds it for 50 ms (longer than the period of any audible tone) and then falls with
  // 0.3 s.
  float guardPeak_ = 0.0f;
  float guardLast_ = 0.0f;  // the last sample's peak, for the rise
  int32_t guardHold_ = 0;
  int32_t guardHoldSamples_ = 2400;
  float guardRelease_ = 0.0f;
  // The gain in dB that linearGain_ was worked out for.
  float linearGainDb_ = 0.0f;
  // The settings that gateOpenLevel_ and liftLevel_ were worked out for (a NaN threshold in
  // a fresh record: never equal, so they are worked out on first use).
  struct LevelsFor {
    float threshold = std::numeric_limits<float>::quiet_NaN();
    float knee = 0.0f;
    bool gateOn = false, expandOn = false;
  };
  LevelsFor gateFor_, liftFor_;
  float gateOpenLevel_ = 0.0f;
  float liftLevel_ = 0.0f;
  // The side-chain low-pass coefficient of the last side-chain frequency.
  float sidechainHz_ = -1.0f;
  float sidechainCoefficient_ = 0.0f;

  StageProbe probe_;
};

}  // namespace sorvex
