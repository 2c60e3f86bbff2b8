#include "engine/chain/processing_chain.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "engine/chain/chain_taps.h"
#include "platform/os/denormals.h"
#include "engine/dsp/smoothing.h"

namespace sorvex {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Which stages may run for the block, from the switches and the listen value. Listening to a
// stage keeps every stage before it running and turns off the stages after it, from De-music
// to the cuts, so that the listened part reaches the output without later repairs.
struct StageSwitches {
  bool wind, declick, debreath, deplosive, dehum, dereverb, deess, declip;
  bool timbre, eq, lowCut, highCut;
  bool limiterRun, limiter;
};

bool listenIn(int32_t listen, std::initializer_list<int32_t> values) {
  return std::find(values.begin(), values.end(), listen) != values.end();
}

StageSwitches stageSwitches(const SettingsSnapshot& s) {
  const int32_t l = s.listenStage;
  const bool cleanup = s.toggle(kCleanupOn);
  const bool shape = s.toggle(kShapeOn);
  // Listening to De-music, wind, de-click, de-breath, de-plosive, de-hum, de-reverb, de-ess or
  // de-clip (or the removed noise) turns the shaping stages off.
  const bool shapingOff = (l >= kListenClearVoice && l <= kListenDeclip) ||
                          listenIn(l, {kListenDehum, kListenDeclick, kListenWind,
                                       kListenDebreath, kListenDeplosive, kListenDemusic});
  StageSwitches w{};
  w.wind = cleanup && s.toggle(kWindOn) && !listenIn(l, {kListenClearVoice, kListenDemusic});
  w.declick = cleanup && s.toggle(kDeclickOn) &&
              !listenIn(l, {kListenClearVoice, kListenWind, kListenDemusic});
  w.debreath = cleanup && s.toggle(kDebreathOn) &&
               !listenIn(l, {kListenClearVoice, kListenDeclick, kListenWind, kListenDemusic});
  w.deplosive = cleanup && s.toggle(kDeplosiveOn) &&
                !listenIn(l, {kListenClearVoice, kListenDeclick, kListenWind, kListenDebreath,
                              kListenDemusic});
  w.dehum = cleanup && s.toggle(kDehumOn) &&
            !listenIn(l, {kListenClearVoice, kListenDeclick, kListenWind, kListenDebreath,
                          kListenDeplosive, kListenDemusic});
  w.dereverb = cleanup && s.toggle(kDereverbOn) &&
               !listenIn(l, {kListenClearVoice, kListenDehum, kListenDeclick, kListenWind,
                             kListenDebreath, kListenDeplosive, kListenDemusic});
  w.deess = cleanup && s.toggle(kDeessOn) &&
            !listenIn(l, {kListenClearVoice, kListenDereverb, kListenDehum, kListenDeclick,
                          kListenWind, kListenDebreath, kListenDeplosive, kListenDemusic});
  w.declip = cleanup && s.toggle(kDeclipOn) &&
             !listenIn(l, {kListenClearVoice, kListenDereverb, kListenDeess, kListenDehum,
                           kListenDeclick, kListenWind, kListenDebreath, kListenDeplosive,
                           kListenDemusic});
  w.timbre = shape && s.toggle(kTimbreOn) && !shapingOff;
  w.eq = shape && !shapingOff;
  w.lowCut = shape && s.toggle(kLowCutOn) && !shapingOff;
  w.highCut = shape && s.toggle(kHighCutOn) && !shapingOff;
  w.limiterRun = l == kListenOff &&
                 (s.toggle(kLevelerOn) || cleanup || shape || s.toggle(kFxOn));
  w.limiter = w.limiterRun && s.toggle(kLimitOn);
  return w;
}

DynamicsSettings dynamicsSettings(const SettingsSnapshot& s, bool limiterRun) {
  DynamicsSettings d;
  d.threshold = s.value(kThreshold);
  d.ratio = s.value(kRatio);
  d.attack = s.value(kAttack);
  d.release = s.value(kRelease);
  d.knee = s.value(kKnee);
  d.makeup = s.value(kMakeup);
  d.mix = s.value(kMix);
  d.levelerOff = s.listenStage >= 2 || !s.toggle(kLevelerOn);
  d.upward = s.toggle(kUpwardOn);
  d.dynamicsListen = s.listenStage == kListenDynamics;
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
                   s.listenStage == kListenOff;
  d.limiterRun = limiterRun;
  return d;
}

}  // namespace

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

  muteCountdown = 0;
  sampleRate_ = sampleRate;

  clean_.restart(sampleRate, modelPath, startWorker);

  // The stem is read as far behind the input as the Duvav Ezeve dry pair lags it, so that
  // De-music removes the music that was under the sample now leaving the stage.
  const double frames = static_cast<double>(port_clean_full::CleanEngine::kDryDelayFrames);
  hostTimeDelay_ = frames * clean_.frameLength() * sampleRate / clean_.engineSampleRate() +
                   clean_.resamplingMargin();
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

  meters_.prepare(sampleRate);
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
                              int n, const SettingsSnapshot& s, bool offline) {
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
  if (offline) muteCountdown = 0;

  const bool cleanup = s.toggle(kCleanupOn);
  clean_.setOffline(offline);
  clean_.setCleanup(cleanup);
  clean_.setWetAmount(s.value(kClearVoice) * 0.01f);

  const StageSwitches on = stageSwitches(s);
  const DynamicsSettings dyn = dynamicsSettings(s, on.limiterRun);

  const float eqLow = s.toggle(kEqLowOn) ? s.value(kEqLow) : 0.0f;
  const float eqMid = s.toggle(kEqMidOn) ? s.value(kEqMid) : 0.0f;
  const float eqHigh = s.toggle(kEqHighOn) ? s.value(kEqHigh) : 0.0f;

  FxValues fxv;
  for (int k = 0; k < 12; ++k) fxv.values[k] = s.value(kFxReverb + k) * 0.01f;
  fxv.fxOn = s.toggle(kFxOn);
  fxv.reverbOn = s.toggle(kFxReverbOn);
  fxv.stereoOn = s.toggle(kFxStereoOn);
  fxv.delayOn = s.toggle(kFxDelayOn);
  fx_.setupBlock(fxv);

  const int32_t listen = s.listenStage;
  const bool cleanVoiceDisabled = !s.toggle(kClearVoiceOn);
  const float windAmount = s.value(kWind) * 0.01f;
  const float declickAmount = s.value(kDeclick) * 0.01f;
  const float debreathAmount = s.value(kDebreath) * 0.01f;
  const float deplosiveAmount = s.value(kDeplosive) * 0.01f;
  const float dehumAmount = s.value(kDehum) * 0.01f;
  const float dereverbAmount = s.value(kDereverb) * 0.01f;
  const float deessAmount = s.value(kDeess) * 0.01f;
  const float declipAmount = s.value(kDeclip) * 0.01f;
  const float timbreValue = s.value(kTimbre);
  const int bandListen = (listen >= kListenEqLow && listen <= kListenEqHigh) ? listen - kListenEqLow : -1;
  const int cutListen = (listen == kListenLowCut || listen == kListenHighCut) ? listen - kListenLowCut : -1;
  const float lowCutHz = s.value(kLowCutHz);
  const float highCutHz = s.value(kHighCutHz);
  const float shapeTarget = s.toggle(kShapeMixOn) ? s.value(kShapeMix) * 0.01f : 0.0f;
  float ceiling = s.value(kLimitCeiling);
  if (fxv.fxOn) ceiling = std::min(ceiling, -1.0f);
  const float bypassTarget = (listen == kListenOff && s.bypass) ? 1.0f : 0.0f;
  const bool demusicAllowed = cleanup && !s.bypass && listen != kListenClearVoice;
  const float demusicTarget = s.demusic * 0.01f;

  const size_t lineSize = hostTimes_.size();
  const uint64_t tapWhole = static_cast<uint64_t>(std::floor(hostTimeDelay_));
  const float tapFrac = static_cast<float>(hostTimeDelay_ - static_cast<double>(tapWhole));
  const double blockHostTime = bridge_.hostTime;
  const bool audioFlowing = bridge_.audioFlowing;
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
      const uint64_t w = hostTimeWrite_;
      hostTimes_[w] = t;
      const size_t newer = static_cast<size_t>((w + lineSize - tapWhole % lineSize) % lineSize);
      const size_t older = (newer + lineSize - 1) % lineSize;
      hostTimeWrite_ = (w + 1) % lineSize;

      StemView view;
      const bool aligned = bridge_.aligned();
      view.stem = aligned ? bridge_.currentStem() : nullptr;
      view.offset = bridge_.offset();
      view.gain = static_cast<float>(bridge_.gain());

      float newL, newR, oldL = 0.0f, oldR = 0.0f;
      stemAt(view, hostTimes_[newer], newL, newR);
      if (tapFrac > 0.0f) stemAt(view, hostTimes_[older], oldL, oldR);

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
    wind_.process(L, R, refL, refR, on.wind, windAmount, listen == kListenWind);
    declick_.process(L, R, refL, refR, on.declick, declickAmount, listen == kListenDeclick);
    {
      const float beforeL = L, beforeR = R;
      debreath_.process(L, R, on.debreath, debreathAmount);
      if (listen == kListenDebreath) {
        L = beforeL - L;
        R = beforeR - R;
      }
    }
    {
      const float beforeL = L, beforeR = R;
      deplosive_.process(L, R, on.deplosive, deplosiveAmount);
      if (listen == kListenDeplosive) {
        L = beforeL - L;
        R = beforeR - R;
      }
    }
    dehum_.process(L, R, on.dehum, dehumAmount, listen == kListenDehum);
    dereverb_.process(L, R, refL, refR, on.dereverb, dereverbAmount, listen == kListenDereverb);
    deess_.process(L, R, deessAmount, on.deess, listen == kListenDeess);
    declip_.process(L, R, refL, refR, declipAmount, on.declip, listen == kListenDeclip);

    // 12.-14. Timbre, EQ and cuts.
    float dL = 0.0f, dR = 0.0f;
    timbre_.process(L, R, refL, refR, dL, dR, timbreValue, on.timbre);
    const float timbreL = L, timbreR = R;
    float bandL = 0.0f, bandR = 0.0f;
    eq_.process(L, R, eqLow, eqMid, eqHigh, on.eq, bandListen, &bandL, &bandR);
    float cutL = 0.0f, cutR = 0.0f;
    cut_.process(L, R, on.lowCut, on.highCut, lowCutHz, highCutHz, cutListen, &cutL, &cutR);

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
    dynamics_.process(L, R, dyn, refL, refR);
    meters_.afterDynamics(L, R);
    if (listen == kListenOff) fx_.process(L, R, fxv, s.fxListen);
    limiter.process(L, R, refL, refR, on.limiter, ceiling);

    // 22. Bypass crossfade to the reference pair.
    dsp::smoothToward(bypassMix_, bypassTarget, c);
    {
      const StereoPair out = bypassOutput({L, R}, {refL, refR}, bypassMix_, listen);
      L = out.l;
      R = out.r;
    }

    // 23. Silence after a timeline jump.
    if (muteCountdown > 0) {
      --muteCountdown;
      L = R = refL = refR = 0.0f;
    }

    // 24. Left first, so that on a mono bus the right result is the one that remains.
    out0[i] = static_cast<double>(L);
    out1[i] = static_cast<double>(R);

    // 25. Meters.
    meters_.outputSample(L, R, refL, refR);
  }

  meters_.endBlock(listen == kListenOff && s.toggle(kLimitOn), limiter.gain());
  preview_.publishBlock();
}

}  // namespace sorvex
