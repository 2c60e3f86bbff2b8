#include "engine/chain/processing_chain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/chain/chain_taps.h"
#include "engine/dsp/finite.h"
#include "engine/dsp/smoothing.h"
#include "platform/os/denormals.h"

namespace sorvex {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The stages in chain order; the order of the enumerators is the chain order.
enum class ChainStage : int {
  kClearVoice, kDemusic, kWind, kDeclick, kDebreath, kDeplosive, kDehum, kDereverb, kDeess,
  kDeclip, kShaping, kDynamics, kEffects, kLimiter, kBypass,
};

// Every listen value other than off, with the stage it taps. Listening to a stage keeps every
// stage up to it running and turns off the stages after it, so that the listened part reaches
// the output without later repairs. The shaping stages form one tap point (their parts are
// taken in the shape mix); no listen value taps effects, limiter or bypass, so they run only
// while nothing is listened to.
struct ListenTap {
  ListenStage listen;
  ChainStage stage;
};
constexpr ListenTap kListenTaps[] = {
    {kListenClearVoice, ChainStage::kClearVoice}, {kListenDemusic, ChainStage::kDemusic},
    {kListenWind, ChainStage::kWind},             {kListenDeclick, ChainStage::kDeclick},
    {kListenDebreath, ChainStage::kDebreath},     {kListenDeplosive, ChainStage::kDeplosive},
    {kListenDehum, ChainStage::kDehum},           {kListenDereverb, ChainStage::kDereverb},
    {kListenDeess, ChainStage::kDeess},           {kListenDeclip, ChainStage::kDeclip},
    {kListenTimbre, ChainStage::kShaping},        {kListenTone, ChainStage::kShaping},
    {kListenEqLow, ChainStage::kShaping},         {kListenEqMid, ChainStage::kShaping},
    {kListenEqHigh, ChainStage::kShaping},        {kListenLowCut, ChainStage::kShaping},
    {kListenHighCut, ChainStage::kShaping},       {kListenShapeMix, ChainStage::kShaping},
    {kListenDynamics, ChainStage::kDynamics},
};

// Whether the listen value lets the stage run.
bool listenKeeps(ListenStage listen, ChainStage stage) {
  for (const ListenTap& tap : kListenTaps) {
    if (tap.listen == listen) return stage <= tap.stage;
  }
  return true;  // nothing is listened to
}

// Which stages may run for the block, from their switches and the listen rule.
struct StageSwitches {
  bool wind, declick, debreath, deplosive, dehum, dereverb, deess, declip;
  bool timbre, eq, lowCut, highCut;
  bool limiterRun, limiter;
};

StageSwitches stageSwitches(const SettingsSnapshot& s, ListenStage l) {
  const bool cleanup = s.toggle(kCleanupOn);
  const auto repair = [&](int toggle, ChainStage stage) {
    return cleanup && s.toggle(toggle) && listenKeeps(l, stage);
  };
  const bool shaping = s.toggle(kShapeOn) && listenKeeps(l, ChainStage::kShaping);
  StageSwitches w{};
  w.wind = repair(kWindOn, ChainStage::kWind);
  w.declick = repair(kDeclickOn, ChainStage::kDeclick);
  w.debreath = repair(kDebreathOn, ChainStage::kDebreath);
  w.deplosive = repair(kDeplosiveOn, ChainStage::kDeplosive);
  w.dehum = repair(kDehumOn, ChainStage::kDehum);
  w.dereverb = repair(kDereverbOn, ChainStage::kDereverb);
  w.deess = repair(kDeessOn, ChainStage::kDeess);
  w.declip = repair(kDeclipOn, ChainStage::kDeclip);
  w.timbre = shaping && s.toggle(kTimbreOn);
  w.eq = shaping;
  w.lowCut = shaping && s.toggle(kLowCutOn);
  w.highCut = shaping && s.toggle(kHighCutOn);
  w.limiterRun = listenKeeps(l, ChainStage::kLimiter) &&
                 (s.toggle(kLevelerOn) || cleanup || s.toggle(kShapeOn) || s.toggle(kFxOn));
  w.limiter = w.limiterRun && s.toggle(kLimitOn);
  return w;
}

// The EQ band (0 low, 1 mid, 2 high) or cut (0 low, 1 high) that a listen value selects, or -1.
int eqBandOf(ListenStage l) {
  return l == kListenEqLow ? 0 : l == kListenEqMid ? 1 : l == kListenEqHigh ? 2 : -1;
}
int cutOf(ListenStage l) { return l == kListenLowCut ? 0 : l == kListenHighCut ? 1 : -1; }

// The effects stage's values and switches under these settings.
FxValues fxValuesOf(const SettingsSnapshot& s) {
  const auto unit = [&s](Param p) { return s.value(p) * 0.01f; };
  FxValues v;
  v.reverb = unit(kFxReverb);
  v.stereo = unit(kFxStereo);
  v.delay = unit(kFxDelay);
  v.decay = unit(kFxDecay);
  v.size = unit(kFxSize);
  v.reverbTone = unit(kFxReverbTone);
  v.width = unit(kFxWidth);
  v.center = unit(kFxCenter);
  v.stereoMix = unit(kFxStereoMix);
  v.time = unit(kFxTime);
  v.feedback = unit(kFxFeedback);
  v.delayTone = unit(kFxDelayTone);
  v.fxOn = s.toggle(kFxOn);
  v.reverbOn = s.toggle(kFxReverbOn);
  v.stereoOn = s.toggle(kFxStereoOn);
  v.delayOn = s.toggle(kFxDelayOn);
  return v;
}

DynamicsSettings dynamicsSettings(const SettingsSnapshot& s, ListenStage listen,
                                  bool limiterRun) {
  DynamicsSettings d;
  d.threshold = s.value(kThreshold);
  d.ratio = s.value(kRatio);
  d.attack = s.value(kAttack);
  d.release = s.value(kRelease);
  d.knee = s.value(kKnee);
  d.makeup = s.value(kMakeup);
  d.mix = s.value(kMix);
  d.levelerOff = !listenKeeps(listen, ChainStage::kDynamics) || !s.toggle(kLevelerOn);
  d.upward = s.toggle(kUpwardOn);
  d.dynamicsListen = listen == kListenDynamics;
  d.hold = s.value(kHold);
  d.gateThreshold = s.value(kGateThreshold);
  d.expandRatio = s.value(kExpandRatio);
  d.sidechainHz = s.value(kSidechainHz);
  d.limitCeiling = s.value(kLimitCeiling);
  d.warmth = s.value(kWarmth);
  d.gateOn = s.toggle(kGateOn);
  d.expandOn = s.toggle(kExpandOn);
  d.sidechainOn = s.toggle(kSidechainOn);
  d.limitOn = s.toggle(kLimitOn);
  d.warmthOn = s.toggle(kWarmthOn);
  d.declipActive = s.toggle(kCleanupOn) && s.value(kDeclip) > 0.0f && s.toggle(kDeclipOn) &&
                   listen == kListenOff;
  d.limiterRun = limiterRun;
  return d;
}

}  // namespace

