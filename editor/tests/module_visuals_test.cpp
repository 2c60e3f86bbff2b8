// The module visualisation's pure functions: the id mapping, the particle field's visibility,
// the rings and the room, the segment clipping, and what the amount does to each curve.

#include <gtest/gtest.h>

#include <cmath>

#include "editor/module_visuals.h"

namespace sorvex {
namespace {

// The same rectangle for every test, so two panels differ only in what a test passes and their
// results can be compared directly.
VisualPanel panel(int id, double value, float t = 12.5f) {
  return makeVisualPanel(id, 844, 104, 756, 388, value, t);
}

TEST(ModuleVisualsTest, IdsMapToTitlesAndDrawings) {
  const struct {
    int id;
    const char* title;
    VisualKind kind;
  } cases[] = {
      {1, "DUVAV EZEVE / WIND", VisualKind::kParticles}, {28, "WIND", VisualKind::kStreaks},
      {3, "TIMBRE", VisualKind::kTimbreRings},           {4, "DE-REVERB", VisualKind::kRoom},
      {5, "DE-ESS", VisualKind::kGeneric},               {6, "DE-CLIP", VisualKind::kClip},
      {26, "DE-HUM", VisualKind::kHum},                  {27, "DE-CLICK", VisualKind::kClick},
      {29, "DE-BREATH", VisualKind::kBreath},            {30, "DE-PLOSIVE", VisualKind::kPlosive},
      {0, "DUVAV EZEVE / WIND", VisualKind::kGeneric},   {35, "DUVAV EZEVE / WIND", VisualKind::kGeneric},
      {62, "DUVAV EZEVE / WIND", VisualKind::kGeneric},  {76, "DUVAV EZEVE / WIND", VisualKind::kGeneric},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(visualTitle(c.id), c.title) << c.id;
    EXPECT_EQ(visualKind(c.id), c.kind) << c.id;
  }
  // The amount: percent for every id but Timbre, whose value is the amount itself.
  EXPECT_FLOAT_EQ(panel(35, 40).a, 0.4f);
  EXPECT_FLOAT_EQ(panel(3, -0.5).a, -0.5f);
  // The smaller ratio wins so that the drawing fits both ways: 756 / 800 = 0.945 against 388 / 350
  // = 1.109, so the width decides here.
  EXPECT_FLOAT_EQ(panel(3, 0).k, std::min(756.f / 800.f, 388.f / 350.f));
}

TEST(ModuleVisualsTest, RaisingTheAmountRemovesTheNoise) {
  // Includes the smallest and largest inputs; both 0 and 1 are allowed results.
  for (uint32_t e : {0u, 1u, 5450572u, 0xFFFFFFFFu, 2140670433u}) {
    const float r = particleRandom(e);
    EXPECT_GE(r, 0.f);
    EXPECT_LE(r, 1.f);
  }
  int shown[3] = {0, 0, 0};
  const float amounts[3] = {0.f, 0.5f, 1.f};
  for (int step = 0; step < 3; ++step) {
    // The panel takes a percentage, while particleVisibility below takes the fraction.
    const VisualPanel v = panel(1, amounts[step] * 100);
    for (int p = 0; p < 580; ++p) {
      const NoiseParticle n = noiseParticle(p, v);
      if (step == 0) {
        EXPECT_GT(particleVisibility(p, 0.f), 0.f) << p;  // at 0 % every particle may show
      }
      // Positions are checked for drawn particles only.
      if (!n.drawn) continue;
      ++shown[step];
      const float dx = n.x - v.cx, dy = n.y - v.cy;
      // Squared on both sides to spare the root: 2209 is 47 * 47, so the disc has a radius of 47
      // in scaled units.
      EXPECT_GE(dx * dx + dy * dy, 2209.f * v.k * v.k) << "inside the centre disc: " << p;
      EXPECT_GE(n.x, v.x);
      EXPECT_LE(n.x, v.x + v.w);
      EXPECT_GE(n.y, v.y);
      EXPECT_LE(n.y, v.y + v.h);
    }
  }
  // Well below 580, because some particles may be left out even at 0 %, for instance by the centre
  // disc or the panel's edges.
  EXPECT_GT(shown[0], 450);
  EXPECT_GT(shown[0], shown[1]);
  EXPECT_GT(shown[1], 0);
  EXPECT_EQ(shown[2], 0);  // at 100 % none
}

TEST(ModuleVisualsTest, RingsAndRoomFollowTheAmount) {
  const VisualPanel t = panel(3, -1);
  const VisualPoint outer = ringRadii(3, 6, t);
  // Timbre runs from -1 to 1. The outer ring is 117 wide at -1 and 292 at 1, and t.k serves for
  // both because the scale depends on the rectangle, which is the same.
  EXPECT_NEAR(outer.x, 117 * t.k, 1e-4);
  EXPECT_NEAR(outer.y, 113 * t.k, 1e-4);
  const VisualPoint wide = ringRadii(3, 6, panel(3, 1));
  EXPECT_NEAR(wide.x, 292 * t.k, 1e-3);
  const VisualPoint plain = ringRadii(1, 2, panel(1, 50));
  EXPECT_NEAR(plain.x, 33.4f * t.k, 1e-4);
  // For other ids the rings are true circles.
  EXPECT_EQ(plain.x, plain.y);
  // Every ring point lies within 9.3 % of its radius.
  for (int n = 0; n < 180; n += 7) {
    const VisualPoint p = wobbleRingPoint(2, n, 3.f, 0, 0, 100, 50);
    // Dividing by the two radii, 100 and 50, turns the ellipse into a unit circle, so r is the
    // point's relative distance and 1 means no wobble.
    const float r = std::hypot(p.x / 100, p.y / 50);
    // Slightly more than 9.3 %, to leave room for float rounding.
    EXPECT_NEAR(r, 1.f, 0.094f);
  }

  const VisualPanel full = panel(4, 100);
  const RoomShape room = roomShape(full);
  EXPECT_NEAR(room.width, 230 * full.k, 1e-3);
  EXPECT_NEAR(room.height, 90 * full.k, 1e-3);
  EXPECT_NEAR(room.depth, 34 * full.k, 1e-3);
  const RoomShape big = roomShape(panel(4, 0));
  // Removing reverb shrinks the room, so it is wider at 0 % than at 100 %.
  EXPECT_GT(big.width, room.width);
}

TEST(ModuleVisualsTest, SegmentsAreClippedToTheInsetOutline) {
  // With an inset of 1 the visible area runs from 1 to 9 on both axes. The corner cut follows x +
  // y = 4, so it enters at (1, 3) and leaves at (3, 1). A segment at y = 0.5 is inside the square
  // and yet hidden, since it lies outside the inset.
  const VisualPoint square[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const struct {
    const char* name;
    VisualPoint a, b;
    bool visible;
    VisualPoint ca, cb;
  } cases[] = {
      {"inside", {2, 2}, {8, 5}, true, {2, 2}, {8, 5}},
      {"through two edges", {-5, 5}, {15, 5}, true, {1, 5}, {9, 5}},
      {"leaving through the top", {5, 5}, {5, -5}, true, {5, 5}, {5, 1}},
      {"outside", {12, 2}, {14, 8}, false, {}, {}},
      {"parallel outside the inset edge", {2, 0.5f}, {8, 0.5f}, false, {}, {}},
      {"parallel inside", {2, 3}, {8, 3}, true, {2, 3}, {8, 3}},
      {"corner cut", {-2, 6}, {6, -2}, true, {1, 3}, {3, 1}},
  };
  for (const auto& c : cases) {
    // Copies, because clipping moves the end points in place. Their order is kept: a stays the
    // start of the segment.
    VisualPoint a = c.a, b = c.b;
    ASSERT_EQ(clipSegmentToConvex(square, 4, 1.f, a, b), c.visible) << c.name;
    // For a hidden segment only the return value counts; its end points are not checked.
    if (!c.visible) continue;
    EXPECT_NEAR(a.x, c.ca.x, 1e-4) << c.name;
    EXPECT_NEAR(a.y, c.ca.y, 1e-4) << c.name;
    EXPECT_NEAR(b.x, c.cb.x, 1e-4) << c.name;
    EXPECT_NEAR(b.y, c.cb.y, 1e-4) << c.name;
  }
}

// In the curve functions the argument 0 asks for the curve before processing and 1 for the one
// after.
TEST(ModuleVisualsTest, TheAmountDampsExactlyTheDefect) {
  using Point = VisualPoint (*)(float, int, const VisualPanel&);
  const struct {
    const char* name;
    int id;
    Point point;
  } curves[] = {
      {"clip", 6, clipWavePoint},
      {"click", 27, clickWavePoint},
      {"plosive", 30, plosiveWavePoint},
      {"generic", 5, genericWavePoint},
  };
  for (const auto& c : curves) {
    const VisualPanel off = panel(c.id, 0);
    for (float u = 0; u <= 1; u += 0.01f) {  // at 0 % before and after coincide
      const VisualPoint b = c.point(u, 0, off), a = c.point(u, 1, off);
      EXPECT_FLOAT_EQ(a.x, b.x) << c.name;
      EXPECT_FLOAT_EQ(a.y, b.y) << c.name << " u " << u;
    }
  }
  for (int hn = 1; hn <= 3; ++hn) {
    const VisualPanel off = panel(26, 0), full = panel(26, 100);
    for (float u = 0.05f; u <= 1; u += 0.1f) {
      EXPECT_FLOAT_EQ(humHarmonicPoint(u, hn, 1, off).y, humHarmonicPoint(u, hn, 0, off).y);
      // At 100 % the after curve keeps 4 % of the hum. The centre line is subtracted first, as the
      // factor applies to the swing and not to the position on the panel.
      EXPECT_NEAR(humHarmonicPoint(u, hn, 1, full).y - full.cy,
                  0.04f * (humHarmonicPoint(u, hn, 0, full).y - full.cy), 1e-3);
    }
  }

  // De-clip at 100 %: the after curve is the whole sine; before it is cut at 0.6.
  const VisualPanel clip = panel(6, 100);
  float before = 0, after = 0;
  // Fine enough for a sample to fall close to the top of the sine. The cut curve is flat at its
  // peak and can be checked more tightly than the whole one.
  for (int n = 0; n <= 480; ++n) {
    const float u = n / 480.f;
    before = std::max(before, std::fabs(clipWavePoint(u, 0, clip).y - clip.cy));
    after = std::max(after, std::fabs(clipWavePoint(u, 1, clip).y - clip.cy));
  }
  // 0.6 * 95 = 57 before and 95 after, both times the scale.
  EXPECT_NEAR(before, 0.6f * 95 * clip.k, 1e-3);
  EXPECT_NEAR(after, 95 * clip.k, 0.01f);

  // De-click at 100 %: at a click the after curve keeps only 2 % of it (the voice stays).
  const VisualPanel click = panel(27, 100);
  // Panel y grows downwards, so subtracting from the centre makes upward positive.
  const float kept = click.cy - clickWavePoint(0.35f, 1, click).y;
  const float whole = click.cy - clickWavePoint(0.35f, 0, click).y;
  // The click has a height of 0.82 and the voice at most 0.22. If they oppose each other, 0.6 is
  // still left, about 67.5 units on a panel 388 high.
  EXPECT_GT(whole, 0.29f * click.h * (0.82f - 0.22f));
  // The voice at its strongest plus 2 % of the click: 0.22 + 0.0164 = 0.2364, or about 26.6 units.
  EXPECT_LT(std::fabs(kept), 0.29f * click.h * (0.22f + 0.02f * 0.82f) + 1e-3f);

  // De-breath fades the wisps: nearly invisible at 100 %.
  for (int j = 0; j < 7; ++j) EXPECT_LE(breathWispAlpha(j, panel(29, 100)), 7) << j;
  // The counterpart at 0 %: without it, wisps that are faint at every setting would pass the check
  // above.
  int strongest = 0;
  for (int j = 0; j < 7; ++j) strongest = std::max(strongest, breathWispAlpha(j, panel(29, 0)));
  EXPECT_GT(strongest, 100);
}

}  // namespace
}  // namespace sorvex
