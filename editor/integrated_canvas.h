#pragma once
// The editor: one control that draws every panel immediate-mode on the 1748 x 955 design grid
// and records a HitRegion for everything clickable while it draws. The mouse handlers search the
// regions last to first, so what is drawn later lies on top. The lower panel is drawn into a
// cached layer that is painted again until one of the 83 values of its key changes.
//
// Threads: UI thread only. Draw reads what other threads publish (parameter values, listen
// selectors, the bridge state) with plain or atomic loads and takes no lock.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/igraphics.h"

namespace sorvex {

class SorvexIntegratedPOC;

// A clickable rectangle of the current frame, in window units.
struct HitRegion {
  float left = 0.f;
  float top = 0.f;
  float right = 0.f;
  float bottom = 0.f;
  int32_t value = 0;
  int32_t action = 0;
  bool contains(float x, float y) const {
    const bool empty = left == 0.f && top == 0.f && right == 0.f && bottom == 0.f;
    return !empty && left <= x && x < right && top <= y && y < bottom;
  }
};

// The region codes the editor's widgets record.
enum HitAction : int32_t {
  kHitDrag = 0,
  kHitToggle = 1,
  kHitListen = 2,
  kHitSection = 3,
  kHitResetSection = 4,
  kHitFavorites = 5,
  kHitViewMode = 6,
  kHitZoom = 7,
  kHitScoop = 8,
  kHitAssistant = 9,
  kHitSettings = 36,
};

class IntegratedCanvas final : public iplug::igraphics::IControl {
 public:
  using IGraphics = iplug::igraphics::IGraphics;
  using IBitmap = iplug::igraphics::IBitmap;
  using IColor = iplug::igraphics::IColor;
  using IMouseMod = iplug::igraphics::IMouseMod;
  using EAlign = iplug::igraphics::EAlign;

  static constexpr float kGridWidth = 1748.f;
  static constexpr float kGridHeight = 955.f;
  static constexpr int kLayerKeySize = 83;
  static constexpr int kControlTag = 100;

  IntegratedCanvas(SorvexIntegratedPOC* plugin, const iplug::igraphics::IRECT& bounds,
                   const IBitmap& wordmark, const IBitmap& repairClear, const IBitmap& repairReverb,
                   const IBitmap& repairClip);
  ~IntegratedCanvas() override;

  void OnMouseDown(float x, float y, const IMouseMod& mod) override;
  void OnMouseUp(float x, float y, const IMouseMod& mod) override;
  void OnMouseDrag(float x, float y, float dX, float dY, const IMouseMod& mod) override;
  void OnMouseDblClick(float x, float y, const IMouseMod& mod) override;
  void OnMouseWheel(float x, float y, const IMouseMod& mod, float d) override;
  void OnMouseOver(float x, float y, const IMouseMod& mod) override;
  void OnMouseOut() override;
  void OnTextEntryCompletion(const char* str, int valIdx) override;
  void Draw(IGraphics& g) override;

  // Appends the design rectangle (x, y, w, h), scaled to window units.
  void addHitRegion(float x, float y, float w, float h, int value, int action);
  // The topmost region that contains the window point, or null.
  const HitRegion* hitAt(float x, float y) const;
  const std::vector<HitRegion>& hitList() const { return mHitList; }

  // ---- widgets, in design units ----
  void drawLabel(IGraphics& g, const char* text, float x, float y, float w, float h, float size,
                 const IColor& colour, EAlign align);
  void drawButton(IGraphics& g, const char* label, float x, float y, float w, float h, int value,
                  int action, bool selected);
  void drawToggleSwitch(IGraphics& g, int param, float x, float y, const char* label, float w,
                        float h);
  void drawResetButton(IGraphics& g, int section, float x, float y);
  void drawIconButton(IGraphics& g, int value, float x, float y, int action);
  void drawGlyph(IGraphics& g, int n, float cx, float cy, float s);
  void drawPanelFrame(IGraphics& g, float x, float y, float w, float h);

  // ---- state read by tests and the shell ----
  int openSection() const { return mOpenSection; }
  float sx() const { return mSx; }
  float sy() const { return mSy; }
  // How often the lower panel has been drawn into its layer.
  int lowerPanelDraws() const { return mLowerPanelDraws; }

 private:
  void drawHeader(IGraphics& g);
  void drawLowerPanel(IGraphics& g);
  void drawHomePanel(IGraphics& g);
  void drawSectionPanel(IGraphics& g);
  void drawFxPanel(IGraphics& g);
  void buildLayerKey(std::array<double, kLayerKeySize>& key) const;
  double paramValue(int p) const;
  bool paramOn(int p) const;
  // One edit from the UI: begin, set (stepped and clamped), end.
  void setParamFromUI(int p, double value);
  float minScale() const { return mSx < mSy ? mSx : mSy; }
  iplug::igraphics::IRECT designRect(float x, float y, float w, float h) const {
    return iplug::igraphics::IRECT(x * mSx, y * mSy, (x + w) * mSx, (y + h) * mSy);
  }

  bool mHover = false;
  int mTypeInParam = -1;
  bool mUpdateOpen = false, mSettingsOpen = false, mAboutOpen = false;
  int mSelectedFavorite = -1;
  SorvexIntegratedPOC* mPlugin;
  IBitmap mWordmark;
  IBitmap mRepairBitmaps[3];
  std::vector<HitRegion> mHitList;
  iplug::igraphics::ILayerPtr mLowerLayer;
  std::vector<HitRegion> mLowerRegions;
  std::array<double, kLayerKeySize> mLayerKey{};
  bool mLayerValid = false;
  int mOpenSection = 0;
  int mDraggedParam = -1;
  double mDragValue = 0.0;
  bool mFavoritesOpen = false, mAssistantOpen = false;
  float mSx = 1.f, mSy = 1.f;
  int mFocusedParam = 1;
  double mNow = 0.0;
  int mLowerPanelDraws = 0;
  IColor mText{255, 233, 231, 225};
  IColor mMuted{255, 163, 158, 150};
  IColor mAccent{255, 220, 173, 86};
  IColor mLine{255, 75, 70, 64};
};

}  // namespace sorvex
