// The drawing layer: a test card of every primitive checked by pixel probes, text with its
// fallback and cut UTF-8, bitmaps, layers, the screen scale and the text entry.

#include <gtest/gtest.h>

#include <cairo.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/graphics/fonts.h"
#include "platform/graphics/igraphics.h"

namespace iplug::igraphics {
namespace {

class Painter final : public IControl {
 public:
  explicit Painter(const IRECT& r) : IControl(r) {}
  std::function<void(IGraphics&)> paint;
  std::string completed;
  int completedIdx = -99;
  int completions = 0;
  int cancellations = 0;
  int pointer = 0;  // mouse-downs, drags and mouse-ups that reached the control
  IRECT cancelZone;  // mouse-downs here cancel an open entry
  void OnTextEntryCancelled(int) override { ++cancellations; }
  void OnMouseDown(float, float, const IMouseMod&) override { ++pointer; }
  void OnMouseDrag(float, float, float, float, const IMouseMod&) override { ++pointer; }
  void OnMouseUp(float, float, const IMouseMod&) override { ++pointer; }
  bool CancelsTextEntryAt(float x, float y) const override { return cancelZone.Contains(x, y); }
  void Draw(IGraphics& g) override {
    if (paint) paint(g);
  }
  void OnTextEntryCompletion(const char* str, int valIdx) override {
    completed = str;
    completedIdx = valIdx;
    ++completions;
  }
};

struct Pixel {
  int r, g, b;
};

// Reads one pixel given in window units: the position is multiplied by the screen scale and
// truncated, so x = 10.5 at scale 2 reads column 21. The ARGB32 word is split by shifts and its
// alpha dropped. There is no bounds check; the point must lie on the surface.
Pixel At(const IGraphics& g, float x, float y) {
  cairo_surface_t* s = g.Surface();
  const int px = static_cast<int>(x * g.GetScreenScale());
  const int py = static_cast<int>(y * g.GetScreenScale());
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const auto v = *reinterpret_cast<const uint32_t*>(data + py * stride + px * 4);
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
          static_cast<int>(v & 0xFF)};
}

// The threshold is on the sum of the channels, so one full channel, 255, is enough to count as
// lit. Sums from 30 to 200 are neither lit nor dark, which keeps faint antialiased edges from
// satisfying either check.
bool Lit(const IGraphics& g, float x, float y) {
  const Pixel p = At(g, x, y);
  return p.r + p.g + p.b > 200;
}
bool Dark(const IGraphics& g, float x, float y) {
  const Pixel p = At(g, x, y);
  return p.r + p.g + p.b < 30;
}

// Bounding box of the lit pixels inside a rectangle, in window units; false when none.
bool LitBox(const IGraphics& g, const IRECT& r, IRECT& box) {
  bool any = false;
  for (int y = int(r.T); y < int(r.B); ++y) {
    for (int x = int(r.L); x < int(r.R); ++x) {
      const Pixel p = At(g, float(x), float(y));
      if (p.r + p.g + p.b < 150) continue;
      // The first hit seeds the box, so its previous contents never matter. Right and bottom are
      // one past the last lit pixel, as in IRECT::Contains.
      if (!any) box = IRECT(float(x), float(y), float(x + 1), float(y + 1));
      box.L = std::min(box.L, float(x));
      box.T = std::min(box.T, float(y));
      box.R = std::max(box.R, float(x + 1));
      box.B = std::max(box.B, float(y + 1));
      any = true;
    }
  }
  return any;
}

constexpr IColor kRed{255, 255, 0, 0};
constexpr IColor kGreen{255, 0, 255, 0};
constexpr IColor kBlue{255, 0, 0, 255};

// Fixture with a 480 by 320 window and one Painter covering it. Paint() stores the function and
// draws a frame at once, so probes may follow directly; the function stays set and runs again on
// later draws of the control.
struct Card : ::testing::Test {
  IGraphics g{480, 320, 60};
  Painter* painter = nullptr;
  void SetUp() override {
    painter = static_cast<Painter*>(g.AttachControl(new Painter(g.GetBounds()), 7));
    ASSERT_TRUE(g.LoadFont("Sorvex", "DejaVu Sans"));
  }
  void Paint(std::function<void(IGraphics&)> f) {
    painter->paint = std::move(f);
    g.Draw();
  }
};

TEST_F(Card, ShapesLandWhereTheyAreDrawn) {
  Paint([](IGraphics& g) {
    g.FillRect(kRed, IRECT(10, 10, 50, 50));
    g.DrawLine(kGreen, 60, 20, 110, 20, nullptr, 4.f);
    g.DrawArc(COLOR_WHITE, 150, 40, 20, 0, 90, nullptr, 4.f);  // 12 o'clock to 3 o'clock
    g.FillCircle(kBlue, 210, 40, 15);
    g.DrawCircle(COLOR_WHITE, 260, 40, 15, nullptr, 3.f);
    g.FillEllipse(COLOR_WHITE, IRECT(290, 25, 350, 55));
    g.FillRoundRect(COLOR_WHITE, IRECT(360, 10, 420, 60), 15.f);
    g.DrawRoundRect(COLOR_WHITE, IRECT(430, 10, 470, 60), 8.f, nullptr, 2.f);
    g.FillTriangle(COLOR_WHITE, 10, 70, 50, 70, 30, 90);
    g.DrawEllipse(COLOR_WHITE, IRECT(60, 65, 120, 95), nullptr, 2.f);
    g.DrawRect(COLOR_WHITE, IRECT(130, 65, 170, 95), nullptr, 2.f);
  });
  EXPECT_EQ(At(g, 30, 30).r, 255);
  EXPECT_TRUE(Dark(g, 55, 30));
  EXPECT_EQ(At(g, 85, 20).g, 255);
  // A 4 unit stroke centred on y = 20 covers 18 to 22, so 26 is clear of it.
  EXPECT_TRUE(Dark(g, 85, 26));
  // The arc covers the top-right quarter only.
  EXPECT_TRUE(Lit(g, 150 + 14.1f, 40 - 14.1f));
  // Just inside both ends of the arc: the stroke covers radii 18 to 22 around (150, 40), starting
  // at the top near (150, 20) and ending at the right near (170, 40).
  EXPECT_TRUE(Lit(g, 150.5f, 20.5f));
  EXPECT_TRUE(Lit(g, 169.5f, 39.5f));
  // The bottom and left points of the same circle, which a full circle or a wrong start angle
  // would light.
  EXPECT_TRUE(Dark(g, 150, 60));
  EXPECT_TRUE(Dark(g, 130, 40));
  EXPECT_EQ(At(g, 210, 40).b, 255);
  // 13 units each way is about 18.4 from the centre: outside the radius of 15 but inside the
  // bounding square, so a filled square would fail here.
  EXPECT_TRUE(Dark(g, 210 + 13, 40 + 13));
  EXPECT_TRUE(Lit(g, 260, 25.5f));
  // The centre of an outlined shape must stay dark; the ring covers radii 13.5 to 16.5 only.
  EXPECT_TRUE(Dark(g, 260, 40));
  EXPECT_TRUE(Lit(g, 320, 40));
  EXPECT_TRUE(Dark(g, 292, 27));
  EXPECT_TRUE(Lit(g, 390, 35));
  EXPECT_TRUE(Lit(g, 390, 11));
  EXPECT_TRUE(Dark(g, 361, 11));  // the rounded corner is cut
  EXPECT_TRUE(Lit(g, 450, 10.5f));
  EXPECT_TRUE(Dark(g, 450, 35));
  EXPECT_TRUE(Lit(g, 30, 75));
  // The triangle points downwards and at y = 88 spans only x = 28 to 32.
  EXPECT_TRUE(Dark(g, 12, 88));
  EXPECT_TRUE(Lit(g, 60.5f, 80));
  EXPECT_TRUE(Dark(g, 90, 80));
  EXPECT_TRUE(Lit(g, 130.5f, 80));
  EXPECT_TRUE(Dark(g, 150, 80));
}

TEST_F(Card, CurvesGradientsAndStrokeOptions) {
  Paint([](IGraphics& g) {
    g.PathMoveTo(10, 100);
    g.PathCubicBezierTo(10, 140, 50, 140, 50, 100);
    g.PathClose();
    g.PathFill(COLOR_WHITE);
    g.PathMoveTo(60, 100);
    g.PathQuadraticBezierTo(80, 140, 100, 100);
    g.PathClose();
    g.PathFill(COLOR_WHITE);
    g.PathRect(IRECT(120, 100, 220, 130));
    // Both end points share y = 0, so the colour changes with x alone and is the same over the
    // height of the rectangle.
    g.PathFill(IPattern::CreateLinearGradient(120, 0, 220, 0, {{kRed, 0.f}, {kBlue, 1.f}}));
    IStrokeOptions round;
    round.mCapOption = ELineCap::Round;
    g.PathMoveTo(240, 115);
    g.PathLineTo(280, 115);
    g.PathStroke(COLOR_WHITE, 10.f, round);
    g.PathMoveTo(300, 115);
    g.PathLineTo(340, 115);
    g.PathStroke(COLOR_WHITE, 10.f);  // butt caps end at the end points
    IBlend half{0.5f};
    g.FillRect(COLOR_WHITE, IRECT(360, 100, 400, 130), &half);
  });
  // The cubic reaches y = 130 at its middle, the quadratic y = 120.
  EXPECT_TRUE(Lit(g, 30, 125));
  // At the middle of the cubic the two inner control points weigh 3/4 together, 100 + 0.75 * 40 =
  // 130; the single one of the quadratic weighs 1/2, 100 + 0.5 * 40 = 120. The dark probes lie 4
  // and 5 units past these.
  EXPECT_TRUE(Dark(g, 30, 134));
  EXPECT_TRUE(Lit(g, 80, 115));
  EXPECT_TRUE(Dark(g, 80, 125));
  const Pixel left = At(g, 122, 115), mid = At(g, 170, 115), right = At(g, 218, 115);
  EXPECT_GT(left.r, 240);
  EXPECT_LT(left.b, 15);
  EXPECT_GT(right.b, 240);
  EXPECT_NEAR(mid.r, 128, 6);
  EXPECT_NEAR(mid.b, 128, 6);
  // The round cap has a radius of 5 and reaches x = 235. The next probe sits equally far, 3 units,
  // before a butt-capped line and must stay dark.
  EXPECT_TRUE(Lit(g, 237, 115));  // round cap beyond the start point
  EXPECT_TRUE(Dark(g, 297, 115));
  // White at weight 0.5 over black gives about 128 in each channel.
  EXPECT_NEAR(At(g, 380, 115).g, 128, 2);
}

TEST_F(Card, TextIsAlignedAndCentredVertically) {
  const IRECT box(10, 150, 300, 190);
  for (EAlign align : {EAlign::Near, EAlign::Center, EAlign::Far}) {
    Paint([&](IGraphics& g) { g.DrawText(IText(20, COLOR_WHITE, "Sorvex", align), "Sorvex", box); });
    IRECT ink;
    // The searched area extends 10 units or more past the box at the top, bottom and right, so
    // text that strays outside is measured too, not cut off.
    ASSERT_TRUE(LitBox(g, IRECT(0, 140, 320, 200), ink));
    EXPECT_NEAR(ink.MH(), box.MH(), 3.0);  // cap height centred
    EXPECT_GT(ink.W(), 40.f);
    switch (align) {
      case EAlign::Near: EXPECT_NEAR(ink.L, box.L, 3.0); break;
      case EAlign::Center: EXPECT_NEAR(ink.MW(), box.MW(), 3.0); break;
      case EAlign::Far: EXPECT_NEAR(ink.R, box.R, 3.0); break;
    }
  }
  const float w = g.MeasureText(IText(20, COLOR_WHITE), "Sorvex");
  EXPECT_GT(w, 50.f);
  EXPECT_LT(w, 90.f);
  // Twice the size must measure twice the width, within one unit for rounding.
  EXPECT_NEAR(g.MeasureText(IText(40, COLOR_WHITE), "Sorvex"), 2 * w, 1.0);
}

TEST_F(Card, TextAfterACutSequenceIsStillDrawn) {
  // A lead byte without its continuation bytes, then text and a shape.
  Paint([](IGraphics& g) {
    g.DrawText(IText(20, COLOR_WHITE, "Sorvex", EAlign::Near), "\xE2\x82" "WWWW", IRECT(10, 150, 300, 190));
    // Cairo keeps a context in its error state once it is given invalid UTF-8 and ignores later
    // drawing, so this shape shows that the text call left the context usable.
    g.FillRect(kRed, IRECT(400, 150, 420, 170));
  });
  IRECT ink;
  ASSERT_TRUE(LitBox(g, IRECT(0, 140, 320, 200), ink));
  EXPECT_GT(ink.W(), 60.f);  // replacement mark plus four W
  EXPECT_EQ(At(g, 410, 160).r, 255);
}

// Boxes filled through their coverage mask look as the same rectangles filled as a path: one
// pixel columns at a fractional offset side by side, boxes whose edges fall inside pixels, a
// gradient, content scale 2, inside a layer, and boxes partly outside the window, each within a
// level or two of the path fill per channel.
TEST(Boxes, FillAsThePathFillWould) {
  struct Case {
    const char* name;
    float scale;
    bool gradient, layer;
    std::vector<IRECT> boxes;
  };
  std::vector<IRECT> columns;
  for (int i = 0; i < 200; ++i) {
    const float h = 5.f + 40.f * std::fabs(std::sin(i * 0.37f));
    columns.push_back(IRECT(20.3f + i, 100.f - h + 0.25f * (i % 3), 21.3f + i, 100.f + h));
  }
  const Case cases[] = {
      {"columns", 1.f, false, false, columns},
      {"columns at scale 2", 2.f, false, false, columns},
      {"columns in a gradient", 1.f, true, false, columns},
      {"columns in a layer", 1.f, false, true, columns},
      {"fractional edges", 1.f, false, false,
       {IRECT(10.2f, 10.7f, 30.9f, 12.1f), IRECT(40.5f, 20.5f, 40.75f, 60.5f), IRECT(50.f, 5.5f, 52.25f, 6.f)}},
      {"partly outside", 1.f, false, false, {IRECT(-10.5f, -3.2f, 12.3f, 8.6f), IRECT(470.4f, 300.f, 500.f, 340.f)}},
  };
  for (const Case& k : cases) {
    IGraphics a{480, 320, 60, k.scale}, b{480, 320, 60, k.scale};
    const IPattern fill = k.gradient ? IPattern::CreateLinearGradient(IRECT(0, 40, 480, 160), IColor(255, 40, 200, 90),
                                                                      IColor(120, 230, 40, 60))
                                     : IPattern(IColor(200, 210, 190, 170));
    const auto draw = [&](IGraphics& g, bool boxes) {
      auto* painter = static_cast<Painter*>(g.AttachControl(new Painter(g.GetBounds())));
      painter->paint = [&, boxes](IGraphics& gr) {
        gr.FillRect(IColor(255, 30, 30, 30), gr.GetBounds());
        if (k.layer) gr.StartLayer(painter, IRECT(5, 30, 400, 200));
        for (const IRECT& r : k.boxes) boxes ? gr.AddBox(r) : gr.PathRect(r);
        boxes ? gr.FillBoxes(fill) : gr.PathFill(fill);
        if (k.layer) {
          ILayerPtr layer = gr.EndLayer();
          gr.DrawLayer(layer);
        }
      };
      g.Draw();
    };
    draw(a, false);
    draw(b, true);
    const unsigned char* pa = cairo_image_surface_get_data(a.Surface());
    const unsigned char* pb = cairo_image_surface_get_data(b.Surface());
    const size_t n = static_cast<size_t>(cairo_image_surface_get_stride(a.Surface())) *
                     cairo_image_surface_get_height(a.Surface());
    int worst = 0;
    size_t lit = 0;
    for (size_t i = 0; i < n; ++i) {
      worst = std::max(worst, std::abs(int(pa[i]) - int(pb[i])));
      if (pb[i] != 30 && (i % 4) != 3) ++lit;
    }
    EXPECT_LE(worst, 2) << k.name;
    EXPECT_GT(lit, 0u) << k.name;  // something was drawn
  }
}

TEST(Utf8, InvalidBytesAreReplaced) {
  // U+FFFD in UTF-8. A sequence that is merely cut gives one mark for all its bytes, as \xE2\x82
  // does, while bytes that can't start or continue a valid sequence give one each: two for the
  // overlong form, three for the surrogate.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xE2\x82", "a" + fffd},                       // cut at the end
      {"\xE2\x82z", fffd + "z"},                       // cut in the middle
      {"\xFFx", fffd + "x"},                           // never a lead byte
      {"\xC0\xAF", fffd + fffd},                       // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
      {"\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80"},        // outside the basic plane
  };
  for (const auto& c : cases) EXPECT_EQ(IGraphics::SanitizeUTF8(c.in), c.out) << c.in;
}

