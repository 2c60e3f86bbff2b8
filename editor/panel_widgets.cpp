// The lower panels' own widgets: the parameter knob with its label, value text and three
// regions, the listen button, the labelled switch and the value texts.

#include <algorithm>
#include <cmath>

#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"
#include "editor/value_text.h"
#include "editor/widgets.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

const IColor kGlyphStroke(184, 170, 163, 151);

bool isEffect(int p) { return p >= kFxReverb && p <= kFxDelayTone; }

// The value band under a knob, window pixels.
float valueBand(int p, bool compact) {
  if (compact) return 13.5f;
  if (isEffect(p)) return 16.5f;
  if (p == kTone || p == kTimbre || p == kLowCutHz || p == kHighCutHz || p == kShapeMix) return 19.5f;
  return 18.f;
}

// The boost gain in dB at knob position x (0..1): the makeup that boost x applies.
double boostGain(double x) {
  const double T = std::max(-6.0 - 54.0 * std::sqrt(x), -48.0);
  const double d = -6.0206 - T;
  const double K = std::fabs(d) < 3.0 ? 0.8333333 * (d + 3.0) * (d + 3.0) / 12.0
                                      : 0.8333333 * std::max(d, 0.0);
  return std::clamp(6.0206 * x + K, 0.0, 42.0);
}

}  // namespace

std::string IntegratedCanvas::formatParamValueWithUnit(int p) const {
  return sorvex::formatParamValueWithUnit(p, paramValue(p));
}

std::string IntegratedCanvas::formatParamValue(int p) const {
  return sorvex::formatParamValue(paramValue(p));
}

float IntegratedCanvas::boostCeiling(float peak) {
  if (peak == mCeilingPeak) return mCeilingX;
  mCeilingPeak = peak;
  mCeilingX = -1.f;
  if (peak > 0.00001f) {
    for (int i = 0; i <= 1000; ++i) {
      const double x = i * 0.001;
      if (peak * std::pow(10.0, boostGain(x) / 20.0) >= 1.0) {
        mCeilingX = static_cast<float>(x);
        break;
      }
    }
  }
  return mCeilingX;
}