DynamicsSettings dynamicsSettingsOf(const SettingsSnapshot& s) {
  const ListenStage listen = listenStageOf(s.listenStage);
  return dynamicsSettings(s, listen, stageSwitches(s, listen).limiterRun);
}

ProcessingChain::ProcessingChain() = default;

ProcessingChain::~ProcessingChain() {
  bridge_.stop();
  preview_.stop();
  std::vector<double>().swap(hostTimes_);
  // The Duvav Ezeve engine, the first member, is destroyed last: it stops and joins its worker
  // and frees both enhancement handles.
}

void ProcessingChain::prepare(double sampleRate, const std::string& modelPath,
                              float initialShapeMix, bool startWorker) {
  preview_.invalidate();

  muteCountdown_ = 0;
  sampleRate_ = sampleRate;

  clean_.restart(sampleRate, modelPath, startWorker);

  // The stem is read as far behind the input as the Duvav Ezeve dry pair lags it, so that
  // De-music removes the music that was under the sample now leaving the stage.
  const double frames = static_cast<double>(port_clean_full::CleanEngine::kDryDelayFrames);
  hostTimeDelay_ = frames * clean_.frameLength() * sampleRate / clean_.engineSampleRate() +
                   clean_.dryMargin();
  hostTimes_.assign(static_cast<size_t>(std::ceil(hostTimeDelay_)) + 2, kNaN);
  hostTimeWrite_ = 0;

  wind_.prepare(sampleRate);
  dereverb_.prepare(sampleRate);
  declick_.prepare(sampleRate);
  debreath_.prepare(sampleRate);
  deplosive_.prepare(sampleRate);
  dehum_.prepare(sampleRate);
  deess_.prepare(sampleRate);
  declip_.prepare(sampleRate);
  timbre_.prepare(sampleRate);
  eq_.prepare(sampleRate);
  cut_.prepare(sampleRate);
  dynamics_.prepare(sampleRate);
  fx_.prepare(sampleRate);

  shapeMix_ = initialShapeMix * 0.01f;
  bypassMix_ = 0.0f;
  demusicAmount_ = 0.0f;
  smoothing_ = dsp::onePoleCoefficient(0.01, sampleRate);
  listen_ = kListenOff;
  fxListen_ = kFxListenOff;
  listenFade_ = 1.0f;
  listenHold_ = 0;
  listenPrimed_ = false;
  listenFadeStep_ = dsp::rampStep(0.005, sampleRate);

  meters_.prepare(sampleRate);
}

