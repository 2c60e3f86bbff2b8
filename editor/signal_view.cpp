// What the signal view shows: the canvas chooses its view, keeps the level history's preview
// requests and summary glide, and hands the free drawer (signal_view_picture.h) what it chose;
// and the level meters beside it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"
#include "editor/level_meters.h"
#include "editor/signal_routines.h"
#include "editor/signal_view_picture.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

// Whole decibels with halves away from zero, so -18.5 becomes -19. The result stays a float
// because summaryValues compares it with the gliding level.
float roundedDb(float v) { return static_cast<float>(std::lround(v)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The view

void IntegratedCanvas::drawSignalView(IGraphics& g, float x, float y, float w, float h) {
  SignalViewValues v;
  v.x = x;
  v.y = y;
  v.w = w;
  v.h = h;
  v.mode = signalViewMode(mOpenSection, mFocusedParam, mFftView, mHighlightA, mHighlightB, mNow);
  const bool span = mOpenSection == kSectionHome || mOpenSection == kSectionFx;
  // Outside the home and FX sections the control row gets no span. The history window still
  // follows mZoom there, because prepareWaveformView reads the member and not this value.
  v.zoom = span ? mZoom : -1;
  v.now = static_cast<float>(mNow);
  switch (v.mode) {
    case SignalViewMode::kFx:
      v.fx.focusedParam = mFocusedParam;
      for (int p = 0; p < kParamCount; ++p) v.fx.values[p] = paramValue(p);
      v.fx.now = mNow;
      break;
    case SignalViewMode::kModule:
      v.moduleParam = mFocusedParam;
      v.moduleValue = paramValue(mFocusedParam);
      break;
    case SignalViewMode::kTone:
      // The rate comes back even when it is not positive. In that case updateToneView leaves mTone
      // untouched, so the cache can still hold an earlier picture.
      v.sampleRate = updateToneView();
      v.tone = &mTone;
      break;
    case SignalViewMode::kWaveform:
      prepareWaveformView(x, y, w, h, v.waveform);
      break;
  }
  // The underlay comes after the switch because its grid depends on waveform.hasRate, which
  // prepareWaveformView has just filled in.
  drawSignalUnderlay(g, v);
  sorvex::drawSignalViewContent(context(g), v);
}

// The underlay's layer covers the frame and its outline, grown to whole device pixels so that it
// is painted pixel for pixel; under the frame's rounded corners it holds the backdrop.
void IntegratedCanvas::drawSignalUnderlay(IGraphics& g, const SignalViewValues& v) {
  if (!mCachedUnderlays) {
    sorvex::drawSignalViewUnderlay(context(g), v);
    return;
  }
  const float s = g.GetScreenScale();
  const IRECT r = designRect(v.x - 2, v.y - 2, v.w + 4, v.h + 4);
  // Left and top round down, right and bottom round up, so the layer never cuts into the frame. At
  // scale 1.5 a left edge of 10.5 is device pixel 15.75, becomes 15 and goes back to 10.
  const IRECT pixels(std::floor(r.L * s) / s, std::floor(r.T * s) / s, std::ceil(r.R * s) / s,
                     std::ceil(r.B * s) / s);
  const std::array<float, 5> key{pixels.L, pixels.T, pixels.R, pixels.B,
                                 signalViewHasGrid(v) ? 1.f : 0.f};
  // The layer is redrawn when the graphics context no longer holds it as valid or when the key
  // differs. The key's last entry catches a sample rate appearing or the mode changing while the
  // rectangle stays the same.
  if (!g.CheckLayer(mSignalUnderlay) || key != mSignalUnderlayKey) {
    g.StartLayer(this, pixels);
    g.DrawLayer(mBackdrop);
    sorvex::drawSignalViewUnderlay(context(g), v);
    mSignalUnderlay = g.EndLayer();
    mSignalUnderlayKey = key;
    ++mSignalUnderlayDraws;
  }
  g.DrawLayer(mSignalUnderlay);
}

// Works in a fixed order: post a request if something changed, take a finished result, choose one
// source, then place the window and fill traces, lane and summary from that source. Every later
// step depends on the choice of source, so none of them can move above it.
void IntegratedCanvas::prepareWaveformView(float x, float y, float w, float h,
                                           WaveformViewValues& out) {
  SignalViewState& v = *mSignal;
  const double fs = mPlugin->GetSampleRate();
  // NaN already fails the comparison with zero; isfinite is there for infinity.
  out.hasRate = fs > 0.0 && std::isfinite(fs);
  if (!out.hasRate) return;  // no rate, no history to place: only the controls
  const SettingsSnapshot s = mPlugin->currentSettings();
  ProcessingChain& chain = mPlugin->chain();
  PreviewRenderer& renderer = chain.preview();
  const MeterHistory& history = chain.meters().history();

  // De-music mode and amount.
  const bool demusicMode = (mOpenSection == kSectionCleanUp || mOpenSection == kSectionHome) && mFocusedParam == kDemusic &&
                           (mDraggedParam == kDemusic || mHighlightA > mNow);
  // The amount as a fraction, so 35 gives 0.35. It is 0 while the clean-up section is off or
  // bypass is on, which also puts the traces back on the centre line and drops the lane.
  const float a = demusicMode && s.toggle(kCleanupOn) && !s.bypass
                      ? static_cast<float>(paramValue(kDemusic)) / 100.f : 0.f;

  // Geometry.
  const float L = x + 63, R = x + w - 2.f / mSx, W = R - L;
  const float T = y + 37, B = y + h - 37, Yc = 0.5f * (T + B), H = 0.5f * (B - T);
  // The traces rise to make room for the lane: with h = 200 and a = 0.5 they move up by 11 units.
  // The level marks keep using Yc.
  const float Yt = Yc - 0.11f * h * a;
  out.yc = Yc;
  out.halfHeight = H;

  // Preview request: one per frame while audio arrives, one per change while it does not.
  const uint64_t liveCount = history.entryCount.load(std::memory_order_acquire);
  float key[kPreviewKeySize];
  buildPreviewKey(s, mZoom, key);
  // The key and the bin count are both stored after posting, so a frame where neither has changed
  // posts nothing.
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
  // The generation is read after the take, so a result of an earlier generation is dropped in the
  // frame that took it. The live rings serve until a matching one comes.
  if (v.haveResult && v.lastPreview.generation != generation) v.haveResult = false;
  // A preview rendered with older settings may still be drawn, since usePreview does not ask for
  // equality. This flag only keeps its levels out of the held summary.
  const bool sameSettings =
      v.haveResult && equalDynamicsSettings(previewDynamicsSettings(s), v.lastPreview.settings);
  const bool usePreview = v.haveResult && s.listenStage < 2;
  // The count has to come from the same source as the bins, or the window would cover bins which
  // that source has not filled.
  const uint64_t N = usePreview ? v.lastPreview.binCount : liveCount;
  mPlugin->hostTrace().log(HostTraceEvent::kWaveformFrame, static_cast<double>(N), usePreview ? 1.0 : 0.0);
  const WindowBins bins = windowBins(fs, mZoom, N);
  const LevelSource source{usePreview ? &v.lastPreview : nullptr, &history};
  const LevelGeometry geo{L, W, bins.nBins, bins.shown, bins.first, H, Yt};

  // Series selection.
  const int series1 = processedSeries(s);
  const bool cleanup = cleanupListen(s.listenStage);

  out.hasTraces = bins.nBins >= 2;
  if (out.hasTraces) {
    WaveformTraceValues& traces = out.traces;
    traces.geo = geo;
    traces.source = source;
    traces.series = series1;
    traces.withDry = !cleanup;
    traces.colour = cleanup ? IColor(255, 210, 182, 110) : IColor(255, 129, 125, 119);
    traces.dim = s.bypass ? 0.62f : 1.f;
    traces.top = T;
    traces.bottom = B;

    // De-music lane: how much music is being removed, under the traces.
    out.hasLane = demusicMode && a > 0.001f;
    // Below 0.1 percent there is no lane to fill.
    if (out.hasLane) fillDemusicLane(geo, source, series1, w, h, a, N, out.lane);

    updateLevelSummary(s, geo, source, series1, fs, usePreview, sameSettings, generation);
  } else {
    // The empty geometry yields no chunks, but the generation check, the key and the glide still
    // have to run on this frame.
    updateLevelSummary(s, LevelGeometry{}, source, series1, fs, usePreview, sameSettings, generation);
  }
  // Read after updateLevelSummary, which has just moved the smoothed levels.
  out.summary = summaryValues();
  mHoverRect = designRect(L, y, 110, h);
}

// The result points into mLaneLevels instead of owning its levels, so it holds only until the next
// call resizes that vector.
void IntegratedCanvas::fillDemusicLane(const LevelGeometry& geo, const LevelSource& source,
                                       int series1, float w, float h, float a, uint64_t N,
                                       DemusicLaneValues& out) {
  const ProcessingChain& chain = mPlugin->chain();
  const MeterHistory& history = chain.meters().history();
  const MusicRemovalBridge& bridge = chain.bridge();
  const MusicStem* stem = bridge.currentStem();
  const bool aligned = bridge.aligned();
  const double offset = bridge.offset(), gain = bridge.gain();
  mLaneLevels.resize(static_cast<size_t>(std::max(geo.shown, 0)));
  for (int j = 0; j < geo.shown; ++j) {
    const uint64_t b = geo.first + static_cast<uint64_t>(j);
    // Host times exist only in the live ring, even when the peaks come from the preview. The same
    // absolute bin number therefore has to mean the same moment in both.
    const double t = history.hostTime[b % MeterHistory::kSize].load(std::memory_order_relaxed);
    const float d = source.peak(0, b), p = source.peak(series1, b);
    const float level = stemLevelAt(stem, aligned, offset, gain, t);
    // The stem's level is scaled by what processing did to the bin: a = 0.5, level 0.4, d = 0.5
    // and p = 0.25 give 0.1. The floor under d avoids a division by zero, and the clamp keeps a
    // nearly silent dry bin from blowing up the lane.
    mLaneLevels[static_cast<size_t>(j)] = a * level * std::clamp(p / std::max(d, 0.00001f), 0.f, 32.f);
  }
  out.x0 = geo.x0;
  out.plotWidth = geo.pw;
  out.yc = geo.yc;
  out.halfHeight = geo.halfHeight;
  out.nBins = geo.nBins;
  out.binLevels = mLaneLevels.data();
  out.shown = geo.shown;
  out.viewWidth = w;
  out.viewHeight = h;
  out.fade = a;
  out.binCount = N;
}

// Three stages: this frame's window is reduced to now, held keeps the extremes since the last
// reset, and smoothed glides towards held. summaryValues reads only the last stage.
void IntegratedCanvas::updateLevelSummary(const SettingsSnapshot& s, const LevelGeometry& geo,
                                          const LevelSource& source, int series1, double fs,
                                          bool usePreview, bool sameSettings, uint64_t generation) {
  SignalViewState& v = *mSignal;

  // Chunks of 100 ms from the oldest shown bin; a partial one at the end is left out.
  v.chunks.clear();
  const int cb = summaryChunkBins(fs);
  if (geo.shown > 0 && cb <= geo.shown) {
    // With 100 bins shown and 18 per chunk, j runs 0, 18, 36, 54, 72: five chunks, and the newest
    // 10 bins wait.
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

  // A new generation also invalidates smoothed, so the readouts jump to the next levels instead of
  // gliding from the old ones. The stamp starts at -1 to make the first frame take this path.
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
  // Unlike a new generation, this leaves smoothed alone: the pills rest where they are, then glide
  // to the new levels. The comparison covers the whole array, so kSummaryKeySize must equal
  // kParamCount plus the two listen values.
  if (!v.summaryKeyValid || !std::equal(key, key + SignalViewState::kSummaryKeySize, v.summaryKey)) {
    v.held = LevelSummary{};
    v.heldPresent = false;
    std::copy(key, key + SignalViewState::kSummaryKeySize, v.summaryKey);
    v.summaryKeyValid = true;
  }

  const LevelSummary now = summarizeLevels(v.chunks);
  // Preview levels count only when rendered with the current settings. From listen stage 2 up the
  // live rings are the source and are accepted directly. Live levels shown while a preview is
  // pending are not held.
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
      // An exponential approach with a time constant of 0.25 s, whatever the frame rate: about 6
      // percent of the distance per frame at 60 frames a second. The 0.1 s limit on dt caps one
      // step at 33 percent after a pause.
      const float k = static_cast<float>(1.0 - std::exp(-4.0 * dt));
      v.smoothed.quietBefore += k * (v.held.quietBefore - v.smoothed.quietBefore);
      v.smoothed.quietAfter += k * (v.held.quietAfter - v.smoothed.quietAfter);
      v.smoothed.loudBefore += k * (v.held.loudBefore - v.smoothed.loudBefore);
      v.smoothed.loudAfter += k * (v.held.loudAfter - v.smoothed.loudAfter);
    } else {
      v.smoothed = v.held;
      v.smoothed.valid = true;
      // The numbers are seeded here because summaryValues changes one only when it is more than
      // 0.75 dB off. The slot order must match the array there.
      v.shownValues[0] = roundedDb(v.held.quietBefore);
      v.shownValues[1] = roundedDb(v.held.quietAfter);
      v.shownValues[2] = roundedDb(v.held.loudBefore);
      v.shownValues[3] = roundedDb(v.held.loudAfter);
    }
  }
  // Stamped even when nothing glides, so that the next glide starts with one frame's step and not
  // the whole idle time.
  v.lastStep = mNow;
  v.haveStep = true;
}

SummaryReadoutValues IntegratedCanvas::summaryValues() {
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
  return values;
}

// ---------------------------------------------------------------------------------------------
// The level meters

void IntegratedCanvas::drawLevelMeters(IGraphics& g) {
  // The ballistics have stepped on this tick (stepBallistics).
  drawLevelMeterStrip(context(g), *mLevelMeters);
}

}  // namespace sorvex
