/*
 * Turns linear block peaks into falling dB levels and maps dB onto the meter scale. maxBlockPeaks
 * reduces a frame's entries to four peaks, which advance converts to dB and compares with the
 * levels kept from the frame before. Peaks 0 and 1 feed output and hold, 2 and 3 feed dry.
 */
#include "editor/level_meters.h"

#include <algorithm>
#include <cmath>

namespace sorvex {

float meterScalePosition(float dB) {
  const float d = std::isfinite(dB) ? std::clamp(dB, -66.0f, 0.0f) : -66.0f;
  if (d >= -12.0f) return -0.0375f * d;
  if (d >= -30.0f) return 0.45f + 0.019444443f * (-12.0f - d);
  return 0.8f + 0.0055555557f * (-30.0f - d);
}

void maxBlockPeaks(const BlockStats* entries, int count, float (&peaks)[4]) {
  for (float& p : peaks) p = 0.0f;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k) peaks[k] = std::max(peaks[k], entries[i].peak[k]);
  }
}

namespace {

float levelOf(float peak) {
  return peak > 0.0f ? std::max(20.0f * std::log10(peak), -120.0f) : -120.0f;
}

}  // namespace

void LevelMeterState::advance(double now, const float (&peaks)[4]) {
  // Capped at 200 ms, so one late frame lowers the levels by at most 4 dB; the first frame counts
  // as 33 ms.
  const double dt = havePrevious ? std::clamp((now - previousTime) * 1000.0, 0.0, 200.0) : 33.0;
  havePrevious = true;
  previousTime = now;
  const float fall = static_cast<float>(0.02 * dt);
  for (int c = 0; c < 2; ++c) {
    const float out = levelOf(peaks[c]), dryLevel = levelOf(peaks[2 + c]);
    output[c] = std::max(output[c] - fall, out);
    dry[c] = std::max(dry[c] - fall, dryLevel);
    if (out >= hold[c]) {
      hold[c] = out;
      holdTimer[c] = 0.0;
    } else {
      holdTimer[c] += dt;
      if (holdTimer[c] > 1000.0) hold[c] = std::max(hold[c] - static_cast<float>(0.025 * dt), out);
    }
  }
}

}  // namespace sorvex
