/*
 * Draws the editor's panels, buttons, knobs, readouts and waveform layers through the IGraphics
 * object of a DrawContext. Positions arrive in design units and are scaled by sx and sy, while
 * many line widths and insets are window pixels, so a pixel inset is divided by the scale before
 * it joins a design coordinate. Controls register their mouse regions with addHit in the call that
 * draws them, so both use the same numbers. Nothing is kept between calls, and later shapes cover
 * earlier ones, so the order of drawing matters.
 */
#include "editor/widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "editor/editor_style.h"
#include "editor/value_text.h"
#include "editor/word_wrap.h"
#include "params/param_table.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

// The same colour is written out in drawGlyph's final stroke; change both together or the bar and
// arch glyphs stop matching the path glyphs.
const IColor kGlyphStroke(184, 170, 163, 151);

// Holds only while the effect parameters keep one unbroken run of ids between these two.
bool isEffect(int p) { return p >= kFxReverb && p <= kFxDelayTone; }

// The value band under a knob, window pixels.
float valueBand(int p, bool compact) {
  // Compact is tested first, so a compact knob gets the small band whatever its parameter. The
  // result is in pixels, and drawKnob divides it by sy before using it in the layout.
  if (compact) return 13.5f;
  if (isEffect(p)) return 16.5f;
  if (p == kTone || p == kTimbre || p == kLowCutHz || p == kHighCutHz || p == kShapeMix) return 19.5f;
  return 18.f;
}

}  // namespace

void drawPanelFrame(const DrawContext& c, float x, float y, float w, float h) {
  c.g.PathRoundRect(c.rect(x, y + 3, w, h), 9 * c.minScale());
  c.g.PathFill(IColor(100, 0, 0, 0));
  const IRECT body = c.rect(x, y, w, h);
  c.g.PathRoundRect(body, 6 * c.minScale() / c.sy);
  c.g.PathFill(IPattern::CreateLinearGradient(body, IColor(255, 43, 41, 38), IColor(255, 32, 30, 28)));
  c.g.DrawRoundRect(kLine, body, 6.f, nullptr, 0.75f);
  c.g.DrawLine(kLine, x * c.sx, (y + 56) * c.sy, (x + w) * c.sx, (y + 56) * c.sy, nullptr, c.minScale());
}

void drawLabel(const DrawContext& c, const char* text, float x, float y, float w, float h,
               float size, const IColor& colour, EAlign align) {
  // The text height follows sy alone, while the box it is aligned in is scaled on both axes.
  c.g.DrawText(IText(size * c.sy, colour, "Sorvex", align), text, c.rect(x, y, w, h));
}

// The arc runs clockwise from 40.1 to 338 degrees, with 0 at the top, and leaves a gap before the
// top for the arrow head. The hit region carries the section number, not a parameter id.
void drawResetButton(const DrawContext& c, int section, float x, float y) {
  const float cx = (x + 17) * c.sx, cy = (y + 17) * c.sy;
  c.g.DrawArc(kMuted, cx, cy, 9.86f * c.sy, 40.1f, 338.f, nullptr, 1.25f * c.sx);
  // This point lies 9.86 from the centre at about 338 degrees, which is where the arc ends. A new
  // radius or end angle needs new offsets here, or the arrow head leaves the arc.
  const float ex = x + 17 - 3.6864228f, ey = y + 17 - 9.1449375f;
  c.g.FillTriangle(kMuted, (ex - 3) * c.sx, (ey + 1) * c.sy, (ex + 3) * c.sx, (ey + 1) * c.sy, ex * c.sx,
                 (ey + 5) * c.sy);
  c.addHit(x, y, 34, 34, section, kHitResetSection);
}

void drawIconButton(const DrawContext& c, int value, float x, float y, int action) {
  const float gx = x + 15, gy = y + 15;
  c.g.PathMoveTo(gx * c.sx, (gy + 9.9f) * c.sy);
  // There are 32 points, 11.25 degrees apart, and the starting point above is number 0. Bit 1 of i
  // changes every second point, so 0 and 1 are outer, 2 and 3 inner, and so on, which gives eight
  // flat teeth.
  for (int i = 1; i < 32; ++i) {
    const double theta = i * 2.0 * kPi / 32.0;
    const float r = (i & 2) ? 7.722f : 9.9f;
    c.g.PathLineTo((gx + r * static_cast<float>(std::sin(theta))) * c.sx,
                 (gy + r * static_cast<float>(std::cos(theta))) * c.sy);
  }
  c.g.PathClose();
  c.g.PathFill(IColor(255, 155, 149, 139));
  // The hole is a dark disc painted over the gear, not an opening in it, so whatever lies behind
  // the button does not show through.
  c.g.FillCircle(IColor(255, 41, 40, 37), gx * c.sx, gy * c.sy, 3.96f * c.sy);
  c.addHit(x, y, 30, 30, value, action);
}