void ProcessingChain::reset(float initialShapeMix) {
  if (hostTimes_.empty()) return;  // not prepared: nothing to reset
  preview_.invalidate();
  muteCountdown_ = 0;

  clean_.reset();
  std::fill(hostTimes_.begin(), hostTimes_.end(), kNaN);
  hostTimeWrite_ = 0;

  wind_.reset();
  dereverb_.reset();
  declick_.reset();
  debreath_.reset();
  deplosive_.reset();
  dehum_.reset();
  deess_.reset();
  declip_.reset();
  timbre_.reset();
  eq_.reset();
  cut_.reset();
  dynamics_.reset();
  fx_.reset();

  shapeMix_ = initialShapeMix * 0.01f;
  bypassMix_ = 0.0f;
  demusicAmount_ = 0.0f;
  listen_ = kListenOff;
  fxListen_ = kFxListenOff;
  listenFade_ = 1.0f;
  listenHold_ = 0;
  listenPrimed_ = false;

  meters_.prepare(sampleRate_);
}

int ProcessingChain::latencyFor(double fs, int declipLookAhead, int timbreLatency,
                                int limiterLookAhead, int cleanFrameLength,
                                double cleanEngineRate, int fixedStageLatency) {
  const double fsW = cleanEngineRate > 0.0 ? cleanEngineRate : fs;
  const double frames = static_cast<double>(port_clean_full::CleanEngine::kDryDelayFrames);
  const long long clean = dsp::roundHalfAway(frames * cleanFrameLength * fs / fsW);
  const double hostFrame = static_cast<double>(dsp::roundHalfAway(0.01 * fs));
  const long long margin =
      fs == 48000.0 ? 0 : static_cast<long long>(std::ceil(2.0 * hostFrame / 480.0 + 2.0));
  return static_cast<int>(declipLookAhead + timbreLatency + limiterLookAhead + clean + margin +
                          fixedStageLatency);
}

int ProcessingChain::latencySamples() const {
  return latencyFor(sampleRate_, declipLookAhead(), timbreLatency(), limiterLookAhead(),
                    cleanFrameLength(), cleanEngineRate(), fixedStageLatency());
}

void ProcessingChain::stemAt(const StemView& v, double time, float& l, float& r) {
  l = 0.0f;
  r = 0.0f;
  if (v.stem == nullptr || !std::isfinite(time)) return;
  const MusicStem& stem = *v.stem;
  const double p = (time - v.offset) * static_cast<double>(stem.sampleRate);
  if (!(p >= 0.0) || p >= static_cast<double>(stem.frames)) return;
  const uint64_t j = static_cast<uint64_t>(p);
  const uint64_t j2 = std::min<uint64_t>(j + 1, stem.frames - 1);
  const float f = static_cast<float>(p - static_cast<double>(j));
  const float* music = stem.planeB.data();
  const float aL = music[2 * j], aR = music[2 * j + 1];
  const float bL = music[2 * j2], bR = music[2 * j2 + 1];
  l = v.gain * (aL + f * (bL - aL));
  r = v.gain * (aR + f * (bR - aR));
}

