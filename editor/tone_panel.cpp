// The tone view drawn from the tone cache: grid, the before and after spectra and the response.

#include "editor/tone_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editor/editor_style.h"
#include "editor/widgets.h"

namespace sorvex {

using namespace iplug::igraphics;

void drawTonePanel(const DrawContext& c, const ToneView& tone, double fs, float x, float y, float w,
                   float h) {
  const IRECT body = c.rect(x, y, w, h);
  c.g.PathRoundRect(body, 6 * c.minScale());
  c.g.PathFill(IColor(255, 25, 24, 23));
  c.g.DrawRoundRect(kLine, body, 6 * c.minScale(), nullptr, c.sx);

  if (!(fs > 0.0)) return;

  const float L = x + 63, Wp = w - 126, T = y + 44, Hp = h - 88, B = T + Hp, M = T + Hp / 2;
  const float fmax = toneMaxFrequency(static_cast<float>(fs));
  const float span = std::log(fmax / 20.0f);
  const IColor grid(255, 52, 49, 45);
  const float m = c.minScale();
  char text[16];

  for (int f : {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000}) {
    if (static_cast<float>(f) > fmax) continue;
    const float xf = L + Wp * std::log(static_cast<float>(f) / 20.0f) / span;
    c.g.DrawLine(grid, xf * c.sx, T * c.sy, xf * c.sx, B * c.sy, nullptr, m);
    if (f >= 1000) {
      std::snprintf(text, sizeof text, "%dk", f / 1000);
    } else {
      std::snprintf(text, sizeof text, "%d", f);
    }
    drawLabel(c, text, xf - 20, B + 5, 40, 18, 13, kMuted, EAlign::Center);
  }
  for (int n = 0; n >= -90; n -= 15) {
    const float ly = T + Hp * static_cast<float>(n) / -90.0f;
    c.g.DrawLine(grid, L * c.sx, ly * c.sy, (L + Wp) * c.sx, ly * c.sy, nullptr, m);
    std::snprintf(text, sizeof text, "%d", n);
    drawLabel(c, text, x + 5, ly - 8, 48, 17, 13, kMuted, EAlign::Center);
  }

  const auto curve = [&](ToneView::Series s, const IColor& colour, float width) {
    c.g.PathClear();
    for (int l = 0; l <= 600; ++l) {
      const float f = 20.0f * std::pow(fmax / 20.0f, static_cast<float>(l) / 600.0f);
      const float level = tone.levelAt(s, f);
      const float px = L + Wp * static_cast<float>(l) / 600.0f;
      const float py = s == ToneView::Series::kResponse
                           ? M - std::clamp(level, -12.0f, 12.0f) * Hp / 24.0f
                           : T + Hp * std::clamp(level / -90.0f, 0.0f, 1.0f);
      if (l == 0) {
        c.g.PathMoveTo(px * c.sx, py * c.sy);
      } else {
        c.g.PathLineTo(px * c.sx, py * c.sy);
      }
    }
    c.g.PathStroke(colour, width * c.sx);
  };
  curve(ToneView::Series::kBefore, IColor(100, 104, 101, 106), 0.9f);
  curve(ToneView::Series::kAfter, IColor(242, 129, 125, 119), 1.65f);
  curve(ToneView::Series::kResponse, kAccent, 1.65f);

  for (int v : {12, 6, 0, -6, -12}) {
    const float ly = M - static_cast<float>(v) * Hp / 24.0f;
    std::snprintf(text, sizeof text, v > 0 ? "+%d" : "%d", v);
    drawLabel(c, text, L + Wp + 7, ly - 8, 40, 18, 13, kAccent, EAlign::Near);
  }
  drawLabel(c, "TONE / FFT", x + 20, y + 8, 230, 24, 13, kText, EAlign::Near);
  drawLabel(c, "ANTES", x + 260, y + 8, 90, 24, 13, kMuted, EAlign::Center);
  drawLabel(c, "DEPOIS", x + 360, y + 8, 90, 24, 13, kText, EAlign::Center);
  drawLabel(c, "EQ dB", x + w - 130, y + 8, 105, 24, 13, kAccent, EAlign::Center);
}

}  // namespace sorvex