// Each glyph is a set of strokes in units of s around (cx, cy), with v growing downwards, so most
// coordinates lie between -1 and 1. The cases only build the path, and the one stroke at the end
// paints it. An unknown number returns before that stroke and draws nothing.
void drawGlyph(const DrawContext& c, int n, float cx, float cy, float s) {
  auto X = [&](float u) { return (cx + u * s) * c.sx; };
  auto Y = [&](float v) { return (cy + v * s) * c.sy; };
  auto M = [&](float u, float v) { c.g.PathMoveTo(X(u), Y(v)); };
  auto L = [&](float u, float v) { c.g.PathLineTo(X(u), Y(v)); };
  // The arguments are the two control points (a, b) and (p, d) and then the end point (e, f).
  auto C = [&](float a, float b, float p, float d, float e, float f) {
    c.g.PathCubicBezierTo(X(a), Y(b), X(p), Y(d), X(e), Y(f));
  };
  auto Q = [&](float a, float b, float p, float d) { c.g.PathQuadraticBezierTo(X(a), Y(b), X(p), Y(d)); };
  // Drops path pieces left by earlier drawing, which the stroke at the end would otherwise paint
  // along with the glyph.
  c.g.PathClear();
  switch (n) {
    case 2: M(-1, 0.6f); C(-0.4f, 0.6f, -0.4f, -0.6f, 1, -0.6f); break;
    case 5: M(0.7f, -0.7f); C(-1, -1.1f, -1, 0, 0, 0); C(1, 0, 1, 1, -0.7f, 0.7f); break;
    case 8: M(-1, 1); L(0, 0); L(1, -0.3f); break;
    case 9: M(-1, 0.7f); L(-0.6f, 0.7f); C(-0.3f, 0.7f, -0.35f, -0.7f, 0.2f, -0.7f); L(1, -0.7f); break;
    case 10: M(-1, -0.7f); L(-0.6f, -0.7f); C(-0.25f, 0.7f, 0.1f, 0.7f, 1, 0.7f); break;
    case 11: M(0, 1); L(0, -1); M(-0.65f, -0.3f); L(0, -1); L(0.65f, -0.3f); break;
    case 12:
    case 22: M(-1, -0.7f); L(0, 0); L(1, 0); M(-1, 0.7f); L(0, 0); break;
    case 13: M(-1, 0.8f); L(-0.3f, 0.1f); Q(0.15f, -0.35f, 1, -0.4f); break;
    case 14:
      // The circle is drawn at once in its own colour and width; only the two strokes inside it
      // wait for the common stroke below.
      c.g.DrawCircle(kMuted, cx * c.sx, cy * c.sy, s * c.sy, nullptr, 1.3f * c.sx);
      M(0, -0.6f); L(0, 0); L(0.5f, 0);
      break;
    case 20: M(-1, 0.8f); L(-0.25f, -0.6f); L(0.25f, -0.6f); L(1, -0.6f); break;
    case 21: M(-1, -0.6f); L(-0.25f, -0.6f); L(0.25f, -0.6f); L(1, 0.8f); break;
    case 23: M(-1, 0.5f); L(0, 0.5f); L(1, -0.5f); break;
    case 24: M(-1, 0.5f); C(-0.5f, 0.5f, -0.5f, -0.7f, 0, -0.7f); L(1, 0.5f); break;
    case 25: M(-1, 0.5f); L(0, -0.5f); L(1, 0.5f); break;
    case 26: M(-1, 0); C(-0.7f, -1.4f, -0.3f, -1.4f, 0, 0); C(0.3f, 1.4f, 0.7f, 1.4f, 1, 0); break;
    case 27: M(-1, 0.4f); L(-0.3f, 0.4f); L(0, -1); L(0.3f, 0.4f); L(1, 0.4f); break;
    case 28:
      // Three copies of one wave, 0.6 apart; the two control points pull in opposite directions by
      // the same 0.3, so each line ends at the height it began.
      for (float b : {-0.6f, 0.f, 0.6f}) {
        M(-1, b);
        C(-0.2f, b - 0.3f, 0.4f, b + 0.3f, 1, b);
      }
      break;
    case 29:
      M(0, -1); L(0, -0.1f);
      M(-0.18f, -0.55f); C(-0.65f, -0.9f, -1.1f, 0.2f, -0.9f, 0.75f); Q(-0.1f, 1.15f, -0.18f, -0.55f);
      M(0.18f, -0.55f); C(0.65f, -0.9f, 1.1f, 0.2f, 0.9f, 0.75f); Q(0.1f, 1.15f, 0.18f, -0.55f);
      break;
    case 30: M(-1, 0); L(-0.3f, 0); L(0, -1); L(0.3f, 0); L(1, 0); break;
    default: return;
  }
  IStrokeOptions options;
  options.mMiterLimit = 10.f;
  c.g.PathStroke(IColor(184, 170, 163, 151), (n == 2 || n == 5) ? 1.125f : 0.975f, options);
}

void drawToggleSwitch(const DrawContext& c, int p, bool on, float x, float y, const char* label,
                      float w, float h) {
  // One step of kx or ky is 0.75 window pixels expressed in design units. The multiples below are
  // therefore fixed pixel insets: 3 steps are 2.25 pixels at any scale.
  const float kx = 0.75f / c.sx, ky = 0.75f / c.sy;
  const float m = c.minScale();
  const float X = x + 3 * kx, Y = y + 7 * ky, W = w - 6 * kx, H = h - 14 * ky;

  const IRECT halo = c.rect(x, y + 4 * ky, w, h - 8 * ky);
  // The halo is 6 ky taller than the track, which is 4.5 pixels, so adding 2.25 to half the
  // track's height gives exactly half the halo's height and round ends. With h 34 and sy 1, H is
  // 23.5, the halo is 28 high and the radius 11.75 + 2.25 = 14.
  c.g.PathRoundRect(halo, 0.5f * H * c.sy + 2.25f);
  c.g.PathFill(IColor(255, 10, 10, 9));
  c.g.DrawRoundRect(IColor(255, 60, 58, 54), halo, 0.5f * H * c.sy + 2.25f, nullptr, 0.75f);

  const IRECT track = c.rect(X, Y, W, H);
  c.g.PathRoundRect(track, 0.5f * H * m);
  c.g.PathFill(on ? IPattern::CreateLinearGradient(track, IColor(255, 53, 42, 25), IColor(255, 23, 24, 23))
                : IPattern::CreateLinearGradient(track, IColor(255, 9, 10, 11), IColor(255, 23, 24, 23)));
  if (on) {
    c.g.DrawRoundRect(kAccent, track, 0.5f * H * c.sy, nullptr, 1.35f);
  } else {
    c.g.DrawRoundRect(IColor(255, 23, 25, 26), track, 0.5f * H * c.sy, nullptr, 0.75f);
  }

  // The knob keeps 2.25 pixels free above and below, and the same at whichever end of the track it
  // rests.
  const float S = H - 6 * ky;
  const float top = Y + 3 * ky;
  const float left = on ? X + W - S - 3 * kx : X + 3 * kx;
  const IRECT knob = c.rect(left, top, S, S);
  c.g.PathRoundRect(knob, 0.5f * S * m);
  c.g.PathFill(on ? IPattern::CreateLinearGradient(knob, IColor(255, 244, 234, 211), IColor(255, 213, 198, 170))
                : IPattern::CreateLinearGradient(knob, IColor(255, 81, 85, 91), IColor(255, 43, 47, 52)));
  c.g.DrawCircle(on ? IColor(255, 248, 236, 214) : IColor(255, 100, 103, 106), knob.MW(), knob.MH(),
               0.5f * S * c.sy, nullptr, 0.525f);

  // Only the switch itself is registered; the label to its right does not react to the mouse here.
  c.addHit(x, y, w, h, p, kHitToggle);
  if (label && *label) drawLabel(c, label, x + w + 8, y + 7, 180, 28, 17, kText, EAlign::Near);
}

// The half circle of radius 7 around x + 18 ends at x + 11 and x + 25, where the two upright
// strokes hang, so the three parts must be moved together. The selector picks the action: 0
// reports kHitListen and any other number kHitFxListen, with v as the value in both cases.
void drawListenButton(const DrawContext& ctx, int v, bool active, float x, float y, int selector) {
  const float X = (x + 18) * ctx.sx, Y = (y + 18) * ctx.sy;
  ctx.g.FillCircle(active ? IColor(255, 101, 80, 45) : IColor(255, 51, 50, 49), X, Y, 16 * ctx.sy);
  ctx.g.DrawCircle(kLine, X, Y, 16 * ctx.sy, nullptr, 0.8f * ctx.sx);
  const IColor& c = active ? kAccent : kMuted;
  ctx.g.DrawArc(c, X, (y + 17) * ctx.sy, 7 * ctx.sy, -90.f, 90.f, nullptr, 1.8f * ctx.sx);
  ctx.g.DrawLine(c, (x + 11) * ctx.sx, (y + 18) * ctx.sy, (x + 11) * ctx.sx, (y + 25) * ctx.sy, nullptr, 2.3f * ctx.minScale());
  ctx.g.DrawLine(c, (x + 25) * ctx.sx, (y + 18) * ctx.sy, (x + 25) * ctx.sx, (y + 25) * ctx.sy, nullptr, 2.3f * ctx.minScale());
  ctx.addHit(x, y, 36, 36, v, selector == 0 ? kHitListen : kHitFxListen);
}

