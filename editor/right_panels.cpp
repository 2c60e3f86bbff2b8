// The canvas's right-hand display area and the views it shares with the signal view: the
// tone view, the leveling section's transfer curve and the module visualisation.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editor/editor_style.h"
#include "editor/dynamics_panel.h"
#include "editor/integrated_canvas.h"
#include "editor/module_visuals.h"
#include "editor/tone_view.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

// The right-hand display area of sections 1 to 3.
void IntegratedCanvas::drawRightPanel(IGraphics& g) {
  switch (mOpenSection) {
    case kSectionLeveling: drawBoostCurve(g); break;
    case kSectionVoiceShape:
      if (mFocusedParam == kTimbre) {
        drawControlVisualization(g, kTimbre, 844, 104, 756, 388);
      } else {
        drawToneView(g, 844, 104, 756, 388);
      }
      break;
    case kSectionCleanUp:
      drawControlVisualization(g, mFocusedParam == kDemusic ? kClearVoice : mFocusedParam, 844, 104, 756, 388);
      break;
    default: break;
  }
}

void IntegratedCanvas::drawToneView(IGraphics& g, float x, float y, float w, float h) {
  const IRECT body = designRect(x, y, w, h);
  g.PathRoundRect(body, 6 * minScale());
  g.PathFill(IColor(255, 25, 24, 23));
  g.DrawRoundRect(kLine, body, 6 * minScale(), nullptr, mSx);

  const double fs = mPlugin ? mPlugin->GetSampleRate() : 0.0;
  if (!(fs > 0.0)) return;

  const float L = x + 63, Wp = w - 126, T = y + 44, Hp = h - 88, B = T + Hp, M = T + Hp / 2;
  const float fmax = toneMaxFrequency(static_cast<float>(fs));
  const float span = std::log(fmax / 20.0f);
  const IColor grid(255, 52, 49, 45);
  const float m = minScale();
  char text[16];

  for (int f : {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000}) {
    if (static_cast<float>(f) > fmax) continue;
    const float xf = L + Wp * std::log(static_cast<float>(f) / 20.0f) / span;
    g.DrawLine(grid, xf * mSx, T * mSy, xf * mSx, B * mSy, nullptr, m);
    if (f >= 1000) {
      std::snprintf(text, sizeof text, "%dk", f / 1000);
    } else {
      std::snprintf(text, sizeof text, "%d", f);
    }
    drawLabel(g, text, xf - 20, B + 5, 40, 18, 13, kMuted, EAlign::Center);
  }
  for (int n = 0; n >= -90; n -= 15) {
    const float ly = T + Hp * static_cast<float>(n) / -90.0f;
    g.DrawLine(grid, L * mSx, ly * mSy, (L + Wp) * mSx, ly * mSy, nullptr, m);
    std::snprintf(text, sizeof text, "%d", n);
    drawLabel(g, text, x + 5, ly - 8, 48, 17, 13, kMuted, EAlign::Center);
  }

  double values[kParamCount];
  for (int p = 0; p < kParamCount; ++p) values[p] = paramValue(p);
  const ToneKey key = makeToneKey(values, mPlugin->listenStage().load(), fs);
  mTone.update(key, mPlugin->chain().meters().history());

  const auto curve = [&](ToneView::Series s, const IColor& colour, float width) {
    g.PathClear();
    for (int l = 0; l <= 600; ++l) {
      const float f = 20.0f * std::pow(fmax / 20.0f, static_cast<float>(l) / 600.0f);
      const float level = mTone.levelAt(s, f);
      const float px = L + Wp * static_cast<float>(l) / 600.0f;
      const float py = s == ToneView::Series::kResponse
                           ? M - std::clamp(level, -12.0f, 12.0f) * Hp / 24.0f
                           : T + Hp * std::clamp(level / -90.0f, 0.0f, 1.0f);
      if (l == 0) {
        g.PathMoveTo(px * mSx, py * mSy);
      } else {
        g.PathLineTo(px * mSx, py * mSy);
      }
    }
    g.PathStroke(colour, width * mSx);
  };
  curve(ToneView::Series::kBefore, IColor(100, 104, 101, 106), 0.9f);
  curve(ToneView::Series::kAfter, IColor(242, 129, 125, 119), 1.65f);
  curve(ToneView::Series::kResponse, kAccent, 1.65f);

  for (int v : {12, 6, 0, -6, -12}) {
    const float ly = M - static_cast<float>(v) * Hp / 24.0f;
    std::snprintf(text, sizeof text, v > 0 ? "+%d" : "%d", v);
    drawLabel(g, text, L + Wp + 7, ly - 8, 40, 18, 13, kAccent, EAlign::Near);
  }
  drawLabel(g, "TONE / FFT", x + 20, y + 8, 230, 24, 13, kText, EAlign::Near);
  drawLabel(g, "ANTES", x + 260, y + 8, 90, 24, 13, kMuted, EAlign::Center);
  drawLabel(g, "DEPOIS", x + 360, y + 8, 90, 24, 13, kText, EAlign::Center);
  drawLabel(g, "EQ dB", x + w - 130, y + 8, 105, 24, 13, kAccent, EAlign::Center);
}

void IntegratedCanvas::drawBoostCurve(IGraphics& g) {
  double values[kParamCount];
  for (int p = 0; p < kParamCount; ++p) values[p] = paramValue(p);
  drawBoostCurvePanel(context(g), boostCurveSettings(values),
                      mPlugin ? mPlugin->chain().meters().dryBlockPeak() : 0.0f);
}

void IntegratedCanvas::drawControlVisualization(IGraphics& g, int id, float x, float y, float w,
                                                float h) {
  drawModuleVisualization(VisualCanvas{g, mSx, mSy}, id, paramValue(id), static_cast<float>(mNow),
                          x, y, w, h);
}

}  // namespace sorvex
