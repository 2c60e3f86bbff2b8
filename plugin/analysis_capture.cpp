/*
 * Measures the voice block by block on the audio thread, then turns the stored levels into
 * suggested settings. start() and cancel() merely set atomics; capture() notices a new generation,
 * resets its own state and fills one slot of three arrays per block until enough samples have
 * passed. suggestSettings() then works from percentiles of the block levels and the ratio of the
 * two band energies.
 */
#include "plugin/analysis_capture.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "plugin/param_mirror.h"

namespace sorvex {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Used as pairs: entries 0 and 1 bound the low band, 2 and 3 the high band.
constexpr float kBandCorners[4] = {100.0f, 300.0f, 3000.0f, 8000.0f};
// -3 dBFS: the level that the boost's makeup may not lift the running peak to.
constexpr float kPeakGuardLevel = 0.70794576f;

}  // namespace

void AnalysisCapture::start(int chosenProfile) noexcept {
  profile.store(std::clamp(chosenProfile, 0, 2));
  progress.store(0.0f);
  done.store(false);
  generation.fetch_add(1);
  // Set last, so that a block which sees active also sees the new profile and generation.
  active.store(true);
}

void AnalysisCapture::cancel() noexcept {
  active.store(false);
  done.store(false);
  progress.store(0.0f);
}

void AnalysisCapture::capture(const double* left, const double* right, int n, double fs,
                              bool hostPlaying) noexcept {
  if (!hostPlaying || !active.load(std::memory_order_acquire)) return;
  const int32_t g = generation.load(std::memory_order_acquire);
  // The arrays keep their old contents; blockCount going back to 0 is enough, since reads stop at
  // that count.
  if (g != generationSeen) {
    generationSeen = g;
    blockCount = 0;
    samplesSeen = 0;
    filterStates.fill(0.0f);
    done.store(false, std::memory_order_release);
  }
  if (done.load(std::memory_order_acquire) || blockCount > kMaxBlocks - 1) return;

  // One-pole coefficients, recomputed per block to follow the sample rate: 100 Hz at 48 kHz gives
  // about 0.0130.
  float c[4];
  for (int f = 0; f < 4; ++f)
    c[f] = static_cast<float>(1.0 - std::exp(-kTwoPi * kBandCorners[f] / fs));

  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  const int frames = std::max(n, 0);
  for (int k = 0; k < frames; ++k) {
    const double in[2] = {left[k], right[k]};
    for (int ch = 0; ch < 2; ++ch) {
      const float x = static_cast<float>(in[ch]);
      float* y = &filterStates[static_cast<std::size_t>(4 * ch)];
      for (int f = 0; f < 4; ++f) y[f] += c[f] * (x - y[f]);
      // Subtracting the lower low-pass from the higher one leaves the band between their corners.
      const double low = static_cast<double>(y[1] - y[0]);
      const double high = static_cast<double>(y[3] - y[2]);
      const double xd = static_cast<double>(x);
      // The factor 0.5 averages the two channels, so a mono signal passed twice keeps its own
      // power.
      s0 += 0.5 * xd * xd;
      s1 += 0.5 * low * low;
      s2 += 0.5 * high * high;
    }
  }

  // An empty block would divide by zero; it stores zeros and still uses up a slot.
  const double m = std::max(n, 1);
  const int32_t k = blockCount;
  blockRms[static_cast<std::size_t>(k)] = static_cast<float>(std::sqrt(s0 / m));
  lowBandEnergy[static_cast<std::size_t>(k)] = static_cast<float>(s1 / m);
  highBandEnergy[static_cast<std::size_t>(k)] = static_cast<float>(s2 / m);
  blockCount = k + 1;
  samplesSeen += static_cast<uint64_t>(frames);

  const double total = kCaptureSeconds * fs;
  const double seen = static_cast<double>(samplesSeen);
  progress.store(total > 0.0 ? static_cast<float>(std::min(seen / total, 1.0)) : 1.0f);
  // At 48 kHz the target is 384000 samples, or 750 blocks of 512. Blocks of 5 samples or fewer
  // fill the arrays before that and end the capture early.
  if (k == kMaxBlocks - 1 || seen >= std::trunc(total)) done.store(true, std::memory_order_release);
}

