#pragma once
// The editor: one control that draws every panel immediate-mode on the 1748 x 955 design grid and
// records a HitRegion for everything clickable while it draws. The mouse handlers search the
// regions last to first, so what is drawn later lies on top. The lower panel is drawn into a cached
// layer that is painted again until one of the 83 values of its key changes; when only parameters
// changed and the frame paints all of their widgets, the layer is drawn again there alone. The
// window's background gradient and the signal view's frame and grid are drawn once into layers of
// their own and painted from them until the window's size or scale, or the view's rectangle or
// mode, changes. On each frame tick (OnGUIIdle), and after each knob, switch, wheel or hover input,
// the canvas marks only what changed (canvas_redraw.cpp holds the rules: which change shows where);
// a region that is not drawn puts back the hit regions it recorded last time, so the hit list
// always covers the whole window. The drawing itself lives in free drawers over a DrawContext
// (widgets.h and the panels' own units); the canvas gathers their inputs.
//
// Threads: UI thread only. Draw and OnGUIIdle read what other threads publish (parameter values,
// listen selectors, the bridge state, the meters' rings) with plain or atomic loads and take no
// lock, except the preview renderer's mutex, briefly, to post a request or (only if free) to take
// a result. The canvas is the only reader of the chain's block-statistics ring.

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "editor/draw_context.h"
#include "editor/knob_glyph.h"
#include "editor/signal_view_picture.h"
#include "editor/widgets.h"
#include "editor/editor_style.h"
#include "editor/favorites_store.h"
#include "editor/tone_view.h"
#include "editor/level_meters.h"
#include "editor/lower_panels.h"
#include "editor/signal_routines.h"
#include "platform/graphics/igraphics.h"

namespace sorvex {

class SorvexIntegratedPOC;

class IntegratedCanvas final : public iplug::igraphics::IControl {
 public:
  using IGraphics = iplug::igraphics::IGraphics;
  using IBitmap = iplug::igraphics::IBitmap;
  using IColor = iplug::igraphics::IColor;
  using IMouseMod = iplug::igraphics::IMouseMod;
  using EAlign = iplug::igraphics::EAlign;

  static constexpr float kGridWidth = 1748.f;
  static constexpr float kGridHeight = 955.f;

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
  // Escape, or the name dialog's x, ends a text entry without its text.
  void OnTextEntryCancelled(int valIdx) override;
  bool CancelsTextEntryAt(float x, float y) const override;
  // Marks the regions whose picture changed since the last tick (canvas_redraw.cpp).
  void OnGUIIdle() override;
  void Draw(IGraphics& g) override;

  // The clock the highlights, the ballistics and the animations run on, in seconds (steady by
  // default; tests stop it so that two frames of one state are the same picture).
  using Clock = double (*)();
  static double steadyClock();
  void setClock(Clock now) { mClock = now; }

  // The parts of the window that are drawn again on their own, in drawing order.
  enum Region : int { kRegionHeader, kRegionSignal, kRegionRight, kRegionMeters, kRegionFader,
                      kRegionFooter, kRegionCount };
  // A region's rectangle in window units.
  iplug::igraphics::IRECT regionRect(Region r) const;

  // Appends the design rectangle (x, y, w, h), scaled to window units.
  void addHitRegion(float x, float y, float w, float h, int value, int action);
  // The topmost region that contains the window point, or null.
  const HitRegion* hitAt(float x, float y) const;
  const std::vector<HitRegion>& hitList() const { return mHitList; }

  // The overlays, in drawing order.
  enum Overlay : int { kOverlayFavorites, kOverlayNameDialog, kOverlayAssistant, kOverlaySettings,
                       kOverlayAbout, kOverlayUpdate, kOverlayCount };
  bool overlayOpen(Overlay o) const { return this->*kOverlayFlags[o]; }
  // Opens (or closes) an overlay; either way it first closes the overlays it gives way to.
  void openOverlay(Overlay o, bool open = true);
  void toggleOverlay(Overlay o) { openOverlay(o, !overlayOpen(o)); }
  // Closes only this overlay.
  void closeOverlay(Overlay o) { this->*kOverlayFlags[o] = false; }

  // The focus rule: which parameter's visualisation is shown and which highlight runs.
  void focusParameter(int p);
  // Opens the name dialog and the text entry for a favourite's name.
  void openFavoriteNameEntry(bool rename);
  // Opens the text entry over the name dialog's field with text, all selected or with the
  // cursor after it.
  void openNameField(const std::string& text, bool selectAll);

  // ---- the tone cache shared by the signal view and the right-hand panel ----
  // Brings the tone cache up to date for this frame; returns the sample rate (0 without one).
  double updateToneView();

  // ---- the signal view and the level meters ----
  // Chooses the signal view's mode, gathers what it shows and draws it (signal_view_picture.h).
  void drawSignalView(IGraphics& g, float x, float y, float w, float h);
  void drawLevelMeters(IGraphics& g);
  // The window's background gradient, and the signal view's underlay over it, each painted from
  // a layer drawn once whole (while caching is on).
  void drawBackdrop(IGraphics& g);
  void drawSignalUnderlay(IGraphics& g, const SignalViewValues& v);