TEST_F(Card, MissingGlyphsComeFromAFallbackFace) {
  const fonts::Family* family = fonts::Resolve("DejaVu Sans");
  ASSERT_NE(family, nullptr);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
  cairo_t* cr = cairo_create(s);
  // MATHEMATICAL BOLD CAPITAL A is not in DejaVu Sans; the editor's own symbols are.
  const fonts::Layout l = fonts::LayoutText(cr, *family, "A\xF0\x9D\x90\x80" "B", 20);
  ASSERT_EQ(l.runs.size(), 3u);
  EXPECT_EQ(l.runs[0].face, l.runs[2].face);
  EXPECT_NE(l.runs[1].face, l.runs[0].face);
  EXPECT_NE(l.runs[1].glyphs[0].index, 0u);
  const fonts::Layout own = fonts::LayoutText(cr, *family, "\xE2\x8C\x81\xE2\x8C\x84\xC3\x97\xE2\x86\x91", 20);
  ASSERT_EQ(own.runs.size(), 1u);
  for (const cairo_glyph_t& gl : own.runs[0].glyphs) EXPECT_NE(gl.index, 0u);
  // An emoji (a favourite's name) comes from the installed symbol font; a code point that no
  // font has is drawn as the replacement mark, never as an empty glyph.
  const fonts::Layout emoji = fonts::LayoutText(cr, *family, "\xF0\x9F\x8E\xA4", 20);
  ASSERT_EQ(emoji.runs.size(), 1u);
  EXPECT_NE(emoji.runs[0].glyphs[0].index, 0u);
  const fonts::Layout none = fonts::LayoutText(cr, *family, "\xF4\x8F\xBF\xBD", 20);  // U+10FFFD
  const fonts::Layout mark = fonts::LayoutText(cr, *family, "\xEF\xBF\xBD", 20);
  ASSERT_EQ(none.runs.size(), 1u);
  EXPECT_NE(none.runs[0].glyphs[0].index, 0u);
  EXPECT_EQ(none.runs[0].glyphs[0].index, mark.runs[0].glyphs[0].index);
  EXPECT_EQ(none.runs[0].face, mark.runs[0].face);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  EXPECT_EQ(fonts::Resolve("No Such Family Anywhere"), nullptr);
  EXPECT_FALSE(g.LoadFont("x", "No Such Family Anywhere"));
}