// The background depends on action, value and label, and the picture on the action first. Only
// actions without a case of their own look at the label, where three particular strings select a
// drawn symbol and the rest is printed as text. A null label counts as empty. The whole box w x h
// is registered as the hit region, even where a round button paints less.
void drawButton(const DrawContext& c, const char* label, float x, float y, float w, float h,
                int value, int action, bool selected) {
  IGraphics& g = c.g;
  const float cx = x + 0.5f * w, cy = y + 0.5f * h;
  const float X = cx * c.sx, Y = cy * c.sy;  // centre in window units
  const float m = c.minScale();
  const std::string text = label ? label : "";
  const bool cross = text == "\xC3\x97";
  // The value is a parameter id only when the action is kHitToggle, so it must not be compared
  // with the ids for other actions.
  const bool round = action == kHitScoop || (action == kHitToggle && (value == kWindOn || value == kUpwardOn));
  const IColor accent = kAccent;
  if (round) {
    // The circle stays 2 pixels inside the shorter side: a 34 x 30 button at scale 1 gets a radius
    // of 13.
    const float radius = 0.5f * std::min(w, h) * c.sy - 2.f;
    g.FillCircle(selected ? IColor(255, 74, 61, 41) : IColor(255, 51, 50, 49), X, Y, radius);
    if (selected) g.DrawCircle(accent, X, Y, radius, nullptr, 1.f);
  } else if (!cross) {
    const IRECT body = c.rect(x, y, w, h);
    g.FillRoundRect(selected ? IColor(255, 74, 61, 41) : IColor(255, 41, 40, 37), body, 4.f);
    g.DrawRoundRect(selected ? accent : kLine, body, 4.f, nullptr, 0.8f);
  }
  const IColor colour = selected ? accent : kMuted;
  // Design point relative to the centre, to window units.
  auto px = [&](float dx) { return (cx + dx) * c.sx; };
  auto py = [&](float dy) { return (cy + dy) * c.sy; };

  switch (action) {
    case kHitFavorites: {
      // The label is the selected favourite's name (cut to fit) or "Favorites"; then a chevron.
      const IText style(17 * c.sy, kText, "Sorvex");
      // The name is measured with the font and size drawLabel will use, against the width of the
      // label's box in pixels. If the 17 or the w - 55 changes in one place it must change in the
      // other, or the shortened name no longer fits. The box ends 35 units before the right edge,
      // and the chevron starts 27 before it.
      const std::string name =
          ellipsize(text, (w - 55) * c.sx, [&](const std::string& t) { return g.MeasureText(style, t.c_str()); });
      drawLabel(c, name.c_str(), x + 20, y, w - 55, h, 17, colour, EAlign::Near);
      g.PathMoveTo((x + w - 27) * c.sx, py(-2));
      g.PathLineTo((x + w - 23) * c.sx, py(2));
      g.PathLineTo((x + w - 19) * c.sx, py(-2));
      g.PathStroke(accent, 1.4f * m);
      break;
    }
    case kHitViewMode:
      if (value != 0) {
        const float pts[6][2] = {{-11, 7}, {-5, 1}, {-2, -6}, {1, 3}, {4, -2}, {11, 7}};
        g.PathMoveTo(px(pts[0][0]), py(pts[0][1]));
        for (int i = 1; i < 6; ++i) g.PathLineTo(px(pts[i][0]), py(pts[i][1]));
        g.PathStroke(colour, 1.2f * m);
      } else {
        for (int i = -3; i <= 3; ++i) {
          // The seven bars shrink evenly from the middle: the half lengths are 7, 5.33, 3.67 and 2
          // for i = 0, 1, 2 and 3, and the same for negative i.
          const float a = 5.f * (1.f - std::abs(i) / 3.f) + 2.f;
          g.DrawLine(colour, px(2.4f * i), py(-a), px(2.4f * i), py(a), nullptr, 1.1f * m);
        }
      }
      break;
    case kHitZoom:
      g.DrawLine(colour, px(-6), py(0), px(6), py(0), nullptr, 1.2f * m);
      // The minus stroke is common to both zoom buttons; a value of 1 adds the upright that makes
      // it a plus.
      if (value >= 1) g.DrawLine(colour, px(0), py(-6), px(0), py(6), nullptr, 1.2f * m);
      break;
    case kHitScoop:
      if (value != 0) {
        g.PathMoveTo(px(-7), py(-4));
        g.PathQuadraticBezierTo(px(0), py(9), px(7), py(-4));
        g.PathStroke(colour, 1.5f * c.sx);
      } else {
        g.DrawLine(colour, px(-7), py(4), px(7), py(-4), nullptr, 1.5f * m);
      }
      break;
    case kHitAssistant: {
      // Offsets from x + 25, not from the centre: this picture and its label are laid out from the
      // left edge, and the label text is fixed, so the label argument is not shown.
      const float offs[8][2] = {{0, 0}, {4, 0}, {7, -5}, {10, 7}, {13, -10}, {16, 5}, {19, 0}, {24, 0}};
      g.PathMoveTo((x + 25 + offs[0][0]) * c.sx, py(offs[0][1]));
      for (int i = 1; i < 8; ++i) g.PathLineTo((x + 25 + offs[i][0]) * c.sx, py(offs[i][1]));
      g.PathStroke(accent, 1.3f * m);
      g.DrawLine(accent, (x + 48) * c.sx, py(-11), (x + 54) * c.sx, py(-11), nullptr, 1.1f * m);
      g.DrawLine(accent, (x + 51) * c.sx, py(-14), (x + 51) * c.sx, py(-8), nullptr, 1.1f * m);
      drawLabel(c, "Assistant", x + 61, y, w - 64, h, 17, colour, EAlign::Near);
      break;
    }
    default:
      if (cross) {
        g.DrawLine(colour, px(-6), py(-6), px(6), py(6), nullptr, 1.4f * m);
        g.DrawLine(colour, px(-6), py(6), px(6), py(-6), nullptr, 1.4f * m);
      } else if (text == "W") {
        // drawGlyph strokes in its own fixed colour, so the selected state shows only in the
        // background and ring, not in the symbol.
        drawGlyph(c, 28, cx, cy, 8);
      } else if (text == "\xE2\x86\x91") {
        g.DrawLine(colour, px(0), py(6), px(0), py(-6), nullptr, 1.4f * m);
        g.DrawLine(colour, px(0), py(-6), px(-4), py(-2), nullptr, 1.4f * m);
        g.DrawLine(colour, px(0), py(-6), px(4), py(-2), nullptr, 1.4f * m);
      } else {
        drawLabel(c, text.c_str(), x, y, w, h, 17, colour, EAlign::Center);
      }
      break;
  }
  c.addHit(x, y, w, h, value, action);
}