AnalysisSuggestion suggestSettings(const AnalysisCapture& capture, float runningPeak) {
  AnalysisSuggestion out;
  const int n = std::clamp(capture.blockCount, 0, AnalysisCapture::kMaxBlocks);
  if (n == 0) return out;

  std::vector<float> sorted(capture.blockRms.begin(), capture.blockRms.begin() + n);
  std::sort(sorted.begin(), sorted.end());
  // For 750 blocks this is sorted entry 675, and p10 below is entry 75. The 90th percentile
  // ignores a few stray peaks.
  const float p90 = sorted[static_cast<std::size_t>(9 * n / 10)];
  // Written as a negation so that NaN also ends here.
  if (!(p90 >= 1e-4f)) return out;  // silence: nothing to propose
  const float p10 = sorted[static_cast<std::size_t>(n / 10)];
  const float b = std::log10(p90 / std::max(p10, 1e-5f));
  const AnalysisProfile& profile =
      kAnalysisProfiles[static_cast<std::size_t>(std::clamp(capture.profile.load(), 0, 2))];
  const float s = profile.scale;

  out.changes = true;
  const bool spreadFinite = std::isfinite(20.0f * b);
  if (spreadFinite) {
    // With p90 = 0.1, p10 = 0.02 and profile 1, the spread is about 14 dB: boost is 0.7 * 39,
    // about 27.3, and clearVoice is 0.7 * 28 = 19.6. From a ratio of 0.4 up, clearVoice drops to
    // 0.
    const float clearVoiceRaw = p10 >= 0.4f * p90 ? 0.0f : 140.0f * p10 / p90;
    const float boostRaw = std::max(20.0f * b, 0.0f) + 25.0f;
    out.boost = std::clamp(s * boostRaw, 0.0f, profile.boostCap);
    out.clearVoice = std::clamp(s * clearVoiceRaw, 0.0f, profile.clearVoiceCap);
  }

  // The boost's makeup may not lift the running peak to -3 dBFS: the last 0.1 step below that.
  if (runningPeak > 1e-5f) {
    const int steps = static_cast<int>(std::trunc(10.0f * out.boost));
    // Searches upward for the first step that reaches the guard level and backs off by one. With a
    // peak of 0.5 the makeup must stay under about 3.02 dB.
    for (int i = 0; i <= steps; ++i) {
      const float gain = std::pow(10.0f, makeupForBoost(0.1f * static_cast<float>(i)) / 20.0f);
      if (gain * runningPeak >= kPeakGuardLevel) {
        out.boost = std::max(0.1f * static_cast<float>(i) - 0.1f, 0.0f);
        break;
      }
    }
  }

  // Tone from the band balance of the blocks that carry the voice.
  const float threshold = std::max(0.2f * p90, 0.001f);
  int loud = 0;
  double lowSum = 0.0, highSum = 0.0;
  for (int k = 0; k < n; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    if (capture.blockRms[i] >= threshold) {
      ++loud;
      lowSum += capture.lowBandEnergy[i];
      highSum += capture.highBandEnergy[i];
    }
  }
  // Needs at least nine loud blocks, and non-zero sums for the division and logarithm.
  if (loud > 8 && lowSum > 1e-9 && highSum > 1e-9) {
    out.setTone = true;
    if (spreadFinite) {
      const float f = static_cast<float>(std::log10(highSum / lowSum));
      // Neutral at f = -0.9; relatively stronger highs lower the tone. A high-to-low ratio of 0.1
      // gives f = -1 and raw 8.3, which profile 1 scales to about 5.8.
      const float raw = std::clamp((-10.0f * f - 9.0f) * 100.0f / 12.0f, -25.0f, 25.0f);
      out.tone = std::clamp(raw * s, -profile.toneCap, profile.toneCap);
    }
  }
  return out;
}

}  // namespace sorvex
