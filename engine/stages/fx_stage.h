#pragma once
// The effects after the dynamics stage, in this order: a reverb (eight parallel combs and four
// series all-passes per channel, the classic 44.1 kHz tuning with the right channel 23 samples
// longer) fed through a 3 to 38 ms pre-delay; a widener that synthesises a side signal from two
// short delays of the mid; a feedback delay of 40 ms to 1 s with a low-pass in its loop, whose
// echo crossfades to the new tap over 30 ms when the time changes. The
// chain hands it the twelve effect values (each a percentage x 0.01) and the four switches once
// per block and calls it only while nothing is being listened to, so its state freezes then.
//
// Threads: prepare (which sizes every line) on the control thread; setupBlock and process on
// the audio thread, with no allocation. Invariants: with fx_on off and the amounts settled the
// pair passes unchanged; the delay loop gain stays below 0.72, so echoes always die away; a
// non-finite input sample passes unchanged and silences every line, so the next finite sample
// comes out finite.
//
// Resting: once the reverb (with its pre-delay) gets no input and every value in its lines and
// filters is exactly +0, it would compute nothing but +0 until it is fed again, so it stops
// computing until then; its contribution is still that +0 times its amount (the amount glides
// on; a one-pole glide toward 0 stops just short of it once its steps flush to zero). A line of
// zeros reads the same from any position, so only the room and damping glides and the
// pre-delay's size glide move meanwhile.
// Likewise, once the delay gets no input and its lines hold only +0, they are neither read nor
// written for as long as the loop filters (which run on, with their glides and the time's
// crossfade) feed them only +0. Either section
// wakes in exactly the state it would have reached by running: the output is the same bit for
// bit. The widener's line always runs; its
// side is left unread while it is scaled by exactly 0 and cannot change the sample.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/stages/stage_probe.h"
#include "params/settings_snapshot.h"

namespace sorvex {

// The block's effect values, each a percentage x 0.01 (0 to 1), and the four switches.
struct FxValues {
  float reverb = 0.0f;      // amounts of the three effects
  float stereo = 0.0f;
  float delay = 0.0f;
  float decay = 0.0f;       // reverb
  float size = 0.0f;
  float reverbTone = 0.0f;
  float width = 0.0f;       // widener
  float center = 0.0f;
  float stereoMix = 0.0f;
  float time = 0.0f;        // delay
  float feedback = 0.0f;
  float delayTone = 0.0f;
  bool fxOn = false;
  bool reverbOn = false;
  bool stereoOn = false;
  bool delayOn = false;
};

// The effects selector as the chain reads it once per block: one of the FxListen values, or
// kFxListenOff for any other.
constexpr FxListen fxListenOf(int32_t value) {
  switch (value) {
    case kFxListenReverb: case kFxListenStereo: case kFxListenDelay:
      return static_cast<FxListen>(value);
    default:
      return kFxListenOff;
  }
}

// A value that moves to a new target in a straight line over a given number of samples.
struct LinearRamp {
  float current = 0.0f;
  float target = 0.0f;
  float step = 0.0f;
  int32_t left = 0;