// The height h covers the dial and the value band under it, while the label lies above y, outside
// h, so the caller has to leave that room free. The value text and the normalised position come
// ready in the face. The layers are painted from the back: disc, track, value arc, cap, pointer,
// glyph, ceiling mark and texts.
void drawKnob(const DrawContext& c, const KnobFace& face, const char* label, float x, float y, float w,
              float h, bool compact) {
  IGraphics& g = c.g;
  const int p = face.param;
  const KnobGlyph glyph = face.glyph;
  const float m = c.minScale();
  const float t = valueBand(p, compact);
  // The band is taken off first and the dial fitted to what remains. For w 80, h 98, scale 1 and
  // an 18 pixel band, kh is 80, the disc radius r is 34.75, the arc radius ra is 28 and the cap
  // radius r2 is 25.
  const float kh = h - t / c.sy;
  const float cx = x + w / 2, cy = y + kh / 2;
  const float r = std::min(w, kh) / 2 - 5.25f / c.sy;
  const float r2 = r - 9.75f / c.sy;
  const float ra = r - 6.75f / c.sy;
  const float X = cx * c.sx, Y = cy * c.sy;
  auto square = [&](float a) { return IRECT((cx - a) * c.sx, (cy - a) * c.sy, (cx + a) * c.sx, (cy + a) * c.sy); };

  // Disc.
  const IRECT disc = square(r);
  g.PathRoundRect(disc, r * m);
  g.PathFill(IPattern::CreateLinearGradient(disc.L, disc.T, disc.L, disc.B,
                                            {{IColor(255, 7, 8, 8), 0.f}, {IColor(255, 58, 56, 52), 1.f}}));
  // Leaves a 3 pixel ring of the gradient visible as the disc's rim.
  g.FillCircle(IColor(255, 8, 10, 11), X, Y, r * c.sy - 3.f);

  // Track and value arc.
  const double n = face.normalised;
  // The dial turns through 288 degrees, with 0 degrees at the top: normalised 0 gives -144, 0.5
  // gives 0 and 0.75 gives 72.
  const float angle = static_cast<float>(n * 288.0 - 144.0);
  // Tone and timbre fill the arc from the top centre, so their neutral middle shows no arc at all.
  // At 0.25 the angle is -72 and the arc runs from -72 to 0, which is why the smaller angle is
  // passed first below.
  const float start = (p == kTone || p == kTimbre) ? 0.f : -144.f;
  g.DrawArc(IColor(255, 29, 34, 35), X, Y, ra * c.sy, -144.f, 144.f, nullptr, 2.25f);
  if (std::fabs(angle - start) > 0.001f) {
    g.DrawArc(kAccent, X, Y, ra * c.sy, std::min(angle, start), std::max(angle, start), nullptr, 2.25f);
  }

  // Cap and pointer.
  const IRECT cap = square(r2);
  g.PathRoundRect(cap, r2 * m);
  g.PathFill(IPattern::CreateLinearGradient(cap, IColor(255, 48, 46, 42), IColor(255, 24, 23, 21)));
  g.DrawCircle(IColor(255, 74, 70, 64), X, Y, r2 * c.sy, nullptr, 0.45f);
  // The angle is measured clockwise from the top, so sine gives x and minus cosine gives y; at 0
  // the pointer stands upright.
  const double a = angle * kPi / 180.0;
  const float sa = static_cast<float>(std::sin(a)), ca = static_cast<float>(std::cos(a));
  g.DrawLine(kText, (cx + 0.63f * r2 * sa) * c.sx, (cy - 0.63f * r2 * ca) * c.sy,
             (cx + 0.93f * r2 * sa) * c.sx, (cy - 0.93f * r2 * ca) * c.sy, nullptr, 1.2f * m / c.sx);

  // Centre glyph.
  if (!compact) {
    // The glyph unit: a cap radius of 25 gives 8, and every art below is sized in multiples of it.
    // Compact knobs have no glyph.
    const float gg = 0.32f * r2;
    using Art = KnobGlyph::Art;
    switch (glyph.art) {
      case Art::kNone:
        break;
      case Art::kBars:
        for (int k = -2; k <= 2; ++k) {
          // Half heights fall from 1 in the middle to 0.74 and 0.48 glyph units at the sides.
          const float half = (1.f - 0.26f * std::abs(k)) * gg;
          const float bx = (cx + 0.42f * k * gg) * c.sx;
          g.DrawLine(kGlyphStroke, bx, (cy - half) * c.sy, bx, (cy + half) * c.sy, nullptr, 1.125f * m / c.sx);
        }
        break;
      case Art::kBitmap: {
        // When repairBitmaps is set it must point to at least three bitmaps, because the index is
        // clamped to 0 ... 2. A null pointer leaves the cap blank.
        const IBitmap* bitmap = face.repairBitmaps ? &face.repairBitmaps[std::clamp(glyph.index, 0, 2)] : nullptr;
        if (!bitmap) break;
        const IBitmap& b = *bitmap;
        if (b.IsValid() && b.W() > 0 && b.H() > 0) {
          const float boxW = 2.7f * gg * c.sx, boxH = 2.2f * gg * c.sy;
          // The smaller ratio fits the bitmap into the box without distorting it. With gg 8 and
          // scale 1 the box is 21.6 x 17.6, so a 100 x 100 bitmap is drawn 17.6 square.
          const float scale = std::min(boxW / b.W(), boxH / b.H());
          const float bw = b.W() * scale, bh = b.H() * scale;
          g.DrawFittedBitmap(b, IRECT(X - bw / 2, Y - bh / 2, X + bw / 2, Y + bh / 2));
        }
        break;
      }
      case Art::kArches:
        for (int k = -1; k <= 1; ++k) {
          const float ax = cx + 0.72f * k * gg;
          g.PathMoveTo((ax - 0.35f * gg) * c.sx, (cy + 0.6f * gg) * c.sy);
          // The control point is at -1.6 but the curve does not reach it: halfway it is at 0.25 *
          // 0.6 - 0.5 * 1.6 + 0.25 * 0.6 = -0.5, so an arch peaks half a glyph unit above the
          // centre.
          g.PathQuadraticBezierTo(ax * c.sx, (cy - 1.6f * gg) * c.sy, (ax + 0.35f * gg) * c.sx,
                                  (cy + 0.6f * gg) * c.sy);
          IStrokeOptions options;
          options.mMiterLimit = 10.f;
          g.PathStroke(kGlyphStroke, 0.975f, options);
        }
        break;
      case Art::kNote: {
        auto px = [&](float u) { return (cx + u * gg) * c.sx; };
        auto py = [&](float v) { return (cy + v * gg) * c.sy; };
        g.DrawLine(kMuted, px(-0.3f), py(0.6f), px(-0.3f), py(-0.7f), nullptr, 1.2f * m);
        g.DrawLine(kMuted, px(0.8f), py(-0.9f), px(0.8f), py(0.4f), nullptr, 1.2f * m);
        g.DrawLine(kMuted, px(-0.3f), py(-0.7f), px(0.8f), py(-0.9f), nullptr, 1.2f * m);
        g.FillEllipse(kMuted, IRECT(px(-0.85f), py(0.35f), px(-0.2f), py(0.8f)));
        g.FillEllipse(kMuted, IRECT(px(0.25f), py(0.15f), px(0.9f), py(0.6f)));
        break;
      }
      case Art::kPath:
        drawGlyph(c, glyph.index, cx, cy, gg);
        break;
    }
  }

  // Where the running peak, raised by the boost's gain, reaches full scale.
  {
    // A negative ceilingX means there is no mark. Otherwise it is a position on the same 0 ... 1
    // scale as the normalised value and goes through the same angle formula, so mark and pointer
    // can be compared directly. The tick crosses the track, 4 units to each side.
    const float x0 = face.ceilingX;
    if (x0 >= 0.f) {
      const double b = (x0 * 288.0 - 144.0) * kPi / 180.0;
      const float sb = static_cast<float>(std::sin(b)), cb = static_cast<float>(std::cos(b));
      g.DrawLine(IColor(255, 224, 96, 89), (cx + (ra - 4) * sb) * c.sx, (cy - (ra - 4) * cb) * c.sy,
                 (cx + (ra + 4) * sb) * c.sx, (cy - (ra + 4) * cb) * c.sy, nullptr, 2.4f * m);
    }
  }

  // Label, value and regions.
  const float L = isEffect(p) ? (compact ? 18.f : 20.f) : 29.f;
  if (label && *label) {
    g.DrawText(IText((isEffect(p) ? 16.f : 17.f) * c.sy, kText, "Sorvex", EAlign::Center), label,
               c.rect(x - 10, y - L, w + 20, 25));
  }
  const std::string& value = face.valueText;
  const float band = t / c.sy;
  g.DrawText(IText((compact ? 16.f : 20.f) * c.sy, kText, "Sorvex", EAlign::Center), value.c_str(),
             c.rect(x - 10, y + h - band, w + 20, band));
  // Three regions carry the same parameter and differ in their action: dial, label and value band.
  // The dial's region stops at kh, so it does not overlap the band, and the label's region is
  // registered even when no label is drawn.
  c.addHit(x, y, w, kh, p, kHitDrag);
  c.addHit(x - 10, y - L, w + 20, 25, p, kHitLabel);
  c.addHit(x - 10, y + h - band, w + 20, band, p, kHitValueDrag);
}


