#pragma once
// The chain's own mixing steps after the shaping stages: the shape mix with its listen taps,
// and the bypass crossfade to the reference pair. Pure functions, called on the audio thread.

#include <cstdint>

#include "params/settings_snapshot.h"

namespace sorvex {

struct StereoPair {
  float l = 0.0f;
  float r = 0.0f;
};

// The shape mix: the shaped pair blended with timbre's delayed input by s. While a shaping
// stage is listened to, the output is that stage's part of the change instead, scaled by s.
//   delayed:     timbre's own input, delayed by its latency (the dry side of the mix)
//   afterTimbre: the pair leaving timbre; afterCuts: the pair leaving the cuts
//   band, cut:   what the listened EQ band or cut removed
inline StereoPair shapeMixOutput(StereoPair delayed, StereoPair afterTimbre, StereoPair afterCuts,
                                 StereoPair band, StereoPair cut, float s, ListenStage listen) {
  StereoPair mixed{delayed.l + s * (afterCuts.l - delayed.l),
                   delayed.r + s * (afterCuts.r - delayed.r)};
  switch (listen) {
    case kListenTimbre:
      return {s * (delayed.l - afterTimbre.l), s * (delayed.r - afterTimbre.r)};
    case kListenTone:
      return {s * (afterTimbre.l - afterCuts.l), s * (afterTimbre.r - afterCuts.r)};
    case kListenEqLow:
    case kListenEqMid:
    case kListenEqHigh:
      return {s * band.l, s * band.r};
    case kListenLowCut:
    case kListenHighCut:
      return {s * cut.l, s * cut.r};
    case kListenShapeMix:
      return {delayed.l - mixed.l, delayed.r - mixed.r};
    case kListenOff:
    case kListenDynamics:
    case kListenClearVoice:
    case kListenDereverb:
    case kListenDeess:
    case kListenDeclip:
    case kListenDehum:
    case kListenDeclick:
    case kListenWind:
    case kListenDebreath:
    case kListenDeplosive:
    case kListenDemusic:
      return mixed;
  }
  return mixed;
}

// The bypass crossfade by b toward the reference pair. While dynamics is listened to, the
// faded signal is the change that dynamics and limiter made (pair - reference).
inline StereoPair bypassOutput(StereoPair pair, StereoPair ref, float b, ListenStage listen) {
  if (b == 1.0f) return ref;  // fully bypassed: the reference itself, not y + (ref - y)
  StereoPair y = pair;
  if (listen == kListenDynamics) y = {pair.l - ref.l, pair.r - ref.r};
  return {y.l + b * (ref.l - y.l), y.r + b * (ref.r - y.r)};
}

}  // namespace sorvex