TEST_F(Card, BitmapsAreFittedIntoTheirRectangle) {
  // The process id keeps test programs running at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "card-" + std::to_string(getpid()) + ".png";
  {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cairo_t* cr = cairo_create(s);
    const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    for (int i = 0; i < 4; ++i) {
      cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
      // i % 2 picks the column and i / 2 the row: red top left, green top right, blue bottom left,
      // white bottom right.
      cairo_rectangle(cr, 4 * (i % 2), 4 * (i / 2), 4, 4);
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
  }
  const IBitmap bitmap = g.LoadBitmap(path);
  unlink(path.c_str());
  ASSERT_TRUE(bitmap.IsValid());
  EXPECT_EQ(bitmap.W(), 8);
  // The file is gone by now, so a second load must fail, while the bitmap loaded earlier is still
  // drawn below.
  EXPECT_FALSE(g.LoadBitmap(path).IsValid());
  Paint([&](IGraphics& g) { g.DrawFittedBitmap(bitmap, IRECT(300, 150, 380, 230)); });
  // The 8 pixel picture is stretched to 80 units, so each colour fills a 40 unit quadrant; the
  // probes sit 5 units in from its corners, away from the blended seams.
  EXPECT_GT(At(g, 305, 155).r, 200);
  EXPECT_GT(At(g, 375, 155).g, 200);
  EXPECT_GT(At(g, 305, 225).b, 200);
  EXPECT_TRUE(Lit(g, 375, 225));
  EXPECT_TRUE(Dark(g, 390, 190));
  EXPECT_TRUE(Dark(g, 290, 190));
}

TEST_F(Card, LayersKeepTheirPictureUntilResized) {
  ILayerPtr layer;
  Paint([&](IGraphics& g) {
    g.StartLayer(nullptr, IRECT(100, 200, 200, 260));
    // Covers the whole window on purpose: the probes at x = 90 and y = 270 below would turn green
    // if the layer did not clip.
    g.FillRect(kGreen, IRECT(0, 0, 480, 320));  // clipped to the layer
    layer = g.EndLayer();
    g.DrawLayer(layer);
  });
  EXPECT_EQ(At(g, 150, 230).g, 255);
  EXPECT_TRUE(Dark(g, 90, 230));
  EXPECT_TRUE(Dark(g, 150, 270));
  EXPECT_TRUE(g.CheckLayer(layer));
  Paint([&](IGraphics& g) { g.DrawLayer(layer); });  // painted again without being drawn
  EXPECT_EQ(At(g, 150, 230).g, 255);
  // Same window size but twice the scale: the layer's pixels no longer match the screen, so
  // CheckLayer must reject it.
  g.Resize(480, 320, 2.f);
  EXPECT_FALSE(g.CheckLayer(layer));
  EXPECT_EQ(cairo_image_surface_get_width(g.Surface()), 960);
  // The attached control still covers the window in window units, whatever the scale.
  EXPECT_EQ(painter->GetRECT(), g.GetBounds());
  g.Resize(600, 400, 2.f);
  EXPECT_EQ(painter->GetRECT(), IRECT(0, 0, 600, 400));
  layer->Invalidate();
  EXPECT_FALSE(g.CheckLayer(layer));
}

// A layer drawn again in part: inside the frame's dirty rectangle (and the device pixel around it)
// the new picture, outside it the old one; one layer open at a time; a stale layer is refused
// and left as it was.
TEST_F(Card, LayersUpdateOnlyWhereTheFramePaints) {
  g.Resize(480, 320, 2.f);
  const IRECT bounds(100.25f, 200.25f, 300, 300);  // a fractional offset in device pixels
  ILayerPtr layer;
  Paint([&](IGraphics& g) {
    g.StartLayer(nullptr, bounds);
    g.FillRect(kRed, bounds);
    layer = g.EndLayer();
    g.DrawLayer(layer);
  });
  bool updated = false;
  painter->paint = [&](IGraphics& g) {
    updated = g.UpdateLayer(layer);
    if (updated) {
      EXPECT_FALSE(g.UpdateLayer(layer));  // one layer open at a time
      g.FillRect(kGreen, bounds);
      layer = g.EndLayer();
    }
    g.DrawLayer(layer);
  };
  painter->SetDirtyRect(IRECT(150, 220, 170, 240));
  ASSERT_TRUE(g.DrawDirty());
  ASSERT_TRUE(updated);
  EXPECT_EQ(At(g, 160, 230).g, 255);
  EXPECT_EQ(At(g, 150, 220).g, 255);  // the clip's edge
  EXPECT_EQ(At(g, 145, 230).r, 255);  // outside the dirty rectangle: the old picture
  EXPECT_EQ(At(g, 200, 280).r, 255);
  // Painted whole again, the layer shows both parts: no pixel of it left cleared.
  painter->paint = [&](IGraphics& g) { g.DrawLayer(layer); };
  g.Draw();
  EXPECT_EQ(At(g, 169.5f, 239.5f).g, 255);
  EXPECT_EQ(At(g, 171, 241).r, 255);
  EXPECT_GE(At(g, 170.5f, 230).r + At(g, 170.5f, 230).g, 250);  // the pixel the clip grew by
  painter->paint = [&](IGraphics& g) { updated = g.UpdateLayer(layer); };
  g.Resize(480, 320, 1.f);
  g.Draw();
  EXPECT_FALSE(updated);
  EXPECT_NE(layer, nullptr);
}

TEST_F(Card, ScreenScaleDrawsInWindowUnits) {
  g.Resize(480, 320, 2.f);
  Paint([](IGraphics& g) { g.FillRect(kRed, IRECT(10, 10, 20, 20)); });
  cairo_surface_t* s = g.Surface();
  const auto* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  auto red = [&](int x, int y) { return (*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) >> 16) & 0xFF; };
  // The rectangle from 10 to 20 units becomes device pixels 20 to 40, so 39 and 21 are inside and
  // 41 is outside. The surface is read directly because At() would apply the scale again.
  EXPECT_EQ(red(39, 39), 255u);
  EXPECT_EQ(red(41, 41), 0u);
  EXPECT_EQ(red(21, 21), 255u);
}

