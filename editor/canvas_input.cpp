// The canvas's input handlers: the region under the pointer decides what a click, drag, double
// click or wheel step does; typed values and favourite names arrive as text-entry completions.
// An edit of parameters, a drag and the pointer's hover mark only what they change (the scene's
// rules, canvas_redraw.cpp); the rest (sections, listening, overlays, favourites, the assistant,
// the settings, text entry) redraws the whole window, for what it changes lies in places hard to
// know.

#include <algorithm>
#include <cmath>

#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"
#include "editor/value_text.h"
#include "plugin/update_check.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

// Points the panel at the parameter being edited and sets two highlight deadlines. They are
// absolute times on the mNow clock, and 0.0 means no highlight. Each branch sets at most one and
// clears the other, so two areas never light up from the same call.
void IntegratedCanvas::focusParameter(int p) {
  mFocusedParam = p;
  if (p == 1 || p == 3 || p == 4 || p == 5 || p == 6 || (p >= 26 && p <= 75)) {
    mHighlightA = mNow + kHighlightSeconds;
    mHighlightB = 0.0;
  } else if (p == kDemusic) {
    mFftView = false;
    mHighlightB = 0.0;
    mHighlightA = mNow + kDemusicHighlightSeconds;
  } else if (p == 2 || (p >= 20 && p <= 25)) {
    mHighlightA = 0.0;
    mHighlightB = mNow + kHighlightSeconds;
  } else {
    mHighlightA = 0.0;
    mHighlightB = 0.0;
  }
}

namespace {
// Turns an overlay's index into its bit in a kOverlayCloses mask: index 3 gives 8.
constexpr unsigned bit(int overlay) { return 1u << overlay; }
}  // namespace

// Indexed by Overlay, so the order must follow that enum and match the rows of kOverlayCloses. A
// new overlay needs an entry at the same index in both tables.
bool IntegratedCanvas::* const IntegratedCanvas::kOverlayFlags[kOverlayCount] = {
    &IntegratedCanvas::mFavoritesOpen, &IntegratedCanvas::mNameDialogOpen,
    &IntegratedCanvas::mAssistantOpen, &IntegratedCanvas::mSettingsOpen,
    &IntegratedCanvas::mAboutOpen,     &IntegratedCanvas::mUpdateOpen};

// What gives way when an overlay opens or closes: a modal panel closes the menus under it; the
// settings menu and the update panel close every other modal one.
const unsigned IntegratedCanvas::kOverlayCloses[kOverlayCount] = {
    bit(kOverlayNameDialog),                                            // favourites menu
    bit(kOverlayFavorites),                                             // name dialog
    bit(kOverlayFavorites),                                             // assistant
    bit(kOverlayUpdate) | bit(kOverlayAbout) | bit(kOverlayNameDialog) | bit(kOverlayFavorites) |
        bit(kOverlayAssistant),                                         // settings menu
    bit(kOverlaySettings),                                              // about
    bit(kOverlayAbout) | bit(kOverlaySettings) | bit(kOverlayNameDialog) | bit(kOverlayFavorites) |
        bit(kOverlayAssistant),                                         // update panel
};

// Clears the flags of the overlays named in o's row, then writes o's own. The row applies whatever
// open is, so a call that closes an overlay also closes the ones in its row.
void IntegratedCanvas::openOverlay(Overlay o, bool open) {
  for (int c = 0; c < kOverlayCount; ++c) {
    if (kOverlayCloses[o] & bit(c)) this->*kOverlayFlags[c] = false;
  }
  this->*kOverlayFlags[o] = open;
}

// Gives the host the end that matches the begin sent when the drag started. Without a drag it does
// nothing, so it can be called before any new gesture. The index is cleared last because the host
// call needs it.
void IntegratedCanvas::endDrag() {
  if (mDraggedParam < 0) return;
  if (mPlugin) mPlugin->EndInformHostOfParamChangeFromUI(mDraggedParam);
  mDraggedParam = -1;
}

// Begins a host gesture on p. Without a plugin or a parameter p it returns before any state has
// changed.
void IntegratedCanvas::dragStart(int p, bool verticalOnly) {
  const iplug::IParam* param = mPlugin ? mPlugin->GetParam(p) : nullptr;
  if (!param) return;
  // A drag whose mouse-up never came (a lost grab) is ended before the new one begins.
  endDrag();
  mVerticalOnly = verticalOnly;
  focusParameter(p);
  mDraggedParam = p;
  // The drag starts from the current normalized value and adds movements to it, so the control
  // does not jump to the pointer.
  mDragValue = param->GetNormalized();
  mPlugin->BeginInformHostOfParamChangeFromUI(p);
}