  // ---- state read by tests and the shell ----
  int openSection() const { return mOpenSection; }
  float sx() const { return mSx; }
  float sy() const { return mSy; }
  // How often the lower panel has been drawn into its layer.
  int lowerPanelDraws() const { return mLowerPanelDraws; }
  // How often the signal view's underlay has been drawn into its layer.
  int signalUnderlayDraws() const { return mSignalUnderlayDraws; }
  // Whether the background and the signal view's underlay are kept in layers (the default) or
  // drawn again on every frame: the picture is the same either way.
  void setCachedUnderlays(bool cached) { mCachedUnderlays = cached; }
  int focusedParam() const { return mFocusedParam; }
  int draggedParam() const { return mDraggedParam; }
  int typeInParam() const { return mTypeInParam; }
  int zoom() const { return mZoom; }
  bool fftView() const { return mFftView; }
  double highlightA() const { return mHighlightA; }
  double highlightB() const { return mHighlightB; }
  double now() const { return mNow; }
  bool favoritesMenuOpen() const { return mFavoritesOpen; }
  bool assistantOpen() const { return mAssistantOpen; }
  bool settingsMenuOpen() const { return mSettingsOpen; }
  bool aboutOpen() const { return mAboutOpen; }
  bool updatePanelOpen() const { return mUpdateOpen; }
  bool nameDialogOpen() const { return mNameDialogOpen; }
  // One of the overlays that cover the editor (name dialog, assistant, settings, about, update).
  bool coveringOverlayOpen() const {
    return mNameDialogOpen || mAssistantOpen || mSettingsOpen || mAboutOpen || mUpdateOpen;
  }
  int selectedFavorite() const { return mSelectedFavorite; }
  const std::string& favoritesMessage() const { return mFavoritesMessage; }
  // Why "Analisar" opened no file dialog; empty once one opens.
  const std::string& musicDialogMessage() const { return mMusicDialogMessage; }
  FavoritesStore& favorites() { return *mFavorites; }
  const ToneView& toneView() const { return mTone; }
  const SignalViewState& signalView() const { return *mSignal; }
  const LevelMeterState& levelMeters() const { return *mLevelMeters; }
  // Boost-fader level indicator, dB.
  float faderLevel() const { return mFaderLevel; }

 private:
  // Gather what the header and the footer show and draw them (header_bar.h).
  void drawHeader(IGraphics& g);
  void drawFooter(IGraphics& g);
  // Draws the region when the frame paints any of it and records its regions; otherwise only
  // puts back the regions it recorded when it was last drawn.
  void drawRegion(IGraphics& g, Region r, const std::function<void()>& draw);
  // The meters' and the boost fader's ballistics, once per tick (per Draw for a canvas that gets
  // no ticks).
  void stepBallistics();
  void buildSceneKey(std::vector<double>& key) const;
  // Marks what changed in the scene since it was last marked, each change where it shows (the
  // rules in canvas_redraw.cpp), or the whole window for a change that shows in places hard to
  // know.
  void markSceneChanges();
  // Where parameter p shows in the lower panel as last drawn: its widgets' regions, grown by what
  // their strokes and text can reach past them.
  void lowerPictures(int p, std::vector<iplug::igraphics::IRECT>& out) const;
  // Whether the lower layer, drawn with mLayerKey, can be drawn again only where this frame
  // paints to show key and v: only parameters (or the boost's ceiling mark) differ, and the frame
  // paints all of their widgets.
  bool layerPatchable(const std::array<double, kLayerKeySize>& key, const PanelValues& v) const;
  // Whether the signal view shows something new or moving on this tick.
  bool signalViewMoving();
  // The overlays, in their fixed order, each while its flag is set (header_overlays.cpp).
  void drawOverlays(IGraphics& g);
  void drawFavoritesMenu(IGraphics& g);
  void drawNameDialog(IGraphics& g);
  void drawAssistantOverlay(IGraphics& g);
  // These three gather their inputs and forward to overlay_panels.h.
  void drawSettingsMenu(IGraphics& g);
  void drawAboutPanel(IGraphics& g);
  void drawUpdatePanel(IGraphics& g);
  // Gathers what the lower panel shows (lower_panels.h).
  void gatherPanelValues(PanelValues& v);
  // Gathers what the right-hand area's view shows and draws it (right_panel_picture.h).
  void drawRightPanel(IGraphics& g);
  void drawBoostFader(IGraphics& g);
  // The level history's state for this frame (the preview request, the result taken, the
  // history chosen, the summary's glide) and what its drawer shows.
  void prepareWaveformView(float x, float y, float w, float h, WaveformViewValues& out);
  void fillDemusicLane(const LevelGeometry& geo, const LevelSource& source, int series1, float w,
                       float h, float a, uint64_t N, DemusicLaneValues& out);
  void updateLevelSummary(const SettingsSnapshot& s, const LevelGeometry& geo,
                          const LevelSource& source, int series1, double fs, bool usePreview,
                          bool sameSettings, uint64_t generation);
  // The pills' positions and numbers; a number follows its pill once it is 0.75 dB away.
  SummaryReadoutValues summaryValues();
  // OnMouseDown's handlers, one per group of actions (canvas_input.cpp).
  void onParameterHit(const HitRegion& hit);
  void onListenHit(const HitRegion& hit);
  void onViewHit(const HitRegion& hit);
  void onFavoritesHit(const HitRegion& hit);
  void onAssistantHit(const HitRegion& hit);
  void onSettingsHit(const HitRegion& hit);
  void dragStart(int p, bool verticalOnly);
  // Ends the host edit of an open drag, if any.
  void endDrag();
  // Edits routed to the plug-in shell.
  void resetSection(int section);
  // Sets, when no file dialog could be opened, the message that says what to install.
  void chooseMusicFile();
  void applyFavoriteValues(const FavoriteValues& values);
  // The boost setting at which the running peak reaches full scale, cached by the peak.
  float boostCeiling(float peak);
  void buildLayerKey(std::array<double, kLayerKeySize>& key) const;
  double paramValue(int p) const;
  bool paramOn(int p) const;
  // One edit from the UI: begin, set (stepped and clamped), end.
  void setParamFromUI(int p, double value);
  float minScale() const { return mSx < mSy ? mSx : mSy; }
  // The free drawers' context for this frame.
  DrawContext context(IGraphics& g) { return DrawContext{g, mSx, mSy, mHitList}; }
  iplug::igraphics::IRECT designRect(float x, float y, float w, float h) const {
    return iplug::igraphics::IRECT(x * mSx, y * mSy, (x + w) * mSx, (y + h) * mSy);
  }

