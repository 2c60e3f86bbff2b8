#pragma once
// The per-block frozen settings that the shell builds for every audio block and the
// processing chain reads. A plain value: built on the audio thread (or any thread, for the
// editor's copies) and read there; values are already rounded to their parameter's step.

#include <array>
#include <cstdint>

#include "params/param_table.h"

namespace sorvex {

// The stage that the listen selector taps.
enum ListenStage : int32_t {
  kListenOff = 0,
  kListenDynamics = 1,
  kListenTone = 2,
  kListenTimbre = 3,
  kListenClearVoice = 4,
  kListenDereverb = 5,
  kListenDeess = 6,
  kListenDeclip = 7,
  kListenEqLow = 8,
  kListenEqMid = 9,
  kListenEqHigh = 10,
  kListenLowCut = 11,
  kListenHighCut = 12,
  kListenShapeMix = 13,
  kListenDehum = 14,
  kListenDeclick = 15,
  kListenWind = 16,
  kListenDebreath = 18,
  kListenDeplosive = 19,
  kListenDemusic = 20,
};

// The listen value as the chain reads it: one of the values above, or kListenOff for any other.
constexpr ListenStage listenStageOf(int32_t value) {
  switch (value) {
    case kListenDynamics: case kListenTone: case kListenTimbre: case kListenClearVoice:
    case kListenDereverb: case kListenDeess: case kListenDeclip: case kListenEqLow:
    case kListenEqMid: case kListenEqHigh: case kListenLowCut: case kListenHighCut:
    case kListenShapeMix: case kListenDehum: case kListenDeclick: case kListenWind:
    case kListenDebreath: case kListenDeplosive: case kListenDemusic:
      return static_cast<ListenStage>(value);
    default:
      return kListenOff;
  }
}

// Which effect the effects stage lets the user hear alone.
enum FxListen : int32_t { kFxListenOff = 0, kFxListenReverb = 1, kFxListenStereo = 2, kFxListenDelay = 3 };

struct SettingsSnapshot {
  std::array<float, kContinuousCount> values{};  // parameters 0-42, rounded to their steps
  std::array<bool, kToggleCount> toggles{};      // element j is parameter 43 + j
  float demusic = 0.0f;                          // parameter 76, not rounded
  bool bypass = false;                           // parameter 75 >= 0.5
  int32_t listenStage = kListenOff;
  int32_t fxListen = kFxListenOff;

  float value(int param) const { return values[param]; }
  bool toggle(int param) const { return toggles[toggleIndex(param)]; }
};

}  // namespace sorvex
