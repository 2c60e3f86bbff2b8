// The plug-in's operations for the editor (UI thread): parameter edits as host gestures, the
// editor-side linked-control rules, section resets, favourites, the music-file dialog, the
// update-check request and the analysis assistant's suggestion.

#include <algorithm>
#include <cmath>

#include "params/param_table.h"
#include "platform/graphics/igraphics.h"
#include "plugin/sorvex_plugin.h"
#include "plugin/update_check.h"

namespace sorvex {

namespace {

// Sets the re-entrancy flag for its lifetime and puts back what it was.
class ReentrancyScope {
 public:
  explicit ReentrancyScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  ~ReentrancyScope() { flag_ = saved_; }
  ReentrancyScope(const ReentrancyScope&) = delete;
  ReentrancyScope& operator=(const ReentrancyScope&) = delete;

 private:
  bool& flag_;
  // Restoring the saved value rather than false keeps the flag up when one scope ends inside
  // another.
  bool saved_;
};

// The sections of resetSection, in the order their parameters are set (each to its default).
constexpr int kDynamicsParams[] = {
    kBoost,     kThreshold,  kRatio,   kAttack,   kRelease,     kMakeup,      kMix,     kKnee,
    kHold,      kGateThreshold, kExpandRatio, kSidechainHz, kLimitCeiling, kWarmth, kLevelerOn,
    kAutoGain,  kPunch,      kUpwardOn, kGateOn,  kExpandOn,    kSidechainOn, kLimitOn, kWarmthOn,
};
constexpr int kVoiceShapeParams[] = {
    kTone,  kTimbre,   kLowCutHz,   kHighCutHz, kShapeMix, kEqLow,  kEqMid,  kEqHigh, kShapeOn,
    kLowCutOn, kHighCutOn, kTimbreOn, kShapeMixOn, kScoopOn, kEqLowOn, kEqMidOn, kEqHighOn,
};
constexpr int kCleanupParams[] = {
    kClearVoice, kDereverb, kDeess,      kDeclip,    kDehum,       kDeclick,  kWind,
    kDebreath,   kDeplosive, kCleanupOn, kDehumOn,   kDeclickOn,   kWindOn,   kDebreathOn,
    kDeplosiveOn, kClearVoiceOn, kDereverbOn, kDeessOn, kDeclipOn, kDemusic,
};
constexpr int kFxParams[] = {
    kFxReverb,   kFxStereo,  kFxDelay,    kFxDecay,  kFxSize,     kFxReverbTone,
    kFxWidth,    kFxCenter,  kFxStereoMix, kFxTime,  kFxFeedback, kFxDelayTone,
    kFxOn,       kFxReverbOn, kFxStereoOn, kFxDelayOn,
};

// The FX module that an FX amount belongs to.
int fxModuleToggle(int amount) {
  switch (amount) {
    case kFxReverb:
    case kFxDecay:
    case kFxSize:
    case kFxReverbTone:
      return kFxReverbOn;
    case kFxStereo:
    case kFxWidth:
    case kFxCenter:
    case kFxStereoMix:
      return kFxStereoOn;
    default:
      return kFxDelayOn;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Edits

void SorvexIntegratedPOC::setParamFromUI(int index, double value) {
  iplug::IParam* p = GetParam(index);
  if (!p) return;
  BeginInformHostOfParamChangeFromUI(index);
  const double v = p->Constrain(value);  // stepped parameters rounded, all clamped
  SendParameterValueFromUI(index, std::clamp(p->ToNormalized(v), 0.0, 1.0));
  EndInformHostOfParamChangeFromUI(index);
}

void SorvexIntegratedPOC::OnParamChangeUI(int paramIdx, iplug::EParamSource source) {
  // Only edits from the editor fire rules, and what a rule writes fires no further one. Otherwise
  // the makeup written for kAutoGain would run the kMakeup rule and switch kLevelerOn on.
  if (source != iplug::kUI || mParamMirror.reentrancy) return;
  ReentrancyScope scope(mParamMirror.reentrancy);
  applyEditorRule(paramIdx);
}

// Reads the edited parameter's new value, and makes each linked write a host gesture of its own.
// ParamMirror::applyHostRules applies matching rules with the same numbers to host changes, so
// alter both together, or the same move gives different settings depending on where it came from.
void SorvexIntegratedPOC::applyEditorRule(int index) {
  auto value = [this](int p) { return GetParam(p)->Value(); };
  auto on = [&](int p) { return value(p) >= 0.5; };
  auto set = [this](int p, double v) { setParamFromUI(p, v); };

  switch (index) {
    case kBoost: {
      // Boost 25 gives threshold -54 * 0.5 - 6 = -33 and, with auto gain, a makeup of about 23.99.
      // Above roughly 60.5 the threshold stays at -48.
      const double boost = value(kBoost);
      set(kThreshold, thresholdForBoost(static_cast<float>(boost)));
      const bool autoGain = on(kAutoGain);
      if (autoGain) set(kMakeup, makeupForBoost(static_cast<float>(boost)));
      // With auto gain the leveler follows boost alone: at boost 0 makeupForBoost still yields
      // about 0.62 from its knee, which would otherwise keep the leveler on. Without auto gain, a
      // makeup set by hand keeps it on at boost 0.
      bool leveler = false;
      if (boost > 0.0) {
        leveler = true;
      } else if (!autoGain) {
        leveler = std::fabs(value(kMakeup)) > 1e-4;
      }
      set(kLevelerOn, leveler ? 1.0 : 0.0);
      break;
    }
    case kClearVoice:
      // Going back to 0 leaves both switches as they are; of the clean-up amounts, only kDebreath
      // also switches its module off.
      if (value(kClearVoice) > 0.0) {
        set(kCleanupOn, 1.0);
        set(kClearVoiceOn, 1.0);
      }
      break;
    case kTone:
    case kScoopOn: {
      // Tone and scoop share one rule because the bands depend on both; bands set by hand are
      // overwritten. Tone 50 gives low -3, mid 0, high 3, or with scoop 3, -3, 3. Tone -50 with
      // scoop gives -3, 0, -3, as the mid is cut only for a positive tone.
      const float c = std::clamp(0.01f * static_cast<float>(value(kTone)), -1.0f, 1.0f);
      const bool scoop = on(kScoopOn);
      set(kEqLow, scoop ? 6.0f * c : -6.0f * c);
      set(kEqLowOn, 1.0);
      set(kEqMid, scoop && c > 0.0f ? -6.0f * c : 0.0f);
      set(kEqMidOn, 1.0);
      set(kEqHigh, 6.0f * c);
      set(kEqHighOn, 1.0);
      set(kShapeOn, 1.0);
      break;
    }
    case kTimbre:
      set(kShapeOn, 1.0);
      set(kTimbreOn, 1.0);
      break;
    case kDereverb:
    case kDeess:
    case kDeclip:
      if (value(index) > 0.0) {
        set(kCleanupOn, 1.0);
        set(index == kDereverb ? kDereverbOn : index == kDeess ? kDeessOn : kDeclipOn, 1.0);
      }
      break;
    case kDehum:
    case kDeclick:
    case kWind:
      if (value(index) > 0.0) {
        set(kCleanupOn, 1.0);
        set(index == kDehum ? kDehumOn : index == kDeclick ? kDeclickOn : kWindOn, 1.0);
      }
      break;
    case kDebreath: {
      // The module's toggle follows the amount both ways, but at 0 the section switch is left
      // alone, since other modules share it.
      const bool active = value(kDebreath) > 0.0;
      set(kDebreathOn, active ? 1.0 : 0.0);
      if (active) set(kCleanupOn, 1.0);
      break;
    }
    case kDeplosive:
      if (value(kDeplosive) > 0.0) {
        set(kDeplosiveOn, 1.0);
        set(kCleanupOn, 1.0);
      }
      break;
    case kFxReverb:
    case kFxStereo:
    case kFxDelay:
    case kFxDecay:
    case kFxSize:
    case kFxReverbTone:
    case kFxWidth:
    case kFxCenter:
    case kFxStereoMix:
    case kFxTime:
    case kFxFeedback:
    case kFxDelayTone:
      if (value(index) > 0.0) {
        const int module = fxModuleToggle(index);
        // Each switch is written only when off, so dragging an amount sends the host no repeated
        // gestures for them.
        if (!on(module)) set(module, 1.0);
        if (!on(kFxOn)) set(kFxOn, 1.0);
      }
      break;
    case kMakeup:
      // A negative makeup counts as well; the margin lets a tiny rounding remainder pass as zero,
      // as in the kBoost rule.
      if (std::fabs(value(kMakeup)) > 1e-4) set(kLevelerOn, 1.0);
      break;
    // There is no test for zero here: a band moved to 0 still switches itself and the section on.
    case kEqLow:
    case kEqMid:
    case kEqHigh:
      set(kShapeOn, 1.0);
      set(index == kEqLow ? kEqLowOn : index == kEqMid ? kEqMidOn : kEqHighOn, 1.0);
      break;
    case kDehumOn:
    case kDeclickOn:
    case kWindOn:
    case kDebreathOn:
    case kDeplosiveOn:
      if (on(index)) {
        // A module switched on at amount 0 is raised to 100, while one at 30 keeps its 30.
        // applyHostRules has no such step: when the host switches the toggle on, the amount stays
        // at 0.
        const int amount = index == kDehumOn      ? kDehum
                           : index == kDeclickOn  ? kDeclick
                           : index == kWindOn     ? kWind
                           : index == kDebreathOn ? kDebreath
                                                  : kDeplosive;
        if (value(amount) == 0.0) set(amount, 100.0);  // -0.0 counts as zero too
        set(kCleanupOn, 1.0);
      }
      break;
    case kAutoGain:
      if (on(kAutoGain)) set(kMakeup, makeupForBoost(static_cast<float>(value(kBoost))));
      break;
    case kPunch: {
      const bool punch = on(kPunch);
      set(kAttack, punch ? 25.0 : 8.0);
      set(kRelease, punch ? 70.0 : 180.0);
      break;
    }
    case kDemusic:
      if (value(kDemusic) > 0.0) set(kCleanupOn, 1.0);
      break;
    default:
      break;
  }
}

void SorvexIntegratedPOC::resetSection(int32_t section) {
  // Keeps the linked rules quiet so that each default stands. kPunch comes after kAttack and
  // kRelease in kDynamicsParams, and its rule would rewrite both.
  ReentrancyScope scope(mParamMirror.reentrancy);
  auto reset = [this](std::span<const int> params) {
    for (int p : params) setParamFromUI(p, kParamTable[static_cast<std::size_t>(p)].defaultValue);
  };
  switch (section) {
    case kResetAll:
      for (int p = 0; p < kParamCount; ++p)
        setParamFromUI(p, kParamTable[static_cast<std::size_t>(p)].defaultValue);
      mFxListen.store(kFxListenOff);
      break;
    case kResetDynamics:
      reset(kDynamicsParams);
      break;
    case kResetVoiceShape:
      reset(kVoiceShapeParams);
      break;
    case kResetCleanup:
      reset(kCleanupParams);
      break;
    case kResetFx:
      reset(kFxParams);
      mFxListen.store(kFxListenOff);
      break;
    default:
      break;
  }
  // Reached for any section number, even an unknown one, whereas the FX listen ends only with
  // kResetAll and kResetFx.
  mListenStage.store(kListenOff);
}

void SorvexIntegratedPOC::applyFavoriteValues(std::span<const double, kStoredFavoriteValues> values) {
  {
    ReentrancyScope scope(mParamMirror.reentrancy);
    // Values are stored by parameter number up to the bypass, with De-music in the last slot; the
    // bypass itself is not restored. With the rules held back, linked values land as saved instead
    // of being recomputed.
    for (int i = 0; i < kBypassParam; ++i) setParamFromUI(i, values[static_cast<std::size_t>(i)]);
    setParamFromUI(kDemusicParam, values[kStoredFavoriteValues - 1]);
  }
  mListenStage.exchange(kListenOff);
  mFxListen.exchange(kFxListenOff);
  mAnalysis.active.exchange(false);
  mAnalysis.done.exchange(false);
  mAnalysis.progress.exchange(0.0f);
}

// ---------------------------------------------------------------------------------------------
// Music file and update check

bool SorvexIntegratedPOC::chooseMusicFile() {
  iplug::igraphics::IGraphics* ui = GetUI();
  if (!ui) return false;
  // The dialog's answer arrives on the UI thread while the editor is open; closing the editor
  // ends the dialog without an answer.
  return ui->PromptForFile([this](const std::string& path) { onMusicFileChosen(path); });
}

void SorvexIntegratedPOC::onMusicFileChosen(const std::string& path) {
  // An empty path sends no request to the bridge.
  if (path.empty()) return;
  mChain.bridge().requestMusicFile(path);
}

void SorvexIntegratedPOC::checkForUpdates(bool force) {
  if (mUpdateCheck) {
    mUpdateCheck(kVersionText, force);
  } else {
    startUpdateCheck(updateCheckState(), kVersionText, force);
  }
}

// ---------------------------------------------------------------------------------------------
// Analysis assistant

void SorvexIntegratedPOC::applyAnalysisSuggestion() {
  mAnalysis.active.store(false);
  const AnalysisSuggestion s =
      suggestSettings(mAnalysis, mChain.meters().runningPeakBeforeDynamics());
  // The ceiling is only ever lowered: from 0 it goes to -1, while -3 stays. With no change
  // suggested, the overlay is still asked to close below.
  if (s.changes) {
    // Each through the editor's path, so its linked rules run as for a user's edit.
    setParamFromUI(kLimitCeiling, std::min(GetParam(kLimitCeiling)->Value(), -1.0));
    setParamFromUI(kLimitOn, 1.0);
    setParamFromUI(kBoost, s.boost);
    // Must follow kBoost, whose rule switches the leveler off at boost 0 when auto gain is on.
    setParamFromUI(kLevelerOn, 1.0);
    setParamFromUI(kClearVoice, s.clearVoice);
    if (s.setTone) {
      setParamFromUI(kScoopOn, 0.0);
      setParamFromUI(kTone, s.tone);
    }
  }
  if (iplug::igraphics::IGraphics* ui = GetUI()) {
    // The request is set before the control is marked dirty, so the redraw finds it;
    // SetDirty(false) asks for the redraw without running the control's action.
    mAnalysis.overlayCloseRequest.store(true);
    if (iplug::igraphics::IControl* editor = ui->GetControlWithTag(kEditorControlTag))
      editor->SetDirty(false);
  }
}

}  // namespace sorvex