TEST_F(Card, TextEntryCommitsOnEnterAndCancelsOnEscape) {
  EXPECT_FALSE(g.OnKey(IGraphics::EKey::Char, 'x'));  // no entry open
  g.CreateTextEntry(*painter, IText(18, COLOR_WHITE), IRECT(10, 10, 110, 40), "1", -1, false);
  EXPECT_TRUE(g.IsInTextEntry());
  for (char32_t c : std::u32string(U",5\u00e9")) g.OnKey(IGraphics::EKey::Char, c);
  g.OnKey(IGraphics::EKey::Backspace);  // removes the two-byte é
  EXPECT_EQ(g.TextEntryString(), "1,5");
  g.Draw();  // the entry is drawn over the controls
  EXPECT_TRUE(Lit(g, 100, 12));
  g.OnKey(IGraphics::EKey::Enter);
  EXPECT_FALSE(g.IsInTextEntry());
  EXPECT_EQ(painter->completed, "1,5");
  EXPECT_EQ(painter->completedIdx, -1);

  g.CreateTextEntry(*painter, IText(18, COLOR_WHITE), IRECT(10, 10, 110, 40), "abc", 3);
  g.OnKey(IGraphics::EKey::Escape);
  EXPECT_FALSE(g.IsInTextEntry());
  EXPECT_EQ(painter->completions, 1);

  // A click outside an open entry commits it.
  g.CreateTextEntry(*painter, IText(18, COLOR_WHITE), IRECT(10, 10, 110, 40), "7", 2);
  g.OnMouseDown(200, 200, IMouseMod{});
  EXPECT_EQ(painter->completions, 2);
  EXPECT_EQ(painter->completed, "7");
  EXPECT_EQ(painter->completedIdx, 2);
}