// What every sample of a block reads, worked out once at its start.
struct ProcessingChain::BlockPlan {
  ListenStage listen = kListenOff;
  FxListen fxListen = kFxListenOff;
  float listenFadeTarget = 1.0f;
  bool cleanVoiceDisabled = false;
  // De-music: the block's host time (read while the host moves or the input carries signal),
  // whether the stem may be removed, and by how much.
  double hostSeconds = 0.0;
  bool audioFlowing = false;
  bool demusicAllowed = false;
  float demusicTarget = 0.0f;
  float tapFraction = 0.0f;  // between the newer and the older host-time tap
  // The stem as published at the block start, and whether its samples are read: not while its
  // amount rests at 0 with nothing to glide toward, when what it would remove is a zero.
  StemView stem;
  bool readStem = false;
  StageControl wind, declick, debreath, deplosive, dehum, dereverb, deess, declip, timbre;
  EqSettings eq;
  CutSettings cuts;
  float shapeTarget = 0.0f;
  DynamicsSettings dynamics;
  FxValues fx;
  bool effectsRun = false;
  StageControl limiter;
  float ceilingDb = 0.0f;
  float bypassTarget = 0.0f;
};

ProcessingChain::BlockPlan ProcessingChain::planBlock(const double* in0, const double* in1, int n,
                                                      const SettingsSnapshot& s,
                                                      const BlockContext& block) {
  if (block.offline) {
    muteCountdown_ = 0;
  } else if (block.jumped) {
    muteCountdown_ = latencySamples();
  }
  meters_.beginBlock(block.hostSeconds, latencySamples());

  // A listen change waits, faded out, for the next block start.
  const ListenStage requestedListen = listenStageOf(s.listenStage);
  const FxListen requestedFxListen = fxListenOf(s.fxListen);
  if (!listenPrimed_) {  // the first block after prepare takes the selectors as they are
    listenPrimed_ = true;
    listen_ = requestedListen;
    fxListen_ = requestedFxListen;
  } else if (listenFade_ == 0.0f &&
             (requestedListen != listen_ || requestedFxListen != fxListen_)) {
    listen_ = requestedListen;
    fxListen_ = requestedFxListen;
    listenHold_ = limiterLookAhead();
  }
  BlockPlan p;
  const ListenStage listen = p.listen = listen_;
  p.fxListen = fxListen_;
  p.listenFadeTarget =
      requestedListen == listen_ && requestedFxListen == fxListen_ ? 1.0f : 0.0f;

  const bool cleanup = s.toggle(kCleanupOn);
  clean_.setOffline(block.offline);
  clean_.setCleanup(cleanup);
  clean_.setWetAmount(s.value(kClearVoice) * 0.01f);
  p.cleanVoiceDisabled = !s.toggle(kClearVoiceOn);

  if (s.demusic > 0.0f || listen == kListenDemusic) {
    bridge_.checkDrift(in0, in1, n, sampleRate_, block.hostSeconds, block.moving, block.offline);
  }
  p.hostSeconds = block.hostSeconds;
  p.audioFlowing = block.moving || inputCarriesSignal(in0, in1, n);
  p.demusicAllowed = cleanup && !s.bypass && listenKeeps(listen, ChainStage::kDemusic);
  p.demusicTarget = s.demusic * 0.01f;
  p.tapFraction = static_cast<float>(hostTimeDelay_ - std::floor(hostTimeDelay_));
  const PublishedStem published = bridge_.audioView();
  p.stem.stem = published.aligned ? published.stem : nullptr;
  p.stem.offset = published.offset;
  p.stem.gain = static_cast<float>(published.gain);
  if (p.stem.stem == nullptr || !p.demusicAllowed) p.demusicTarget = 0.0f;
  p.readStem = p.stem.stem != nullptr &&
               (listen == kListenDemusic || p.demusicTarget != 0.0f || demusicAmount_ != 0.0f);
  planStages(p, s);
  fx_.setupBlock(p.fx);
  dynamics_.limiter().setCeiling(p.ceilingDb);
  return p;
}

