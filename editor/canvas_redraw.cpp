// What the canvas draws again, and where: once per frame tick, and after each input that edits
// parameters or moves the pointer, the canvas compares what its regions show with what they
// showed (parameter values, the open section and overlays, the meters' levels, the history's
// length, the running animations) and marks only what changed. A frame with nothing new draws
// nothing; one meter moving redraws the meter strip alone; a knob drag redraws the knob's widgets
// and the views that show every parameter. Which change shows where is data: kParamShows and
// kParamsShownElsewhere for the parameters, kFieldShows for the rest of the scene. The meters'
// and the boost fader's ballistics step here, on the tick, so that a region that is not drawn
// still keeps time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"
#include "editor/signal_routines.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

constexpr int kParams = 77;
// Seconds between redraws of what moves continuously: the scrolling history (a fraction of a
// pixel per tick, its drawing the dearest of the frame) and the meters' ballistics.
constexpr double kScrollInterval = 1.0 / 12.0;
constexpr double kMeterInterval = 1.0 / 30.0;

// Design rectangles (x, y, w, h) of the regions, generous enough to hold all they draw.
struct DesignRect {
  float x, y, w, h;
};
constexpr DesignRect kRegionRects[IntegratedCanvas::kRegionCount] = {
    {0, 0, 1748, 92},       // header
    {27, 100, 1575, 396},   // signal view at full width (805 wide beside the right panel, whose frame ends at 827)
    {840, 100, 764, 396},   // right panel
    {1607, 96, 141, 400},   // level meters and their hold numbers
    {1350, 628, 305, 256},  // boost fader and the limiter readout
    {0, 912, 1748, 43},     // footer
};

using Canvas = IntegratedCanvas;
constexpr unsigned bit(Canvas::Region r) { return 1u << r; }
constexpr unsigned kEverywhere = ~0u;

// A parameter shows in its own widgets in the lower panel (lowerPictures) and in the views that
// read every parameter: the signal view's visualisations and the right-hand panel.
constexpr unsigned kParamShows = bit(Canvas::kRegionSignal) | bit(Canvas::kRegionRight);
// These also show where no widget of theirs is: Bypass in the header, the scoop in the two
// buttons that choose it, Punch in the labels beside its switch.
constexpr int kParamsShownElsewhere[] = {kBypass, kScoopOn, kPunch};

bool shownElsewhere(int p) {
  return std::find(std::begin(kParamsShownElsewhere), std::end(kParamsShownElsewhere), p) !=
         std::end(kParamsShownElsewhere);
}

// The scene after the parameters, in the key's order, and where a change of each field shows.
enum SceneField : int {
  kFieldSection, kFieldListen, kFieldFxListen, kFieldBridge, kFieldWidth, kFieldHeight,
  kFieldFocus, kFieldZoom, kFieldFft, kFieldDragged, kFieldDragValue, kFieldFine, kFieldTypeIn,
  kFieldHover, kFieldHighlightA, kFieldHighlightB, kFieldFavoritesOpen, kFieldNameDialog,
  kFieldAssistant, kFieldSettings, kFieldAbout, kFieldUpdate, kFieldSelectedFavorite,
  kFieldMenuScroll, kFieldNameDialogMode, kFieldFavoriteCount, kFieldFavoritesMessage,
  kFieldFavoriteName, kFieldSampleRate, kFieldLatency, kFieldAnalysing, kFieldCount
};
constexpr struct {
  SceneField field;
  unsigned shows;
} kFieldShows[kFieldCount] = {
    {kFieldSection, kEverywhere},
    {kFieldListen, kEverywhere},  // the listen buttons, and what the views show
    {kFieldFxListen, kEverywhere},
    {kFieldBridge, kEverywhere},
    {kFieldWidth, kEverywhere},
    {kFieldHeight, kEverywhere},
    {kFieldFocus, bit(Canvas::kRegionSignal) | bit(Canvas::kRegionRight)},
    {kFieldZoom, bit(Canvas::kRegionSignal)},
    {kFieldFft, bit(Canvas::kRegionSignal)},
    {kFieldDragged, bit(Canvas::kRegionSignal)},  // the De-music view while its knob is held
    {kFieldDragValue, bit(Canvas::kRegionFader)},  // the fader's cap, during a fine drag only
    {kFieldFine, bit(Canvas::kRegionFader)},
    {kFieldTypeIn, kEverywhere},
    {kFieldHover, bit(Canvas::kRegionSignal)},
    {kFieldHighlightA, bit(Canvas::kRegionSignal)},
    {kFieldHighlightB, bit(Canvas::kRegionSignal)},
    {kFieldFavoritesOpen, kEverywhere},
    {kFieldNameDialog, kEverywhere},
    {kFieldAssistant, kEverywhere},
    {kFieldSettings, kEverywhere},
    {kFieldAbout, kEverywhere},
    {kFieldUpdate, kEverywhere},
    {kFieldSelectedFavorite, kEverywhere},
    {kFieldMenuScroll, kEverywhere},
    {kFieldNameDialogMode, kEverywhere},
    {kFieldFavoriteCount, kEverywhere},
    {kFieldFavoritesMessage, kEverywhere},
    {kFieldFavoriteName, kEverywhere},
    {kFieldSampleRate, kEverywhere},  // the footer, and what the views compute from it
    {kFieldLatency, kEverywhere},
    {kFieldAnalysing, kEverywhere},
};
constexpr bool fieldsInOrder() {
  for (int f = 0; f < kFieldCount; ++f) {
    if (kFieldShows[f].field != f) return false;
  }
  return true;
}
static_assert(fieldsInOrder(), "kFieldShows lists every scene field in the key's order");

