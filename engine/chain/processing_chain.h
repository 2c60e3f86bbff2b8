#pragma once
// The audio engine of one plug-in instance. It owns the Duvav Ezeve worker, the state of every
// processing stage, the meters, the preview renderer and the music-removal bridge, and runs
// every stage in a fixed order on the host's audio thread. A host block runs in chunks of up to
// 64 samples, each stage over the whole chunk before the next: every stage still sees its
// samples one after another with the block's controls, so the result is bit for bit that of
// running the chain sample by sample.
//
// Next to the signal being processed runs a reference pair: the untouched input, delayed at every
// point by whatever latency the stages so far have introduced, so that the two stay sample-aligned.
// Listening, metering, the preview history and the bypass crossfade use it as "dry".
//
// Nothing switches in one sample: the stages glide on their switches, and a change of the listen
// selectors fades the output out (5 ms), takes effect at the next block start and fades back in
// once the old routing has left the limiter's look-ahead.
//
// The chain reads the block's settings (SettingsSnapshot) and the block's facts (BlockContext)
// as arguments, fills one control record per stage from them at block start, and drives its
// own music-removal bridge, whose published stem it reads once at each block start (a stem
// published during a block is taken at the next). It knows no host parameter index arithmetic.
//
// The object is several megabytes in size, is never copied and lives inside the plug-in.

#include <cstdint>
#include <string>
#include <vector>

#include "demusic/music_removal_bridge.h"
#include "engine/chain/block_context.h"
#include "engine/chain/chain_taps.h"
#include "engine/clean/clean_engine.h"
#include "engine/stages/dynamics_stage.h"
#include "engine/stages/fx_stage.h"
#include "engine/stages/meters.h"
#include "engine/stages/preview_renderer.h"
#include "engine/stages/sample_repair.h"
#include "engine/stages/wind_dereverb.h"
#include "engine/stages/timbre_stage.h"
#include "engine/stages/tone_shaping.h"
#include "engine/stages/true_peak_limiter.h"
#include "params/settings_snapshot.h"

namespace sorvex {

// The dynamics stage's settings that the chain runs a block with under these settings: the
// leveler off when its switch is off or a listen taps a stage before it, de-clip's hand-over and
// whether the limiter runs. The editor's preview renders with the same record.
DynamicsSettings dynamicsSettingsOf(const SettingsSnapshot& s);

class ProcessingChain {
 public:
  // Fixed latency of the wind (2048) and de-reverb (2048) frames and of de-click (32).
  static constexpr int kFixedStageLatency =
      WindStage::kLatency + DereverbStage::kLatency + DeclickStage::kLatency;

  // The latency in samples from its terms, each a whole number of samples:
  //   de-clip look-ahead + timbre latency + the limiter's look-ahead
  //   + round(11 F fs / fsW), the Duvav Ezeve delay of 11 worker frames of F samples with the
  //     worker prepared at fsW (fs when fsW is not positive)
  //   + the resampling margin: 0 at exactly 48000 Hz, else ceil(2 round(0.01 fs) / 480 + 2)
  //   + the fixed latencies of wind, de-reverb and de-click.
  // Rounding is to nearest, halves away from zero.
  static int latencyFor(double fs, int declipLookAhead, int timbreLatency, int limiterLookAhead,
                        int cleanFrameLength, double cleanEngineRate, int fixedStageLatency);

  ProcessingChain();
  ~ProcessingChain();
  ProcessingChain(const ProcessingChain&) = delete;
  ProcessingChain& operator=(const ProcessingChain&) = delete;

  // A full reset for a sample rate: stops the Duvav Ezeve worker (started again only by
  // CleanEngine::start, or here when startWorker is set), sizes the host-time delay line and
  // prepares every stage, smoother and meter. initialShapeMix is in percent. Control thread,
  // never while process runs.
  void prepare(double sampleRate, const std::string& modelPath, float initialShapeMix,
               bool startWorker);

  // Back to the state right after prepare at the same rate and model, without allocating or
  // loading the model again: every stage, smoother, meter and the host-time line start again from
  // rest, and the Duvav Ezeve worker is stopped with its library handles back at their start
  // (CleanEngine::reset; started again by CleanEngine::start). Does nothing before the first
  // prepare. Control thread, never while process runs.
  void reset(float initialShapeMix);

  // One host block. For a mono bus the caller passes the same array as both inputs and both
  // outputs; the right result is written after the left one, so it is the one that remains.
  // The output never holds a non-finite value (such a sample becomes 0).
  // After a timeline jump in real time (block.jumped, not offline) the output is silent for one
  // latency; an offline block ends any such silence. Audio thread: allocates, locks and waits
  // for nothing, except the bounded waits for the Duvav Ezeve and De-music workers offline.
  void process(const double* in0, const double* in1, double* out0, double* out1, int n,
               const SettingsSnapshot& s, const BlockContext& block);

  // Latency terms, read from the stages after prepare.
  int declipLookAhead() const { return declip_.latency(); }
  int timbreLatency() const { return timbre_.latency(); }
  int limiterLookAhead() const { return dynamics_.limiter().latency(); }
  int fixedStageLatency() const {
    return wind_.latency() + dereverb_.latency() + declick_.latency();
  }
  int cleanFrameLength() const { return clean_.frameLength(); }
  double cleanEngineRate() const { return clean_.engineSampleRate(); }
  // The whole latency in samples, by latencyFor from the terms above: the delay between an
  // input sample and the output it becomes, which the plug-in reports to the host.
  int latencySamples() const;
  // The De-music delay in samples between an input sample and the stem read for it: the
  // Duvav Ezeve dry delay, fraction included.
  double hostTimeDelay() const { return hostTimeDelay_; }
  double sampleRate() const { return sampleRate_; }
  // The smoothed shape mix, bypass and De-music amounts (0 to 1) after the last sample.
  float shapeMixLevel() const { return shapeMix_; }
  float bypassLevel() const { return bypassMix_; }
  float demusicLevel() const { return demusicAmount_; }
  // Samples of silence still to come after a timeline jump.
  int32_t muteRemaining() const { return muteCountdown_; }