namespace {

// Which handler takes an action.
enum class HitGroup { kNone, kParameter, kListen, kView, kFavorites, kAssistant, kSettings };

// Sorts a recorded action code into the handler that takes it. A new action needs a case here and
// one in that handler, whose default branch silently ignores codes it does not know.
HitGroup hitGroup(int action) {
  switch (static_cast<HitAction>(action)) {
    case kHitDrag:
    case kHitToggle:
    case kHitScoop:
    case kHitValueDrag:
    case kHitBoostFader:
      return HitGroup::kParameter;
    case kHitListen:
    case kHitFxListen:
      return HitGroup::kListen;
    case kHitSection:
    case kHitResetSection:
    case kHitViewMode:
    case kHitZoom:
    case kHitChooseMusic:
      return HitGroup::kView;
    case kHitFavorites:
    case kHitFavoriteRow:
    case kHitFavoriteCommand:
    case kHitCloseNameDialog:
    case kHitCommitEntry:
    case kHitOpenNameEntry:
      return HitGroup::kFavorites;
    case kHitAssistant:
    case kHitStartAnalysis:
    case kHitCloseAssistant:
      return HitGroup::kAssistant;
    case kHitOpenUpdate:
    case kHitCheckNow:
    case kHitDownload:
    case kHitCloseUpdate:
    case kHitSettings:
    case kHitCloseSettings:
    case kHitOpenAbout:
    case kHitCloseAbout:
      return HitGroup::kSettings;
    case kHitLabel:
      return HitGroup::kNone;  // a label answers double clicks only
  }
  return HitGroup::kNone;  // a code no widget records
}

// How a click's frame is marked: by what it changed, or whole.
enum class Redraw { kChanges, kWhole };
Redraw redrawAfter(HitGroup group) {
  switch (group) {
    case HitGroup::kNone:
    case HitGroup::kParameter:
      return Redraw::kChanges;
    case HitGroup::kListen:
    case HitGroup::kView:
    case HitGroup::kFavorites:
    case HitGroup::kAssistant:
    case HitGroup::kSettings:
      return Redraw::kWhole;
  }
  // Reached only by a value outside the enum; a whole redraw then leaves nothing stale.
  return Redraw::kWhole;
}

}  // namespace

// Finds the region, runs its group's handler, then marks the redraw. The handlers use mPlugin
// without testing it, so the check here must stay ahead of them. A click outside every region
// changes nothing and redraws nothing.
void IntegratedCanvas::OnMouseDown(float x, float y, const IMouseMod&) {
  const HitRegion* hit = hitAt(x, y);
  if (!hit || !mPlugin) return;
  const HitGroup group = hitGroup(hit->action);
  switch (group) {
    case HitGroup::kNone: break;
    case HitGroup::kParameter: onParameterHit(*hit); break;
    case HitGroup::kListen: onListenHit(*hit); break;
    case HitGroup::kView: onViewHit(*hit); break;
    case HitGroup::kFavorites: onFavoritesHit(*hit); break;
    case HitGroup::kAssistant: onAssistantHit(*hit); break;
    case HitGroup::kSettings: onSettingsHit(*hit); break;
  }
  if (redrawAfter(group) == Redraw::kWhole) {
    // False marks the control for drawing without triggering its action.
    SetDirty(false);
  } else {
    markSceneChanges();
  }
}