// Placed at fixed design coordinates, so there is one position for it in the layout. The hit
// region is 38 wide and reaches 9 units past each side of the 20 unit body, which makes the narrow
// fader easier to catch.
void drawBoostFaderStrip(const DrawContext& c, float levelDb, bool dragging, double dragValue) {
  IGraphics& g = c.g;
  c.addHit(1576, 644, 38, 144, 0, kHitBoostFader);
  const float m = c.minScale();
  const IRECT body = c.rect(1585, 650, 20, 132);
  g.FillRoundRect(IColor(255, 16, 18, 15), body, 4 * c.sy);
  g.DrawRoundRect(kLine, body, 4 * c.sy, nullptr, 0.75f);
  g.DrawLine(IColor(255, 89, 82, 66), 1595 * c.sx, 658 * c.sy, 1595 * c.sx, 774 * c.sy, nullptr, 0.8f * m);
  // Maps 0 dB to 660 and -24 dB to 772 in a straight line, so -12 dB lands on 716. Levels above 0
  // stay at the top; the test is written so that anything below -24, minus infinity included, goes
  // to the bottom.
  auto yOf = [](float d) { return 660.f + 112.f * (d >= -24.f ? std::min(0.f, d) / -24.f : 1.f); };
  for (int d : {0, -6, -12, -18, -24}) {
    const float y = yOf(static_cast<float>(d));
    g.DrawLine(kLine, 1609 * c.sx, y * c.sy, 1615 * c.sx, y * c.sy, nullptr, 0.8f * m);
    drawLabel(c, std::to_string(d).c_str(), 1617, y - 7, 29, 14, 10, d == 0 ? kText : kMuted, EAlign::Near);
  }
  drawLabel(c, "dB", 1616, 633, 30, 14, 10, kMuted, EAlign::Near);
  // During a drag the cap follows the drag value, not the level, over the same 112 units: 1 is the
  // top, 0 the bottom, and 0.5 gives 716. The caller keeps dragValue within 0 ... 1, as it is not
  // limited here.
  const float y = dragging ? 660.f + 112.f * static_cast<float>(1.0 - dragValue) : yOf(levelDb);
  const IRECT cap = c.rect(1587, y - 9, 16, 18);
  g.PathRoundRect(cap, 2 * m);
  g.PathFill(IPattern::CreateLinearGradient(cap.L, cap.T, cap.L, cap.B,
                                            {{IColor(255, 202, 187, 147), 0.f}, {IColor(255, 110, 99, 74), 1.f}}));
  g.DrawRoundRect(IColor(255, 174, 151, 101), cap, 2 * c.sy, nullptr, 0.8f);
  g.DrawLine(IColor(255, 42, 39, 30), 1589 * c.sx, y * c.sy, 1601 * c.sx, y * c.sy, nullptr, m);
}


// The scale is linear in amplitude, so the decibel marks crowd towards the centre: with a half
// height of 100 they lie 100, 50.1 and 25.1 units from the centre line, mirrored above and below
// it. yc and halfHeight must be those of the trace being labelled.
void drawSignalScaleLabels(const DrawContext& c, float x, float yc, float halfHeight) {
  for (int dB : {0, -6, -12}) {
    for (float s : {-1.f, 1.f}) {
      const float yl = yc + s * halfHeight * std::pow(10.f, dB / 20.f);
      char text[16];
      // For 0 the format has no conversion, and snprintf ignores the spare argument.
      std::snprintf(text, sizeof text, dB == 0 ? "0 dB" : "%d", dB);
      drawLabel(c, text, x + 9, yl - 9, 45, 18, 13, kMuted, EAlign::Near);
    }
  }
  drawLabel(c, "\xE2\x88\x92\xE2\x88\x9E", x + 9, yc - 8, 45, 16, 12, kMuted, EAlign::Near);
}

namespace {

// The control row's buttons, 34 x 30 with their tops 42 above the view's bottom: each placed from
// the view's left edge or back from its right edge.
struct ControlButton {
  const char* label;
  float fromLeft, fromRight;  // one of them is used: fromLeft when fromRight is 0
  // For kHitViewMode the value is the view, 0 for the waveform and 1 for the spectrum; for
  // kHitZoom it is the direction, -1 or 1.
  int value, action;
};
constexpr ControlButton kControlButtons[4] = {
    {"wave", 47, 0, 0, kHitViewMode},
    {"fft", 93, 0, 1, kHitViewMode},
    {"-", 0, 94, -1, kHitZoom},
    {"+", 0, 48, 1, kHitZoom},
};
constexpr float kControlButtonW = 34, kControlButtonH = 30, kControlRowTop = 42;
// The span's label, right-aligned in a box 181 back from the right edge, 65 x 26.
constexpr float kSpanFromRight = 181, kSpanW = 65, kSpanTop = 41, kSpanH = 26;

float controlButtonLeft(const ControlButton& b, float x, float w) {
  // In a view 1000 wide at x 0, "-" starts at 906 and "+" at 952, which leaves 12 units between
  // the two 34 unit buttons.
  return b.fromRight > 0 ? x + w - b.fromRight : x + b.fromLeft;
}

}  // namespace