  void set(float value) { current = target = value, step = 0.0f, left = 0; }
  // A new target starts a ramp of `samples` (at least 1); the same target changes nothing.
  void retarget(float value, int32_t samples) {
    if (value == target) return;
    target = value;
    left = std::max<int32_t>(1, samples);
    step = (target - current) / static_cast<float>(left);
  }
  // One sample; the last step lands exactly on the target. Inline: the reverb calls it twice a
  // sample.
  void advance() {
    if (left <= 0) return;
    --left;
    current = left == 0 ? target : current + step;
  }
};

class FxReverb {
 public:
  static constexpr int kCombs = 8;
  static constexpr int kAllpasses = 4;
  static constexpr int kCombTuning[kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
  static constexpr int kAllpassTuning[kAllpasses] = {556, 441, 341, 225};
  static constexpr int kStereoSpread = 23;

  FxReverb();

  // Control thread: sizes every comb and all-pass for the rate and empties them.
  void setSampleRate(double sampleRate);
  // Empties every buffer and store, keeping the sizes. No allocation.
  void clear();

  // Block rate: the room feedback and damping glide to their targets over 10 ms.
  void setTargets(float room, float damping);
  void setGains(float wet, float width, float dry) {
    wet_ = wet;
    width_ = width;
    dry_ = dry;
  }

  // n pairs in place.
  void process(float* L, float* R, int n);
  // The most samples that process takes in one pass over the lines.
  static constexpr int kStretch = 64;

  int combLength(int channel, int comb) const {
    return static_cast<int>(length_[combLine(channel, comb)]);
  }
  int allpassLength(int channel, int allpass) const {
    return static_cast<int>(length_[allpassLine(channel, allpass)]);
  }
  // True when every buffer and filter store holds exactly +0.
  bool silent() const;
  // One sample in which a silent reverb is not run: only the room and damping glides move.
  void skipSilentSample() {
    room_.advance();
    damping_.advance();
  }

  const LinearRamp& room() const { return room_; }
  const LinearRamp& damping() const { return damping_; }

 private:
  // The 24 lines share one store: the combs of both channels first (so that their filter
  // stores sit side by side in vector lanes), then the all-passes.
  static constexpr int kCombLines = 2 * kCombs;
  static constexpr int kLines = kCombLines + 2 * kAllpasses;
  static constexpr int combLine(int channel, int comb) { return channel * kCombs + comb; }
  static constexpr int allpassLine(int channel, int allpass) {
    return kCombLines + channel * kAllpasses + allpass;
  }
  // Every line moves on by one sample together, so one shared step serves them all: a line's
  // position is index_ + step_, and at_ is where index_ lies in lines_ (an offset, not a
  // pointer, so that a copy of the reverb owns its own lines). step_ stays below span_, the
  // samples until the first line wraps; there every line takes its step into index_.
  void rebase();
  // n <= kMost samples within which no line wraps (n <= span_ - step_), each part of the
  // network over all of them in turn; step_ is left to the caller.
  template <int kMost>
  void processStretch(float* L, float* R, int n);

  LinearRamp room_;
  LinearRamp damping_;
  std::vector<float> lines_;
  size_t start_[kLines] = {};
  uint32_t length_[kLines] = {};
  uint32_t index_[kLines] = {};
  uint32_t at_[kLines] = {};
  uint32_t step_ = 0;
  uint32_t span_ = 1;
  alignas(16) float store_[kCombLines] = {};
  float wet_ = 1.05f;
  float width_ = 1.0f;
  float dry_ = 0.0f;
  double sampleRate_ = 44100.0;
};

class FxStage : public StageCommon {
 public:
  // Control thread: sizes every line for the rate (allocates) and empties them.
  void prepare(double sampleRate);
  // Back to the state after prepare, keeping the line sizes. No allocation.
  void reset();

  // Block rate: reverb room and damping targets, delay feedback and tone.
  void setupBlock(const FxValues& v);

  // One sample in place; with an effect listened to, the pair becomes its contribution alone.
  void process(float& L, float& R, const FxValues& v, FxListen listen);
  // n samples in place, the same bits as n calls of the one-sample form: up to kRun finite
  // samples at a time, the amounts for all of them, then the pre-delay and the reverb over all
  // of them (the reverb's lines in stretches, see FxReverb::process), then the widener, the
  // delay and the listen sample by sample.
  void process(float* L, float* R, int n, const FxValues& v, FxListen listen);
  static constexpr int kRun = FxReverb::kStretch;

  int latency() const { return 0; }

  // The pre-delay and the delay time in samples for the given size and time values (0 to 1).
  double preDelaySamples(float size) const { return (size * 0.035 + 0.003) * sampleRate_; }
  const FxReverb& reverb() const { return reverb_; }
  float reverbAmount() const { return reverbAmount_; }
  float stereoAmount() const { return stereoAmount_; }
  float delayAmount() const { return delayAmount_; }
  float delayTime() const { return delayTime_; }
  float delayFeedback() const { return feedback_; }
  // Whether the reverb and the delay are resting (silent lines, not computed).
  bool reverbResting() const { return reverbResting_; }
  bool delayResting() const { return delayResting_; }

