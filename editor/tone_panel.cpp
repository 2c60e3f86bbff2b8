// The tone view drawn from the tone cache: grid, the before and after spectra and the response.

#include "editor/tone_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editor/editor_style.h"
#include "editor/widgets.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

// The labels and the vertical grid lines both walk this list, and its ten entries count towards
// ToneAxisLabels::kMax.
constexpr int kFrequencies[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
constexpr float kLabelSize = 13;

// The plot inside the view (x, y, w, h).
struct TonePlot {
  // Left edge, width, top, height, bottom and middle; the middle is the 0 dB line of the equaliser
  // gains.
  float L, Wp, T, Hp, B, M;
};
// The margins leave room for the labels: 63 units left and right, 44 above and below, so a 726 by
// 268 view has a 600 by 180 plot.
TonePlot tonePlot(float x, float y, float w, float h) {
  const float L = x + 63, Wp = w - 126, T = y + 44, Hp = h - 88;
  return {L, Wp, T, Hp, T + Hp, T + Hp / 2};
}

// About how wide the editor font sets the label, design units: its digits, signs and "k", and a
// unit either side for the glyphs' rounding and their antialiased edges.
float labelWidth(const char* text) {
  float em = 0;
  for (const char* p = text; *p; ++p) {
    // "-90" adds 0.37 + 0.64 + 0.64 = 1.65 em, so its width is 1.65 * 13 + 2 = 23.45 units; "+"
    // falls to the last, widest case.
    em += *p >= '0' && *p <= '9' ? 0.64f : *p == '-' ? 0.37f : *p == 'k' ? 0.58f : 0.84f;
  }
  return em * kLabelSize + 2.f;
}

// The comparisons are strict, so boxes that only share an edge do not meet.
bool meets(const IRECT& a, const IRECT& b) { return a.L < b.R && b.L < a.R && a.T < b.B && b.T < a.B; }

}  // namespace

ToneAxisLabels toneAxisLabels(double fs, float x, float y, float w, float h,
                              std::span<const IRECT> covers) {
  ToneAxisLabels out;
  // The negated test refuses a NaN rate along with zero and negative ones.
  if (!(fs > 0.0)) return out;
  const TonePlot p = tonePlot(x, y, w, h);
  const float fmax = toneMaxFrequency(static_cast<float>(fs));
  const float span = std::log(fmax / 20.0f);
  const auto add = [&](ToneAxisLabel::Axis axis, const IRECT& box, EAlign align, const char* format, int v) {
    ToneAxisLabel l;
    l.axis = axis;
    std::snprintf(l.text, sizeof l.text, format, v);
    l.box = box;
    const float tw = std::min(labelWidth(l.text), box.W());
    // This must match the alignment drawTonePanel passes to drawLabel, or the overlap test would
    // judge a place where the text is not.
    const float left = align == EAlign::Near ? box.L : box.MW() - 0.5f * tw;
    l.ink = IRECT(left, box.MH() - 0.5f * kLabelSize, left + tw, box.MH() + 0.5f * kLabelSize);
    for (const IRECT& cover : covers) {
      if (meets(l.ink, cover)) return;  // under a control: left out
    }
    // There is no index check: the loops below add at most 10 + 7 + 5 labels, exactly kMax, so a
    // longer list or a finer step needs a larger kMax.
    out.labels[out.count++] = l;
  };
  for (int f : kFrequencies) {
    if (static_cast<float>(f) > fmax) continue;
    // Equal frequency ratios take equal widths: with fmax at 20000, 200 Hz lies at ln 10 / ln
    // 1000, a third of the way across.
    const float xf = p.L + p.Wp * std::log(static_cast<float>(f) / 20.0f) / span;
    add(ToneAxisLabel::Axis::kFrequency, IRECT(xf - 20, p.B + 5, xf + 20, p.B + 23), EAlign::Center,
        f >= 1000 ? "%dk" : "%d", f >= 1000 ? f / 1000 : f);
  }
  for (int n = 0; n >= -90; n -= 15) {
    const float ly = p.T + p.Hp * static_cast<float>(n) / -90.0f;
    add(ToneAxisLabel::Axis::kLevel, IRECT(x + 5, ly - 8, x + 53, ly + 9), EAlign::Center, "%d", n);
  }
  for (int v : {12, 6, 0, -6, -12}) {
    // The height spans 24 dB about the middle, so +6 dB lies a quarter of the height above it and
    // +12 dB on the top edge.
    const float ly = p.M - static_cast<float>(v) * p.Hp / 24.0f;
    add(ToneAxisLabel::Axis::kGain, IRECT(p.L + p.Wp + 7, ly - 8, p.L + p.Wp + 47, ly + 10), EAlign::Near,
        v > 0 ? "+%d" : "%d", v);
  }
  return out;
}

