/*
 * Plain calculations with no state of their own, so each result depends on the arguments alone.
 * historyFramesPerBin sets the size of one bin, and windowBins, summaryChunkBins and
 * previewRequestFor all derive from it, which keeps the plotted window, the summary chunks and the
 * requested preview on the same bin size. Tests such as !(fs > 0.0) are phrased in the negative so
 * that NaN takes the rejecting branch.
 */
#include "editor/signal_routines.h"

#include <algorithm>
#include <cmath>

#include "demusic/music_stem.h"
#include "engine/chain/processing_chain.h"

namespace sorvex {

LevelSummary summarizeLevels(std::span<const LevelChunk> chunks) {
  const size_t n = chunks.size();
  if (n < 4) return {};
  float loudest = 0.0f;
  for (const LevelChunk& c : chunks) loudest = std::max(loudest, c.meanDryPower);
  // The threshold is 30 dB under the loudest chunk's power but at least 1e-6, so a history of
  // near-silence yields no loud chunks.
  const float thr = std::max(0.001f * loudest, 0.000001f);

  LevelSummary s;
  int counted = 0;
  for (size_t w = 0; w + 4 <= n; w += 4) {
    int loud = 0;
    float dry = 0.0f, processed = 0.0f;
    for (size_t i = w; i < w + 4; ++i) {
      const LevelChunk& c = chunks[i];
      // A chunk with a non-finite peak still takes one of the window's four places, so two of them
      // are enough to reject the window.
      if (!std::isfinite(c.dryPeak) || !std::isfinite(c.processedPeak)) continue;
      if (c.meanDryPower > thr) ++loud;
      dry = std::max(dry, c.dryPeak);
      processed = std::max(processed, c.processedPeak);
    }
    if (loud < 3 || !(dry > 0.0f)) continue;
    const float before = 20.0f * std::log10(dry);
    const float after = 20.0f * std::log10(std::max(processed, 0.000001f));
    // The first window seeds both extremes. Later ones must beat them strictly, so of equal
    // windows the earliest stays.
    if (counted++ == 0) {
      s.quietBefore = s.loudBefore = before;
      s.quietAfter = s.loudAfter = after;
      continue;
    }
    if (before < s.quietBefore) s.quietBefore = before, s.quietAfter = after;
    if (before > s.loudBefore) s.loudBefore = before, s.loudAfter = after;
  }
  if (counted < 3) return {};
  s.valid = true;
  return s;
}

SignalViewMode signalViewMode(int openSection, int focusedParam, bool fftView, double highlightA,
                              double highlightB, double now) {
  if (openSection == 4 && highlightA > now) return SignalViewMode::kFx;
  // De-music is excepted because its lane is drawn in the waveform view.
  if (openSection == 0 && focusedParam != kDemusic && highlightA > now) return SignalViewMode::kModule;
  if (fftView || highlightB > now) return SignalViewMode::kTone;
  return SignalViewMode::kWaveform;
}

int historyFramesPerBin(double fs) {
  const double bins = fs / 180.0;
  // The cap at 1e9 keeps the cast within int; NaN and infinity give 1.
  return bins >= 1.0 && std::isfinite(bins) ? static_cast<int>(std::min(bins, 1e9)) : 1;
}

WindowBins windowBins(double fs, int zoom, uint64_t count) {
  WindowBins w;
  if (!(fs > 0.0) || !std::isfinite(fs)) return w;
  // At 48 kHz and zoom 0 this is 2 * 48000 / 266 = 360.9, cut to 360 bins.
  const double n = std::trunc(double(2 << std::clamp(zoom, 0, 3)) * fs / historyFramesPerBin(fs));
  if (!(n >= 2.0)) return w;
  w.nBins = static_cast<int>(std::min(n, double(MeterHistory::kSize)));
  const uint64_t nBins = static_cast<uint64_t>(w.nBins);
  w.first = count >= nBins ? count - nBins : 0;
  w.shown = static_cast<int>(std::min(count, nBins));
  return w;
}

int summaryChunkBins(double fs) {
  if (!(fs > 0.0) || !std::isfinite(fs)) return 1;
  return std::max(1, static_cast<int>(std::lround(fs * 0.1 / historyFramesPerBin(fs))));
}

int processedSeries(const SettingsSnapshot& s) {
  if (s.listenStage != kListenOff) return 1;
  const bool allOff = !s.toggle(kLevelerOn) && !s.toggle(kShapeOn) && !s.toggle(kCleanupOn) &&
                      !s.toggle(kFxOn);
  // The condition reads as (allOff || s.bypass) ? 0 : 1.
  return allOff || s.bypass ? 0 : 1;
}

bool cleanupListen(int32_t listenStage) {
  return (listenStage >= 4 && listenStage <= 7) || listenStage >= 14;
}

DynamicsSettings previewDynamicsSettings(const SettingsSnapshot& s) {
  return dynamicsSettingsOf(s);
}

PreviewRequest previewRequestFor(const SettingsSnapshot& s, double fs, int zoom) {
  PreviewRequest r;
  r.settings = previewDynamicsSettings(s);
  r.sampleRate = fs;
  r.seconds = double(2 << std::clamp(zoom, 0, 3));
  r.framesPerBin = historyFramesPerBin(fs);
  return r;
}

bool samePreviewRequest(const PreviewRequest& a, const PreviewRequest& b) {
  return equalDynamicsSettings(a.settings, b.settings);
}

void buildPreviewKey(const SettingsSnapshot& s, int zoom, float (&key)[kPreviewKeySize]) {
  for (int p = 0; p < kContinuousCount; ++p) key[p] = s.values[p];
  for (int j = 0; j < kToggleCount; ++j) key[kContinuousCount + j] = s.toggles[j] ? 1.0f : 0.0f;
  key[kPreviewKeySize - 1] = static_cast<float>(zoom);
}

float stemLevelAt(const MusicStem* stem, bool aligned, double offset, double gain, double t) {
  if (!stem || !aligned || stem->overviewMusic.empty()) return 0.0f;
  const double q = (t - offset) * stem->sampleRate / std::max<uint32_t>(stem->framesPerBin, 1);
  if (!(q >= 0.0) || !(q < double(stem->overviewMusic.size()))) return 0.0f;
  const size_t k = static_cast<size_t>(q);
  // Taking the larger of bin k and the one before holds a peak for one bin longer. With q = 100.4,
  // bins 100 and 99 are compared.
  const float level = k == 0 ? stem->overviewMusic[0]
                             : std::max(stem->overviewMusic[k], stem->overviewMusic[k - 1]);
  return static_cast<float>(level * gain);
}

}  // namespace sorvex