  port_clean_full::CleanEngine& cleanEngine() { return clean_; }
  const port_clean_full::CleanEngine& cleanEngine() const { return clean_; }
  MusicRemovalBridge& bridge() { return bridge_; }
  const MusicRemovalBridge& bridge() const { return bridge_; }
  const ChainMeters& meters() const { return meters_; }
  // The block-statistics reader (the level meters) moves the ring's read index.
  ChainMeters& meters() { return meters_; }
  PreviewRenderer& preview() { return preview_; }
  const PreviewRenderer& preview() const { return preview_; }

  // The stages, read-only, for what they publish about themselves.
  const WindStage& wind() const { return wind_; }
  const DereverbStage& dereverb() const { return dereverb_; }
  const DeclickStage& declick() const { return declick_; }
  const DebreathStage& debreath() const { return debreath_; }
  const DeplosiveStage& deplosive() const { return deplosive_; }
  const DehumStage& dehum() const { return dehum_; }
  const DeessStage& deess() const { return deess_; }
  const DeclipStage& declip() const { return declip_; }
  const TimbreStage& timbre() const { return timbre_; }
  const EqStage& eq() const { return eq_; }
  const CutStage& cut() const { return cut_; }
  const DynamicsStage& dynamics() const { return dynamics_; }
  const FxStage& fx() const { return fx_; }

 private:
  // The stem sample that De-music removes at a host time, from one consistent read of the
  // bridge's published values.
  struct StemView {
    const MusicStem* stem = nullptr;
    double offset = 0.0;
    float gain = 1.0f;
  };
  static void stemAt(const StemView& v, double time, float& l, float& r);

  // What every sample of a block reads, worked out once at its start.
  struct BlockPlan;
  // The host-time line's write index and the two taps that read the stem's host time (whole
  // part of the delay, and one older); each moves on by one a sample, wrapping at the end.
  struct HostTimeTaps {
    size_t write = 0, newer = 0, older = 0;
    void advance(size_t lineSize) {
      if (++write == lineSize) write = 0;
      if (++newer == lineSize) newer = 0;
      if (++older == lineSize) older = 0;
    }
  };
  HostTimeTaps hostTimeTaps() const;

  // The block start: the mute after a jump, the listen selectors, the engines' settings and
  // the control record of every stage (planStages).
  BlockPlan planBlock(const double* in0, const double* in1, int n, const SettingsSnapshot& s,
                      const BlockContext& block);
  // The stages' records of the plan, under these settings and the plan's listen selector.
  static void planStages(BlockPlan& p, const SettingsSnapshot& s);
  // The chunk in flight (kChunk samples at most) and the parts of the chain, in chain order,
  // each over the whole chunk in place: the working pair and the reference pair.
  static constexpr int kChunk = 64;
  struct Chunk;
  void cleanVoiceChunk(Chunk& c, const BlockPlan& p);
  void removeMusicChunk(Chunk& c, HostTimeTaps& taps, const BlockPlan& p);
  void repairChunk(Chunk& c, const BlockPlan& p);
  // Timbre, EQ, cuts and the shape mix; the pair as timbre left it is kept for the meters.
  void shapeChunk(Chunk& c, const BlockPlan& p);
  // Meters and preview history, dynamics, effects and the limiter.
  void dynamicsChunk(Chunk& c, const BlockPlan& p);
  // Bypass crossfade, the fade of a listen change, the mute after a jump, finite output, the
  // host's arrays and the output meters.
  void outputChunk(Chunk& c, double* out0, double* out1, const BlockPlan& p);

  port_clean_full::CleanEngine clean_;

  WindStage wind_;
  DereverbStage dereverb_;
  DeclickStage declick_;
  DebreathStage debreath_;
  DeplosiveStage deplosive_;
  DehumStage dehum_;
  DeessStage deess_;
  DeclipStage declip_;

  TimbreStage timbre_;

  EqStage eq_;
  CutStage cut_;

  DynamicsStage dynamics_;

  FxStage fx_;

  std::vector<double> hostTimes_;  // host time of each recent input sample; NaN = unknown
  uint64_t hostTimeWrite_ = 0;
  double hostTimeDelay_ = 0.0;
  double sampleRate_ = 48000.0;
  float shapeMix_ = 1.0f;
  float bypassMix_ = 0.0f;
  float smoothing_ = 0.0f;  // one-pole coefficient for 10 ms
  // The listen selectors in force. A change fades the output out over 5 ms, takes the new
  // selectors at the next block start, waits until the old signal has left the limiter's
  // look-ahead and fades back in over 5 ms.
  ListenStage listen_ = kListenOff;
  FxListen fxListen_ = kFxListenOff;
  float listenFade_ = 1.0f;
  float listenFadeStep_ = 1.0f / 240.0f;
  int listenHold_ = 0;  // samples still to stay silent after the selectors changed
  bool listenPrimed_ = false;  // false until the first block after prepare or reset
  // Samples of silence still to come: the latency after a real-time timeline jump, cleared at
  // the start of every offline block.
  int32_t muteCountdown_ = 0;

  PreviewRenderer preview_;
  MusicRemovalBridge bridge_;
  float demusicAmount_ = 0.0f;
  ChainMeters meters_;
};

}  // namespace sorvex
