#pragma once
// The timbre stage: shifts the spectral envelope of the stereo signal by 2^(t/12), t the
// smoothed timbre value in semitones (at most one either way from the parameter), while keeping
// the pitch, and crossfades between its delayed input and the shifted signal. It gathers 128
// samples per run of the spectral shifter, delays audio and the reference pair by its latency
// D = shifter latency + 128, and keeps its delayed input, which the chain reads after each
// sample as the dry side of the shape mix.
//
// While the wet weight rests at exactly 0 with a target of 0 (disabled, or a value within
// 0.001 of 0), the shifter only takes its input into its history and computes nothing. When the
// target rises again the shifter starts afresh on that history and the wet weight is held at 0
// until its output no longer carries anything from before the restart; then it fades in. A
// stage that has had nothing but silence since its last prepare or reset does not idle, so a
// switch-on after the first blocks (hosts often run one before the settings arrive) gives
// exactly the output of a stage that ran all along.
//
// Threads: prepare allocates (control thread, never while process runs); process and reset
// allocate nothing (audio thread). Invariants after prepare: the delay ring holds D + 1 frames,
// the wet path, the dry path and the reference pair all leave D samples after they entered, and
// the first D samples of both pairs are silence. A non-finite value inside the shifter resets
// the stage, so its output is finite again from the next sample on.

#include <array>
#include <cstdint>
#include <vector>

#include "engine/dsp/frame_delay.h"
#include "engine/dsp/formant_shifter.h"
#include "engine/stages/stage_control.h"
#include "engine/stages/stage_probe.h"

namespace sorvex {

class TimbreStage : public StageCommon {
 public:
  // Samples gathered per shifter run.
  static constexpr int kBlock = 128;

  TimbreStage();

  // Sizes the shifter for the rate (a block of 0.12 s, a hop of 0.03 s, split computation) and
  // the delay ring, and resets. A rate too low for one sample per hop leaves the stage a
  // pass-through with no latency.
  void prepare(double sampleRate);

  // One sample. c.enabled: the chain's switch; c.amount: the raw timbre value (-1 to 1), taken as
  // semitones. The pair becomes the crossfade of its delayed input and the shifted signal; the
  // reference pair is delayed by latency().
  void process(float& L, float& R, float& refL, float& refR, const StageControl& c);
  // n samples with one control, exactly as n calls of the form above: L, R, refL and refR in
  // place, and dryL[i], dryR[i] the delayed input after sample i (what delayedL() and
  // delayedR() give after that call). The arrays must not overlap.
  void process(float* L, float* R, float* refL, float* refR, float* dryL, float* dryR, int n,
               const StageControl& c);

  // The stage's input of the last sample, delayed by its latency.
  float delayedL() const { return delayedL_; }
  float delayedR() const { return delayedR_; }

  // D: samples by which the stage delays audio and the reference pair.
  int latency() const { return latency_; }

  // Back to the state right after prepare; no allocation.
  void reset();

  // The glides after the last sample: the shift in semitones and the wet weight (0 to 1).
  float smoothedShift() const { return shift_; }
  float smoothedMix() const { return mix_; }
  // Whether the shifter is skipped because the wet weight rests at 0.
  bool idle() const { return idle_; }
  // The envelope factor handed to the shifter at its last run.
  float frequencyFactor() const { return shifter_.frequencyFactor; }

 private:
  struct Targets {
    float shift = 0.0f;  // semitones
    float mix = 0.0f;    // wet weight
  };
  static Targets targetsFor(const StageControl& c);
  // count samples, all in the current block; the last may complete it (the caller then runs
  // the shifter).
  void processRun(float* L, float* R, float* refL, float* refR, float* dryL, float* dryR,
                  int count, const Targets& t);
  // At the end of a block: the shifter's run (or its skip while idle); true when a non-finite
  // output reset the stage.
  bool runShifter(const Targets& t);

  dsp::SpectralShifter shifter_;
  std::array<float, kBlock> inL_{}, inR_{};
  std::array<float, kBlock> outL_{}, outR_{};
  std::vector<dsp::ChainFrame> ring_;
  uint64_t counter_ = 0;
  size_t ringPosition_ = 0;  // counter mod ring size
  int position_ = 0;
  int latency_ = 0;
  float shift_ = 0.0f;
  float mix_ = 0.0f;
  float coefficient_ = 0.001f;
  bool ready_ = false;  // prepared for a rate the shifter can work at
  bool idle_ = false;
  bool heard_ = false;  // a sample other than 0 has come in since the last reset
  uint64_t holdUntil_ = 0;  // the wet weight stays at 0 for samples before this count
  float delayedL_ = 0.0f;
  float delayedR_ = 0.0f;
};

}  // namespace sorvex