TEST_F(Card, TextEntryOpensSelectedAndAControlCanMakeAClickCancelIt) {
  painter->cancelZone = IRECT(300, 0, 320, 20);
  g.CreateTextEntry(*painter, IText(18, COLOR_WHITE), IRECT(10, 10, 110, 40), "20", -1);
  for (char32_t c : std::u32string(U"42.5")) g.OnKey(IGraphics::EKey::Char, c);
  EXPECT_EQ(g.TextEntryString(), "42.5");
  g.OnKey(IGraphics::EKey::Home);
  g.OnKey(IGraphics::EKey::Right, 0, true);
  EXPECT_EQ(g.TextEntrySelection(), "4");
  EXPECT_EQ(g.CutTextEntrySelection(), "4");
  g.OnKey(IGraphics::EKey::End);
  g.InsertIntoTextEntry("4");
  EXPECT_EQ(g.TextEntryString(), "2.54");
  // A click inside the field moves the cursor: at its left edge, before every character.
  g.OnMouseDown(12, 25, IMouseMod{});
  g.OnKey(IGraphics::EKey::Char, '-');
  EXPECT_EQ(g.TextEntryString(), "-2.54");
  g.Draw();
  EXPECT_TRUE(g.IsInTextEntry());
  // A click where the control says so cancels; Escape too; neither hands the text over.
  g.OnMouseDown(310, 10, IMouseMod{});
  EXPECT_FALSE(g.IsInTextEntry());
  g.CreateTextEntry(*painter, IText(18, COLOR_WHITE), IRECT(10, 10, 110, 40), "x", 1);
  g.OnKey(IGraphics::EKey::Escape);
  EXPECT_EQ(painter->cancellations, 2);
  EXPECT_EQ(painter->completions, 0);
}