// Drags, switches and the scoop button: edits of one parameter.
void IntegratedCanvas::onParameterHit(const HitRegion& hit) {
  // What the value means depends on the action: a parameter index for drags and switches, the
  // value to set for the scoop button; the boost fader does not read it.
  const int v = hit.value;
  switch (hit.action) {
    case kHitDrag:
      dragStart(v, false);
      break;
    case kHitToggle:
      setParamFromUI(v, paramOn(v) ? 0.0 : 1.0);
      if (v == kLowCutOn || v == kHighCutOn) mHighlightB = mNow + kHighlightSeconds;
      if (v == kDehumOn || v == kDeclickOn || v == kWindOn || v == kDebreathOn || v == kDeplosiveOn) {
        // Focus goes to the parameter the switch belongs to, not to the switch itself: kDehumOn
        // focuses kDehum. The enclosing test admits five switches, so the final arm stands for
        // kDeplosiveOn alone.
        mFocusedParam = v == kDehumOn ? kDehum : v == kDeclickOn ? kDeclick : v == kWindOn ? kWind
                      : v == kDebreathOn ? kDebreath : kDeplosive;
        mHighlightA = mNow + kHighlightSeconds;
      }
      break;
    case kHitScoop:
      setParamFromUI(kScoopOn, v);
      break;
    case kHitValueDrag:
      dragStart(v, true);
      break;
    case kHitBoostFader: {
      // Opens the gesture itself instead of through dragStart, because focus and highlights stay
      // as they are here and the drag uses the fine range. A drag still open is ended first, so
      // its begin gets its end.
      endDrag();
      mVerticalOnly = true;
      mFine = true;
      mDraggedParam = kBoost;
      mDragValue = mPlugin->GetParam(kBoost)->GetNormalized();
      mPlugin->BeginInformHostOfParamChangeFromUI(kBoost);
      break;
    }
    default:
      break;
  }
}

// The listen buttons of the main and the effects selector.
void IntegratedCanvas::onListenHit(const HitRegion& hit) {
  const int v = hit.value;
  switch (hit.action) {
    case kHitListen:
      // Clicking the active stage turns listening off, and another stage replaces it: with 2
      // active, a click on 2 gives 0 and a click on 3 gives 3. Each selector clears the other, so
      // the two are not left on together by a click.
      mPlugin->listenStage().exchange(mPlugin->listenStage().load() == v ? 0 : v);
      mPlugin->fxListen().exchange(0);
      break;
    case kHitFxListen:
      mPlugin->fxListen().exchange(mPlugin->fxListen().load() == v ? 0 : v);
      mPlugin->listenStage().exchange(0);
      break;
    default:
      break;
  }
}

// Sections, resets, the signal view's mode and zoom, the music file.
void IntegratedCanvas::onViewHit(const HitRegion& hit) {
  const int v = hit.value;
  switch (hit.action) {
    case kHitSection:
      // One section is open at a time; clicking the open one sets 0, which means none. The focus
      // below reads the section as this toggle left it.
      mOpenSection = mOpenSection == v ? 0 : v;
      mFocusedParam = mOpenSection == kSectionVoiceShape ? 2 : 1;
      closeOverlay(kOverlayFavorites);
      mHighlightA = mHighlightB = 0.0;
      break;
    case kHitResetSection:
      // The signal view's held and smoothed summaries start again with the reset.
      mSignal->clearSummaries();
      resetSection(v);
      break;
    case kHitViewMode:
      mFocusedParam = 1;
      mFftView = v == 1;
      mHighlightA = mHighlightB = 0.0;
      break;
    case kHitZoom:
      // The value is subtracted and the zoom kept within 0 to 3: from 3, a value of 1 gives 2, and
      // a value of -1 leaves it at 3.
      mZoom = std::clamp(mZoom - v, 0, 3);
      mFftView = false;
      mHighlightA = mHighlightB = 0.0;
      break;
    case kHitChooseMusic:
      chooseMusicFile();
      break;
    default:
      break;
  }
}

// The favourites menu and the name dialog.
void IntegratedCanvas::onFavoritesHit(const HitRegion& hit) {
  const int v = hit.value;
  switch (hit.action) {
    case kHitFavorites:
      toggleOverlay(kOverlayFavorites);
      mMenuScroll = 0;
      break;
    case kHitFavoriteRow:
      // An index outside the list applies nothing and keeps the selection, but the menu still
      // closes.
      if (v >= 0 && v < static_cast<int>(mFavorites->entries.size())) {
        applyFavoriteValues(mFavorites->entries[v].values);
        mSelectedFavorite = v;
      }
      closeOverlay(kOverlayFavorites);
      mHighlightA = mHighlightB = 0.0;
      break;
    case kHitFavoriteCommand:
      // Command 0 asks for a new favourite's name and 2 for a new name for the selected one; the
      // list changes when the entry completes. Command 1 overwrites the selected favourite with
      // the current values and 3 deletes it, both at once.
      if (v == 0 || v == 2) {
        openFavoriteNameEntry(v == 2);
      } else if (v == 1) {
        mFavoritesMessage = updateFavorite(*mFavorites, mSelectedFavorite, captureFavoriteValues(*mPlugin));
        closeOverlay(kOverlayFavorites);
      } else if (v == 3) {
        mFavoritesMessage = deleteFavorite(*mFavorites, mSelectedFavorite);
        // An empty message means success. The selection is dropped only then, since its index no
        // longer stands for the deleted entry; after a refusal it stays.
        if (mFavoritesMessage.empty()) mSelectedFavorite = -1;
        closeOverlay(kOverlayFavorites);
      }
      break;
    case kHitCloseNameDialog:
      closeOverlay(kOverlayNameDialog);
      break;
    case kHitCommitEntry:
      if (GetUI() && GetUI()->IsInTextEntry()) GetUI()->CommitTextEntry();
      break;
    case kHitOpenNameEntry:
      // Reopens the field in the mode the dialog is already in, so a rename stays a rename.
      openFavoriteNameEntry(mNameDialogMode != 0);
      break;
    default:
      break;
  }
}