// How far, in design units, a widget's strokes and text can reach past its region.
constexpr float kPictureMargin = 6.f;

bool contains(const IRECT& outer, const IRECT& r) {
  return outer.L <= r.L && outer.T <= r.T && r.R <= outer.R && r.B <= outer.B;
}

}  // namespace

double IntegratedCanvas::steadyClock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The regions do not overlap where they are drawn on their own (a region that meets a dirty one
// is drawn with it), with a gap of a few units between the signal view and its neighbours.
IRECT IntegratedCanvas::regionRect(Region r) const {
  const DesignRect& d = kRegionRects[r];
  const bool split = sectionHasRightPanel(mOpenSection);
  return designRect(d.x, d.y, r == kRegionSignal && split ? 805.f : d.w, d.h);
}

void IntegratedCanvas::drawRegion(IGraphics& g, Region r, const std::function<void()>& draw) {
  std::vector<HitRegion>& saved = mRegionHits[r];
  if (!g.NeedsDrawing(regionRect(r))) {
    mHitList.insert(mHitList.end(), saved.begin(), saved.end());
    return;
  }
  const size_t first = mHitList.size();
  draw();
  saved.assign(mHitList.begin() + static_cast<long>(first), mHitList.end());
}

void IntegratedCanvas::stepBallistics() {
  BlockStats entries[ChainMeters::kBlockRing];
  const int count = mPlugin->chain().meters().takeBlockStats(entries, ChainMeters::kBlockRing);
  float peaks[4];
  maxBlockPeaks(entries, count, peaks);
  mLevelMeters->advance(mNow, peaks);

  const double dt = mFaderTime > 0.0 ? std::clamp(mNow - mFaderTime, 0.0, 0.2) : 0.033;
  mFaderTime = mNow;
  const bool live = paramOn(kLevelerOn) && paramValue(kBoost) > 0.0001 && !paramOn(kBypass);
  if (live) {
    const ChainMeters& meters = mPlugin->chain().meters();
    const float rate = static_cast<float>(1.0 - std::exp(-dt / 0.12));
    const float target = meters.blockPeakBeforeDynamics() > 0.00001f
        ? 20.f * std::log10(std::max(meters.blockPeakAfterDynamics(), 0.000001f))
        : -24.f;
    mFaderLevel += rate * (target - mFaderLevel);
  } else {
    mFaderLevel = -24.f;
  }
}

// Everything that, when it changes, changes the picture in many places: then all is drawn.
void IntegratedCanvas::buildSceneKey(std::vector<double>& key) const {
  key.clear();
  for (int p = 0; p < kParams; ++p) key.push_back(static_cast<float>(paramValue(p)));
  const auto& bridge = mPlugin->chain().bridge();
  const double state[] = {
      static_cast<double>(mOpenSection), static_cast<double>(mPlugin->listenStage().load()),
      static_cast<double>(mPlugin->fxListen().load()), static_cast<double>(static_cast<int>(bridge.state())),
      GetRECT().W(), GetRECT().H(),
      static_cast<double>(mFocusedParam), static_cast<double>(mZoom), mFftView ? 1.0 : 0.0,
      static_cast<double>(mDraggedParam), mFine ? mDragValue : 0.0, mFine ? 1.0 : 0.0,
      static_cast<double>(mTypeInParam), mHover ? 1.0 : 0.0,
      mHighlightA > mNow ? 1.0 : 0.0, mHighlightB > mNow ? 1.0 : 0.0,
      mFavoritesOpen ? 1.0 : 0.0, mNameDialogOpen ? 1.0 : 0.0, mAssistantOpen ? 1.0 : 0.0,
      mSettingsOpen ? 1.0 : 0.0, mAboutOpen ? 1.0 : 0.0, mUpdateOpen ? 1.0 : 0.0,
      static_cast<double>(mSelectedFavorite), static_cast<double>(mMenuScroll),
      static_cast<double>(mNameDialogMode), static_cast<double>(mFavorites->entries.size()),
      static_cast<double>(std::hash<std::string>{}(mFavoritesMessage)),
      mSelectedFavorite >= 0 && mSelectedFavorite < static_cast<int>(mFavorites->entries.size())
          ? static_cast<double>(std::hash<std::string>{}(mFavorites->entries[mSelectedFavorite].name))
          : 0.0,
      mPlugin->GetSampleRate(), static_cast<double>(mPlugin->GetLatency()),
      mPlugin->analysisCapture().active.load() ? 1.0 : 0.0,
  };
  static_assert(sizeof(state) / sizeof(state[0]) == kFieldCount, "one value for each scene field");
  key.insert(key.end(), std::begin(state), std::end(state));
}

void IntegratedCanvas::lowerPictures(int p, std::vector<IRECT>& out) const {
  const float m = kPictureMargin * minScale() + 1.f;
  for (const HitRegion& h : mLowerRegions) {
    const bool own = h.action == kHitDrag || h.action == kHitValueDrag || h.action == kHitLabel ||
                     h.action == kHitToggle;
    if (own && h.value == p) out.push_back(IRECT(h.left - m, h.top - m, h.right + m, h.bottom + m));
  }
}

void IntegratedCanvas::markSceneChanges() {
  if (!mPlugin) return;
  std::vector<double> scene;
  buildSceneKey(scene);
  const bool ceilingMoved =
      mLayerValid && boostCeiling(mPlugin->chain().meters().runningPeakBeforeDynamics()) != mLayerCeiling;
  if (scene == mSceneKey && !ceilingMoved) return;
  const bool modal = coveringOverlayOpen();
  bool everywhere = modal || !mLayerValid || scene.size() != mSceneKey.size();
  unsigned regions = 0;
  std::vector<int> params;
  if (ceilingMoved) params.push_back(kBoost);  // the mark is drawn in the boost knob
  for (size_t i = 0; i < scene.size() && !everywhere; ++i) {
    if (scene[i] == mSceneKey[i]) continue;
    const int p = static_cast<int>(i);
    if (p < kParams) {
      everywhere = shownElsewhere(p);
      regions |= kParamShows;
      params.push_back(p);
    } else {
      everywhere = kFieldShows[p - kParams].shows == kEverywhere;
      regions |= kFieldShows[p - kParams].shows;
    }
  }
  mSceneKey = std::move(scene);
  if (everywhere) {
    SetDirty(false);
    return;
  }
  // The right-hand panel and the boost fader are drawn in some sections only.
  if (!sectionHasRightPanel(mOpenSection)) regions &= ~bit(kRegionRight);
  if (mOpenSection != kSectionHome) regions &= ~bit(kRegionFader);
  for (int r = 0; r < kRegionCount; ++r) {
    if (regions & bit(static_cast<Region>(r))) SetDirtyRect(regionRect(static_cast<Region>(r)));
  }
  std::vector<IRECT> pictures;
  for (int p : params) lowerPictures(p, pictures);
  for (const IRECT& r : pictures) SetDirtyRect(r);
}

bool IntegratedCanvas::layerPatchable(const std::array<double, kLayerKeySize>& key,
                                      const PanelValues& v) const {
  if (v.musicFailure != mLayerFailure) return false;
  for (int i = kParams; i < kLayerKeySize; ++i) {
    if (key[i] != mLayerKey[i]) return false;
  }
  std::vector<IRECT> pictures;
  if (v.boostCeilingX != mLayerCeiling) lowerPictures(kBoost, pictures);
  for (int p = 0; p < kParams; ++p) {
    if (key[p] == mLayerKey[p]) continue;
    if (shownElsewhere(p)) return false;
    lowerPictures(p, pictures);
  }
  const IGraphics* g = GetUI();
  if (!g) return false;
  for (const IRECT& r : pictures) {
    const auto& drawn = g->DrawnRects();
    if (std::none_of(drawn.begin(), drawn.end(), [&](const IRECT& d) { return contains(d, r); })) return false;
  }
  return true;
}

bool IntegratedCanvas::signalViewMoving() {
  if (signalViewMode(mOpenSection, mFocusedParam, mFftView, mHighlightA, mHighlightB, mNow) !=
      SignalViewMode::kWaveform) {
    return true;  // the visualisations and the live spectrum move with time
  }
  SignalViewState& v = *mSignal;
  bool moving = false;
  // A preview result that has arrived is taken here, so the view shows it on this frame.
  if (mPlugin->chain().preview().take(v.lastPreview)) {
    v.haveResult = true;
    moving = true;
  }
  const uint64_t count = mPlugin->chain().meters().history().entryCount.load(std::memory_order_acquire);
  if (count != mShownHistoryCount) moving = true;
  mShownHistoryCount = count;
  if (v.heldPresent && v.smoothed.valid) {
    const float d = std::max({std::fabs(v.smoothed.quietBefore - v.held.quietBefore),
                              std::fabs(v.smoothed.quietAfter - v.held.quietAfter),
                              std::fabs(v.smoothed.loudBefore - v.held.loudBefore),
                              std::fabs(v.smoothed.loudAfter - v.held.loudAfter)});
    if (d > 0.05f) moving = true;  // the summary still glides toward its value
  }
  return moving;
}

void IntegratedCanvas::OnGUIIdle() {
  if (!mPlugin) return;
  mNow = mClock();
  mTicked = true;  // from now on the ballistics step here, not in Draw
  stepBallistics();

  // The regions' own keys: what they show that changes without the scene changing.
  std::vector<double> keys[kRegionCount];
  const LevelMeterState& m = *mLevelMeters;
  for (int c = 0; c < 2; ++c) {
    keys[kRegionMeters].push_back(std::round(10.f * std::max(m.output[c], -67.f)));
    keys[kRegionMeters].push_back(std::round(10.f * std::max(m.dry[c], -67.f)));
    keys[kRegionMeters].push_back(m.hold[c] > -119.f ? std::round(10.f * m.hold[c]) : -1e9);
  }
  if (mOpenSection == kSectionHome) {
    keys[kRegionFader].push_back(std::round(10.f * mFaderLevel));
    keys[kRegionFader].push_back(std::round(10.f * mPlugin->chain().meters().limiterReductionDb()));
  }
  if (mOpenSection == kSectionLeveling) keys[kRegionRight].push_back(mPlugin->chain().meters().blockPeakBeforeDynamics());

  markSceneChanges();
  const bool overlayOpen = coveringOverlayOpen();
  bool changed[kRegionCount] = {};
  bool any = false;
  const bool meterDue = mNow - mMetersDrawnAt >= kMeterInterval;
  for (int r = 0; r < kRegionCount; ++r) {
    if ((r == kRegionMeters || r == kRegionFader) && !meterDue) continue;  // compared when due
    changed[r] = keys[r] != mRegionKeys[r];
    if (changed[r]) mRegionKeys[r] = std::move(keys[r]);
  }
  if (changed[kRegionMeters] || changed[kRegionFader]) mMetersDrawnAt = mNow;
  // The visualisations that stand in for the history move on every tick; the history scrolls by
  // a fraction of a pixel per tick and is drawn at a steadier pace.
  const bool animated = signalViewMode(mOpenSection, mFocusedParam, mFftView, mHighlightA,
                                       mHighlightB, mNow) != SignalViewMode::kWaveform;
  mSignalPending = signalViewMoving() || mSignalPending;
  if (mSignalPending && (animated || mNow - mSignalDrawnAt >= kScrollInterval)) {
    changed[kRegionSignal] = true;
    mSignalPending = false;
    mSignalDrawnAt = mNow;
  }
  changed[kRegionRight] = changed[kRegionRight] || mOpenSection == kSectionVoiceShape || mOpenSection == kSectionCleanUp;
  for (bool c : changed) any = any || c;
  const bool animatedOverlay = (mAssistantOpen && mPlugin->analysisCapture().active.load()) || mUpdateOpen;

  if (overlayOpen && (any || animatedOverlay)) {
    SetDirty(false);
    return;
  }
  for (int r = 0; r < kRegionCount; ++r) {
    if (changed[r]) SetDirtyRect(regionRect(static_cast<Region>(r)));
  }
}

}  // namespace sorvex
