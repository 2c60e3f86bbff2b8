/*
 * Turns the parameter values into dynamics settings, evaluates the level curve they give, and
 * draws it with the live dot. Data runs one way: boostCurveSettings fills the record,
 * boostCurveGain maps one input level to one output level through the knee helper, and the panel
 * samples that function for both the line and the dot, so the two agree.
 */
#include "editor/dynamics_panel.h"

#include <algorithm>
#include <cmath>

#include "editor/editor_style.h"
#include "editor/widgets.h"
#include "params/param_table.h"

namespace sorvex {

DynamicsSettings boostCurveSettings(const double* values) {
  const auto value = [&](int p) { return static_cast<float>(values[p]); };
  const auto on = [&](int p) { return value(p) > 0.5f; };
  DynamicsSettings s;
  s.threshold = value(kThreshold);
  s.ratio = value(kRatio);
  s.attack = value(kAttack);
  s.release = value(kRelease);
  s.knee = value(kKnee);
  s.makeup = value(kMakeup);
  s.mix = value(kMix);
  s.upward = on(kUpwardOn);
  s.limitCeiling = value(kLimitCeiling);
  s.levelerOff = !on(kLevelerOn);
  s.gateOn = on(kGateOn);
  s.gateThreshold = value(kGateThreshold);
  s.expandOn = on(kExpandOn);
  s.expandRatio = value(kExpandRatio);
  s.warmthOn = on(kWarmthOn);
  s.warmth = value(kWarmth);
  s.limitOn = on(kLimitOn);
  return s;
}

namespace {

// The soft-knee curve of a level distance past the threshold: slope times the distance above
// the knee, a quadratic blend inside it, 0 below.
float kneeCurve(float slope, float distance, float knee) {
  // The blend meets both straight parts without a step: at -knee/2 t is 0, and at +knee/2 t equals
  // knee, giving slope * knee / 2, the same as the line. Testing knee > 0 first keeps the division
  // from a zero knee.
  if (knee > 0.0f && -knee / 2.0f < distance && distance < knee / 2.0f) {
    const float t = knee / 2.0f + distance;
    return slope * t * t / (2.0f * knee);
  }
  return slope * std::max(distance, 0.0f);
}

}  // namespace

float boostCurveGain(const DynamicsSettings& s, float x) {
  const float T = s.threshold, R = s.ratio, K = s.knee, Lc = s.limitCeiling;
  float gain;
  if (s.upward) {
    // The distance is T - x here, so gain grows as the input falls below the threshold: with R 2,
    // T -20, K 0 and x -40, u is 0.5 * 20 = 10 dB.
    const float u = kneeCurve(1.0f - 1.0f / R, T - x, K);
    // Fades the boost out for very quiet input: full from -50 dB up, none at -65 dB and below.
    const float fade = std::clamp((65.0f + x) / 15.0f, 0.0f, 1.0f);
    const float boost = (u > 0.0f ? std::min(u, 18.0f) : 0.0f) * fade;
    // The boost may lift the level only as far as the ceiling; makeup is added later and isn't
    // held by this.
    gain = std::min(boost, std::max(Lc - x, 0.0f));
  } else {
    gain = -kneeCurve(1.0f - 1.0f / std::max(R, 1.0f), x - T, K);
  }

  // Parallel mix adds linear amplitudes, not dB. At mix 0 the factor a is 1 and the level stays x,
  // makeup included.
  const float m = std::clamp(s.mix * 0.01f, 0.0f, 1.0f);
  const float a = (1.0f - m) + m * std::pow(10.0f, (gain + s.makeup) * 0.05f);
  float y = x + 20.0f * std::log10(std::max(a, 1e-9f));

  // Gate and expander both test the input x, not the y built so far, so makeup can't lift a level
  // out of their range. With ratio 2, x -55 loses 10 dB.
  if (s.gateOn && x < s.gateThreshold) y -= std::min(8.0f * (s.gateThreshold - x), 80.0f);
  if (s.expandOn && x < -45.0f) y -= std::min((s.expandRatio - 1.0f) * (-45.0f - x), 60.0f);
  if (s.warmthOn) {
    float v = std::pow(10.0f, y / 20.0f);
    const float w = s.warmth * 0.01f;
    const float drive = 1.0f + 2.0f * w;
    v = v + w * (std::tanh(v * drive) / drive - v);
    y = 20.0f * std::log10(std::max(v, 1e-9f));
  }

  // Comes last and overrides everything above, the ceiling too.
  if (s.levelerOff) return x;
  return s.limitOn ? std::min(y, Lc) : y;
}

// ---------------------------------------------------------------------------------------------
// The panel

using namespace iplug::igraphics;

void drawBoostCurvePanel(const DrawContext& c, const DynamicsSettings& s, float peak) {
  const float m = c.minScale();

  const IRECT body = c.rect(844, 104, 756, 388);
  c.g.PathRoundRect(body, 6 * m);
  c.g.PathFill(IColor(255, 25, 24, 23));
  c.g.DrawRoundRect(kLine, body, 6 * c.sy, nullptr, c.sx);

  const IColor grid(255, 52, 49, 45);
  char text[16];
  for (int v = -60; v <= 0; v += 12) {
    const float gx = boostCurveX(static_cast<float>(v)), gy = boostCurveY(static_cast<float>(v));
    c.g.DrawLine(grid, gx * c.sx, 152 * c.sy, gx * c.sx, 444 * c.sy, nullptr, m);
    c.g.DrawLine(grid, 904 * c.sx, gy * c.sy, 1540 * c.sx, gy * c.sy, nullptr, m);
    std::snprintf(text, sizeof text, "%d", v);
    drawLabel(c, text, gx - 18, 452, 36, 18, 13, kMuted, EAlign::Center);
    drawLabel(c, text, 849, gy - 9, 45, 18, 13, kMuted, EAlign::Center);
  }
  c.g.DrawLine(IColor(255, 96, 92, 86), 904 * c.sx, 444 * c.sy, 1540 * c.sx, 152 * c.sy, nullptr, m);

  c.g.PathClear();
  c.g.PathMoveTo(boostCurveX(-60.0f) * c.sx, boostCurveY(boostCurveGain(s, -60.0f)) * c.sy);
  // 300 steps of 0.2 dB cover -60 to 0 dB.
  for (int k = 1; k <= 300; ++k) {
    const float v = -60.0f + 0.2f * static_cast<float>(k);
    c.g.PathLineTo(boostCurveX(v) * c.sx, boostCurveY(boostCurveGain(s, v)) * c.sy);
  }
  IStrokeOptions options;
  options.mMiterLimit = 10.f;
  c.g.PathStroke(kAccent, 1.7f * c.sx, options);

  // The 0.001 floor is -60 dB, so silence never reaches log10 as zero and draws no dot.
  const float level = 20.0f * std::log10(std::max(peak, 0.001f));
  if (level > -60.0f) {
    c.g.FillCircle(kText, boostCurveX(std::min(level, 0.0f)) * c.sx,
                 boostCurveY(boostCurveGain(s, level)) * c.sy, 3 * c.sy);
  }

  drawLabel(c, "BOOST / CURVA", 844, 104, 756, 32, 15, kText, EAlign::Center);
  drawLabel(c, "Entrada dB", 904, 469, 636, 18, 12, kMuted, EAlign::Center);
}

}  // namespace sorvex