// The analysis assistant.
void IntegratedCanvas::onAssistantHit(const HitRegion& hit) {
  const int v = hit.value;
  switch (hit.action) {
    case kHitAssistant:
      openOverlay(kOverlayAssistant);
      break;
    case kHitStartAnalysis:
      mPlugin->analysisCapture().start(v);
      break;
    case kHitCloseAssistant:
      closeOverlay(kOverlayAssistant);
      // Closing the panel also abandons a capture in progress.
      mPlugin->analysisCapture().cancel();
      break;
    default:
      break;
  }
}

// The settings menu, the about panel and the update panel.
void IntegratedCanvas::onSettingsHit(const HitRegion& hit) {
  switch (hit.action) {
    case kHitOpenUpdate:
      openOverlay(kOverlayUpdate);
      mPlugin->checkForUpdates(false);
      break;
    case kHitCheckNow:
      mPlugin->checkForUpdates(true);
      break;
    case kHitDownload: {
      // Works on one copy, so the status tested and the address opened come from the same read.
      const UpdateCheckResult r = readUpdateCheck(updateCheckState());
      if (r.status == kUpdateNewVersion && !r.downloadUrl.empty() && GetUI()) GetUI()->OpenURL(r.downloadUrl);
      break;
    }
    case kHitCloseUpdate:
      closeOverlay(kOverlayUpdate);
      break;
    case kHitSettings:
      toggleOverlay(kOverlaySettings);
      break;
    case kHitCloseSettings:
      closeOverlay(kOverlaySettings);
      break;
    case kHitOpenAbout:
      openOverlay(kOverlayAbout);
      break;
    case kHitCloseAbout:
      closeOverlay(kOverlayAbout);
      break;
    default:
      break;
  }
}

void IntegratedCanvas::OnMouseUp(float, float, const IMouseMod&) {
  if (mDraggedParam < 0) return;
  // Must come before endDrag, which resets mDraggedParam to -1.
  if (mDraggedParam == kDemusic) mHighlightA = mNow + kDemusicHighlightSeconds;
  endDrag();
  // Only the boost fader sets the fine range; clearing it here gives the next drag the ordinary
  // one.
  mFine = false;
  markSceneChanges();
}

void IntegratedCanvas::OnMouseDrag(float, float, float dX, float dY, const IMouseMod& mod) {
  if (mDraggedParam < 0 || !mPlugin) return;
  // A highlight already lit is pushed forward with every movement, so it lasts through a long
  // drag; one that is off stays off.
  if (mHighlightA > 0.0) mHighlightA = mNow + (mDraggedParam == kDemusic ? kDemusicHighlightSeconds : kHighlightSeconds);
  if (mHighlightB > 0.0) mHighlightB = mNow + kHighlightSeconds;
  // Screen y grows downwards, so moving up raises the value. Unless the drag is vertical only,
  // moving right raises it too: dX 10 and dY -20 give 30.
  const double movement = mVerticalOnly ? -dY : dX - dY;
  // The pixels needed for the full 0 to 1 sweep: 30 pixels over 300 move the value by 0.1. Shift
  // makes this ten times finer. The fine range follows the window's vertical scale, the ordinary
  // one does not.
  const double range = mFine ? (mod.S ? 1320.0 : 132.0) * mSy : (mod.S ? 3000.0 : 300.0);
  // Clamping the running value discards overshoot, so turning back at either end takes effect at
  // once.
  mDragValue = std::clamp(mDragValue + movement / range, 0.0, 1.0);
  mPlugin->SendParameterValueFromUI(mDraggedParam, mDragValue);
  markSceneChanges();
}

