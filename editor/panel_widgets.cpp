// The lower panels' widgets as the canvas uses them: it reads the parameter, the selectors and
// the meters and hands the free drawers (widgets.h) what they show; the value texts and the
// boost-ceiling mark's cache.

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
  KnobFace face;
  face.param = p;
  const iplug::IParam* param = mPlugin ? mPlugin->GetParam(p) : nullptr;
  face.normalised = param ? std::clamp(param->ToNormalized(param->Constrain(param->Value())), 0.0, 1.0) : 0.0;
  face.valueText = p == kTone ? formatParamValue(p) : formatParamValueWithUnit(p);
  face.glyph = glyph;
  face.repairBitmaps = mRepairBitmaps;
  if (p == kBoost && mPlugin) face.ceilingX = boostCeiling(mPlugin->chain().meters().runningPeakBeforeDynamics());
  drawKnob(context(g), face, label, x, y, w, h, compact);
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