void ProcessingChain::planStages(BlockPlan& p, const SettingsSnapshot& s) {
  const ListenStage listen = p.listen;
  const StageSwitches on = stageSwitches(s, listen);
  const auto control = [&](bool enabled, int amountParam, ListenStage tap) {
    return StageControl{enabled, s.value(amountParam) * 0.01f, listen == tap};
  };
  p.wind = control(on.wind, kWind, kListenWind);
  p.declick = control(on.declick, kDeclick, kListenDeclick);
  p.debreath = control(on.debreath, kDebreath, kListenDebreath);
  p.deplosive = control(on.deplosive, kDeplosive, kListenDeplosive);
  p.dehum = control(on.dehum, kDehum, kListenDehum);
  p.dereverb = control(on.dereverb, kDereverb, kListenDereverb);
  p.deess = control(on.deess, kDeess, kListenDeess);
  p.declip = control(on.declip, kDeclip, kListenDeclip);
  p.timbre = StageControl{on.timbre, s.value(kTimbre), false};  // its raw value

  p.eq.enabled = on.eq;
  p.eq.lowDb = s.toggle(kEqLowOn) ? s.value(kEqLow) : 0.0f;
  p.eq.midDb = s.toggle(kEqMidOn) ? s.value(kEqMid) : 0.0f;
  p.eq.highDb = s.toggle(kEqHighOn) ? s.value(kEqHigh) : 0.0f;
  p.eq.listenBand = eqBandOf(listen);
  p.cuts.lowEnabled = on.lowCut;
  p.cuts.highEnabled = on.highCut;
  p.cuts.lowHz = s.value(kLowCutHz);
  p.cuts.highHz = s.value(kHighCutHz);
  p.cuts.listenCut = cutOf(listen);
  p.shapeTarget = s.toggle(kShapeMixOn) ? s.value(kShapeMix) * 0.01f : 0.0f;

  p.dynamics = dynamicsSettings(s, listen, on.limiterRun);
  p.fx = fxValuesOf(s);
  p.effectsRun = listenKeeps(listen, ChainStage::kEffects);
  p.limiter = StageControl{on.limiter, 0.0f, false};
  p.ceilingDb = s.value(kLimitCeiling);
  if (p.fx.fxOn) p.ceilingDb = std::min(p.ceilingDb, -1.0f);
  p.bypassTarget = (listenKeeps(listen, ChainStage::kBypass) && s.bypass) ? 1.0f : 0.0f;
}

// The chunk in flight: the working pair and the reference pair of up to kChunk samples, and the
// pair as it left timbre (for the meters), each part of the chain running over all of it before
// the next part starts.
struct ProcessingChain::Chunk {
  int start = 0;  // index of the chunk's first sample in the host block
  int n = 0;
  alignas(64) float L[kChunk];
  alignas(64) float R[kChunk];
  alignas(64) float refL[kChunk];
  alignas(64) float refR[kChunk];
  alignas(64) float timbreL[kChunk];
  alignas(64) float timbreR[kChunk];
};

void ProcessingChain::cleanVoiceChunk(Chunk& c, const BlockPlan& p) {
  for (int k = 0; k < c.n; ++k) {
    float dryL = 0.0f, dryR = 0.0f;
    clean_.processSample(c.L[k], c.R[k], c.refL[k], c.refR[k], p.cleanVoiceDisabled, dryL, dryR);
    if (p.listen == kListenClearVoice) {
      c.L[k] = dryL - c.L[k];
      c.R[k] = dryR - c.R[k];
    }
  }
}