void IntegratedCanvas::OnMouseDblClick(float x, float y, const IMouseMod&) {
  const HitRegion* hit = hitAt(x, y);
  if (!hit || !mPlugin) return;
  const int p = hit->value;
  // The range test protects the kParamTable lookup, since a region's value is not always a
  // parameter index.
  if ((hit->action == kHitDrag || hit->action == kHitLabel) && p >= 0 && p < kParamCount) {
    focusParameter(p);
    setParamFromUI(p, kParamTable[p].defaultValue);
  } else if (hit->action == kHitValueDrag && p >= 0 && p < kParamCount && GetUI()) {
    // Closes any gesture still open before the text entry takes over.
    endDrag();
    // Tells OnTextEntryCompletion that the text is a value for p and not a favourite's name.
    mTypeInParam = p;
    // At most 100 scaled units and never wider than the region, centred in it: at scale 1 a region
    // 160 wide leaves 30 free on each side.
    const float width = std::min(100.f * mSx, hit->right - hit->left);
    const float mid = 0.5f * (hit->left + hit->right);
    IText text(18.f * mSy, kText, "Sorvex", EAlign::Center);
    text.mTextEntryBGColor = IColor(255, 18, 18, 16);
    text.mTextEntryFGColor = kText;
    GetUI()->CreateTextEntry(*this, text,
                             IRECT(mid - 0.5f * width, hit->top, mid + 0.5f * width, hit->bottom),
                             formatTypeInValue(paramValue(p)).c_str(), -1);
  }
  markSceneChanges();  // a typed value's entry opening shows everywhere
}

void IntegratedCanvas::OnMouseWheel(float x, float y, const IMouseMod& mod, float d) {
  if (!mPlugin) return;
  // While the favourites menu is open the wheel scrolls it wherever the pointer is, and no
  // parameter moves.
  if (mFavoritesOpen) {
    const int rows = static_cast<int>(mFavorites->entries.size());
    // Eight rows show at a time: 12 favourites allow a scroll of 0 to 4, eight or fewer none.
    mMenuScroll = std::clamp(mMenuScroll - static_cast<int>(d), 0, std::max(rows - 8, 0));
    SetDirty(false);
    return;
  }
  const HitRegion* hit = nullptr;
  // Searches from the last recorded region backwards and skips those that cannot be dragged, so a
  // label over a control does not block the wheel.
  for (auto it = mHitList.rbegin(); it != mHitList.rend(); ++it) {
    if ((it->action == kHitDrag || it->action == kHitValueDrag) && it->contains(x, y)) {
      hit = &*it;
      break;
    }
  }
  if (!hit) return;
  const int p = hit->value;
  const iplug::IParam* param = mPlugin->GetParam(p);
  if (!param) return;
  focusParameter(p);
  const double n = param->ToNormalized(param->Constrain(param->Value()));
  // A wheel unit moves 1% of the normalized range, or 0.1% with shift; 0.995 plus one step stops
  // at 1.0. setParamFromUI takes the plain value, hence the conversion back.
  const double next = std::clamp(n + d * (mod.S ? 0.001 : 0.01), 0.0, 1.0);
  setParamFromUI(p, param->FromNormalized(next));
  markSceneChanges();
}

void IntegratedCanvas::OnMouseOver(float x, float y, const IMouseMod& mod) {
  IControl::OnMouseOver(x, y, mod);
  const HitRegion r{mHoverRect.L, mHoverRect.T, mHoverRect.R, mHoverRect.B, 0, 0};
  const bool over = r.contains(x, y);
  // Marks a redraw only when the pointer crosses the edge of mHoverRect, not on every movement.
  if (over != mHover) {
    mHover = over;
    markSceneChanges();
  }
}

void IntegratedCanvas::OnMouseOut() {
  IControl::OnMouseOut();
  mHover = false;
  markSceneChanges();
}