// Draws the row and, through drawButton, registers its hit regions. A negative zoom omits the time
// span but leaves the zoom buttons in place.
void drawSignalViewControls(const DrawContext& c, float x, float y, float w, float h,
                            bool fftSelected, int zoom) {
  const float top = y + h - kControlRowTop;
  for (const ControlButton& b : kControlButtons) {
    // The view buttons compare their value with the current view, so exactly one of the two is
    // lit; zoom buttons fail the action test and stay unlit.
    const bool selected = b.action == kHitViewMode && (b.value == 1) == fftSelected;
    drawButton(c, b.label, controlButtonLeft(b, x, w), top, kControlButtonW, kControlButtonH, b.value,
               b.action, selected);
  }
  if (zoom >= 0) {
    char text[16];
    // Each zoom step doubles the span: 0, 1, 2 and 3 read 2, 4, 8 and 16 s, and larger numbers
    // stay at 16.
    std::snprintf(text, sizeof text, "%d s", 2 << std::clamp(zoom, 0, 3));
    drawLabel(c, text, x + w - kSpanFromRight, y + h - kSpanTop, kSpanW, kSpanH, 19, kText, EAlign::Far);
  }
}

// Returns the areas drawSignalViewControls covers, from the same table and constants, so a moved
// button moves here too. The boxes are in design units, not window pixels. There are four, or five
// when zoom is not negative, and the array in ControlRowBoxes must have room for them.
ControlRowBoxes signalViewControlBoxes(float x, float y, float w, float h, int zoom) {
  ControlRowBoxes out;
  const float top = y + h - kControlRowTop;
  for (const ControlButton& b : kControlButtons) {
    const float left = controlButtonLeft(b, x, w);
    out.boxes[out.count++] = IRECT(left, top, left + kControlButtonW, top + kControlButtonH);
  }
  if (zoom >= 0) {
    const float left = x + w - kSpanFromRight, t = y + h - kSpanTop;
    out.boxes[out.count++] = IRECT(left, t, left + kSpanW, t + kSpanH);
  }
  return out;
}

// Four values make two pairs: slots 0 and 1 are the quiet level before and after, slots 2 and 3
// the loud one. The quiet pair hangs below the centre line and the loud pair stands above it, each
// pill centred at the height its level has on the waveform's amplitude scale.
void drawSummaryReadouts(const DrawContext& c, float x, float y, float w, float yc,
                         float halfHeight, const SummaryReadoutValues& v) {
  const float m = c.minScale();
  const float cl = x + 47, cw = w >= 1000 ? 76.f : 62.f, size = w >= 1000 ? 18.f : 15.f;
  for (int pass = 0; pass < 2; ++pass) {
    const bool quiet = pass == 0;
    const float sign = quiet ? 1.f : -1.f;
    // The control row's buttons begin 5 units under the plot's bottom edge, beneath the pills'
    // column: a pill near full scale below the centre line stops just above them.
    const float lowest = yc + halfHeight - 5.f - 14.5f;
    // Pills are 25 high, so a centre at the lowest position leaves 5 + 14.5 - 12.5 = 7 units
    // between pill and plot edge. With a half height of 100 a quiet level of 0 dB sits at 80.5,
    // not 100. Without valid values -120 dB puts the pills practically on the centre line.
    float yv[2];
    for (int i = 0; i < 2; ++i) {
      const float value = v.valid ? v.smoothed[2 * pass + i] : -120.f;
      yv[i] = std::min(yc + sign * halfHeight * std::pow(10.f, std::min(value, 0.f) / 20.f), lowest);
    }
    // The connecting line runs from the bottom of the higher pill to the top of the lower one. It
    // is left out when the centres are 25 units apart or less, as there is no gap to bridge.
    const float upper = std::min(yv[0], yv[1]) + 12.5f, lower = std::max(yv[0], yv[1]) - 12.5f;
    if (upper < lower) {
      c.g.DrawLine(withAlpha(180, 12, 12, 11), (cl + 0.6f) * c.sx, upper * c.sy, (cl + 0.6f) * c.sx,
                   lower * c.sy, nullptr, 2.2f * m);
      c.g.DrawLine(withAlpha(210, 183, 166, 130), cl * c.sx, upper * c.sy, cl * c.sx, lower * c.sy,
                   nullptr, 0.9f * m);
    }
    for (int i = 0; i < 2; ++i) {
      const int slot = 2 * pass + i;
      const bool before = i == 0;
      char text[16] = "--";
      // The number comes from shown and the position from smoothed, so a pill can glide while its
      // digits change at another pace.
      if (v.valid) std::snprintf(text, sizeof text, "%.0f", v.shown[slot]);
      const float at = yv[i];
      const IRECT pill = c.rect(cl, at - 12.5f, cw, 25);
      c.g.FillRoundRect(before ? withAlpha(240, 25, 24, 22) : withAlpha(245, 39, 35, 28), pill, 3.f * c.sy);
      c.g.DrawRoundRect(before ? kMuted : kAccent, pill, 3.f, nullptr, 0.8f);
      const IColor colour = before ? kText : kAccent;
      // y grows downwards, so the positive head makes the quiet pair's arrow point down and the
      // negative one makes the loud pair's point up.
      const float head = quiet ? 5.f : -5.f, from = quiet ? 2.f : -2.f;
      c.g.DrawLine(colour, (cl + 10) * c.sx, (at - 5) * c.sy, (cl + 10) * c.sx, (at + 5) * c.sy, nullptr, 1.2f * m);
      c.g.DrawLine(colour, (cl + 7) * c.sx, (at + from) * c.sy, (cl + 10) * c.sx, (at + head) * c.sy, nullptr, 1.2f * m);
      c.g.DrawLine(colour, (cl + 13) * c.sx, (at + from) * c.sy, (cl + 10) * c.sx, (at + head) * c.sy, nullptr, 1.2f * m);
      drawLabel(c, text, cl + 17, at - 12.5f, cw - 19, 25, size, colour, EAlign::Center);
    }
  }
  if (v.hover) {
    drawLabel(c, "dBFS \xC2\xB7 mesmo trecho antes e depois \xC2\xB7 pausas descartadas por n\xC3\xADvel",
              x + 10, y + 8, w - 20, 24, w >= 1000 ? 16.f : 12.f, kMuted, EAlign::Center);
  }
}

void drawAutoLimitReadout(const DrawContext& c, double reductionDb) {
  const std::string text = "AUTO LIMIT  " + formatParamValue(reductionDb) + " dB";
  c.g.DrawText(IText(14 * c.sy, kMuted), text.c_str(),
               IRECT(1357.72f * c.sx, 859 * c.sy, 1649.56f * c.sx, 881 * c.sy));
}

// Three stops at 0, 0.5 and 1 between two heights in window pixels. The last parameter is a colour
// here, not the drawing context.
IPattern verticalGradient(float top, float bottom, const IColor& a, const IColor& b, const IColor& c) {
  return IPattern::CreateLinearGradient(0.f, top, 0.f, bottom, {{a, 0.f}, {b, 0.5f}, {c, 1.f}});
}