  // Each overlay's flag, and the overlays that opening or closing it closes (canvas_input.cpp).
  static bool IntegratedCanvas::* const kOverlayFlags[kOverlayCount];
  static const unsigned kOverlayCloses[kOverlayCount];

  std::unique_ptr<SignalViewState> mSignal = std::make_unique<SignalViewState>();
  std::unique_ptr<LevelMeterState> mLevelMeters = std::make_unique<LevelMeterState>();
  iplug::igraphics::IRECT mHoverRect;  // written by the signal view
  std::vector<float> mLaneLevels;      // the De-music lane's levels per bin, kept between frames
  bool mHover = false;
  int mTypeInParam = -1;
  bool mUpdateOpen = false, mSettingsOpen = false, mAboutOpen = false;
  std::unique_ptr<FavoritesStore> mFavorites;
  int mSelectedFavorite = -1;
  int mMenuScroll = 0;
  int mNameDialogMode = 0;
  bool mNameDialogOpen = false;
  std::string mFavoritesMessage;
  std::string mMusicDialogMessage;
  SorvexIntegratedPOC* mPlugin;
  IBitmap mWordmark;
  IBitmap mRepairBitmaps[3];
  std::vector<HitRegion> mHitList;
  iplug::igraphics::ILayerPtr mLowerLayer;
  std::vector<HitRegion> mLowerRegions;
  std::array<double, kLayerKeySize> mLayerKey{};
  bool mLayerValid = false;
  float mLayerCeiling = -1.f;       // the boost's ceiling mark in the layer
  std::string mLayerFailure;        // the music failure line in the layer
  int mOpenSection = 0;
  bool mVerticalOnly = false, mFine = false;
  int mDraggedParam = -1;
  double mDragValue = 0.0;
  bool mFftView = false;
  bool mFavoritesOpen = false, mAssistantOpen = false;
  int mZoom = 3;
  float mSx = 1.f, mSy = 1.f;
  ToneView mTone;
  int mFocusedParam = 1;
  double mHighlightA = 0.0, mHighlightB = 0.0;
  double mNow = 0.0;
  Clock mClock = &IntegratedCanvas::steadyClock;
  float mFaderLevel = -24.f;
  double mFaderTime = 0.0;
  float mCeilingPeak = -1.f, mCeilingX = -1.f;
  int mLowerPanelDraws = 0;
  bool mCachedUnderlays = true;
  iplug::igraphics::ILayerPtr mBackdrop;
  iplug::igraphics::ILayerPtr mSignalUnderlay;
  std::array<float, 5> mSignalUnderlayKey{};  // the layer's rectangle and whether it has the grid
  int mSignalUnderlayDraws = 0;
  std::vector<HitRegion> mRegionHits[kRegionCount];
  std::vector<double> mSceneKey;
  std::vector<double> mRegionKeys[kRegionCount];
  uint64_t mShownHistoryCount = 0;
  bool mSignalPending = false;  // the signal view has something new not yet drawn
  double mSignalDrawnAt = 0.0;
  double mMetersDrawnAt = 0.0;
  bool mTicked = false;  // OnGUIIdle has run: the ballistics step on the tick
};

}  // namespace sorvex
