// The signal view (the level history before and after processing, with its scale, hot caps,
// De-music lane and level summary, or the visualisation of the control being adjusted), its
// control row and effects picture, and the level meters beside it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"
#include "editor/level_meters.h"
#include "editor/signal_routines.h"
#include "editor/fx_picture.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

float roundedDb(float v) { return static_cast<float>(std::lround(v)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The view

void IntegratedCanvas::drawSignalView(IGraphics& g, float x, float y, float w, float h) {
  const float m = minScale();
  const IRECT body = designRect(x, y, w, h);
  g.PathRoundRect(body, 6.f * m / mSy);
  g.PathFill(IPattern::CreateLinearGradient(body, IColor(255, 33, 32, 30), IColor(255, 23, 22, 21)));
  g.DrawRoundRect(IColor(255, 69, 65, 59), body, 6.f, nullptr, 1.f);

  switch (signalViewMode(mOpenSection, mFocusedParam, mFftView, mHighlightA, mHighlightB, mNow)) {
    case SignalViewMode::kFx:
      drawFxVisualization(g, x, y, w, h);
      drawViewControls(g, x, y, w, h, false);
      return;
    case SignalViewMode::kModule:
      drawControlVisualization(g, mFocusedParam, x, y, w, h);
      drawViewControls(g, x, y, w, h, false);
      return;
    case SignalViewMode::kTone:
      drawToneView(g, x, y, w, h);
      drawViewControls(g, x, y, w, h, true);
      return;
    case SignalViewMode::kWaveform:
      break;
  }
  drawWaveformView(g, x, y, w, h);
}

void IntegratedCanvas::drawScaleLabels(IGraphics& g, float x, float yc, float halfHeight) {
  drawSignalScaleLabels(context(g), x, yc, halfHeight);
}

void IntegratedCanvas::drawWaveformView(IGraphics& g, float x, float y, float w, float h) {
  SignalViewState& v = *mSignal;
  const double fs = mPlugin->GetSampleRate();
  if (!(fs > 0.0) || !std::isfinite(fs)) {
    // No rate, no history to place: only the controls.
    drawViewControls(g, x, y, w, h, false);
    return;
  }
  const SettingsSnapshot s = mPlugin->currentSettings();
  ProcessingChain& chain = mPlugin->chain();
  PreviewRenderer& renderer = chain.preview();
  const MeterHistory& history = chain.meters().history();

  // De-music mode and amount.
  const bool demusicMode = (mOpenSection == kSectionCleanUp || mOpenSection == kSectionHome) && mFocusedParam == kDemusic &&
                           (mDraggedParam == kDemusic || mHighlightA > mNow);
  const float a = demusicMode && s.toggle(kCleanupOn) && !s.bypass
                      ? static_cast<float>(paramValue(kDemusic)) / 100.f : 0.f;

  // Geometry.
  const float L = x + 63, R = x + w - 2.f / mSx, W = R - L;
  const float T = y + 37, B = y + h - 37, Yc = 0.5f * (T + B), H = 0.5f * (B - T);
  const float Yt = Yc - 0.11f * h * a;

  drawWaveformGrid(context(g), x, y, w, h);

  // Preview request: one per frame while audio arrives, one per change while it does not.
  const uint64_t liveCount = history.entryCount.load(std::memory_order_acquire);
  float key[kPreviewKeySize];
  buildPreviewKey(s, mZoom, key);
  if (!v.cacheValid || !std::equal(key, key + kPreviewKeySize, v.previewKey) ||
      liveCount != v.requestCount) {
    renderer.post(previewRequestFor(s, fs, mZoom));
    ++v.requestsSent;
    v.requestTime = mNow;
    v.requestCount = liveCount;
    std::copy(key, key + kPreviewKeySize, v.previewKey);
    v.cacheValid = true;
  }

  // Taking a result, never waiting for it.
  if (renderer.take(v.lastPreview)) v.haveResult = true;

  // Choosing the history.
  const uint64_t generation = renderer.generation();
  if (v.haveResult && v.lastPreview.generation != generation) v.haveResult = false;
  const bool sameSettings =
      v.haveResult && equalDynamicsSettings(previewDynamicsSettings(s), v.lastPreview.settings);
  const bool usePreview = v.haveResult && s.listenStage < 2;
  const uint64_t N = usePreview ? v.lastPreview.binCount : liveCount;
  mPlugin->hostTrace().log(HostTraceEvent::kWaveformFrame, static_cast<double>(N), usePreview ? 1.0 : 0.0);
  const WindowBins bins = windowBins(fs, mZoom, N);
  const LevelSource source{usePreview ? &v.lastPreview : nullptr, &history};
  const LevelGeometry geo{L, W, bins.nBins, bins.shown, bins.first, H, Yt};

  // Series selection.
  const int series1 = processedSeries(s);
  const bool cleanup = cleanupListen(s.listenStage);
  const IColor stage = cleanup ? IColor(255, 210, 182, 110) : IColor(255, 129, 125, 119);
  const float f = s.bypass ? 0.62f : 1.f;

  if (bins.nBins >= 2) {
    WaveformTraceValues traces;
    traces.geo = geo;
    traces.source = source;
    traces.series = series1;
    traces.withDry = !cleanup;
    traces.colour = stage;
    traces.dim = f;
    traces.top = T;
    traces.bottom = B;
    drawWaveformTraces(context(g), traces);

    // De-music lane: how much music is being removed, under the traces.
    if (demusicMode && a > 0.001f) drawDemusicLane(g, geo, source, series1, w, h, a, N);

    updateLevelSummary(s, geo, source, series1, fs, usePreview, sameSettings, generation);
  } else {
    updateLevelSummary(s, LevelGeometry{}, source, series1, fs, usePreview, sameSettings, generation);
  }

  // The scale and the controls above a fade on the left.
  const IRECT fade = designRect(x + 1, y + 2, 229, h - 4);
  g.PathRect(fade);
  g.PathFill(IPattern::CreateLinearGradient(fade.L, 0.f, fade.R, 0.f,
                                            {{withAlpha(175, 23, 22, 21), 0.f},
                                             {withAlpha(100, 23, 22, 21), 0.48f},
                                             {withAlpha(0, 23, 22, 21), 1.f}}));
  drawScaleLabels(g, x, Yc, H);
  drawViewControls(g, x, y, w, h, false);

  drawSummaryReadouts(g, x, y, w, h, L, Yc, H);
}

void IntegratedCanvas::drawDemusicLane(IGraphics& g, const LevelGeometry& geo,
                                       const LevelSource& source, int series1, float w, float h,
                                       float a, uint64_t N) {
  const ProcessingChain& chain = mPlugin->chain();
  const MeterHistory& history = chain.meters().history();
  const MusicRemovalBridge& bridge = chain.bridge();
  const MusicStem* stem = bridge.currentStem();
  const bool aligned = bridge.aligned();
  const double offset = bridge.offset(), gain = bridge.gain();
  mLaneLevels.resize(static_cast<size_t>(std::max(geo.shown, 0)));
  for (int j = 0; j < geo.shown; ++j) {
    const uint64_t b = geo.first + static_cast<uint64_t>(j);
    const double t = history.hostTime[b % MeterHistory::kSize].load(std::memory_order_relaxed);
    const float d = source.peak(0, b), p = source.peak(series1, b);
    const float level = stemLevelAt(stem, aligned, offset, gain, t);
    mLaneLevels[static_cast<size_t>(j)] = a * level * std::clamp(p / std::max(d, 0.00001f), 0.f, 32.f);
  }
  DemusicLaneValues v;
  v.x0 = geo.x0;
  v.plotWidth = geo.pw;
  v.yc = geo.yc;
  v.halfHeight = geo.halfHeight;
  v.nBins = geo.nBins;
  v.binLevels = mLaneLevels.data();
  v.shown = geo.shown;
  v.viewWidth = w;
  v.viewHeight = h;
  v.fade = a;
  v.binCount = N;
  sorvex::drawDemusicLane(context(g), v);
}

void IntegratedCanvas::updateLevelSummary(const SettingsSnapshot& s, const LevelGeometry& geo,
                                          const LevelSource& source, int series1, double fs,
                                          bool usePreview, bool sameSettings, uint64_t generation) {
  SignalViewState& v = *mSignal;

  // Chunks of 100 ms from the oldest shown bin; a partial one at the end is left out.
  v.chunks.clear();
  const int cb = summaryChunkBins(fs);
  if (geo.shown > 0 && cb <= geo.shown) {
    for (int j = 0; j + cb <= geo.shown; j += cb) {
      LevelChunk c;
      double power = 0.0;
      for (int i = 0; i < cb; ++i) {
        const uint64_t b = geo.first + static_cast<uint64_t>(j + i);
        power += source.dryPower(b);
        c.dryPeak = std::max(c.dryPeak, source.peak(0, b));
        c.processedPeak = std::max(c.processedPeak, source.peak(series1, b));
      }
      c.meanDryPower = static_cast<float>(power / cb);
      v.chunks.push_back(c);
    }
  }

  if (static_cast<int64_t>(generation) != v.generationStamp) {
    v.smoothed.valid = false;
    v.held = LevelSummary{};
    v.heldPresent = false;
    v.summaryKeyValid = false;
    v.generationStamp = static_cast<int64_t>(generation);
  }

  // Any parameter or listen change starts the held summary again.
  float key[SignalViewState::kSummaryKeySize];
  for (int p = 0; p < kParamCount; ++p) key[p] = static_cast<float>(paramValue(p));
  key[kParamCount] = static_cast<float>(s.listenStage);
  key[kParamCount + 1] = static_cast<float>(s.fxListen);
  if (!v.summaryKeyValid || !std::equal(key, key + SignalViewState::kSummaryKeySize, v.summaryKey)) {
    v.held = LevelSummary{};
    v.heldPresent = false;
    std::copy(key, key + SignalViewState::kSummaryKeySize, v.summaryKey);
    v.summaryKeyValid = true;
  }

  const LevelSummary now = summarizeLevels(v.chunks);
  const bool accept = (usePreview && sameSettings) || s.listenStage >= 2;
  if (accept && now.valid) {
    if (!v.heldPresent) {
      v.held = now;
      v.heldPresent = true;
    } else {
      // Each pair moves as one, so it always describes one and the same window.
      if (now.quietBefore <= v.held.quietBefore) {
        v.held.quietBefore = now.quietBefore;
        v.held.quietAfter = now.quietAfter;
      }
      if (now.loudBefore >= v.held.loudBefore) {
        v.held.loudBefore = now.loudBefore;
        v.held.loudAfter = now.loudAfter;
      }
    }
  }

  if (v.heldPresent) {
    if (v.smoothed.valid) {
      const double dt = v.haveStep ? std::clamp(mNow - v.lastStep, 0.0, 0.1) : 0.016;
      const float k = static_cast<float>(1.0 - std::exp(-4.0 * dt));
      v.smoothed.quietBefore += k * (v.held.quietBefore - v.smoothed.quietBefore);
      v.smoothed.quietAfter += k * (v.held.quietAfter - v.smoothed.quietAfter);
      v.smoothed.loudBefore += k * (v.held.loudBefore - v.smoothed.loudBefore);
      v.smoothed.loudAfter += k * (v.held.loudAfter - v.smoothed.loudAfter);
    } else {
      v.smoothed = v.held;
      v.smoothed.valid = true;
      v.shownValues[0] = roundedDb(v.held.quietBefore);
      v.shownValues[1] = roundedDb(v.held.quietAfter);
      v.shownValues[2] = roundedDb(v.held.loudBefore);
      v.shownValues[3] = roundedDb(v.held.loudAfter);
    }
  }
  v.lastStep = mNow;
  v.haveStep = true;
}

void IntegratedCanvas::drawSummaryReadouts(IGraphics& g, float x, float y, float w, float h,
                                           float L, float Yc, float H) {
  SignalViewState& v = *mSignal;
  SummaryReadoutValues values;
  values.valid = v.smoothed.valid;
  const float smoothed[4] = {v.smoothed.quietBefore, v.smoothed.quietAfter, v.smoothed.loudBefore,
                             v.smoothed.loudAfter};
  for (int slot = 0; slot < 4; ++slot) {
    // A number follows its pill only once the pill has moved away from it.
    if (values.valid && std::fabs(v.shownValues[slot] - smoothed[slot]) > 0.75f) {
      v.shownValues[slot] = roundedDb(smoothed[slot]);
    }
    values.smoothed[slot] = smoothed[slot];
    values.shown[slot] = v.shownValues[slot];
  }
  values.hover = mHover;
  sorvex::drawSummaryReadouts(context(g), x, y, w, Yc, H, values);
  mHoverRect = designRect(L, y, 110, h);
}

// ---------------------------------------------------------------------------------------------
// The control row and the effects picture

void IntegratedCanvas::drawViewControls(IGraphics& g, float x, float y, float w, float h,
                                        bool fftSelected) {
  const bool span = mOpenSection == kSectionHome || mOpenSection == kSectionFx;
  drawSignalViewControls(context(g), x, y, w, h, fftSelected, span ? mZoom : -1);
}

void IntegratedCanvas::drawFxVisualization(IGraphics& g, float x, float y, float w, float h) {
  FxPictureInputs in;
  in.focusedParam = mFocusedParam;
  for (int p = 0; p < kParamCount; ++p) in.values[p] = paramValue(p);
  in.now = mNow;
  drawFxPicture(context(g), in, x, y, w, h);
}

// ---------------------------------------------------------------------------------------------
// The level meters

void IntegratedCanvas::drawLevelMeters(IGraphics& g) {
  // The ballistics have stepped on this tick (stepBallistics).
  drawLevelMeterStrip(context(g), *mLevelMeters);
}

}  // namespace sorvex