// De-music removes the stem at the host time of the sample now leaving Duvav Ezeve.
void ProcessingChain::removeMusicChunk(Chunk& c, HostTimeTaps& taps, const BlockPlan& p) {
  float amount = demusicAmount_;  // in a register through the chunk: the arrays may alias it
  for (int k = 0; k < c.n; ++k) {
    const double hostTime =
        p.audioFlowing ? p.hostSeconds + static_cast<double>(c.start + k) / sampleRate_ : kNaN;
    hostTimes_[taps.write] = hostTime;
    float newL = 0.0f, newR = 0.0f, oldL = 0.0f, oldR = 0.0f;
    if (p.readStem) {
      stemAt(p.stem, hostTimes_[taps.newer], newL, newR);
      if (p.tapFraction > 0.0f) stemAt(p.stem, hostTimes_[taps.older], oldL, oldR);
    }
    taps.advance(hostTimes_.size());
    dsp::smoothToward(amount, p.demusicTarget, smoothing_);
    if (!p.readStem && p.listen != kListenDemusic) continue;  // it would take away a zero
    const float f = p.tapFraction;
    const float mL = newL * (1.0f - f) + oldL * f;
    const float mR = newR * (1.0f - f) + oldR * f;
    if (p.listen == kListenDemusic) {
      c.L[k] = mL * amount;
      c.R[k] = mR * amount;
    } else {
      c.L[k] -= mL * amount;
      c.R[k] -= mR * amount;
    }
  }
  demusicAmount_ = amount;
}

void ProcessingChain::repairChunk(Chunk& c, const BlockPlan& p) {
  wind_.process(c.L, c.R, c.refL, c.refR, c.n, p.wind);
  declick_.process(c.L, c.R, c.refL, c.refR, c.n, p.declick);
  debreath_.process(c.L, c.R, c.n, p.debreath);
  deplosive_.process(c.L, c.R, c.n, p.deplosive);
  dehum_.process(c.L, c.R, c.n, p.dehum);
  dereverb_.process(c.L, c.R, c.refL, c.refR, c.n, p.dereverb);
  deess_.process(c.L, c.R, c.n, p.deess);
  declip_.process(c.L, c.R, c.refL, c.refR, c.n, p.declip);
}

void ProcessingChain::shapeChunk(Chunk& c, const BlockPlan& p) {
  alignas(64) float delayedL[kChunk], delayedR[kChunk];
  // Timbre, with its delayed input for the shape mix.
  timbre_.process(c.L, c.R, c.refL, c.refR, delayedL, delayedR, c.n, p.timbre);
  std::copy_n(c.L, c.n, c.timbreL);
  std::copy_n(c.R, c.n, c.timbreR);
  alignas(64) float bandL[kChunk], bandR[kChunk], cutL[kChunk], cutR[kChunk];
  eq_.process(c.L, c.R, c.n, p.eq, bandL, bandR);
  cut_.process(c.L, c.R, c.n, p.cuts, cutL, cutR);

  // The shape mix against timbre's delayed input, then the shaping listen taps.
  float mix = shapeMix_;
  for (int k = 0; k < c.n; ++k) {
    dsp::smoothTowardArriving(mix, p.shapeTarget, smoothing_);
    const StereoPair out =
        shapeMixOutput({delayedL[k], delayedR[k]}, {c.timbreL[k], c.timbreR[k]},
                       {c.L[k], c.R[k]}, {bandL[k], bandR[k]}, {cutL[k], cutR[k]}, mix,
                       p.listen);
    c.L[k] = out.l;
    c.R[k] = out.r;
  }
  shapeMix_ = mix;
}

void ProcessingChain::dynamicsChunk(Chunk& c, const BlockPlan& p) {
  // What enters the dynamics stage goes to the meters and the preview history; listening to
  // the dynamics, it is the reference the stage's part is taken against.
  meters_.beforeDynamics(c.L, c.R, c.n);
  for (int k = 0; k < c.n; ++k) {
    preview_.append(c.L[k], c.R[k], c.refL[k], std::isfinite(c.refR[k]) ? c.refR[k] : c.refL[k]);
    if (p.listen == kListenDynamics) {
      c.refL[k] = c.L[k];
      c.refR[k] = c.R[k];
    }
  }
  dynamics_.process(c.L, c.R, c.refL, c.refR, c.n, p.dynamics);
  meters_.afterDynamics(c.L, c.R, c.n);
  if (p.effectsRun) fx_.process(c.L, c.R, c.n, p.fx, p.fxListen);
  dynamics_.limiter().process(c.L, c.R, c.refL, c.refR, c.n, p.limiter);
}