// Draws a band of bin levels below the waveform's centre and seven notes moving across it. The
// fade acts on the lane's position and on the notes' opacity, but not on the opacity of the level
// band.
void drawDemusicLane(const DrawContext& c, const DemusicLaneValues& v) {
  const float L = v.x0, W = v.plotWidth, H = v.halfHeight, a = v.fade, h = v.viewHeight;
  // The lane slides out from the centre as the fade rises: at fade 0 it lies on yc, and at fade 1
  // with a view height of 200 it is 22 + 48 = 70 units lower.
  const float Yd = (v.yc + 0.11f * h * a) + 0.24f * h * a;  // the lane below the view's centre
  const float hl = 0.12f * h;
  const float perBin = c.sx * W / (v.nBins - 1);  // window pixels per bin

  c.g.PathClear();
  // Works per pixel column, not per bin, and takes the highest bin each column touches, so a short
  // peak survives when bins are narrower than pixels. At 0.5 pixels per bin column 10 takes bins
  // 20 ... 22; at 4 pixels per bin it takes bin 2 alone. With one bin shown there are no columns.
  const int columns = static_cast<int>(std::ceil((std::max(v.shown, 1) - 1) * perBin));
  for (int col = 0; col < columns; ++col) {
    const int j0 = std::clamp(static_cast<int>(col / perBin), 0, v.shown - 1);
    const int j1 = std::clamp(static_cast<int>((col + 1) / perBin), j0, v.shown - 1);
    float top = 0.f;
    for (int j = j0; j <= j1; ++j) top = std::max(top, v.binLevels[j]);
    // The bars use the waveform's amplitude scale and are cut off at the lane's edge, so loud bins
    // look equally tall.
    const float half = std::min(top * H, hl);
    if (half > 0.01f) {
      c.g.PathRect(IRECT(L * c.sx + col, (Yd - half) * c.sy, L * c.sx + col + 1, (Yd + half) * c.sy));
    }
  }
  c.g.PathFill(verticalGradient((Yd - hl) * c.sy, (Yd + hl) * c.sy, withAlpha(38, 191, 168, 112),
                                withAlpha(242, 191, 168, 112), withAlpha(20, 191, 168, 112)));
  c.g.PathClear();

  // Notes drifting through the lane.
  const double phase = static_cast<double>(v.binCount) / std::max(1, v.nBins);
  const float s = std::min(v.viewWidth / 1000.f, 1.4f);
  const float positions[7] = {0.07f, 0.21f, 0.32f, 0.49f, 0.64f, 0.78f, 0.91f};
  const float factors[7] = {-0.42f, 0.38f, -0.61f, 0.58f, -0.35f, 0.44f, -0.54f};
  const float m = c.minScale();
  for (int j = 0; j < 7; ++j) {
    // fmod keeps the sign of its first argument, so a note past the left edge comes out negative
    // and is moved up by one: 0.07 - 0.5 = -0.43 becomes 0.57.
    double u = std::fmod(positions[j] - phase, 1.0);
    if (u < 0.0) u += 1.0;
    const float uf = static_cast<float>(u);
    // Opacity ramps over the first and last twelfth of the width, so a note does not pop when it
    // wraps from one edge to the other. At u = 0.04 and full fade it is 0.48 * 120, cut to 57; in
    // between it stays at 120.
    const int alpha = static_cast<int>(std::min({12.f * uf, 1.f, 12.f * (1.f - uf)}) * 120.f * a);
    const IColor colour = withAlpha(alpha, 198, 176, 120);
    const float xn = L + W * uf;
    const float yn = Yd + 0.17f * h * factors[j] +
                     4.f * static_cast<float>(std::sin(1.7 * j + 6.283 * phase));
    c.g.FillEllipse(colour, IRECT((xn - 3 * s) * c.sx, (yn - 2 * s) * c.sy, (xn + 3 * s) * c.sx, (yn + 2 * s) * c.sy));
    c.g.DrawLine(colour, (xn + 2.5f * s) * c.sx, yn * c.sy, (xn + 2.5f * s) * c.sx, (yn - 13 * s) * c.sy,
                 nullptr, 1.15f * m);
    // Two of the seven notes are drawn without a flag.
    if (j != 2 && j != 5) {
      c.g.PathClear();
      c.g.PathMoveTo((xn + 2.5f * s) * c.sx, (yn - 13 * s) * c.sy);
      c.g.PathQuadraticBezierTo((xn + 11 * s) * c.sx, (yn - 8 * s) * c.sy, (xn + 5 * s) * c.sx, (yn - 4 * s) * c.sy);
      c.g.PathStroke(colour, 1.1f * c.sx);
    }
  }
}

// Only queues boxes, one per pixel column and mirrored about the centre line; the caller chooses
// the paint and calls FillBoxes. The path is cleared before the early return because the caller
// fills in either case.
void drawLevelTrace(const DrawContext& c, const LevelGeometry& geo, const LevelSource& source,
                    int series) {
  c.g.PathClear();
  if (geo.nBins < 2 || geo.shown < 1) return;
  const double binWidth = double(geo.pw) / (geo.nBins - 1);
  const int last = std::max(geo.shown - 1, 0);
  const double perBin = binWidth * c.sx;
  const int columns = static_cast<int>(std::ceil(last * perBin));
  for (int i = 0; i < columns; ++i) {
    // Both ends of the bin range are inclusive, and j1 is kept from falling below j0, so a column
    // covers at least one bin. The peak of the range is used, which keeps single loud bins visible
    // when zoomed out.
    const int j0 = std::clamp(static_cast<int>(i / perBin), 0, last);
    const int j1 = std::clamp(static_cast<int>((i + 1) / perBin), j0, last);
    const float v = source.maxPeak(series, geo.first + j0, geo.first + j1);
    const float o = std::clamp(v, 0.f, 1.f) * geo.halfHeight * c.sy;
    if (o > 0.01f) {
      const float left = geo.x0 * c.sx + i;
      c.g.AddBox(IRECT(left, geo.yc * c.sy - o, left + 1, geo.yc * c.sy + o));
    }
  }
}

// Outlines the peaks above and below the centre line and, unlike drawLevelTrace, paints the result
// itself. The shown bins are split into P groups, each giving one point at the x of its first bin
// and the height of its highest peak.
void drawLevelEnvelope(const DrawContext& c, const LevelGeometry& geo, const LevelSource& source,
                       int series, const IColor& colour) {
  if (geo.nBins < 2 || geo.shown < 1) return;
  const int n = static_cast<int>(std::ceil(geo.pw * c.sx));
  // About one point per pixel of plot width, but not more points than bins. A single shown bin
  // gives a single point, and so no line.
  const int P = std::min(n < 2 ? 2 : n + 1, geo.shown);
  const int S = geo.shown;
  // With a point for every window pixel or closer, each step of the line is drawn as the
  // column it spans, thickened by half the line's width above and below: what the stroke covers
  // there, filled as boxes at a fraction of the stroke's cost. Wider steps are stroked.
  constexpr float kWidth = 1.4f;
  // Pixels between neighbouring points. A plot 1000 pixels wide with 4001 bins, 4000 shown, has
  // 1001 points about 1 pixel apart and is filled as boxes; with 201 bins, 200 shown, the points
  // are 5 pixels apart and the line is stroked.
  const double pointSpacing = double(geo.pw) / (geo.nBins - 1) * c.sx * S / P;
  const bool columns = pointSpacing <= 1.5;
  IStrokeOptions options;
  options.mMiterLimit = 10.f;
  for (float f : {-1.f, 1.f}) {
    c.g.PathClear();
    float lastX = 0.f, lastY = 0.f;
    for (int i = 0; i < P; ++i) {
      // Group i covers bins l ... e - 1: with 1000 bins in 400 groups, group 1 covers 2 ... 4. The
      // groups join without gaps because each end uses the formula of the next start, and the
      // product is formed in 64 bits so that it cannot overflow an int.
      const int l = static_cast<int>(int64_t(i) * S / P);
      const int e = std::min(std::max(l + 1, static_cast<int>(int64_t(i + 1) * S / P)), S);
      const float v = source.maxPeak(series, geo.first + l, geo.first + e - 1);
      const float px = (l * geo.pw / (geo.nBins - 1) + geo.x0) * c.sx;
      const float py = (std::clamp(v, 0.f, 1.f) * f * geo.halfHeight + geo.yc) * c.sy;
      if (columns) {
        // Points that fall on the same x would give a box without width, so they are skipped.
        if (i > 0 && px > lastX) {
          c.g.AddBox(IRECT(lastX, std::min(lastY, py) - 0.5f * kWidth, px,
                           std::max(lastY, py) + 0.5f * kWidth));
        }
      } else if (i == 0) {
        c.g.PathMoveTo(px, py);
      } else {
        c.g.PathLineTo(px, py);
      }
      lastX = px;
      lastY = py;
    }
    if (columns) {
      c.g.FillBoxes(colour);
    } else {
      c.g.PathStroke(colour, kWidth, options);
    }
  }
}

