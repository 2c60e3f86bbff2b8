/*
 * Reduces linear block peaks to displayed dB levels with a peak hold and paints them as two bars,
 * one per channel. Data runs one way: entries become four peaks, advance steps the state with
 * them, and the strip's drawer reads that state without changing it. Bars and marks both get their
 * heights from the layout's levelY, so they line up. Falls are scaled by the time between calls,
 * not by a count of calls.
 */
#include "editor/level_meters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editor/editor_style.h"

namespace sorvex {

float meterScalePosition(float dB) {
  // The finite test is needed because clamp would let a NaN through; it also puts +infinity at the
  // bottom, not at 0 dB.
  const float d = std::isfinite(dB) ? std::clamp(dB, -66.0f, 0.0f) : -66.0f;
  if (d >= -12.0f) return -0.0375f * d;
  // The pieces meet at their ends, so a moving bar does not jump: -30 dB gives 0.45 + 0.01944 * 18
  // = 0.8, where the next piece starts.
  if (d >= -30.0f) return 0.45f + 0.019444443f * (-12.0f - d);
  return 0.8f + 0.0055555557f * (-30.0f - d);
}

void maxBlockPeaks(const BlockStats* entries, int count, float (&peaks)[4]) {
  for (float& p : peaks) p = 0.0f;
  for (int i = 0; i < count; ++i) {
    // With the running peak as first argument, a NaN entry compares false and is passed over.
    for (int k = 0; k < 4; ++k) peaks[k] = std::max(peaks[k], entries[i].peak[k]);
  }
}

float LevelMeterLayout::levelY(float dB) const {
  return scaleTop + meterScalePosition(dB) * (scaleBottom - scaleTop);
}

namespace {

// The largest size up to full at which text fits in width (text widths are hinted, so not quite
// proportional to the size at small sizes).
float fittingSize(const std::function<float(const char*, float)>& measure, const char* text,
                  float full, float width) {
  float size = full;
  // Shrinks in steps of 8 % and measures again each time; the floor near 0.5 ends the loop even
  // when the width is zero or negative.
  for (int i = 0; i < 40 && size > 0.5f && measure(text, size) > width; ++i) size *= 0.92f;
  return size;
}

}  // namespace

LevelMeterLayout levelMeterLayout(float x0, float y0, float w, float h,
                                  const std::function<float(const char*, float)>& measure) {
  constexpr float kHoldSize = 6.75f, kMarkSize = 7.5f;
  LevelMeterLayout m;
  m.scaleTop = y0 + 24.f;
  m.scaleBottom = y0 + h - 13.5f;
  m.barWidth = std::max(3.f, 0.09f * w);
  m.barLeft[0] = x0 + 0.55f * w;
  m.barLeft[1] = x0 + 0.75f * w;
  // The hold numbers share the room on both sides of the middle between the bars, each box
  // 0.4 w wide (the right one reaches into the margin beside the strip).
  const float mid = x0 + 0.65f * w + 0.5f * m.barWidth, half = 0.4f * w;
  m.hold[0] = MeterBox{mid - half, y0 + 1.f, mid, y0 + 16.f};
  m.hold[1] = MeterBox{mid, y0 + 1.f, mid + half, y0 + 16.f};
  m.holdSize = fittingSize(measure, "-118.8", kHoldSize, half - 1.f);
  m.markRight = x0 + 0.32f * w;
  m.markSize = fittingSize(measure, "-66", kMarkSize, 0.32f * w);
  float last = 0.f;
  for (int i = 0; i < kMeterMarkCount; ++i) {
    const float y = m.levelY(static_cast<float>(kMeterMarks[i]));
    // Spacing counts from the last mark shown, not the last one tested. From -30 to -42 is 0.067
    // of the scale, so at size 7.5 the -42 mark drops out once the scale is shorter than about 124
    // pixels.
    m.markShown[i] = i == 0 || y - last >= 1.1f * m.markSize;
    if (m.markShown[i]) last = y;
  }
  return m;
}

namespace {

float levelOf(float peak) {
  return peak > 0.0f ? std::max(20.0f * std::log10(peak), -120.0f) : -120.0f;
}

}  // namespace

void LevelMeterState::advance(double now, const float (&peaks)[4]) {
  // Milliseconds. The first frame has no predecessor and counts as 33; a clock that steps back
  // gives 0, and a long pause counts as 200, a fall of at most 4 dB.
  const double dt = havePrevious ? std::clamp((now - previousTime) * 1000.0, 0.0, 200.0) : 33.0;
  havePrevious = true;
  previousTime = now;
  const float fall = static_cast<float>(0.02 * dt);
  for (int c = 0; c < 2; ++c) {
    const float out = levelOf(peaks[c]), dryLevel = levelOf(peaks[2 + c]);
    output[c] = std::max(output[c] - fall, out);
    dry[c] = std::max(dry[c] - fall, dryLevel);
    // The hold follows the new level, not the falling bar, and an equal peak restarts the wait
    // too.
    if (out >= hold[c]) {
      hold[c] = out;
      holdTimer[c] = 0.0;
    } else {
      holdTimer[c] += dt;
      if (holdTimer[c] > 1000.0) hold[c] = std::max(hold[c] - static_cast<float>(0.025 * dt), out);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The strip

using namespace iplug::igraphics;

void drawLevelMeterStrip(const DrawContext& ctx, const LevelMeterState& st) {
  IGraphics& g = ctx.g;
  const float X0 = 1613 * ctx.sx, Y0 = 104 * ctx.sy, W = 102 * ctx.sx, B = Y0 + 388 * ctx.sy;
  const LevelMeterLayout m = levelMeterLayout(X0, Y0, W, 388 * ctx.sy, [&](const char* s, float size) {
    return g.MeasureText(IText(size, kText, "Sorvex"), s);
  });
  auto text = [&](const char* s, float size, const IColor& c, EAlign align, const IRECT& r) {
    g.DrawText(IText(size, c, "Sorvex", align), s, r);
  };

  for (int i = 0; i < kMeterMarkCount; ++i) {
    const float hy = m.levelY(static_cast<float>(kMeterMarks[i]));
    if (m.markShown[i]) {
      char mark[8];
      std::snprintf(mark, sizeof mark, "%d", kMeterMarks[i]);
      text(mark, m.markSize, IColor(255, 119, 116, 111), EAlign::Far, IRECT(X0, hy - 6, m.markRight, hy + 6));
    }
    g.FillRect(IColor(255, 59, 57, 54), IRECT(X0 + 0.38f * W, hy, X0 + 0.38f * W + 4, hy + 0.7f));
  }

  const IColor gold(255, 211, 179, 102), green(255, 145, 189, 134);
  const float St = m.scaleTop, Sb = m.scaleBottom, bw = m.barWidth;
  for (int c = 0; c < 2; ++c) {
    const float bx = m.barLeft[c];
    const float out = st.output[c], dry = st.dry[c];
    g.FillRoundRect(IColor(255, 20, 20, 19), IRECT(bx, St, bx + bw, Sb), 2.f);
    // Gold reaches the lower of the two levels and green covers what the output adds: output -6
    // and dry -12 give gold up to -12 and green from there to -6. An output below dry shows gold
    // alone.
    const float lower = m.levelY(std::min(out, dry));
    g.FillRect(gold, IRECT(bx + 1, lower, bx + bw - 1, Sb));
    const bool raised = out > dry;
    if (raised) g.FillRect(green, IRECT(bx + 1, m.levelY(out), bx + bw - 1, lower));
    char hold[16] = "--";
    if (st.hold[c] > -119.f) std::snprintf(hold, sizeof hold, "%.1f", st.hold[c]);
    const MeterBox& hb = m.hold[c];
    text(hold, m.holdSize, raised ? green : gold, EAlign::Center, IRECT(hb.l, hb.t, hb.r, hb.b));
  }
  text("L", 6.f, gold, EAlign::Center, IRECT(X0 + 0.34f * W, Y0 + 17, X0 + 0.64f * W, Y0 + 28));
  text("R", 6.f, green, EAlign::Center, IRECT(X0 + 0.64f * W, Y0 + 17, X0 + W, Y0 + 28));
  text("dB", 6.75f, IColor(255, 143, 138, 130), EAlign::Center, IRECT(X0, B - 14, X0 + W, B - 2));
}

}  // namespace sorvex