// A press in the field puts the cursor at a character; dragging moves only the cursor, so the
// selection runs from the press to the character under the pointer, and the field's ends bound it
// when the pointer leaves sideways. The control under the pointer hears nothing of the drag.
TEST_F(Card, ADragInTheEntrySelectsFromThePressToThePointer) {
  const IText style(18, COLOR_WHITE, "Sorvex", EAlign::Near);  // from the left edge + 3
  const IRECT field(10, 10, 210, 40);
  const std::string text = "abcdef";
  auto xOf = [&](size_t i) { return 13.f + g.MeasureText(style, text.substr(0, i).c_str()); };
  struct Case {
    const char* what;
    size_t press;
    float dragX, dragY;  // where the pointer is last
    const char* selected;
    size_t cursor;  // the caret follows the pointer
  };
  const Case cases[] = {
      {"rightwards", 1, xOf(4), 25, "bcd", 4},
      {"leftwards", 4, xOf(1), 25, "bcd", 1},
      {"above the field", 2, xOf(5), 0, "cde", 5},
      {"past the right end", 2, 400, 25, "cdef", 6},
      {"past the left end", 3, 0, 90, "abc", 0},
      {"back to the press", 3, xOf(3), 25, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g.CreateTextEntry(*painter, style, field, text.c_str(), -1);
    g.OnMouseDown(xOf(c.press), 25, IMouseMod{});
    g.OnMouseDrag(xOf(5), 25, 1, 0, IMouseMod{});  // somewhere else on the way
    g.OnMouseDrag(c.dragX, c.dragY, 1, 0, IMouseMod{});
    g.OnMouseUp(c.dragX, c.dragY, IMouseMod{});
    EXPECT_EQ(g.TextEntrySelection(), c.selected);
    EXPECT_EQ(g.TextEntryEdit().cursor, c.cursor);
    EXPECT_TRUE(g.IsInTextEntry());
    EXPECT_EQ(painter->pointer, 0);
    g.CancelTextEntry();
  }

  // The right button, pressed, dragged or double-clicked in the field, selects nothing, moves no
  // cursor and reaches no control; the entry stays open.
  IMouseMod right;
  right.R = true;
  const struct { const char* what; bool dbl; } rightClicks[] = {{"drag", false}, {"double click", true}};
  for (const auto& c : rightClicks) {
    SCOPED_TRACE(c.what);
    g.CreateTextEntry(*painter, style, field, text.c_str(), -1, false);
    if (c.dbl) {
      g.OnMouseDblClick(xOf(2), 25, right);
    } else {
      g.OnMouseDown(xOf(1), 25, right);
      g.OnMouseDrag(xOf(4), 25, 1, 0, right);
      g.OnMouseUp(xOf(4), 25, right);
    }
    EXPECT_EQ(g.TextEntrySelection(), "");
    EXPECT_EQ(g.TextEntryEdit().cursor, text.size());
    EXPECT_TRUE(g.IsInTextEntry());
    EXPECT_EQ(painter->pointer, 0);
    g.CancelTextEntry();
  }

  // Shift+press extends from the anchor; after the release the pointer moves no cursor.
  g.CreateTextEntry(*painter, style, field, text.c_str(), -1, false);
  g.OnMouseDown(xOf(1), 25, IMouseMod{});
  g.OnMouseUp(xOf(1), 25, IMouseMod{});
  IMouseMod shift;
  shift.S = true;
  g.OnMouseDown(xOf(3), 25, shift);
  g.OnMouseDrag(xOf(2), 25, -1, 0, shift);
  g.OnMouseUp(xOf(2), 25, shift);
  EXPECT_EQ(g.TextEntrySelection(), "b");
  g.OnMouseDrag(xOf(6), 25, 1, 0, IMouseMod{});
  EXPECT_EQ(g.TextEntrySelection(), "b");
  EXPECT_EQ(painter->pointer, 0);
  // Closed by a key mid-drag, the entry's drag goes nowhere; a press outside goes to the control.
  g.OnMouseDown(xOf(1), 25, IMouseMod{});
  g.OnKey(IGraphics::EKey::Escape);
  g.OnMouseDrag(xOf(4), 25, 1, 0, IMouseMod{});
  g.OnMouseUp(xOf(4), 25, IMouseMod{});
  EXPECT_EQ(painter->pointer, 0);
  g.OnMouseDown(300, 200, IMouseMod{});
  g.OnMouseDrag(310, 200, 10, 0, IMouseMod{});
  g.OnMouseUp(310, 200, IMouseMod{});
  EXPECT_EQ(painter->pointer, 3);
}

// The field as drawn: a text that fits stays where its alignment puts it; a longer one, with the
// caret at either end, shows nothing in the field's margins, where a character cut by the edge
// would show (which whole character comes first is the EntryView table's).
TEST_F(Card, AnEntryShowsWholeCharactersAtItsEdges) {
  const IRECT field(10, 10, 110, 40);
  struct Case {
    const char* text;
    bool caretAtEnd;
  };
  const Case cases[] = {{"-23.999998", true}, {"-23.999998", false}, {"WWWWWWWWWWWW", true},
                        {"WWWWWWWWWWWW", false}, {"-37.2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.caretAtEnd ? " end" : " start"));
    const IText style(18, COLOR_WHITE, "Sorvex", EAlign::Center, EVAlign::Middle, 0.f, COLOR_BLACK, COLOR_WHITE);
    Paint([](IGraphics& gr) { gr.FillRect(COLOR_BLACK, gr.GetBounds()); });
    g.CreateTextEntry(*painter, style, field, c.text, -1, false);
    if (!c.caretAtEnd) g.OnKey(IGraphics::EKey::Home);
    g.Draw();
    const float width = g.MeasureText(style, c.text);
    IRECT lit;
    ASSERT_TRUE(LitBox(g, field, lit));
    if (width <= field.W() - 6.f) {
      const float left = field.MW() - 0.5f * width;  // centred, not shifted
      EXPECT_NEAR(lit.L, left, 2.f);
    } else {
      EXPECT_GE(lit.L, field.L + 3.f);
      EXPECT_LE(lit.R, field.R - 2.f);
    }
    g.CancelTextEntry();
  }
}

// A selecting drag held beyond the side of a field too narrow for its text scrolls on by one
// character every few frame ticks, to the text's end and no further; back inside, or released,
// it stops.
TEST_F(Card, ADragHeldBeyondTheFieldScrollsTheHiddenTextIntoTheSelection) {
  const IText style(18, COLOR_WHITE, "Sorvex", EAlign::Near);
  const IRECT field(100, 10, 160, 40);
  const std::string text = "abcdefghijklmnopqrstuvwxyz";
  const int framesPerStep = g.FPS() / IGraphics::kEntryScrollStepsPerSecond;
  auto tick = [&](int frames) {
    for (int i = 0; i < frames; ++i) g.OnGUIIdle();
  };
  struct Case {
    const char* what;
    bool fromEnd;   // the caret at the text's end when pressed, else at its start
    float beyondX;  // where the pointer is held
    int steps;      // frame-tick steps held there
  };
  const Case cases[] = {
      {"right, a few steps", false, 300, 4},
      {"right, to the end", false, 300, 40},
      {"left, a few steps", true, 0, 5},
      {"left, to the start", true, 0, 40},
  };
  const int n = static_cast<int>(text.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g.CreateTextEntry(*painter, style, field, text.c_str(), -1, false);
    if (!c.fromEnd) g.OnKey(IGraphics::EKey::Home);
    g.Draw();
    const int press = static_cast<int>(g.TextEntryEdit().cursor);
    g.OnMouseDown(c.fromEnd ? field.R - 4.f : field.L + 4.f, 25, IMouseMod{});
    ASSERT_EQ(g.TextEntryEdit().cursor, static_cast<size_t>(press));
    // Out of the side, the cursor goes to the character shown there: a few from the press.
    g.OnMouseDrag(c.beyondX, 25, 1, 0, IMouseMod{});
    const int atSide = static_cast<int>(g.TextEntryEdit().cursor);
    EXPECT_GE(std::abs(atSide - press), 3);
    EXPECT_LE(std::abs(atSide - press), 8);
    tick(c.steps * framesPerStep - 1);  // a step comes with the last of these frames
    const int sign = c.fromEnd ? -1 : 1;
    EXPECT_EQ(static_cast<int>(g.TextEntryEdit().cursor), std::clamp(atSide + sign * (c.steps - 1), 0, n));
    tick(1);
    const int held = std::clamp(atSide + sign * c.steps, 0, n);
    EXPECT_EQ(static_cast<int>(g.TextEntryEdit().cursor), held);
    EXPECT_EQ(static_cast<int>(g.TextEntryEdit().anchor), press);
    // Released, the ticks move nothing.
    g.OnMouseUp(c.beyondX, 25, IMouseMod{});
    tick(3 * framesPerStep);
    EXPECT_EQ(static_cast<int>(g.TextEntryEdit().cursor), held);
    EXPECT_EQ(painter->pointer, 0);
    g.CancelTextEntry();
  }

  // Back inside the field, the cursor follows the pointer again over the scrolled text, and the
  // ticks leave it there.
  g.CreateTextEntry(*painter, style, field, text.c_str(), -1, false);
  g.OnKey(IGraphics::EKey::Home);
  g.Draw();
  g.OnMouseDown(field.L + 4.f, 25, IMouseMod{});
  g.OnMouseDrag(field.R - 4.f, 25, 1, 0, IMouseMod{});
  const size_t unscrolled = g.TextEntryEdit().cursor;
  g.OnMouseDrag(300, 25, 1, 0, IMouseMod{});
  tick(6 * framesPerStep);
  g.OnMouseDrag(field.R - 4.f, 25, -1, 0, IMouseMod{});
  const size_t inside = g.TextEntryEdit().cursor;
  EXPECT_GE(inside, unscrolled + 5);  // the pointer is over the scrolled text, give or take the
  EXPECT_LE(inside, unscrolled + 7);  // room whole characters leave at the edge
  tick(5 * framesPerStep);
  EXPECT_EQ(g.TextEntryEdit().cursor, inside);
  g.CancelTextEntry();
}

TEST_F(Card, WritesPng) {
  Paint([](IGraphics& g) { g.FillRect(kRed, IRECT(0, 0, 10, 10)); });
  const std::string path = ::testing::TempDir() + "frame-" + std::to_string(getpid()) + ".png";
  ASSERT_TRUE(g.WritePNG(path));
  const IBitmap back = g.LoadBitmap(path);
  unlink(path.c_str());
  ASSERT_TRUE(back.IsValid());
  // The scale is 1 here, so the picture has as many pixels as the window has units.
  EXPECT_EQ(back.W(), 480);
  EXPECT_EQ(back.H(), 320);
}

}  // namespace
}  // namespace iplug::igraphics