// Paints from back to front: the dry signal's fill and envelope if asked for, then the stage's own
// fill and envelope, then the hot caps. Without the dry signal the caps are left out as well. The
// dim factor scales every opacity, so 0 makes all layers transparent.
void drawWaveformTraces(const DrawContext& c, const WaveformTraceValues& v) {
  const LevelGeometry& geo = v.geo;
  const LevelSource& source = v.source;
  const int series1 = v.series;
  const bool cleanup = !v.withDry;
  const IColor& stage = v.colour;
  const float f = v.dim, T = v.top, B = v.bottom;
  const float L = geo.x0, W = geo.pw, H = geo.halfHeight, Yt = geo.yc;

  // Traces.
  if (!cleanup) {
    drawLevelTrace(c, geo, source, 0);
    // Must follow drawLevelTrace directly, because drawLevelEnvelope clears the path that holds
    // the queued boxes.
    c.g.FillBoxes(withAlpha(static_cast<int>(20.4f * f), 119, 115, 110));
    drawLevelEnvelope(c, geo, source, 0, withAlpha(static_cast<int>(255.f * f), 98, 95, 90));
  }
  drawLevelTrace(c, geo, source, series1);
  const IColor outer = withAlpha(static_cast<int>(58.65f * f), 170, 164, 175);
  // The fill is strongest at the plot's top and bottom and almost clear at the centre line, so
  // tall peaks stand out and quiet passages are carried by the envelope.
  c.g.FillBoxes(verticalGradient(T * c.sy, B * c.sy, outer,
                                withAlpha(static_cast<int>(3.825f * f), 119, 113, 125), outer));
  drawLevelEnvelope(c, geo, source, series1,
                    withAlpha(static_cast<int>(255.f * f), stage.R, stage.G, stage.B));

  // Hot caps: the bins above -6 dBFS, in eight shades by how hot they are.
  const float step = W / (geo.nBins - 1);
  if (!cleanup) {
    // One fill has one colour, so the bins are scanned once for each shade and a pass picks up
    // only its own.
    for (int level = 0; level < 8; ++level) {
      c.g.PathClear();
      bool any = false;
      for (int j = 0; j < geo.shown; ++j) {
        const float p = source.peak(series1, geo.first + j);
        // 0.5011872 is the amplitude at -6 dB. Written as a negated comparison, the test also
        // skips a NaN, which would otherwise reach the conversion to int below.
        if (!(p > 0.5011872f)) continue;
        // Runs from 0 at -6 dBFS to 1 at full scale: a peak of 0.708 is -3 dB, gives 0.5 and falls
        // in shade 4. Exactly 1 would give shade 8, so it is held at 7.
        const float e = std::clamp((6.f + 20.f * std::log10(p)) / 6.f, 0.f, 1.f);
        if (std::min(7, static_cast<int>(8.f * e)) != level) continue;
        const float b = std::min(p, 1.f) * H;
        // A cap is at least 1.4 pixels wide, so it stays visible when the bins are narrower than
        // that. Its height grows from 2 to 7 pixels with heat but does not exceed the distance to
        // the centre line.
        const float kw = std::max(step, 1.4f / c.sx);
        const float kh = std::min(b, (5.f * e + 2.f) / c.sy);
        const float xb = L + j * step - 0.5f / c.sx;
        c.g.AddBox(IRECT(xb * c.sx, (Yt - b) * c.sy, (xb + kw) * c.sx, (Yt - b + kh) * c.sy));
        c.g.AddBox(IRECT(xb * c.sx, (Yt + b - kh) * c.sy, (xb + kw) * c.sx, (Yt + b) * c.sy));
        any = true;
      }
      // Undimmed, the opacity goes from 99 for the coolest shade to 244 for the hottest.
      const int alpha = static_cast<int>(((level + 0.5f) * 0.65f * 0.125f + 0.35f) * 255.f * f);
      if (any) c.g.FillBoxes(withAlpha(alpha, 255, 204, 85));
      c.g.PathClear();
    }
  }
}

// Draws the background lines and scale that the traces go over, so it has to be called before
// them.
void drawWaveformGrid(const DrawContext& c, float x, float y, float w, float h) {
  const float m = c.minScale();
  const float L = x + 63, R = x + w - 2.f / c.sx, W = R - L;
  // The plot keeps 37 units free above and below: a view 274 high gives a half height H of 100
  // around the middle. The traces must use the same centre and half height for the decibel lines
  // to fit them.
  const float T = y + 37, B = y + h - 37, Yc = 0.5f * (T + B), H = 0.5f * (B - T);

  // Grid.
  for (int i = 0; i <= 28; ++i) {
    // Lines are faintest at the sides and strongest in the middle, k rising from 0.3 to 1 along a
    // half sine. As each has its own opacity, each is stroked on its own.
    const float k = 0.7f * static_cast<float>(std::sin(kPi * i / 28.0)) + 0.3f;
    const float gx = (L + W * i / 28.f) * c.sx;
    c.g.PathMoveTo(gx, y * c.sy + 1.f);
    c.g.PathLineTo(gx, (y + h) * c.sy - 1.f);
    const IColor edge = withAlpha(static_cast<int>(25.5f * k), 52, 49, 45);
    c.g.PathStroke(verticalGradient(y * c.sy, (y + h) * c.sy, edge,
                                    withAlpha(static_cast<int>(204.f * k), 52, 49, 45), edge), 1.f);
  }

  // Scale.
  for (int dB : {0, -6, -12}) {
    for (float sgn : {-1.f, 1.f}) {
      const float yl = Yc + sgn * H * std::pow(10.f, dB / 20.f);
      c.g.DrawLine(withAlpha(90, 65, 61, 55), L * c.sx, yl * c.sy, R * c.sx, yl * c.sy, nullptr, 0.7f * m);
    }
  }
  // Gets the same centre and half height as the lines above, so each label sits beside its line.
  drawSignalScaleLabels(c, x, Yc, H);
}

}  // namespace sorvex
