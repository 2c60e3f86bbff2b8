#include "plugin/param_mirror.h"

#include <algorithm>
#include <cmath>

namespace sorvex {

// The published values pass between block processing and the mirror through these atomics, so
// neither side may end up waiting on a hidden lock.
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

namespace {

constexpr int value(int param) { return param; }
constexpr int toggle(int param) { return toggleIndex(param); }

// Amounts whose rise above zero switches on the clean-up section and the module's own toggle.
struct CleanupLink {
  int amount;
  int moduleToggle;
};
constexpr CleanupLink kCleanupLinks[] = {
    {kClearVoice, kClearVoiceOn}, {kDereverb, kDereverbOn}, {kDeess, kDeessOn},
    {kDeclip, kDeclipOn},         {kDehum, kDehumOn},       {kDeclick, kDeclickOn},
    {kWind, kWindOn},
};

// Unlike the clean-up amounts, any change of a band counts here, including one to zero or below.
struct EqBandLink {
  int band;
  int bandToggle;
};
constexpr EqBandLink kEqBandLinks[] = {
    {kEqLow, kEqLowOn}, {kEqMid, kEqMidOn}, {kEqHigh, kEqHighOn}};

// An effective value as it reads back through the parameter once the UI thread has mirrored it:
// clamped to the parameter's range, then rounded to its step as the snapshot rounds it.
float mirroredReadBack(int index, float effective) noexcept {
  const ParamSpec& spec = kParamTable[index];
  const double stored = std::clamp(static_cast<double>(effective), spec.minimum, spec.maximum);
  return static_cast<float>(roundToStep(stored, spec.step));
}

}  // namespace

SettingsSnapshot snapshotSettings(const ParamValueSource& params,
                                  const std::atomic<int32_t>& listenStage,
                                  const std::atomic<int32_t>& fxListen) noexcept {
  SettingsSnapshot s;
  for (int i = 0; i < kContinuousCount; ++i)
    s.values[i] = static_cast<float>(roundToStep(params.paramValue(i), kParamTable[i].step));
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = params.paramValue(kFirstToggle + j) >= 0.5;
  s.bypass = params.paramValue(kBypassParam) >= 0.5;
  // The De-music amount is not rounded to a step, unlike the values above.
  s.demusic = static_cast<float>(params.paramValue(kDemusicParam));
  s.listenStage = listenStage.load(std::memory_order_relaxed);
  s.fxListen = fxListen.load(std::memory_order_relaxed);
  return s;
}

float thresholdForBoost(float boost) noexcept {
  // A boost of 25 gives t = 0.25 and -54 * 0.5 - 6 = -33. The floor of -48 is reached at a boost
  // of about 60.5.
  const float t = std::clamp(0.01f * boost, 0.0f, 1.0f);
  return std::max(-54.0f * std::sqrt(t) - 6.0f, -48.0f);
}

float makeupForBoost(float boost) noexcept {
  const float t = std::clamp(0.01f * boost, 0.0f, 1.0f);
  const float threshold = std::max(-54.0f * std::sqrt(t) - 6.0f, -48.0f);
  // Within 3 of zero the curve is quadratic, and it meets the straight part at both ends: 0 at x =
  // -3 and 0.8333333 * 3 at x = 3. A boost of 25 gives x = 26.98 and 1.51 + 22.48, about 24; a
  // boost of 0 still gives about 0.62.
  const float x = -6.0206003f - threshold;
  const float knee = std::fabs(x) < 3.0f ? 0.8333333f * (x + 3.0f) * (x + 3.0f) / 12.0f
                                         : 0.8333333f * std::max(x, 0.0f);
  return std::clamp(6.0206003f * t + knee, 0.0f, 42.0f);
}

void ParamMirror::requestFullResync() noexcept {
  // Clearing the publication flag stops the mirror from writing back older values until a block
  // has published again.
  fullResync.store(true, std::memory_order_release);
  publicationFlag.store(false, std::memory_order_release);
}

SettingsSnapshot ParamMirror::processBlock(const ParamValueSource& params,
                                           const std::atomic<int32_t>& listenStage,
                                           const std::atomic<int32_t>& fxListen,
                                           float& lastDemusicAmount) noexcept {
  SettingsSnapshot s = snapshotSettings(params, listenStage, fxListen);
  applyHostRules(s, lastDemusicAmount);
  return s;
}

void ParamMirror::applyHostRules(SettingsSnapshot& s, float& lastDemusicAmount) noexcept {
  // The host's values of this block.
  const std::array<float, kContinuousCount> hv = s.values;
  const std::array<bool, kToggleCount> ht = s.toggles;
  // Taken once, so a resync requested while this block runs is kept for the next one.
  const bool resync = fullResync.exchange(false, std::memory_order_acq_rel);

  auto& ev = effectiveValues;
  auto& et = effectiveToggles;
  // Host changes of this block. A parameter that moved only to the effective value it already
  // has (exactly, or as the mirrored value reads back) is the UI thread's mirroring coming back,
  // at whatever block its idle tick happened to run: it is no change, so the effective value
  // keeps its precision and no rule fires from it. Found before any rule writes a value.
  std::array<bool, kContinuousCount> moved{};
  std::array<bool, kToggleCount> switched{};
  auto valueChanged = [&](int p) { return moved[value(p)]; };
  auto toggleChanged = [&](int p) { return switched[toggle(p)]; };

  if (resync) {
    ev = hv;
    et = ht;
  } else {
    for (int i = 0; i < kContinuousCount; ++i) {
      moved[i] = hv[i] != previousHostValues[i] && hv[i] != ev[i] &&
                 hv[i] != mirroredReadBack(i, ev[i]);
      if (moved[i]) ev[i] = hv[i];
    }
    for (int j = 0; j < kToggleCount; ++j) {
      switched[j] = ht[j] != previousHostToggles[j] && ht[j] != et[j];
      if (switched[j]) et[j] = ht[j];
    }

    const float boost = hv[value(kBoost)];
    if (valueChanged(kBoost)) {
      ev[value(kThreshold)] = thresholdForBoost(boost);
      if (ht[toggle(kAutoGain)]) {
        ev[value(kMakeup)] = makeupForBoost(boost);
        et[toggle(kLevelerOn)] = boost > 0.0f;
      } else {
        et[toggle(kLevelerOn)] = boost > 0.0f || std::fabs(ev[value(kMakeup)]) > 1e-4f;
      }
    }
    if (toggleChanged(kAutoGain) && ht[toggle(kAutoGain)])
      ev[value(kMakeup)] = makeupForBoost(boost);
    if (toggleChanged(kPunch)) {
      const bool punch = ht[toggle(kPunch)];
      ev[value(kAttack)] = punch ? 25.0f : 8.0f;
      ev[value(kRelease)] = punch ? 70.0f : 180.0f;
    }
    if (valueChanged(kTone) || toggleChanged(kScoopOn)) {
      const float c = std::clamp(0.01f * hv[value(kTone)], -1.0f, 1.0f);
      const bool scoop = ht[toggle(kScoopOn)];
      ev[value(kEqLow)] = scoop ? 6.0f * c : -6.0f * c;
      ev[value(kEqMid)] = scoop && c > 0.0f ? -6.0f * c : 0.0f;
      ev[value(kEqHigh)] = 6.0f * c;
      et[toggle(kShapeOn)] = true;
    }
    if (valueChanged(kMakeup) && std::fabs(hv[value(kMakeup)]) > 1e-4f)
      et[toggle(kLevelerOn)] = true;
    if (valueChanged(kTimbre)) {
      et[toggle(kShapeOn)] = true;
      et[toggle(kTimbreOn)] = true;
    }
    for (const CleanupLink& link : kCleanupLinks) {
      if (valueChanged(link.amount) && hv[value(link.amount)] > 0.0f) {
        et[toggle(kCleanupOn)] = true;
        et[toggle(link.moduleToggle)] = true;
      }
    }
    if (valueChanged(kDebreath)) {
      const bool on = hv[value(kDebreath)] > 0.0f;
      et[toggle(kDebreathOn)] = on;
      if (on) et[toggle(kCleanupOn)] = true;
    }
    if (valueChanged(kDeplosive) && hv[value(kDeplosive)] > 0.0f) {
      et[toggle(kDeplosiveOn)] = true;
      et[toggle(kCleanupOn)] = true;
    }
    for (const EqBandLink& link : kEqBandLinks) {
      if (valueChanged(link.band)) {
        et[toggle(kShapeOn)] = true;
        et[toggle(link.bandToggle)] = true;
      }
    }
    // A direct host change of a section switch wins over every rule above.
    for (int p : {kLevelerOn, kShapeOn, kCleanupOn})
      if (toggleChanged(p)) et[toggle(p)] = ht[toggle(p)];
  }

  if (!resync && s.demusic > 0.0f && s.demusic != lastDemusicAmount)
    et[toggle(kCleanupOn)] = true;
  lastDemusicAmount = s.demusic;

  previousHostValues = hv;
  previousHostToggles = ht;
  s.values = ev;
  s.toggles = et;

  for (int i = 0; i < kContinuousCount; ++i) {
    publishedEffectiveValues[i].exchange(ev[i], std::memory_order_relaxed);
    publishedHostValues[i].exchange(hv[i], std::memory_order_relaxed);
  }
  for (int j = 0; j < kToggleCount; ++j) {
    publishedEffectiveToggles[j].exchange(et[j], std::memory_order_relaxed);
    publishedHostToggles[j].exchange(ht[j], std::memory_order_relaxed);
  }
  publicationFlag.store(true, std::memory_order_release);
}

int ParamMirror::mirrorLinkedValues(ParamMirrorTarget& target) const {
  if (!publicationFlag.load(std::memory_order_acquire)) return 0;
  int written = 0;
  for (int i = 0; i < kContinuousCount; ++i) {
    const ParamSpec& spec = kParamTable[i];
    const float host = publishedHostValues[i].load(std::memory_order_relaxed);
    const float effective = publishedEffectiveValues[i].load(std::memory_order_relaxed);
    // The published host value is the parameter as the snapshot saw it, rounded to its step;
    // the current value is compared in the same form.
    const double current = target.paramValue(i);
    // Writes only where a rule moved the value and the parameter still holds what the block saw.
    // If it has been edited since, the newer edit stays and the next block deals with it. With
    // host -6 and effective -33, -33 is stored once; the next block then reads it as the host
    // value and the two agree.
    if (host != static_cast<float>(roundToStep(current, spec.step)) || effective == host) continue;
    const double v = std::clamp(static_cast<double>(effective), spec.minimum, spec.maximum);
    // A linked value between steps stays apart from its rounded host value; once it is in the
    // parameter there is nothing more to write.
    if (current == v) continue;
    target.storeLinkedValue(i, v);
    ++written;
  }
  for (int j = 0; j < kToggleCount; ++j) {
    const int p = kFirstToggle + j;
    const bool host = publishedHostToggles[j].load(std::memory_order_relaxed);
    const bool effective = publishedEffectiveToggles[j].load(std::memory_order_relaxed);
    // The same test for switches, with the parameter read as on from 0.5 upwards.
    if ((target.paramValue(p) >= 0.5) != host || effective == host) continue;
    target.storeLinkedValue(p, effective ? 1.0 : 0.0);
    ++written;
  }
  return written;
}

}  // namespace sorvex
