#pragma once
// The 77 host-automatable parameters. The row index is the parameter index everywhere:
// host automation, the per-block settings snapshot, the linked-control rules, section resets,
// favourites, the state chunk and the editor's controls. The table is constant data, read
// from any thread.

#include <array>
#include <cstddef>

namespace sorvex {

struct ParamSpec {
  const char* id;      // stable snake_case identifier
  const char* label;   // name shown to the host and in the editor
  double defaultValue;
  double minimum;
  double maximum;
  double step;         // also the rounding grid of the settings snapshot
  bool isToggle;
};

inline constexpr int kParamCount = 77;
inline constexpr int kContinuousCount = 43;  // parameters 0-42
inline constexpr int kToggleCount = 32;      // parameters 43-74
inline constexpr int kFirstToggle = 43;
inline constexpr int kBypassParam = 75;
inline constexpr int kDemusicParam = 76;
// A stored favourite: values 0-74 are parameters 0-74 (switches as 0.0 or 1.0), value 75 is
// parameter 76 (De-music); bypass (75) is never stored.
inline constexpr int kFavoriteValueCount = 76;

// Parameter indexes by id.
enum Param : int {
  kBoost = 0, kClearVoice, kTone, kTimbre, kDereverb, kDeess, kDeclip, kThreshold, kRatio,
  kAttack, kRelease, kMakeup, kMix, kKnee, kHold, kGateThreshold, kExpandRatio, kSidechainHz,
  kLimitCeiling, kWarmth, kLowCutHz, kHighCutHz, kShapeMix, kEqLow, kEqMid, kEqHigh, kDehum,
  kDeclick, kWind, kDebreath, kDeplosive, kFxReverb, kFxStereo, kFxDelay, kFxDecay, kFxSize,
  kFxReverbTone, kFxWidth, kFxCenter, kFxStereoMix, kFxTime, kFxFeedback, kFxDelayTone,
  kLevelerOn = 43, kShapeOn, kCleanupOn, kAutoGain, kPunch, kLowCutOn, kHighCutOn, kDehumOn,
  kDeclickOn, kWindOn, kUpwardOn, kTimbreOn, kShapeMixOn, kDebreathOn, kDeplosiveOn, kScoopOn,
  kEqLowOn, kEqMidOn, kEqHighOn, kGateOn, kExpandOn, kSidechainOn, kLimitOn, kWarmthOn,
  kClearVoiceOn, kDereverbOn, kDeessOn, kDeclipOn, kFxOn, kFxReverbOn, kFxStereoOn, kFxDelayOn,
  kBypass = 75, kDemusic = 76,
};

// Element of the snapshot's toggle array for a toggle parameter (leveler_on is 0).
constexpr int toggleIndex(int param) { return param - kFirstToggle; }

extern const std::array<ParamSpec, kParamCount> kParamTable;

// Index of the parameter with this id, or -1.
int findParam(const char* id);

// Rounds a value to the nearest multiple of step, halves away from zero. A value that lies
// within 1e-9 steps of a half (a decimal half such as 0.15 that binary cannot hold exactly)
// counts as the half. For a step of 1/k (0.1, 0.01) the result is the double nearest the decimal
// (-37.2 as "-37.2" reads), never a product's last-bit error off it; a rounded -0 is +0.
double roundToStep(double value, double step) noexcept;

}  // namespace sorvex
