#pragma once
// The chain's output limiter: keeps the pair below a ceiling, including the peaks between
// samples. A fixed look-ahead of ceil(0.005 x fs) samples (at most 4094) delays audio and the
// reference pair alike, enabled or not; when a peak enters the window the gain falls in a
// straight line that reaches what the peak needs as it leaves (no step that would click), and
// recovers with a release of 40 ms that slows to 250 ms the more the limiter works.
//
// Switching glides: the gain that is applied crossfades between unity and the limiter's gain
// over 10 ms, both ways, so a switch never steps the signal. The first sample after prepare
// takes its setting at once.
//
// Threads: prepare and reset on the control thread, process on the audio thread (no
// allocation; all state is fixed-size). Invariants: while enabled (from 10 ms after the switch)
// no output sample exceeds the ceiling; while disabled (from 10 ms after the switch) the output
// is the input delayed by exactly the look-ahead, bit for bit; the reference pair is only delayed, never scaled; the output is silent for the first
// look-ahead samples after prepare. A non-finite input sample is taken as silence, so the
// detector and the output stay finite.
//
// Once disabled and glided out the limiter only moves its delay line: peak detection, window and gain rest
// (gain 1, no limiting). The line keeps at least the last look-ahead + 31 inputs, so on the
// first enabled sample the peak detector and the window are rebuilt from the line exactly as if they had
// run all along; only the gain and the limiting amount start again from rest, and since the
// gain drops at once after such a rebuild (and after a lowered ceiling), no peak in the window
// gets past the ceiling. (At rates whose look-ahead
// leaves no room for that history, above 813 kHz, a disabled limiter runs in full.)
//
// The gain depends on the window's maximum only where that exceeds the ceiling, so a sample whose
// inter-sample peaks cannot exceed it (by a bound on the interpolators' gain over their inputs)
// enters the window as its sample peak, without filtering: the gain is the same to the bit. When
// the ceiling is lowered, the detector is rebuilt from the line before the next sample.

#include <cstdint>
#include <limits>

#include "engine/dsp/frame_delay.h"
#include "engine/dsp/true_peak.h"
#include "engine/stages/stage_control.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

class TruePeakLimiter {
 public:
  // The longest look-ahead, in samples.
  static constexpr int kMaxLookAhead = 4094;
  static constexpr float kLowestCeilingDb = -24.0f;

  // The look-ahead at a sample rate: ceil(0.005 x fs), at least 1 and at most kMaxLookAhead.
  static int lookAheadFor(double sampleRate);

  // Control thread: clears every state for the rate; the ceiling stays as set.
  void prepare(double sampleRate);
  // Back to rest at the prepared rate.
  void reset() { prepare(sampleRate_); }

  // Block rate: the ceiling in dB (0 dB until set), clamped to -24 ... 0 dB; a NaN ceiling acts
  // as the lowest one. Converted to linear here, once.
  void setCeiling(float ceilingDb);

  // One sample: the pair is limited while c.enabled and delayed, the reference pair only
  // delayed. The amount and listen flag are not read.
  void process(float& L, float& R, float& refL, float& refR, const StageControl& c);
  // n samples in place, the same bits as n calls of the one-sample form. While the limiter runs
  // settled (enabled, glided in, nothing to rebuild) and the input is finite, it takes up to 64
  // samples at a time in passes: the detector for all of them (their sums side by side), then
  // the window and the limiting amount, the release coefficients (their exponentials side by
  // side), the gain, and the delay line. Anything else goes one sample at a time.
  void process(float* L, float* R, float* refL, float* refR, int n, const StageControl& c);

  // Samples by which the limiter delays audio and the reference pair.
  int lookAhead() const { return static_cast<int>(lookAhead_); }
  int latency() const { return lookAhead(); }
  // The current gain (linear, at most 1) and the smoothed limiting amount (0 to 1).
  float gain() const { return gain_; }
  float amount() const { return amount_; }
  double sampleRate() const { return sampleRate_; }
  // The record of the last call; its value is the ceiling in dB as last set.
  const StageProbe& probe() const { return probe_; }

 private:
  static constexpr int kLineFrames = 4096;

  // Whether the next sample takes the settled path, and that path for n <= 64 finite samples.
  bool settled(bool enabled) const {
    return enabled && primed_ && mix_ == 1.0f && !resting_ && !rebuildPending_;
  }
  void processSettled(float* L, float* R, float* refL, float* refR, int n);

  // Empties the detector's history as silence, so that the inter-sample peaks of the first
  // samples after prepare count too (the interpolators read only a full history).
  void resetDetector();
  // Runs the detector and the window over the frames already in the line, so that they stand
  // where they would had they run on every one of them.
  void rebuildDetector();
  // The gain after one more sample, from the window's need A and the newest peak: a fall glides
  // down across the look-ahead (at once with atOnce), a rise follows the release. Reads and sets
  // the attack glide; reads the release coefficient.
  float nextGain(float gain, float A, float peak, bool atOnce);
  // The release coefficient per sample for a limiting amount, at the prepared rate.
  float releaseFor(float amount) const;
  // The linear ceiling at kLowestCeilingDb.
  static float lowestCeiling();

  dsp::ChainFrame line_[kLineFrames];
  dsp::SlidingMaximum window_;
  dsp::InterSamplePeak peak_;
  uint64_t count_ = 0;
  uint64_t lookAhead_ = 240;
  // The line is used as a ring of a power of two frames, the smallest that holds the look-ahead
  // and the detector's history (at most kLineFrames); ringMask_ is its size - 1.
  uint64_t ringMask_ = 511;
  bool canRest_ = true;
  static constexpr double kGlideSeconds = 0.01;

  float gain_ = 1.0f;
  // The attack glide: how far the gain falls each sample while it is above what the window
  // needs, and the samples it has for that (the look-ahead less the detector's lag).
  static constexpr uint64_t kDetectorLag = 16;
  float attackStep_ = 0.0f;
  float attackSpan_ = 224.0f;
  float mix_ = 0.0f;  // how much of gain_ is applied: glides to 1 enabled, to 0 disabled
  float mixStep_ = 1.0f / 480.0f;
  bool primed_ = false;  // false until the first sample after prepare
  float amount_ = 0.0f;
  float amountRise_ = 0.0f;
  float amountFall_ = 0.0f;
  // The release coefficient and the amount it was worked out for (NaN: not yet worked out).
  float releaseAmount_ = std::numeric_limits<float>::quiet_NaN();
  float release_ = 1.0f;
  double sampleRate_ = 48000.0;
  // The ceiling as last set, in dB, and linear.
  float ceilingDb_ = 0.0f;
  float ceiling_ = 1.0f;
  // The level at or under which the detector may take a sample's peak without filtering: the
  // ceiling (or the lowest one while no rebuild is possible); a lowered ceiling sets
  // rebuildPending_ until the detector has been rebuilt at it.
  float peakFloor_ = 1.0f;
  bool rebuildPending_ = false;
  // Set while disabled: only the delay line moves.
  bool resting_ = false;
  StageProbe probe_;
};

}  // namespace sorvex