// The bypass crossfade, the fade of a listen change, the mute after a jump and a finite
// output; then the host's arrays (left first, so that on a mono bus the right result is the one
// that remains) and the output meters.
void ProcessingChain::outputChunk(Chunk& c, double* out0, double* out1, const BlockPlan& p) {
  // The glides and counts in registers through the chunk.
  float bypass = bypassMix_, fade = listenFade_;
  int hold = listenHold_;
  int32_t mute = muteCountdown_;
  for (int k = 0; k < c.n; ++k) {
    float L = c.L[k], R = c.R[k], refL = c.refL[k], refR = c.refR[k];
    dsp::smoothTowardArriving(bypass, p.bypassTarget, smoothing_);
    const StereoPair out = bypassOutput({L, R}, {refL, refR}, bypass, p.listen);
    L = out.l;
    R = out.r;
    if (hold > 0) {
      --hold;
    } else {
      dsp::rampToward(fade, p.listenFadeTarget, listenFadeStep_);
    }
    if (fade < 1.0f) {
      L *= fade;
      R *= fade;
    }
    if (mute > 0) {
      --mute;
      L = R = refL = refR = 0.0f;
    }
    L = dsp::finiteOrZero(L);
    R = dsp::finiteOrZero(R);
    const int i = c.start + k;
    out0[i] = static_cast<double>(L);
    out1[i] = static_cast<double>(R);
    meters_.outputSample(i, L, R, refL, refR, c.timbreL[k], c.timbreR[k]);
  }
  bypassMix_ = bypass;
  listenFade_ = fade;
  listenHold_ = hold;
  muteCountdown_ = mute;
}

void ProcessingChain::process(const double* in0, const double* in1, double* out0, double* out1,
                              int n, const SettingsSnapshot& s, const BlockContext& block) {
  if (n < 0) n = 0;
  if (hostTimes_.empty()) {
    // Not prepared yet: there is no delay line to read, so the block is silent.
    for (int i = 0; i < n; ++i) {
      out0[i] = 0.0;
      out1[i] = 0.0;
    }
    return;
  }
  os::ScopedDenormalFlush denormals;
  const BlockPlan p = planBlock(in0, in1, n, s, block);
  HostTimeTaps taps = hostTimeTaps();

  Chunk c;
  for (c.start = 0; c.start < n; c.start += kChunk) {
    c.n = std::min(kChunk, n - c.start);
    // In single precision; Duvav Ezeve also produces the reference pair.
    for (int k = 0; k < c.n; ++k) {
      c.L[k] = static_cast<float>(in0[c.start + k]);
      c.R[k] = static_cast<float>(in1[c.start + k]);
      c.refL[k] = c.refR[k] = 0.0f;
    }
    cleanVoiceChunk(c, p);
    removeMusicChunk(c, taps, p);
    repairChunk(c, p);
    shapeChunk(c, p);
    dynamicsChunk(c, p);
    outputChunk(c, out0, out1, p);
  }

  hostTimeWrite_ = taps.write;
  meters_.endBlock(n, listenKeeps(p.listen, ChainStage::kLimiter) && s.toggle(kLimitOn),
                   dynamics_.limiter().gain());
  preview_.publishBlock();

  // A smoother that met a non-finite value starts again from rest.
  if (!std::isfinite(shapeMix_)) shapeMix_ = 0.0f;
  if (!std::isfinite(bypassMix_)) bypassMix_ = 0.0f;
  if (!std::isfinite(demusicAmount_)) demusicAmount_ = 0.0f;
}

ProcessingChain::HostTimeTaps ProcessingChain::hostTimeTaps() const {
  const size_t lineSize = hostTimes_.size();
  const uint64_t tapWhole = static_cast<uint64_t>(std::floor(hostTimeDelay_));
  HostTimeTaps t;
  t.write = static_cast<size_t>(hostTimeWrite_);
  t.newer = static_cast<size_t>((t.write + lineSize - tapWhole % lineSize) % lineSize);
  t.older = t.newer == 0 ? lineSize - 1 : t.newer - 1;
  return t;
}

}  // namespace sorvex