 private:
  // The three amounts as they stand after a sample's glide.
  struct Amounts {
    float reverb, stereo, delay;
  };
  void processRun(float* L, float* R, int n, const FxValues& v, FxListen listen);
  // The reverb's part of n samples (its output before the amount), resting where it may.
  void reverbRun(const float* L, const float* R, int n, const FxValues& v, float* wL, float* wR);
  // The rest of a sample after the reverb: the widener, the delay and the listen.
  void mixSample(float& L, float& R, float wL, float wR, const Amounts& amounts,
                 const FxValues& v, FxListen listen);
  // The widener over a pair, at the stereo amount after its glide.
  void widenSample(float& L, float& R, float amount, const FxValues& v);
  // The delay fed with the widened pair, at the delay amount after its glide: its echo.
  void delaySample(float outL, float outR, float amount, const FxValues& v, float& echoL,
                   float& echoR);
  // The size as the pre-delay reads it after a sample's glide.
  float glidePreDelay(const FxValues& v);
  // The delay time's crossfade: a sample's step, and its end on the new tap.
  void stepDelayTime(const FxValues& v);
  void endDelayFade();

  FxReverb reverb_;
  std::vector<float> delayL_, delayR_;
  std::vector<float> widen_;  // the mid, read at two delays
  std::vector<float> preL_, preR_;
  uint64_t delayIndex_ = 0;
  uint64_t widenIndex_ = 0;
  uint64_t preIndex_ = 0;
  float reverbAmount_ = 0.0f;
  float reverbFeed_ = 0.0f;  // the reverb's input, gliding with its switches
  float feedStep_ = 1.0f / 480.0f;
  float stereoAmount_ = 0.0f;
  float delayAmount_ = 0.0f;
  // The delay loop's gain and low-pass coefficient as they glide, and the block's values.
  float feedback_ = 0.0f;
  float delayTone_ = 0.0f;
  float feedbackTarget_ = 0.0f;
  float delayToneTarget_ = 0.02f;
  bool loopPrimed_ = false;
  float delayTime_ = 0.0f;
  float lastSide_ = 0.0f;
  float loopL_ = 0.0f;
  float loopR_ = 0.0f;
  float smoothing_ = 0.0f;
  // Resting sections, and the samples each has run in a row without input (for the delay: with
  // only +0 written to its lines).
  bool reverbResting_ = true;
  bool delayResting_ = true;
  uint64_t reverbQuiet_ = 0;
  uint64_t delayQuiet_ = 0;
  // The delay time value whose target is delayTimeTarget_ (in samples), and the crossfade from
  // the tap at delayTime_ to the one at nextDelayTime_ (0: none running).
  bool delayTimeKnown_ = false;
  float delayTimeValue_ = 0.0f;
  float delayTimeTarget_ = 0.0f;
  float nextDelayTime_ = 0.0f;
  float delayFade_ = 0.0f;
  float delayFadeStep_ = 1.0f / 1440.0f;
  // The widener's width, center and mix, and the pre-delay's size, as they glide (each taken
  // as it is on the first sample after prepare or reset).
  bool widenPrimed_ = false;
  float widenWidth_ = 0.0f, widenCenter_ = 0.0f, widenMix_ = 0.0f;
  float controlStep_ = 1.0f / 960.0f;  // the step of a glide across 0 to 1 in 20 ms
  bool preDelayPrimed_ = false;
  float preDelaySize_ = 0.0f;
  float preDelayStep_ = 1.0f / 12000.0f;
  // Samples until the widener line holds no mid of 1e37 or more (whose side could overflow).
  size_t hugeMidLeft_ = 0;
};

}  // namespace sorvex
