/*
 * Turns a control's id, value and the frame time into one animated picture.
 * drawModuleVisualization paints the frame and captions, packs the inputs into a VisualPanel and
 * lets visualKind pick the branch. The point functions work in design units, and scaling by sx and
 * sy happens once, in the code that issues the graphics calls, so a scaled coordinate must not be
 * fed back into them. Motion comes from time inside sines, folds and wrapped phases rather than
 * from stored positions. Call order is layering: where a curve has two passes, pass 1 is stroked
 * last and lies on top.
 */
#include "editor/editor_style.h"
#include "editor/module_visuals.h"

#include <algorithm>
#include <cmath>


namespace sorvex {

using namespace iplug::igraphics;

namespace {

constexpr float kPiF = static_cast<float>(kPi);  // the curves are computed in f32
constexpr float kTwoPi = 2.0f * kPiF;

// A narrow bump centred at u = c.
float bump(float u, float c, float sigma) {
  // Peaks at 1 for u = c, falls to 1/e (about 0.37) one sigma away and to about 0.018 at two.
  // sigma must not be 0.
  const float z = (u - c) / sigma;
  return std::exp(-z * z);
}

// Takes v modulo 2 into 0 ... 2 and folds it back into 0 ... 1.
float fold(float v) {
  // fmod keeps the sign of v, hence the lift by 2 for negatives: -0.25 becomes 1.75 and folds to
  // 0.25, while 1.25 folds to 0.75. A steadily growing v moves back and forth between the ends
  // without a jump.
  float m = std::fmod(v, 2.0f);
  if (m < 0.0f) m += 2.0f;
  return m < 1.0f ? m : 2.0f - m;
}

float wrap01(float v) {
  const float m = std::fmod(v, 1.0f);
  return m < 0.0f ? m + 1.0f : m;
}

// One path of segments + 1 points at u = n / segments, stroked at width * sx.
template <typename PointAt>
void strokeCurve(const VisualCanvas& c, int segments, const IColor& colour, float width,
                 PointAt point) {
  // Starts from an empty path so that nothing left over is stroked along. Both ends are visited,
  // so segments must be at least 1; with 0 the division below would be 0 / 0.
  c.g.PathClear();
  for (int n = 0; n <= segments; ++n) {
    const VisualPoint p = point(static_cast<float>(n) / static_cast<float>(segments));
    if (n == 0) {
      c.g.PathMoveTo(p.x * c.sx, p.y * c.sy);
    } else {
      c.g.PathLineTo(p.x * c.sx, p.y * c.sy);
    }
  }
  // The width follows sx alone, so a curve has one thickness in every direction even when sx and
  // sy differ.
  c.g.PathStroke(colour, width * c.sx);
}

void label(const VisualCanvas& c, const char* text, float left, float top, float right,
           float bottom, float size, const IColor& colour, EAlign align) {
  c.g.DrawText(IText(size * c.sy, colour, "Sorvex", align), text,
               IRECT(left * c.sx, top * c.sy, right * c.sx, bottom * c.sy));
}

uint32_t particleSeed(int p) {
  // The cast comes before the multiplication because unsigned arithmetic wraps modulo 2^32,
  // whereas a signed product would overflow. The seed depends on p alone, which keeps each
  // particle's random traits the same from frame to frame.
  return 2140670433u + static_cast<uint32_t>(p) * 2137945147u;
}

}  // namespace

VisualKind visualKind(int id) {
  switch (id) {
    case 1: return VisualKind::kParticles;
    case 28: return VisualKind::kStreaks;
    case 3: return VisualKind::kTimbreRings;
    case 4: return VisualKind::kRoom;
    case 6: return VisualKind::kClip;
    case 26: return VisualKind::kHum;
    case 27: return VisualKind::kClick;
    case 29: return VisualKind::kBreath;
    case 30: return VisualKind::kPlosive;
    default: return VisualKind::kGeneric;
  }
}

// Separate from visualKind, so a new id may need a case in both. Id 5 has its own title over the
// generic picture, and id 1 has no case here because the default text is its title.
const char* visualTitle(int id) {
  switch (id) {
    case 3: return "TIMBRE";
    case 4: return "DE-REVERB";
    case 5: return "DE-ESS";
    case 6: return "DE-CLIP";
    case 26: return "DE-HUM";
    case 27: return "DE-CLICK";
    case 28: return "WIND";
    case 29: return "DE-BREATH";
    case 30: return "DE-PLOSIVE";
    default: return "DUVAV EZEVE / WIND";
  }
}

VisualPanel makeVisualPanel(int id, float x, float y, float w, float h, double value, float now) {
  VisualPanel v;
  v.x = x;
  v.y = y;
  v.w = w;
  v.h = h;
  v.cx = x + w / 2;
  v.cy = y + h / 2;
  // The smaller ratio wins, so shapes sized by k keep their proportions and fit both ways. A 756 x
  // 388 panel gives min(0.945, 1.109) = 0.945.
  v.k = std::min(w / 800.0f, h / 350.0f);
  v.a = id == 3 ? static_cast<float>(value) : static_cast<float>(value) / 100.0f;
  v.t = now;
  return v;
}

// ---------------------------------------------------------------------------------------------
// Particles and rings

float particleRandom(uint32_t e) {
  // Mixes the high bits into the low ones, then multiplies with wraparound. The low 24 bits are
  // XORed with a 16-bit number, so the result stays within 24 bits and the quotient within 0 ...
  // 1, both ends included.
  const uint32_t h = (e ^ (e >> 15)) * 2221713035u;
  return static_cast<float>((h & 16777215u) ^ (h >> 16)) / 16777215.0f;
}

float particleVisibility(int p, float a) {
  const float m = p < 360 ? 1.0f : 0.8f;
  // The factor 12 turns the threshold into a short fade: a particle is full while its hash exceeds
  // a by 1/12 or more and gone once a reaches the hash. At a = 0.5 a hash of 0.55 gives 0.6. With
  // m = 0.8 the particles from 360 up have all vanished by a = 0.8, the others by a = 1.
  return std::clamp((particleRandom(particleSeed(p) + 5450572u) * m - a) * 12.0f, 0.0f, 1.0f);
}

// The first 360 particles drift over the whole panel, the rest orbit the centre. Position and size
// come from the seed and t, and the amount changes visibility alone, so turning the control thins
// the field without moving it. Callers must test drawn first, as the other fields may be unset or
// partly set when it is false.
NoiseParticle noiseParticle(int p, const VisualPanel& v) {
  NoiseParticle out;
  const float vis = particleVisibility(p, v.a);
  if (vis <= 0.0f) return out;
  const uint32_t s = particleSeed(p);
  const float k = v.k, t = v.t;
  const float sp = 0.035f * particleRandom(s + 2725286u) + 0.025f;
  // Each offset from s gives a separate random draw. Changing one rearranges the field, and
  // reusing one would tie two traits together.
  const float q1 = particleRandom(s - 2146121005u);
  const float q2 = particleRandom(s - 2143395719u);
  if (p < 360) {
    // The 12 k margin on each side keeps centres off the border, and fold makes a particle turn
    // round there. sp is at most 0.06, so a crossing takes at least 1 / (0.07 * 0.06), about 238
    // seconds.
    out.x = v.x + 12 * k + fold(q1 + 0.07f * sp * t) * (v.w - 24 * k);
    out.y = v.y + 12 * k + fold(q2 + 0.045f * sp * t) * (v.h - 24 * k);
  } else {
    const float phi = kTwoPi * q2 + 0.035f * t;
    // Radii run from 49 k to 184 k, and the exponent above 1 crowds them towards the inner end.
    // The vertical squash below can bring the innermost to 41.65 k, which the disc test then
    // rejects.
    const float r = (std::pow(q1, 1.6f) * 135 + 49) * k;
    out.x = v.cx + r * std::cos(phi);
    out.y = v.cy + 0.85f * r * std::sin(phi);
  }
  const float dx = out.x - v.cx, dy = out.y - v.cy;
  // 2209 is 47 squared, so a disc of radius 47 k stays empty; comparing squares avoids a square
  // root.
  if (dx * dx + dy * dy < 2209.0f * k * k) return out;
  out.drawn = true;
  out.textColour = p % 5 == 0;
  // The random factor lies in 0.2 ... 0.7, so alpha never exceeds 178 even at full visibility.
  out.alpha = static_cast<int>(vis * 255.0f * (0.5f * particleRandom(s + 2146121005u) + 0.2f));
  // Raising the hash to 2.7 makes small dots common and large ones rare; the radius spans 0.65 k
  // to 4.25 k.
  out.radius = (0.65f + 3.6f * std::pow(particleRandom(s), 2.7f)) * k;
  return out;
}

VisualPoint wobbleRingPoint(int i, int n, float t, float cx, float cy, float rx, float ry) {
  const float theta = kTwoPi * static_cast<float>(n) / 180.0f;
  // The multiples of theta must stay whole numbers: only then do points 0 and 180 coincide and the
  // ring closes. The two terms together move the radius by at most 9.3 percent. i shifts the first
  // term, so neighbouring rings are not copies of each other.
  const float f = 1.0f + 0.075f * std::sin(5 * theta + 0.5f * i + 0.85f * t) +
                  0.018f * std::sin(3 * theta - 0.595f * t);
  return {cx + rx * std::cos(theta) * f, cy + ry * std::sin(theta) * f};
}

VisualPoint ringRadii(int id, int i, const VisualPanel& v) {
  if (id == 3) {
    // Maps -1 ... 1 to 0 ... 1. The innermost ring goes from 45 x 65 at a = -1, taller than wide,
    // to 220 x 81 at a = 1, times k.
    const float u = (v.a + 1) / 2;
    return {(12.0f * i + 45 + 175 * u) * v.k, (65 + 16 * u + 8.0f * i) * v.k};
  }
  const float r = (25 + 4.2f * i) * v.k;
  return {r, r};
}

void drawWobbleRing(const VisualCanvas& c, int i, float t, float cx, float cy, float rx, float ry,
                    const VisualColour& colour, float width, int segments) {
  strokeCurve(c, segments, colour, width, [&](float u) {
    // strokeCurve hands over n / segments, and rounding recovers n where truncation could lose one
    // to float error. wobbleRingPoint counts in 180ths of a turn, so only segments = 180 draws
    // exactly one closed ring.
    return wobbleRingPoint(i, static_cast<int>(std::lround(u * segments)), t, cx, cy, rx, ry);
  });
}

// ---------------------------------------------------------------------------------------------
// Room and echoes

RoomShape roomShape(const VisualPanel& v) {
  RoomShape r;
  r.width = (640 - 410 * v.a) * v.k;
  r.height = (205 - 115 * v.a) * v.k;
  r.depth = (84 - 50 * v.a) * v.k;
  // The back wall sits d to the right and 0.64 d above the front one, so shifting the front by
  // half of each offset centres the pair on the panel. At a = 1 the front is 230 x 90 with depth
  // 34, against 640 x 205 and 84 at a = 0, times k.
  r.left = v.cx - r.width / 2 - 0.5f * r.depth;
  r.top = v.cy - r.height / 2 + 0.32f * r.depth;
  return r;
}

bool clipSegmentToConvex(const VisualPoint* poly, int count, float inset, VisualPoint& a,
                         VisualPoint& b) {
  // The mean of the corners lies inside a convex polygon, which lets the loop below orient the
  // normals for either winding order. A concave outline would break that.
  float cxm = 0, cym = 0;
  for (int e = 0; e < count; ++e) {
    cxm += poly[e].x / count;
    cym += poly[e].y / count;
  }
  const float dx = b.x - a.x, dy = b.y - a.y;
  float enter = 0.0f, exit = 1.0f;
  for (int e = 0; e < count; ++e) {
    const VisualPoint p = poly[e], q = poly[(e + 1) % count];
    float nx = -(q.y - p.y), ny = q.x - p.x;
    const float len = std::sqrt(nx * nx + ny * ny);
    // Repeated corners give an edge without a direction; skipping it avoids a division by zero.
    if (len <= 0.0f) continue;
    nx /= len;
    ny /= len;
    if (nx * (cxm - p.x) + ny * (cym - p.y) < 0.0f) {  // make the normal point inward
      nx = -nx;
      ny = -ny;
    }
    // num is how far a lies inside the inset edge (negative outside) and den how fast that
    // distance changes along the segment. With a 2 outside and b 6 inside, num = -2 and den = 8,
    // so the segment enters at 0.25.
    const float num = nx * (a.x - p.x) + ny * (a.y - p.y) - inset;
    const float den = nx * dx + ny * dy;
    if (std::fabs(den) < 1e-7f) {
      if (num < 0.0f) return false;
      continue;
    }
    const float tEdge = -num / den;
    if (den > 0.0f) {
      enter = std::max(enter, tEdge);
    } else {
      exit = std::min(exit, tEdge);
    }
    if (enter > exit) return false;
  }
  // Both ends are computed before either is stored, because each needs the original a. When the
  // function returns false, a and b keep their input values.
  const VisualPoint start{a.x + enter * dx, a.y + enter * dy};
  const VisualPoint end{a.x + exit * dx, a.y + exit * dy};
  a = start;
  b = end;
  return true;
}

namespace {

void drawRoom(const VisualCanvas& c, const VisualPanel& v) {
  const RoomShape r = roomShape(v);
  const float Fx = r.left, Fy = r.top, Wr = r.width, Hr = r.height, d = r.depth;
  const float m = std::min(c.sx, c.sy);
  const auto rect = [&](float l, float t, float rt, float bt) {
    return IRECT(l * c.sx, t * c.sy, rt * c.sx, bt * c.sy);
  };
  c.g.DrawRect(textAt(165), rect(Fx, Fy, Fx + Wr, Fy + Hr), nullptr, 1.1f * c.sx);
  c.g.DrawRect(textAt(60), rect(Fx + d, Fy - 0.64f * d, Fx + d + Wr, Fy + Hr - 0.64f * d), nullptr,
               1.1f * c.sx);
  const float corners[4][2] = {{Fx, Fy}, {Fx + Wr, Fy}, {Fx + Wr, Fy + Hr}, {Fx, Fy + Hr}};
  for (const auto& p : corners) {
    c.g.DrawLine(textAt(110), p[0] * c.sx, p[1] * c.sy, (p[0] + d) * c.sx,
                 (p[1] - 0.64f * d) * c.sy, nullptr, 1.1f * m);
  }

  // The outline of both walls together, in order round the shape. It repeats the 0.64 depth slope
  // of the lines above, so the two must change together.
  const VisualPoint hull[6] = {{Fx, Fy},
                               {Fx + d, Fy - 0.64f * d},
                               {Fx + d + Wr, Fy - 0.64f * d},
                               {Fx + d + Wr, Fy + Hr - 0.64f * d},
                               {Fx + Wr, Fy + Hr},
                               {Fx, Fy + Hr}};
  // Counts down so that the accent wave, S = 0, is drawn over its three echoes.
  for (int S = 3; S >= 0; --S) {
    // The echoes run a quarter cycle apart. As ps grows an echo widens and fades: at 0.25 it is
    // 242.5 k wide with strength 66, near 1 the strength reaches 0. After the wrap it restarts
    // with exactly the shape of the S = 0 wave, so it emerges from underneath it.
    const float ps = S > 0 ? wrap01(0.25f * S + 0.16f * v.t) : 0.0f;
    const float sw = (530 * ps + 110) * v.k;
    const float am = (65 * ps + 25) * v.k;
    const IColor colour = S > 0 ? textAt(static_cast<int>((1 - ps) * 89)) : kAccent;
    const auto point = [&](int j) {
      const float u = static_cast<float>(j) / 240.0f;
      const float z = u - 0.5f;
      return VisualPoint{v.cx + z * sw, v.cy + am * std::sin(65 * u + 0.5f * v.t) * std::exp(-z * z / 0.04f)};
    };
    c.g.PathClear();
    bool any = false;
    VisualPoint last{};
    for (int j = 0; j < 240; ++j) {
      VisualPoint a = point(j), b = point(j + 1);
      // Each short segment is clipped alone, since the wave may leave and re-enter the room
      // several times. The inset keeps the stroke off the walls.
      if (!clipSegmentToConvex(hull, 6, 0.9f * v.k, a, b)) continue;
      // A new subpath starts only after a gap. Without the test, a straight line would bridge the
      // part outside the room.
      if (!any || std::fabs(a.x - last.x) + std::fabs(a.y - last.y) > 0.001f * v.k) {
        c.g.PathMoveTo(a.x * c.sx, a.y * c.sy);
      }
      c.g.PathLineTo(b.x * c.sx, b.y * c.sy);
      last = b;
      any = true;
    }
    if (any) {
      c.g.PathStroke(colour, 1.5f * v.k * c.sx);
    } else {
      c.g.PathClear();
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Curves

VisualPoint clipWavePoint(float u, int pass, const VisualPanel& v) {
  const float s = std::sin(kTwoPi * 2.5f * u);
  // The sine is cut at 0.6, and pass 1 gives back the share a of what was cut: at a peak with a =
  // 0.5 this is 0.6 + 0.4 * 0.5 = 0.8. y grows downwards, hence the minus in the result.
  float c = std::clamp(s, -0.6f, 0.6f);
  if (pass == 1) c += (s - c) * v.a;
  return {v.cx + (u - 0.5f) * 570 * v.k, v.cy - 95 * v.k * c};
}

VisualPoint humHarmonicPoint(float u, int hn, int pass, const VisualPanel& v) {
  // Harmonic hn has 4 * hn cycles and 1 / hn of the height, so hn must not be 0. At a = 1 pass 1
  // keeps 4 percent of it.
  const float c = pass == 1 ? 1 - 0.96f * v.a : 1.0f;
  return {v.cx + (u - 0.5f) * 0.8f * v.w,
          v.cy + 0.2f * v.h * std::sin(kTwoPi * 4 * hn * u - 1.2f * v.t) / hn * c};
}

VisualPoint clickWavePoint(float u, int pass, const VisualPanel& v) {
  const float voice = 0.16f * std::sin(88 * u + 0.35f * v.t) + 0.06f * std::sin(163 * u + 0.2f * v.t);
  const float clicks = 0.82f * (-bump(u, 0.14f, 0.0035f) + bump(u, 0.35f, 0.0035f) +
                                bump(u, 0.57f, 0.0035f) + bump(u, 0.79f, 0.0035f) +
                                bump(u, 0.91f, 0.0035f));
  // Scales the clicks but not the voice, so both passes agree between clicks. At a = 1 a click
  // keeps 2 percent of its height.
  const float c = pass == 1 ? 1 - 0.98f * v.a : 1.0f;
  return {v.cx + (u - 0.5f) * 0.8f * v.w, v.cy - 0.29f * v.h * (voice + c * clicks)};
}

VisualPoint breathWavePoint(float u, const VisualPanel& v) {
  const float W = 0.82f * v.w, H = 0.39f * v.h;
  // Three bursts with near silence between them; the wisps are placed in those gaps. This curve
  // uses neither a nor t, so it stands still.
  const float env = bump(u, 0.13f, 0.065f) + bump(u, 0.47f, 0.065f) + bump(u, 0.83f, 0.065f);
  return {v.cx + (u - 0.5f) * W, v.cy - H * (0.67f * std::sin(341 * u) + 0.2f * std::sin(597 * u)) * env};
}

namespace {
float wispPhase(int j, float t) { return wrap01(0.139f * j + 0.38f * t); }
}  // namespace

VisualPoint breathWispPoint(float u, int j, float x0, const VisualPanel& v) {
  const float W = 0.82f * v.w;
  const float pj = wispPhase(j, v.t);
  // The wisp drifts from -0.08 W to +0.08 W and then jumps back. breathWispAlpha uses the same
  // phase and is 0 at both ends of the cycle, which hides the jump, so the two must keep sharing
  // wispPhase.
  const float drift = 0.16f * W * (pj - 0.5f);
  return {x0 + drift + 0.14f * W * (u - 0.5f),
          v.cy + (j - 3) * 3.8f * v.k +
              (17 + 1.7f * j) * v.k * std::sin(kTwoPi * u + 0.42f * j + 2.2f * pj) * std::sin(kPiF * u)};
}

int breathWispAlpha(int j, const VisualPanel& v) {
  const float pj = wispPhase(j, v.t);
  // At a = 0 the strongest wisps (j % 3 = 2) peak at 224; at a = 1 they still reach 6.
  return static_cast<int>(255 * (1 - 0.97f * v.a) * std::sin(kPiF * pj) * (0.72f + 0.08f * (j % 3)));
}

VisualPoint plosiveWavePoint(float u, int pass, const VisualPanel& v) {
  const float W = 0.82f * v.w, H = 0.29f * v.h;
  const float voice = (0.2f * std::sin(131 * u) + 0.07f * std::sin(267 * u)) *
                      (bump(u, 0.13f, 0.095f) + bump(u, 0.47f, 0.095f) + bump(u, 0.83f, 0.095f));
  float pops = 0.0f;
  for (float pc : {0.3f, 0.66f}) {
    const float z = (u - pc) / 0.035f;
    // The cosine makes each pop swing below the line on both sides of its peak, and the sine lets
    // the height breathe by 5 percent over time.
    pops += 0.92f * (1 + 0.05f * std::sin(1.4f * v.t)) * std::exp(-z * z) * std::cos(2.2f * z);
  }
  const float c = pass == 1 ? 1 - 0.9f * v.a : 1.0f;
  return {v.cx + (u - 0.5f) * W, v.cy - H * (voice + c * pops)};
}

VisualPoint genericWavePoint(float u, int pass, const VisualPanel& v) {
  const float s13 = std::sin(13 * u);
  // The squared sine varies the voice level between 0.55 and 1 without ever silencing it.
  const float voice = (0.45f * s13 * s13 + 0.55f) * (0.19f * std::sin(94 * u) + 0.09f * std::sin(177 * u));
  const float events = 0.85f * (bump(u, 0.16f, 0.012f) + bump(u, 0.38f, 0.012f) +
                                bump(u, 0.62f, 0.012f) + bump(u, 0.83f, 0.012f));
  const float c = pass == 1 ? 1 - 0.9f * v.a : 1.0f;
  return {v.cx + (u - 0.5f) * 0.78f * v.w, v.cy - 0.31f * v.h * (c * events + voice)};
}

void drawClipWave(const VisualCanvas& c, const VisualPanel& v, int pass, const VisualColour& colour,
                  float width) {
  strokeCurve(c, 480, colour, width, [&](float u) { return clipWavePoint(u, pass, v); });
}

void drawHumHarmonic(const VisualCanvas& c, const VisualPanel& v, int hn, int pass,
                     const VisualColour& colour, float width) {
  strokeCurve(c, 600, colour, width, [&](float u) { return humHarmonicPoint(u, hn, pass, v); });
}

void drawClickWave(const VisualCanvas& c, const VisualPanel& v, int pass, const VisualColour& colour,
                   float width) {
  // Clicks are only 0.0035 wide at 1/e, so the step of 0.001 is needed to catch their peaks; far
  // fewer segments would make them uneven or lose them.
  strokeCurve(c, 1000, colour, width, [&](float u) { return clickWavePoint(u, pass, v); });
}

void drawBreathWave(const VisualCanvas& c, const VisualPanel& v, const VisualColour& colour,
                    float width) {
  strokeCurve(c, 900, colour, width, [&](float u) { return breathWavePoint(u, v); });
}

void drawBreathWisp(const VisualCanvas& c, const VisualPanel& v, int j, float x0,
                    const VisualColour& colour, float width) {
  strokeCurve(c, 80, colour, width, [&](float u) { return breathWispPoint(u, j, x0, v); });
}

void drawPlosiveWave(const VisualCanvas& c, const VisualPanel& v, int pass,
                     const VisualColour& colour, float width) {
  strokeCurve(c, 900, colour, width, [&](float u) { return plosiveWavePoint(u, pass, v); });
}

void drawGenericWave(const VisualCanvas& c, const VisualPanel& v, int pass,
                     const VisualColour& colour, float width) {
  strokeCurve(c, 900, colour, width, [&](float u) { return genericWavePoint(u, pass, v); });
}

// ---------------------------------------------------------------------------------------------
// The panel

void drawModuleVisualization(const VisualCanvas& c, int id, double value, float now, float x,
                             float y, float w, float h) {
  IGraphics& g = c.g;
  const float m = std::min(c.sx, c.sy);
  const IRECT body(x * c.sx, y * c.sy, (x + w) * c.sx, (y + h) * c.sy);
  g.PathRoundRect(body, 6 * m);
  g.PathFill(IColor(255, 27, 26, 24));
  g.DrawRoundRect(kLine, body, 6 * m, nullptr, c.sx);

  label(c, visualTitle(id), x + 22, y + 12, x + w - 22, y + 40, 20, kText, EAlign::Near);
  label(c, "CONTROL VISUALIZATION", x + 22, y + h - 34, x + w - 22, y + h - 12, 14, kMuted,
        EAlign::Center);

  // Unlike body, the panel stays in design units; the branches below scale what they draw.
  const VisualPanel v = makeVisualPanel(id, x, y, w, h, value, now);
  const float k = v.k;
  const VisualKind kind = visualKind(id);
  switch (kind) {
    case VisualKind::kParticles:
    case VisualKind::kStreaks:
    case VisualKind::kTimbreRings: {
      if (kind != VisualKind::kTimbreRings) {
        for (int p = 0; p < 580; ++p) {
          const NoiseParticle n = noiseParticle(p, v);
          if (!n.drawn) continue;
          const IColor base = n.textColour ? kText : kAccent;
          const IColor colour(n.alpha, base.R, base.G, base.B);
          if (kind == VisualKind::kParticles) {
            g.FillCircle(colour, n.x * c.sx, n.y * c.sy, n.radius * c.sy);
          } else {
            // A streak is 10 k long, rises 1.8 k to the right and ignores the particle's radius.
            g.DrawLine(colour, (n.x - 5 * k) * c.sx, n.y * c.sy, (n.x + 5 * k) * c.sx,
                       (n.y - 1.8f * k) * c.sy, nullptr, 1.1f * m);
          }
        }
      }
      const int rings = kind == VisualKind::kTimbreRings ? 7 : 6;
      for (int i = 0; i < rings; ++i) {
        const IColor base = i < 2 ? kAccent : kText;
        // Outer rings are fainter: alpha falls from 191 for ring 0 to 53 for ring 6.
        const IColor colour(static_cast<int>(255 * (0.75f - 0.09f * i)), base.R, base.G, base.B);
        const VisualPoint r = ringRadii(id, i, v);
        drawWobbleRing(c, i, v.t, v.cx, v.cy, r.x, r.y, colour, 1.2f * k, 180);
      }
      break;
    }
    case VisualKind::kRoom:
      drawRoom(c, v);
      break;
    case VisualKind::kClip:
      drawClipWave(c, v, 0, textAt(107), 1.4f * k);
      drawClipWave(c, v, 1, kAccent, 1.8f * k);
      break;
    case VisualKind::kHum:
      // The fundamental comes last and so lies over its harmonics, whose alpha falls as 191, 95
      // and 63 for hn = 1, 2 and 3.
      for (int hn = 3; hn >= 1; --hn) {
        drawHumHarmonic(c, v, hn, 0, textAt(31), 1.0f * k);
        const IColor base = hn == 1 ? kAccent : kText;
        drawHumHarmonic(c, v, hn, 1, IColor(static_cast<int>(191.25f / hn), base.R, base.G, base.B),
                        1.5f * k);
      }
      label(c, "50 / 60 Hz + HARMONICS", x + w - 350, y + 12, x + w - 22, y + 40, 15, kAccent,
            EAlign::Far);
      break;
    case VisualKind::kClick:
      drawClickWave(c, v, 0, textAt(51), 1.0f * k);
      drawClickWave(c, v, 1, kAccent, 1.6f * k);
      label(c, "TRANSIENT REPAIR", x + w - 330, y + 12, x + w - 22, y + 40, 15, kAccent, EAlign::Far);
      break;
    case VisualKind::kBreath: {
      drawBreathWave(c, v, kText, 1.9f * k);
      const float W = 0.82f * w;
      // These centres correspond to u = 0.3 and 0.66, between the bursts of breathWavePoint.
      for (float x0 : {v.cx - 0.2f * W, v.cx + 0.16f * W}) {
        for (int j = 0; j < 7; ++j) {
          // The alpha turns negative once a exceeds about 1.03, hence the floor at 0.
          const IColor colour(std::max(breathWispAlpha(j, v), 0), 220, 173, 86);
          drawBreathWisp(c, v, j, x0, colour, 1.65f * k);
        }
      }
      break;
    }
    case VisualKind::kPlosive: {
      drawPlosiveWave(c, v, 0, textAt(61), 1.1f * k);
      drawPlosiveWave(c, v, 1, kAccent, 1.8f * k);
      // W, H and the positions 0.3 and 0.66 repeat those of plosiveWavePoint; change both together
      // or the marks no longer sit under the pops.
      const float W = 0.82f * w, H = 0.29f * h;
      for (float pc : {0.3f, 0.66f}) {
        const float X = v.cx + (pc - 0.5f) * W;
        g.DrawLine(IColor(102, 220, 173, 86), X * c.sx, (v.cy + 0.48f * H) * c.sy, X * c.sx,
                   (v.cy + 0.68f * H) * c.sy, nullptr, m);
        label(c, "P / B", X - 55 * k, v.cy + 0.75f * H, X + 55 * k, v.cy + 0.75f * H + 22 * k, 14,
              kMuted, EAlign::Center);
      }
      label(c, "BEFORE", x + w - 187, y + 12, x + w - 87, y + 40, 14, kMuted, EAlign::Center);
      label(c, "AFTER", x + w - 82, y + 12, x + w - 22, y + 40, 14, kAccent, EAlign::Center);
      break;
    }
    case VisualKind::kGeneric:
      drawGenericWave(c, v, 0, textAt(60), 1.1f * k);
      drawGenericWave(c, v, 1, kAccent, 1.8f * k);
      break;
  }
}

}  // namespace sorvex