void drawTonePanel(const DrawContext& c, const ToneView& tone, double fs, float x, float y, float w,
                   float h, std::span<const IRECT> covers) {
  const IRECT body = c.rect(x, y, w, h);
  c.g.PathRoundRect(body, 6 * c.minScale());
  c.g.PathFill(IColor(255, 25, 24, 23));
  c.g.DrawRoundRect(kLine, body, 6 * c.minScale(), nullptr, c.sx);

  if (!(fs > 0.0)) return;

  const TonePlot plot = tonePlot(x, y, w, h);
  const float L = plot.L, Wp = plot.Wp, T = plot.T, Hp = plot.Hp, B = plot.B, M = plot.M;
  const float fmax = toneMaxFrequency(static_cast<float>(fs));
  const float span = std::log(fmax / 20.0f);
  const IColor grid(255, 52, 49, 45);
  const float m = c.minScale();
  // Laid out once, then drawn one axis at a time between the grid and the curves; the gain labels
  // come after the curves.
  const ToneAxisLabels labels = toneAxisLabels(fs, x, y, w, h, covers);
  const auto drawLabels = [&](ToneAxisLabel::Axis axis) {
    for (int i = 0; i < labels.count; ++i) {
      const ToneAxisLabel& l = labels.labels[i];
      if (l.axis != axis) continue;
      const bool gain = axis == ToneAxisLabel::Axis::kGain;
      drawLabel(c, l.text, l.box.L, l.box.T, l.box.W(), l.box.H(), kLabelSize, gain ? kAccent : kMuted,
                gain ? EAlign::Near : EAlign::Center);
    }
  };

  // The positions repeat the mapping in toneAxisLabels, so both must change together. A line is
  // drawn even where its label was left out for a cover.
  for (int f : kFrequencies) {
    if (static_cast<float>(f) > fmax) continue;
    const float xf = L + Wp * std::log(static_cast<float>(f) / 20.0f) / span;
    c.g.DrawLine(grid, xf * c.sx, T * c.sy, xf * c.sx, B * c.sy, nullptr, m);
  }
  drawLabels(ToneAxisLabel::Axis::kFrequency);
  for (int n = 0; n >= -90; n -= 15) {
    const float ly = T + Hp * static_cast<float>(n) / -90.0f;
    c.g.DrawLine(grid, L * c.sx, ly * c.sy, (L + Wp) * c.sx, ly * c.sy, nullptr, m);
  }
  drawLabels(ToneAxisLabel::Axis::kLevel);

  const auto curve = [&](ToneView::Series s, const IColor& colour, float width) {
    c.g.PathClear();
    // The points are evenly spaced in log frequency, like the grid: with fmax at 20000, step 300
    // is 20 * sqrt(1000), about 632 Hz, at the middle of the plot.
    for (int l = 0; l <= 600; ++l) {
      const float f = 20.0f * std::pow(fmax / 20.0f, static_cast<float>(l) / 600.0f);
      const float level = tone.levelAt(s, f);
      const float px = L + Wp * static_cast<float>(l) / 600.0f;
      // The response uses the gain scale and the spectra the level scale. Clamping keeps each
      // curve inside the plot: a response of -30 dB runs along the bottom edge, and so does a
      // spectrum at -120 dB.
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
  // Later curves cover earlier ones, so the response stays visible over both spectra.
  curve(ToneView::Series::kBefore, IColor(100, 104, 101, 106), 0.9f);
  curve(ToneView::Series::kAfter, IColor(242, 129, 125, 119), 1.65f);
  curve(ToneView::Series::kResponse, kAccent, 1.65f);

  drawLabels(ToneAxisLabel::Axis::kGain);
  drawLabel(c, "TONE / FFT", x + 20, y + 8, 230, 24, 13, kText, EAlign::Near);
  drawLabel(c, "ANTES", x + 260, y + 8, 90, 24, 13, kMuted, EAlign::Center);
  drawLabel(c, "DEPOIS", x + 360, y + 8, 90, 24, 13, kText, EAlign::Center);
  drawLabel(c, "EQ dB", x + w - 130, y + 8, 105, 24, 13, kAccent, EAlign::Center);
}

}  // namespace sorvex