void IntegratedCanvas::OnTextEntryCompletion(const char* str, int valIdx) {
  // Both kinds of entry are created with index -1, so mTypeInParam is what tells a typed value
  // from a name. It is cleared before use, so the next completion is not taken for the same
  // parameter.
  if (mTypeInParam >= 0) {
    const int p = mTypeInParam;
    mTypeInParam = -1;
    // Text that yields no value leaves the parameter and the focus unchanged.
    if (const std::optional<double> v = typedValueForParam(p, str ? str : "")) {
      setParamFromUI(p, *v);
      focusParameter(p);
    }
    SetDirty(false);
    return;
  }
  if (valIdx != -1) return;
  const std::string name = str ? str : "";
  if (mNameDialogMode == 1) {
    mFavoritesMessage = renameFavorite(*mFavorites, mSelectedFavorite, name);
  } else {
    mFavoritesMessage = addFavorite(*mFavorites, name, captureFavoriteValues(*mPlugin));
  }
  if (mFavoritesMessage.empty()) {
    // Selects the new favourite, relying on addFavorite placing it last. A rename keeps the
    // selection.
    if (mNameDialogMode == 0) mSelectedFavorite = static_cast<int>(mFavorites->entries.size()) - 1;
    closeOverlay(kOverlayNameDialog);
  } else if (overlayOpen(kOverlayNameDialog)) {
    // A refused name stays in the field, ready to be corrected.
    openNameField(name, false);
  }
  SetDirty(false);
}

// Cancelling a typed value leaves the parameter as it was; cancelling a name also closes its
// dialog.
void IntegratedCanvas::OnTextEntryCancelled(int) {
  if (mTypeInParam >= 0) {
    mTypeInParam = -1;
  } else {
    closeOverlay(kOverlayNameDialog);
  }
  SetDirty(false);
}

bool IntegratedCanvas::CancelsTextEntryAt(float x, float y) const {
  const HitRegion* hit = hitAt(x, y);
  return hit && hit->action == kHitCloseNameDialog;
}

// Drops any pending typed value first, so the completion is read as a name, and clears the old
// message so that an earlier refusal does not show in the new dialog.
void IntegratedCanvas::openFavoriteNameEntry(bool rename) {
  mTypeInParam = -1;
  mNameDialogMode = rename ? 1 : 0;
  openOverlay(kOverlayNameDialog);
  mFavoritesMessage.clear();
  // A rename without a valid selection opens an empty field instead of reading outside the list.
  const bool named = rename && mSelectedFavorite >= 0 &&
                     mSelectedFavorite < static_cast<int>(mFavorites->entries.size());
  openNameField(named ? mFavorites->entries[mSelectedFavorite].name : std::string(), true);
}

void IntegratedCanvas::openNameField(const std::string& text, bool selectAll) {
  if (!GetUI()) return;
  // Cancels the vertical scale, so the field stays 30 pixels high to suit its fixed 15 point text:
  // at mSy 1.5, k is 0.5 and 40 * 0.5 * 1.5 is 30. Its centre still moves with the window.
  const float k = 0.75f / mSy;
  IText style(15.f, kText, "Sorvex", EAlign::Near);
  GetUI()->CreateTextEntry(*this, style,
                           IRECT((874 - 186 * k) * mSx, (477.5f - 17.5f * k) * mSy,
                                 (874 + 186 * k) * mSx, (477.5f + 22.5f * k) * mSy),
                           text.c_str(), -1, selectAll);
}

// ---- edits routed to the shell ----

void IntegratedCanvas::applyFavoriteValues(const FavoriteValues& values) {
  mPlugin->applyFavoriteValues(values);
}

void IntegratedCanvas::resetSection(int section) { mPlugin->resetSection(section); }

void IntegratedCanvas::chooseMusicFile() {
  using iplug::igraphics::DesktopHelpers;
  std::string message;
  // A failure counts as a missing dialog program only while the plugin has a window. Otherwise the
  // message stays empty, which also removes an earlier notice.
  if (!mPlugin->chooseMusicFile() && mPlugin->GetUI()) {
    message = std::string("Nenhum programa de seleção de arquivos encontrado: instale o ") +
              DesktopHelpers::kFileDialogPrograms[0] + " (ou o " + DesktopHelpers::kFileDialogPrograms[1] +
              ") para escolher a música.";
  }
  // The cached panel is rebuilt only when the text differs.
  if (message != mMusicDialogMessage) {
    mMusicDialogMessage = std::move(message);
    mLayerValid = false;  // the message is drawn in the cached lower panel
  }
}

}  // namespace sorvex
