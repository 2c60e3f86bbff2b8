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

  // Block start.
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
  const float listenFadeTarget =
      requestedListen == listen_ && requestedFxListen == fxListen_ ? 1.0f : 0.0f;
  const ListenStage listen = listen_;
  const bool cleanup = s.toggle(kCleanupOn);
  clean_.setOffline(block.offline);
  clean_.setCleanup(cleanup);
  clean_.setWetAmount(s.value(kClearVoice) * 0.01f);

  if (s.demusic > 0.0f || listen == kListenDemusic) {
    bridge_.checkDrift(in0, in1, n, sampleRate_, block.hostSeconds, block.moving, block.offline);
  }

  const StageSwitches on = stageSwitches(s, listen);
  const DynamicsSettings dyn = dynamicsSettings(s, listen, on.limiterRun);

  EqSettings eq;
  eq.enabled = on.eq;
  eq.lowDb = s.toggle(kEqLowOn) ? s.value(kEqLow) : 0.0f;
  eq.midDb = s.toggle(kEqMidOn) ? s.value(kEqMid) : 0.0f;
  eq.highDb = s.toggle(kEqHighOn) ? s.value(kEqHigh) : 0.0f;
  eq.listenBand = eqBandOf(listen);

  CutSettings cuts;
  cuts.lowEnabled = on.lowCut;
  cuts.highEnabled = on.highCut;
  cuts.lowHz = s.value(kLowCutHz);
  cuts.highHz = s.value(kHighCutHz);
  cuts.listenCut = cutOf(listen);

  const FxValues fxv = fxValuesOf(s);
  fx_.setupBlock(fxv);
  const FxListen fxListen = fxListen_;
  const bool effectsRun = listenKeeps(listen, ChainStage::kEffects);

  const auto control = [&](bool enabled, int amountParam, ListenStage tap) {
    return StageControl{enabled, s.value(amountParam) * 0.01f, listen == tap};
  };
  const StageControl wind = control(on.wind, kWind, kListenWind);
  const StageControl declick = control(on.declick, kDeclick, kListenDeclick);
  const StageControl debreath = control(on.debreath, kDebreath, kListenDebreath);
  const StageControl deplosive = control(on.deplosive, kDeplosive, kListenDeplosive);
  const StageControl dehum = control(on.dehum, kDehum, kListenDehum);
  const StageControl dereverb = control(on.dereverb, kDereverb, kListenDereverb);
  const StageControl deess = control(on.deess, kDeess, kListenDeess);
  const StageControl declip = control(on.declip, kDeclip, kListenDeclip);
  const StageControl timbre{on.timbre, s.value(kTimbre), false};  // its raw value

  const bool cleanVoiceDisabled = !s.toggle(kClearVoiceOn);
  const float shapeTarget = s.toggle(kShapeMixOn) ? s.value(kShapeMix) * 0.01f : 0.0f;
  float ceiling = s.value(kLimitCeiling);
  if (fxv.fxOn) ceiling = std::min(ceiling, -1.0f);
  const float bypassTarget = (listenKeeps(listen, ChainStage::kBypass) && s.bypass) ? 1.0f : 0.0f;
  const bool demusicAllowed = cleanup && !s.bypass && listenKeeps(listen, ChainStage::kDemusic);
  const float demusicTarget = s.demusic * 0.01f;

  const size_t lineSize = hostTimes_.size();
  const uint64_t tapWhole = static_cast<uint64_t>(std::floor(hostTimeDelay_));
  // The write index and the two taps move on by one each sample, wrapping at the line's end.
  size_t write = static_cast<size_t>(hostTimeWrite_);
  size_t newer = static_cast<size_t>((write + lineSize - tapWhole % lineSize) % lineSize);
  size_t older = newer == 0 ? lineSize - 1 : newer - 1;
  const auto advance = [lineSize](size_t& index) {
    if (++index == lineSize) index = 0;
  };
  const float tapFrac = static_cast<float>(hostTimeDelay_ - static_cast<double>(tapWhole));
  const double blockHostTime = block.hostSeconds;
  // Host times are known while the host moves or the input carries signal.
  const bool audioFlowing = block.moving || inputCarriesSignal(in0, in1, n);
  const float c = smoothing_;
  TruePeakLimiter& limiter = dynamics_.limiter();

  for (int i = 0; i < n; ++i) {
    // 1. Input, in single precision.
    float L = static_cast<float>(in0[i]);
    float R = static_cast<float>(in1[i]);
    float refL = 0.0f, refR = 0.0f;

    // 2. Duvav Ezeve; it also produces the reference pair.
    float dryL = 0.0f, dryR = 0.0f;
    clean_.processSample(L, R, refL, refR, cleanVoiceDisabled, dryL, dryR);
    if (listen == kListenClearVoice) {
      L = dryL - L;
      R = dryR - R;
    }

    // 3. De-music: the stem at the host time of the sample now leaving Duvav Ezeve.
    {
      const double t = audioFlowing ? blockHostTime + static_cast<double>(i) / sampleRate_ : kNaN;
      hostTimes_[write] = t;

      const PublishedStem published = bridge_.audioView();
      StemView view;
      view.stem = published.aligned ? published.stem : nullptr;
      view.offset = published.offset;
      view.gain = static_cast<float>(published.gain);

      float newL, newR, oldL = 0.0f, oldR = 0.0f;
      stemAt(view, hostTimes_[newer], newL, newR);
      if (tapFrac > 0.0f) stemAt(view, hostTimes_[older], oldL, oldR);
      advance(write);
      advance(newer);
      advance(older);

      const float target = (view.stem != nullptr && demusicAllowed) ? demusicTarget : 0.0f;
      dsp::smoothToward(demusicAmount_, target, c);
      const float mL = newL * (1.0f - tapFrac) + oldL * tapFrac;
      const float mR = newR * (1.0f - tapFrac) + oldR * tapFrac;
      if (listen == kListenDemusic) {
        L = mL * demusicAmount_;
        R = mR * demusicAmount_;
      } else {
        L -= mL * demusicAmount_;
        R -= mR * demusicAmount_;
      }
    }

    // 4.-11. Repair stages.
    wind_.process(L, R, refL, refR, wind);
    declick_.process(L, R, refL, refR, declick);
    debreath_.process(L, R, debreath);
    deplosive_.process(L, R, deplosive);
    dehum_.process(L, R, dehum);
    dereverb_.process(L, R, refL, refR, dereverb);
    deess_.process(L, R, deess);
    declip_.process(L, R, refL, refR, declip);

    // 12.-14. Timbre, EQ and cuts.
    timbre_.process(L, R, refL, refR, timbre);
    const float dL = timbre_.delayedL(), dR = timbre_.delayedR();
    const float timbreL = L, timbreR = R;
    float bandL = 0.0f, bandR = 0.0f;
    eq_.process(L, R, eq, bandL, bandR);
    float cutL = 0.0f, cutR = 0.0f;
    cut_.process(L, R, cuts, cutL, cutR);

    // 15. Shape mix against timbre's delayed input, then the shaping listen taps.
    dsp::smoothToward(shapeMix_, shapeTarget, c);
    {
      const StereoPair out = shapeMixOutput({dL, dR}, {timbreL, timbreR}, {L, R},
                                            {bandL, bandR}, {cutL, cutR}, shapeMix_, listen);
      L = out.l;
      R = out.r;
    }

    // 16.-18. What enters the dynamics stage: meters, preview history, dynamics listen.
    meters_.beforeDynamics(L, R);
    preview_.append(L, R, refL, std::isfinite(refR) ? refR : refL);
    if (listen == kListenDynamics) {
      refL = L;
      refR = R;
    }

    // 19.-21. Dynamics, effects and the output limiter.
    dynamics_.process(L, R, refL, refR, dyn);
    meters_.afterDynamics(L, R);
    if (effectsRun) fx_.process(L, R, fxv, fxListen);
    limiter.process(L, R, refL, refR, on.limiter, ceiling);

    // 22. Bypass crossfade to the reference pair.
    dsp::smoothToward(bypassMix_, bypassTarget, c);
    {
      const StereoPair out = bypassOutput({L, R}, {refL, refR}, bypassMix_, listen);
      L = out.l;
      R = out.r;
    }

    // The fade of a listen change.
    if (listenHold_ > 0) {
      --listenHold_;
    } else {
      dsp::rampToward(listenFade_, listenFadeTarget, listenFadeStep_);
    }
    if (listenFade_ < 1.0f) {
      L *= listenFade_;
      R *= listenFade_;
    }

    // 23. Silence after a timeline jump.
    if (muteCountdown_ > 0) {
      --muteCountdown_;
      L = R = refL = refR = 0.0f;
    }

    // 24. No non-finite value leaves the chain. Left first, so that on a mono bus the right
    // result is the one that remains.
    L = dsp::finiteOrZero(L);
    R = dsp::finiteOrZero(R);
    out0[i] = static_cast<double>(L);
    out1[i] = static_cast<double>(R);

    // 25. Meters.
    meters_.outputSample(i, L, R, refL, refR, timbreL, timbreR);
  }

  hostTimeWrite_ = write;
  meters_.endBlock(n, listenKeeps(listen, ChainStage::kLimiter) && s.toggle(kLimitOn),
                   limiter.gain());
  preview_.publishBlock();

  // A smoother that met a non-finite value starts again from rest.
  if (!std::isfinite(shapeMix_)) shapeMix_ = 0.0f;
  if (!std::isfinite(bypassMix_)) bypassMix_ = 0.0f;
  if (!std::isfinite(demusicAmount_)) demusicAmount_ = 0.0f;
}

}  // namespace sorvex
