/*
 * Paints the editor's frame and keeps what has to last between frames: the scales, the hit list
 * and the cached layers. Draw sets the scales and empties the hit list before anything else is
 * drawn, because the drawers and their regions depend on both, and then works from the background
 * up to the overlays. The lower panel comes from a layer for as long as its key matches; its hit
 * regions are stored with the picture, so a reused layer stays clickable. Parameter reads fall
 * back to zero without a plug-in.
 */
#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editor/header_bar.h"
#include "editor/lower_panels.h"
#include "editor/widgets.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

// The parameters fill the first 77 places of the layer key; the six other values buildLayerKey
// adds bring it to 83.
constexpr int kParams = 77;

IPattern Gradient(const IRECT& r, const IColor& from, const IColor& to) {
  return IPattern::CreateLinearGradient(r, from, to);
}

}  // namespace

IntegratedCanvas::IntegratedCanvas(SorvexIntegratedPOC* plugin, const IRECT& bounds,
                                   const IBitmap& wordmark, const IBitmap& repairClear,
                                   const IBitmap& repairReverb, const IBitmap& repairClip)
    : IControl(bounds), mPlugin(plugin), mWordmark(wordmark),
      mRepairBitmaps{repairClear, repairReverb, repairClip} {
  // Created and loaded before the first frame, since the favourites menu uses the store without a
  // null check.
  mFavorites = std::make_unique<FavoritesStore>(defaultFavoritesPath());
  loadFavorites(*mFavorites);
}

// A canvas that goes while a drag is open (the editor closed under the mouse) ends the host's
// edit, so the host does not keep the parameter touched.
IntegratedCanvas::~IntegratedCanvas() { endDrag(); }

// ---------------------------------------------------------------------------------------------
// Parameters

double IntegratedCanvas::paramValue(int p) const {
  const iplug::IParam* param = mPlugin ? mPlugin->GetParam(p) : nullptr;
  return param ? param->Value() : 0.0;
}

// Exactly 0.5 counts as off.
bool IntegratedCanvas::paramOn(int p) const { return static_cast<float>(paramValue(p)) > 0.5f; }

void IntegratedCanvas::setParamFromUI(int p, double value) {
  if (mPlugin) mPlugin->setParamFromUI(p, value);
}

// ---------------------------------------------------------------------------------------------
// Hit regions

void IntegratedCanvas::addHitRegion(float x, float y, float w, float h, int value, int action) {
  // Scaled with the current frame's mSx and mSy, so a region is right only for the window size it
  // was recorded at.
  mHitList.push_back(HitRegion{x * mSx, y * mSy, (x + w) * mSx, (y + h) * mSy, value, action});
}

