#pragma once
// The level meters' ballistics: the output and dry levels of both channels, which fall at
// 20 dB/s, and the peak hold of the output, which stays 1 s and then falls at 25 dB/s, stepped
// once per editor tick from the peaks of the BlockStats entries completed since the last one;
// the meter scale, steeper above -12 dB than below -30 dB; the strip's layout and its drawer.
//
// Threads: UI thread only. The entries come from the chain's BlockStats ring, whose single
// reader is the editor (ChainMeters::takeBlockStats).

#include <functional>

#include "editor/draw_context.h"
#include "engine/stages/meters.h"

namespace sorvex {

// Position of a level on the meter scale: 0 at 0 dB, 0.45 at -12, 0.8 at -30, 1 at -66 and
// below (a non-finite level counts as -66).
float meterScalePosition(float dB);

// Element-wise maximum of the four peaks (output L, R, dry L, R) over entries, from 0.
void maxBlockPeaks(const BlockStats* entries, int count, float (&peaks)[4]);

// The meters' geometry in window units for the strip at (x0, y0) of width w and height h. Offsets
// and text sizes are window pixels, so the two hold numbers and the scale marks are given boxes
// that never overlap and a text size at which the widest hold number ("-118.8") and the widest
// mark ("-66") fit them, as measure (text, size) -> width says.
struct MeterBox {
  float l = 0.f, t = 0.f, r = 0.f, b = 0.f;
};
constexpr int kMeterMarkCount = 11;
constexpr int kMeterMarks[kMeterMarkCount] = {0, -3, -6, -9, -12, -18, -24, -30, -42, -54, -66};
struct LevelMeterLayout {
  float scaleTop = 0.f, scaleBottom = 0.f;
  float barLeft[2] = {0.f, 0.f};
  float barWidth = 0.f;
  MeterBox hold[2];  // left and right channel
  float holdSize = 0.f;
  float markRight = 0.f;  // the marks are right-aligned in (x0, markRight)
  float markSize = 0.f;
  bool markShown[kMeterMarkCount] = {};  // marks too close to the one above are left out
  // Height of level dB on the scale.
  float levelY(float dB) const;
};
LevelMeterLayout levelMeterLayout(float x0, float y0, float w, float h,
                                  const std::function<float(const char*, float)>& measure);

struct LevelMeterState {
  float output[2] = {-120.0f, -120.0f};  // displayed levels, dB
  float dry[2] = {-120.0f, -120.0f};
  float hold[2] = {-120.0f, -120.0f};
  double holdTimer[2] = {0.0, 0.0};  // ms
  bool havePrevious = false;
  double previousTime = 0.0;  // seconds

  // One frame at time now (seconds) with the frame's new peaks (linear, in the order of
  // BlockStats::peak; 0 when nothing arrived).
  void advance(double now, const float (&peaks)[4]);
};

// The meter strip at the right edge of the upper area, (1613, 104, 102 x 388) on the design
// grid, showing the state as it is (the caller steps it). Records no regions.
void drawLevelMeterStrip(const DrawContext& c, const LevelMeterState& state);

}  // namespace sorvex
