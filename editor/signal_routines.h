#pragma once
// The signal view's arithmetic, apart from its drawing: which mode the view shows, the bins of
// the history window, which series stands for the processed signal, the preview request built
// from a settings snapshot and when two requests render the same thing, the level summary
// (quiet and loud passages before and after processing), the De-music stem level at a host
// time, and the view's state that lives from frame to frame.
//
// Threads: UI thread only. The history readers load a MeterHistory's entries as relaxed atomics
// below a count that the caller loaded with acquire ordering; a PreviewResult read here is the
// canvas's own copy.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/stages/meters.h"
#include "engine/stages/preview_renderer.h"
#include "params/settings_snapshot.h"

namespace sorvex {

struct MusicStem;

// One group of consecutive history bins, the level summary's input.
struct LevelChunk {
  float meanDryPower = 0.0f;
  float dryPeak = 0.0f;        // maximum
  float processedPeak = 0.0f;  // maximum
};

// Quiet and loud reference levels, dBFS; each before/after pair comes from one window.
struct LevelSummary {
  bool valid = false;
  float quietBefore = 0.0f;
  float loudBefore = 0.0f;
  float quietAfter = 0.0f;
  float loudAfter = 0.0f;
};

// Windows of 4 chunks that are not pauses (3 of 4 chunks above -30 dB of the loudest chunk's
// power), reduced to the quietest and loudest by their dry peak. Valid with 3 such windows.
LevelSummary summarizeLevels(std::span<const LevelChunk> chunks);

// What the signal view's rectangle shows this frame.
enum class SignalViewMode { kFx, kModule, kTone, kWaveform };
SignalViewMode signalViewMode(int openSection, int focusedParam, bool fftView, double highlightA,
                              double highlightB, double now);

// Samples per history bin: max(1, trunc(fs / 180)).
int historyFramesPerBin(double fs);

// The bins of the window for 2 << zoom seconds over a history of count bins. Empty (nBins 0)
// for a sample rate that is not positive or a window of fewer than 2 bins.
struct WindowBins {
  int nBins = 0;       // bins the plot spans
  uint64_t first = 0;  // absolute index of the oldest bin shown
  int shown = 0;       // bins shown, at most nBins
};
WindowBins windowBins(double fs, int zoom, uint64_t count);

// Bins per summary chunk (100 ms): 18 at 44.1 and 48 kHz.
int summaryChunkBins(double fs);

// 1 when the traces of the processed signal show the output series, 0 when they show the dry
// one (every section off, or bypassed without a listen).
int processedSeries(const SettingsSnapshot& s);
// Listen values of the clean-up section: 4 to 7 and 14 up.
bool cleanupListen(int32_t listenStage);

// The dynamics settings the preview renders with (the chain's own for these settings), and the
// whole request for the window.
DynamicsSettings previewDynamicsSettings(const SettingsSnapshot& s);
PreviewRequest previewRequestFor(const SettingsSnapshot& s, double fs, int zoom);
// True when both requests describe the same dynamics rendering.
bool samePreviewRequest(const PreviewRequest& a, const PreviewRequest& b);

// The preview key: parameters 0-42, the toggles 43-74 as 1 or 0, and the zoom.
constexpr int kPreviewKeySize = 76;
void buildPreviewKey(const SettingsSnapshot& s, int zoom, float (&key)[kPreviewKeySize]);

// The level of a stem's music overview at host time t, or 0 when there is no stem, it is not
// aligned or t lies outside it.
float stemLevelAt(const MusicStem* stem, bool aligned, double offset, double gain, double t);

// Where the view's history series come from: the canvas's preview copy or the chain's rings.
struct LevelSource {
  const PreviewResult* preview = nullptr;  // when set, read instead of live
  const MeterHistory* live = nullptr;

  // series 0: dry peak, 1: processed peak (the output ring when live).
  float peak(int series, uint64_t bin) const {
    if (preview) {
      const size_t k = static_cast<size_t>(bin % PreviewResult::kBins);
      return series == 0 ? preview->dryPeak[k] : preview->processedPeak[k];
    }
    const size_t k = static_cast<size_t>(bin % MeterHistory::kSize);
    return (series == 0 ? live->dryPeak[k] : live->outputPeak[k]).load(std::memory_order_relaxed);
  }
  float dryPower(uint64_t bin) const {
    if (preview) return preview->dryPower[static_cast<size_t>(bin % PreviewResult::kBins)];
    return live->dryPower[static_cast<size_t>(bin % MeterHistory::kSize)].load(std::memory_order_relaxed);
  }
  // The largest value of a series over bins [from, to], from 0.
  float maxPeak(int series, uint64_t from, uint64_t to) const {
    float v = 0.0f;
    for (uint64_t b = from; b <= to; ++b) {
      const float p = peak(series, b);
      if (p > v) v = p;
    }
    return v;
  }
};

// The view's placement of the history, handed to the two level drawers (design units).
struct LevelGeometry {
  float x0 = 0.0f;  // plot left
  float pw = 0.0f;  // plot width
  int nBins = 0;    // bins in the window
  int shown = 0;    // bins shown
  uint64_t first = 0;
  float halfHeight = 0.0f;
  float yc = 0.0f;  // trace centre
};

// State the signal view keeps from frame to frame.
struct SignalViewState {
  // The last request sent.
  bool cacheValid = false;
  double requestTime = 0.0;
  uint64_t requestCount = 0;
  float previewKey[kPreviewKeySize] = {};
  uint64_t requestsSent = 0;  // since the canvas was made

  bool haveResult = false;
  PreviewResult lastPreview;

  int64_t generationStamp = -1;
  static constexpr int kSummaryKeySize = 79;
  float summaryKey[kSummaryKeySize] = {};
  bool summaryKeyValid = false;
  LevelSummary held;
  bool heldPresent = false;
  LevelSummary smoothed;  // its valid flag says whether it has started
  bool haveStep = false;
  double lastStep = 0.0;
  float shownValues[4] = {};  // quiet before, quiet after, loud before, loud after
  std::vector<LevelChunk> chunks;  // this frame's, kept for its capacity

  // The reset-section action: the summaries start again.
  void clearSummaries() {
    held = LevelSummary{};
    heldPresent = false;
    smoothed = LevelSummary{};
  }
};

}  // namespace sorvex
