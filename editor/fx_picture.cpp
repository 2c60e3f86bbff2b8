/*
 * Picks one effect from the focused parameter and draws its figure over a shared background and
 * title. The effect's amount, the clock and the rectangle's size are first reduced to a few
 * numbers that the three figures share. Nothing is kept between calls, so movement comes only from
 * in.now; the stereo figure does not use it.
 */
#include "editor/fx_picture.h"

#include <algorithm>
#include <cmath>

#include "editor/editor_style.h"
#include "editor/widgets.h"

namespace sorvex {

using namespace iplug::igraphics;

void drawFxPicture(const DrawContext& ctx, const FxPictureInputs& in, float x, float y, float w,
                   float h) {
  IGraphics& g = ctx.g;
  const float mSx = ctx.sx, mSy = ctx.sy;
  auto designRect = [&](float rx, float ry, float rw, float rh) { return ctx.rect(rx, ry, rw, rh); };
  auto paramValue = [&](int q) { return in.values[q]; };
  const int p = in.focusedParam;
  // Relies on the order of the ids: the three amounts are consecutive from kFxReverb, and from
  // kFxDecay on each effect has three. kFxDecay + 4 gives 4 / 3 = 1, the stereo figure. The clamp
  // keeps other ids inside kTitles.
  const int mode = std::clamp(p <= kFxDelay ? p - kFxReverb : (p - kFxDecay) / 3, 0, 2);
  const float a = static_cast<float>(paramValue(kFxReverb + mode)) * 0.01f;
  // Phase from 0 up to 1, starting again about every 2.86 seconds (1 / 0.35).
  const float t = static_cast<float>(std::fmod(in.now * 0.35, 1.0));
  // Scale of the details: 1 for an 848 by 308 rectangle, otherwise set by the tighter side.
  const float k = std::min((w - 48) / 800.f, (h - 68) / 240.f);
  const float m = ctx.minScale();

  const IRECT body = designRect(x, y, w, h);
  g.PathRoundRect(body, 6.f * m);
  g.PathFill(IPattern::CreateLinearGradient(body, IColor(255, 33, 32, 30), IColor(255, 23, 22, 21)));
  static const char* const kTitles[3] = {"REVERB / AMBIENTE", "STEREO / ABERTURA", "DELAY / REPETICOES"};
  drawLabel(ctx, kTitles[mode], x, y, w, 30, 16 * k, kText, EAlign::Center);

  const float xl = x + 24, yt = y + 34, iw = w - 48, ih = h - 68;
  const float cx = x + w / 2, cy = y + h / 2;
  const IColor ink = withAlpha(191, kAccent.R, kAccent.G, kAccent.B);
  // Takes points in design units but passes thickness on unscaled, so callers multiply it by m.
  auto line = [&](const IColor& c, float x1, float y1, float x2, float y2, float thickness) {
    g.DrawLine(c, x1 * mSx, y1 * mSy, x2 * mSx, y2 * mSy, nullptr, thickness);
  };

  switch (mode) {
    case 0: {  // a room in perspective with moving reflections
      const float rw = iw * (0.3f + 0.35f * a + 0.0025f * static_cast<float>(paramValue(kFxSize)));
      const float rh = ih * (0.35f + 0.45f * a);
      const float fl = cx - rw / 2, ft = cy - rh / 2;
      const float dx = (0.4f + a) * 25 * k, dy = (0.4f + a) * 18 * k;
      g.DrawRect(ink, designRect(fl, ft, rw, rh), nullptr, 1.125f);
      g.DrawRect(ink, designRect(fl + dx, ft - dy, rw, rh), nullptr, 0.9f);
      const float corners[4][2] = {{fl, ft}, {fl + rw, ft}, {fl, ft + rh}, {fl + rw, ft + rh}};
      for (const auto& c : corners) line(ink, c[0], c[1], c[0] + dx, c[1] - dy, 1.2f * m);
      for (int i = 0; i < 12; ++i) {
        // The twelve lines sit a twelfth apart, drift right with t and wrap. At both ends the
        // height and, on the right, the alpha reach zero, so the wrap does not show.
        const float q = std::fmod(i / 12.f + t, 1.f);
        const float e = std::fabs(static_cast<float>(std::sin(2 * kPi * 3 * q)) * rh * 0.28f * a);
        const int alpha = static_cast<int>((1 - q) * 255 * (0.65f * a + 0.1f));
        line(withAlpha(alpha, kAccent.R, kAccent.G, kAccent.B), fl + rw * q, cy - e, fl + rw * q,
             cy + e, 2 * k * m);
      }
      break;
    }
    case 1: {  // the stereo spread
      // Half the spread. The 0.02 keeps the fan open at amount 0; at full amount and iw 800 it is
      // 336, and the L label ends 360 from the centre at k = 1, inside the 400 available.
      const float s = (0.4f * a + 0.02f) * iw;
      g.PathClear();
      g.PathMoveTo(cx * mSx, (yt + ih) * mSy);
      g.PathLineTo((cx - s) * mSx, (yt + 12 * k) * mSy);
      g.PathQuadraticBezierTo(cx * mSx, (yt - 16 * k) * mSy, (cx + s) * mSx, (yt + 12 * k) * mSy);
      g.PathClose();
      IStrokeOptions options;
      options.mMiterLimit = 10.f;
      g.PathStroke(ink, 2 * k * mSx, options);
      line(ink, cx, yt, cx, yt + ih, m);
      drawLabel(ctx, "L", cx - s - 24 * k, yt, 20 * k, 22 * k, 16, kText, EAlign::Center);
      drawLabel(ctx, "R", cx + s + 4 * k, yt, 20 * k, 22 * k, 16, kText, EAlign::Center);
      break;
    }
    case 2: {  // the echoes
      // Distance between echoes. With iw 800 and a time value of 100, d is 120: the source line
      // stands at 60, echoes at 180, 300 and so on to 780, and the last two of the eight are
      // skipped.
      const float d = iw * (0.06f + 0.0009f * static_cast<float>(paramValue(kFxTime)));
      const float xa = xl + d / 2;
      if (xa < xl + iw) {
        line(withAlpha(204, kAccent.R, kAccent.G, kAccent.B), xa, cy - 0.4f * ih, xa, cy + 0.4f * ih, 2 * k * m);
      }
      // Each echo's height relative to the one before: a feedback value of 50 gives 0.55, so
      // heights run 1, 0.55, 0.30.
      const float gain = 0.2f + 0.007f * static_cast<float>(paramValue(kFxFeedback));
      const IColor echo = withAlpha(static_cast<int>(255 * (0.3f + 0.5f * (1 - t))), kAccent.R,
                                    kAccent.G, kAccent.B);
      for (int j = 0; j < 8; ++j) {
        const float xj = xl + d * (j + 1.5f);
        if (!(xj < xl + iw)) continue;
        const float e = std::pow(gain, static_cast<float>(j)) * 0.4f * a * ih;
        line(echo, xj, cy - e, xj, cy + e, 2 * k * m);
      }
      line(kLine, xl, cy, xl + iw, cy, m);
      break;
    }
    default:
      break;
  }
}

}  // namespace sorvex