// The pointer leads into mHitList: the next Draw empties the list and adding a region can move it,
// so it must not be kept.
const HitRegion* IntegratedCanvas::hitAt(float x, float y) const {
  for (auto it = mHitList.rbegin(); it != mHitList.rend(); ++it) {
    if (it->contains(x, y)) return &*it;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The frame

void IntegratedCanvas::Draw(IGraphics& g) {
  const IRECT& r = GetRECT();
  mSx = r.W() / kGridWidth;
  mSy = r.H() / kGridHeight;
  mNow = mClock();
  mHitList.clear();

  // A finished analysis closes the assistant's overlay; the plug-in's idle tick asks for it.
  if (mPlugin->analysisCapture().overlayCloseRequest.exchange(false)) {
    // The exchange has already reset the request, so one finished analysis closes the overlay once
    // and a later reopening is left alone.
    mAssistantOpen = false;
    mFftView = false;
  }

  drawBackdrop(g);
  if (!mTicked) stepBallistics();  // a canvas drawn without ticks keeps time per frame

  // Header.
  g.DrawLine(kLine, 0, 90 * mSy, kGridWidth * mSx, 90 * mSy, nullptr, minScale());
  drawRegion(g, kRegionHeader, [&] { drawHeader(g); });

  // Signal view and the right panel: their drawers fill these frames.
  const bool split = sectionHasRightPanel(mOpenSection);
  drawRegion(g, kRegionSignal, [&] { drawSignalView(g, 31, 104, split ? 796.f : 1569.f, 388); });
  drawRegion(g, kRegionRight, [&] { drawRightPanel(g); });
  drawRegion(g, kRegionMeters, [&] { drawLevelMeters(g); });

  // Lower panel through its layer: painted as it is, drawn again where the frame paints, or drawn
  // again whole.
  const IRECT lower = designRect(0, 510, kGridWidth, 400);
  if (g.NeedsDrawing(lower)) {
    std::array<double, kLayerKeySize> key;
    buildLayerKey(key);
    PanelValues v;
    gatherPanelValues(v);
    const bool valid = mLayerValid && g.CheckLayer(mLowerLayer);
    // The ceiling mark and the failure line are compared apart from the key because they are not
    // parameters but still show in the layer.
    if (valid && key == mLayerKey && v.boostCeilingX == mLayerCeiling && v.musicFailure == mLayerFailure) {
      mHitList.insert(mHitList.end(), mLowerRegions.begin(), mLowerRegions.end());
    } else {
      // Remembers where the panel's regions begin, so that only those the panel adds are copied
      // into mLowerRegions below, and not the header's or the signal view's.
      const size_t first = mHitList.size();
      // UpdateLayer is tried only on a valid layer whose changes all lie where this frame paints;
      // in the other cases a new layer is started and drawn whole.
      if (!(valid && layerPatchable(key, v) && g.UpdateLayer(mLowerLayer))) g.StartLayer(this, lower);
      ++mLowerPanelDraws;
      sorvex::drawLowerPanel(context(g), v);
      mLowerLayer = g.EndLayer();
      mLowerRegions.assign(mHitList.begin() + static_cast<long>(first), mHitList.end());
      mLayerKey = key;
      mLayerCeiling = v.boostCeilingX;
      mLayerFailure = v.musicFailure;
      mLayerValid = true;
    }
    g.DrawLayer(mLowerLayer);
  } else {
    // Nothing of the panel is painted, but the list was emptied above, so its stored regions go
    // back in.
    mHitList.insert(mHitList.end(), mLowerRegions.begin(), mLowerRegions.end());
  }

  // Drawn over the layer rather than into it, so the moving level does not force the lower panel
  // to be drawn again.
  if (mOpenSection == kSectionHome) {
    drawRegion(g, kRegionFader, [&] {
      drawBoostFader(g);
      drawAutoLimitReadout(context(g), mPlugin ? mPlugin->chain().meters().limiterReductionDb() : 0.0);
    });
  }

  // Footer.
  g.DrawLine(kLine, 0, 914 * mSy, kGridWidth * mSx, 914 * mSy, nullptr, minScale());
  drawRegion(g, kRegionFooter, [&] { drawFooter(g); });

  // The overlays, last.
  drawOverlays(g);
}

void IntegratedCanvas::drawBackdrop(IGraphics& g) {
  const IRECT all = designRect(0, 0, kGridWidth, kGridHeight);
  const auto fill = [&] {
    g.PathRoundRect(all, 0.f);
    g.PathFill(Gradient(all, IColor(255, 43, 41, 38), IColor(255, 25, 24, 23)));
  };
  if (!mCachedUnderlays) {
    fill();
    return;
  }
  // The order matters: mBackdrop is null until the first layer exists, and Bounds is asked only of
  // a layer that passed CheckLayer.
  if (!g.CheckLayer(mBackdrop) || !(mBackdrop->Bounds() == all)) {
    g.StartLayer(this, all);
    fill();
    mBackdrop = g.EndLayer();
  }
  g.DrawLayer(mBackdrop);
}

// The strip under the panels: the product and its version, and what the host runs it at.
void IntegratedCanvas::drawFooter(IGraphics& g) {
  FooterValues v;
  v.version = kVersionText;
  if (mPlugin) {
    v.sampleRate = mPlugin->GetSampleRate();
    v.latencySamples = mPlugin->GetLatency();
  }
  sorvex::drawFooter(context(g), v);
}

void IntegratedCanvas::buildLayerKey(std::array<double, kLayerKeySize>& key) const {
  // Rounded to float, so a change too small for a float does not cause a redraw.
  for (int p = 0; p < kParams; ++p) key[p] = static_cast<double>(static_cast<float>(paramValue(p)));
  key[kLayerKeyOpenSection] = mOpenSection;
  key[kLayerKeyListenStage] = mPlugin ? mPlugin->listenStage().load() : 0;
  key[kLayerKeyFxListen] = mPlugin ? mPlugin->fxListen().load() : 0;
  key[kLayerKeyScaleX] = mSx;
  key[kLayerKeyScaleY] = mSy;
  key[kLayerKeyBridgeState] = mPlugin ? static_cast<double>(static_cast<int>(mPlugin->chain().bridge().state())) : 0.0;
}

void IntegratedCanvas::gatherPanelValues(PanelValues& v) {
  v.section = mOpenSection;
  for (int p = 0; p < kParamCount; ++p) {
    const iplug::IParam* param = mPlugin ? mPlugin->GetParam(p) : nullptr;
    v.value[p] = param ? param->Value() : 0.0;
    // Constrained before it is normalised and clamped after, so the widgets get a position from 0
    // to 1 even for a value outside the parameter's range.
    v.normalised[p] = param ? std::clamp(param->ToNormalized(param->Constrain(param->Value())), 0.0, 1.0) : 0.0;
  }
  v.repairBitmaps = mRepairBitmaps;
  v.musicDialogMessage = mMusicDialogMessage;
  if (mPlugin) {
    v.listenStage = mPlugin->listenStage().load();
    v.fxListen = mPlugin->fxListen().load();
    v.boostCeilingX = boostCeiling(mPlugin->chain().meters().runningPeakBeforeDynamics());
    v.showMusicFailure = true;
    // Asked for only in this section; elsewhere the text stays as PanelValues sets it, and it
    // takes part in the layer comparison in Draw.
    if (mOpenSection == kSectionCleanUp) v.musicFailure = mPlugin->chain().bridge().failureReason(34);
  }
}

void IntegratedCanvas::drawBoostFader(IGraphics& g) {
  // The level indicator's ballistics step on the tick (stepBallistics); a fine drag shows the
  // dragged value instead.
  drawBoostFaderStrip(context(g), mFaderLevel, mFine, mDragValue);
}

}  // namespace sorvex