void IntegratedCanvas::drawParamKnob(IGraphics& g, int p, const char* label, float x, float y,
                                     float w, float h, bool compact, KnobGlyph glyph) {
  const float m = minScale();
  const float t = valueBand(p, compact);
  const float kh = h - t / mSy;
  const float cx = x + w / 2, cy = y + kh / 2;
  const float r = std::min(w, kh) / 2 - 5.25f / mSy;
  const float r2 = r - 9.75f / mSy;
  const float ra = r - 6.75f / mSy;
  const float X = cx * mSx, Y = cy * mSy;
  auto square = [&](float a) { return IRECT((cx - a) * mSx, (cy - a) * mSy, (cx + a) * mSx, (cy + a) * mSy); };

  // Disc.
  const IRECT disc = square(r);
  g.PathRoundRect(disc, r * m);
  g.PathFill(IPattern::CreateLinearGradient(disc.L, disc.T, disc.L, disc.B,
                                            {{IColor(255, 7, 8, 8), 0.f}, {IColor(255, 58, 56, 52), 1.f}}));
  g.FillCircle(IColor(255, 8, 10, 11), X, Y, r * mSy - 3.f);

  // Track and value arc.
  const iplug::IParam* param = mPlugin ? mPlugin->GetParam(p) : nullptr;
  const double n = param ? std::clamp(param->ToNormalized(param->Constrain(param->Value())), 0.0, 1.0) : 0.0;
  const float angle = static_cast<float>(n * 288.0 - 144.0);
  const float start = (p == kTone || p == kTimbre) ? 0.f : -144.f;
  g.DrawArc(IColor(255, 29, 34, 35), X, Y, ra * mSy, -144.f, 144.f, nullptr, 2.25f);
  if (std::fabs(angle - start) > 0.001f) {
    g.DrawArc(kAccent, X, Y, ra * mSy, std::min(angle, start), std::max(angle, start), nullptr, 2.25f);
  }

  // Cap and pointer.
  const IRECT cap = square(r2);
  g.PathRoundRect(cap, r2 * m);
  g.PathFill(IPattern::CreateLinearGradient(cap, IColor(255, 48, 46, 42), IColor(255, 24, 23, 21)));
  g.DrawCircle(IColor(255, 74, 70, 64), X, Y, r2 * mSy, nullptr, 0.45f);
  const double a = angle * kPi / 180.0;
  const float sa = static_cast<float>(std::sin(a)), ca = static_cast<float>(std::cos(a));
  g.DrawLine(kText, (cx + 0.63f * r2 * sa) * mSx, (cy - 0.63f * r2 * ca) * mSy,
             (cx + 0.93f * r2 * sa) * mSx, (cy - 0.93f * r2 * ca) * mSy, nullptr, 1.2f * m / mSx);

  // Centre glyph.
  if (!compact) {
    const float gg = 0.32f * r2;
    using Art = KnobGlyph::Art;
    switch (glyph.art) {
      case Art::kNone:
        break;
      case Art::kBars:
        for (int k = -2; k <= 2; ++k) {
          const float half = (1.f - 0.26f * std::abs(k)) * gg;
          const float bx = (cx + 0.42f * k * gg) * mSx;
          g.DrawLine(kGlyphStroke, bx, (cy - half) * mSy, bx, (cy + half) * mSy, nullptr, 1.125f * m / mSx);
        }
        break;
      case Art::kBitmap: {
        const IBitmap& b = mRepairBitmaps[std::clamp(glyph.index, 0, 2)];
        if (b.IsValid() && b.W() > 0 && b.H() > 0) {
          const float boxW = 2.7f * gg * mSx, boxH = 2.2f * gg * mSy;
          const float scale = std::min(boxW / b.W(), boxH / b.H());
          const float bw = b.W() * scale, bh = b.H() * scale;
          g.DrawFittedBitmap(b, IRECT(X - bw / 2, Y - bh / 2, X + bw / 2, Y + bh / 2));
        }
        break;
      }
      case Art::kArches:
        for (int k = -1; k <= 1; ++k) {
          const float ax = cx + 0.72f * k * gg;
          g.PathMoveTo((ax - 0.35f * gg) * mSx, (cy + 0.6f * gg) * mSy);
          g.PathQuadraticBezierTo(ax * mSx, (cy - 1.6f * gg) * mSy, (ax + 0.35f * gg) * mSx,
                                  (cy + 0.6f * gg) * mSy);
          IStrokeOptions options;
          options.mMiterLimit = 10.f;
          g.PathStroke(kGlyphStroke, 0.975f, options);
        }
        break;
      case Art::kNote: {
        auto px = [&](float u) { return (cx + u * gg) * mSx; };
        auto py = [&](float v) { return (cy + v * gg) * mSy; };
        g.DrawLine(kMuted, px(-0.3f), py(0.6f), px(-0.3f), py(-0.7f), nullptr, 1.2f * m);
        g.DrawLine(kMuted, px(0.8f), py(-0.9f), px(0.8f), py(0.4f), nullptr, 1.2f * m);
        g.DrawLine(kMuted, px(-0.3f), py(-0.7f), px(0.8f), py(-0.9f), nullptr, 1.2f * m);
        g.FillEllipse(kMuted, IRECT(px(-0.85f), py(0.35f), px(-0.2f), py(0.8f)));
        g.FillEllipse(kMuted, IRECT(px(0.25f), py(0.15f), px(0.9f), py(0.6f)));
        break;
      }
      case Art::kPath:
        drawGlyph(g, glyph.index, cx, cy, gg);
        break;
    }
  }

  // Where the running peak, raised by the boost's gain, reaches full scale.
  if (p == kBoost && mPlugin) {
    const float x0 = boostCeiling(mPlugin->chain().meters().runningPeakBeforeDynamics());
    if (x0 >= 0.f) {
      const double b = (x0 * 288.0 - 144.0) * kPi / 180.0;
      const float sb = static_cast<float>(std::sin(b)), cb = static_cast<float>(std::cos(b));
      g.DrawLine(IColor(255, 224, 96, 89), (cx + (ra - 4) * sb) * mSx, (cy - (ra - 4) * cb) * mSy,
                 (cx + (ra + 4) * sb) * mSx, (cy - (ra + 4) * cb) * mSy, nullptr, 2.4f * m);
    }
  }

  // Label, value and regions.
  const float L = isEffect(p) ? (compact ? 18.f : 20.f) : 29.f;
  if (label && *label) {
    g.DrawText(IText((isEffect(p) ? 16.f : 17.f) * mSy, kText, "Sorvex", EAlign::Center), label,
               designRect(x - 10, y - L, w + 20, 25));
  }
  const std::string value = p == kTone ? formatParamValue(p) : formatParamValueWithUnit(p);
  const float band = t / mSy;
  g.DrawText(IText((compact ? 16.f : 20.f) * mSy, kText, "Sorvex", EAlign::Center), value.c_str(),
             designRect(x - 10, y + h - band, w + 20, band));
  addHitRegion(x, y, w, kh, p, kHitDrag);
  addHitRegion(x - 10, y - L, w + 20, 25, p, kHitLabel);
  addHitRegion(x - 10, y + h - band, w + 20, band, p, kHitValueDrag);
}

void IntegratedCanvas::drawListenButton(IGraphics& g, int v, float x, float y, int selector) {
  const int current = mPlugin ? (selector == 0 ? mPlugin->listenStage() : mPlugin->fxListen()).load() : 0;
  sorvex::drawListenButton(context(g), v, current == v, x, y, selector);
}

void IntegratedCanvas::drawLabeledToggle(IGraphics& g, int p, float x, float y, const char* label,
                                         float width) {
  drawToggleSwitch(g, p, x, y, nullptr, 62, 46);
  drawLabel(g, label, x + 75, y + 13, width, 23, 16, kText, EAlign::Near);
}

}  // namespace sorvex
