// The canvas offscreen: the hit lookup, the lower layer's cache key, what the frame draws where
// its regions say, a click reaching the plug-in as one host edit, and what each frame tick draws
// again.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "editor/header_bar.h"
#include "editor/integrated_canvas.h"
#include "editor/lower_panels.h"
#include "editor/overlay_panels.h"
#include "editor/right_panel_picture.h"
#include "editor/signal_view_picture.h"
#include "editor/dynamics_panel.h"
#include "editor/tone_panel.h"
#include "editor/widgets.h"
#include "platform/vst3/hosting.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {
namespace {

using namespace iplug::igraphics;

struct CanvasTest : ::testing::Test {
  SorvexIntegratedPOC* plugin = nullptr;
  Steinberg::Hosting::ComponentHandler handler;
  IGraphics g{1050, 573, 60};
  IntegratedCanvas* canvas = nullptr;

  void SetUp() override {
    plugin = makePluginInstance();
    plugin->initialize(nullptr);
    plugin->setComponentHandler(&handler);
    ASSERT_TRUE(g.LoadFont("Sorvex", "DejaVu Sans"));
    canvas = static_cast<IntegratedCanvas*>(
        g.AttachControl(new IntegratedCanvas(plugin, g.GetBounds(), {}, {}, {}, {}), 100));
  }
  void TearDown() override {
    plugin->setComponentHandler(nullptr);
    plugin->terminate();
    plugin->release();
  }
  const HitRegion* find(int action, int value) const {
    for (const HitRegion& r : canvas->hitList()) {
      if (r.action == action && r.value == value) return &r;
    }
    return nullptr;
  }
};

TEST_F(CanvasTest, HitLookupTakesTheLastRegionContainingThePoint) {
  // At the initial scale 1 design units are window units.
  canvas->addHitRegion(10, 10, 100, 100, 1, kHitToggle);
  canvas->addHitRegion(50, 50, 100, 100, 2, kHitSection);  // overlaps the first, later
  canvas->addHitRegion(0, 0, 0, 0, 3, kHitSettings);       // all zero: never hit
  const struct {
    float x, y;
    int value;  // 0 for no hit
  } cases[] = {
      {10, 10, 1},    // left and top edges inside
      {49.9f, 80, 1},
      {60, 60, 2},    // the later region wins
      {109.9f, 109.9f, 2},
      {150, 100, 0},  // right edge outside
      {100, 150, 0},  // bottom edge outside
      {0, 0, 0},
      {5, 5, 0},
  };
  for (const auto& c : cases) {
    const HitRegion* hit = canvas->hitAt(c.x, c.y);
    EXPECT_EQ(hit ? hit->value : 0, c.value) << c.x << "," << c.y;
  }
}

TEST_F(CanvasTest, LowerLayerIsRedrawnOnlyWhenItsKeyChanges) {
  g.Draw();
  EXPECT_EQ(canvas->lowerPanelDraws(), 1);
  const std::vector<HitRegion> first = canvas->hitList();
  g.Draw();
  EXPECT_EQ(canvas->lowerPanelDraws(), 1);
  EXPECT_EQ(canvas->hitList().size(), first.size());  // the layer's regions come back with it
  ASSERT_NE(find(kHitSection, 4), nullptr);

  // A change below f32 precision leaves the key as it was.
  iplug::IParam* threshold = plugin->GetParam(kThreshold);
  threshold->Set(threshold->Value() + 1e-12);
  g.Draw();
  EXPECT_EQ(canvas->lowerPanelDraws(), 1);

  plugin->GetParam(kPunch)->Set(1.0);
  g.Draw();
  EXPECT_EQ(canvas->lowerPanelDraws(), 2);
  plugin->listenStage().store(4);
  g.Draw();
  EXPECT_EQ(canvas->lowerPanelDraws(), 3);

  // A resize redraws the layer at the new scale and moves its regions with it.
  const HitRegion fx = *find(kHitSection, 4);
  g.Resize(2100, 1146, 1.f);
  g.Draw();
  EXPECT_EQ(canvas->lowerPanelDraws(), 4);
  const HitRegion* moved = find(kHitSection, 4);
  ASSERT_NE(moved, nullptr);
  EXPECT_NEAR(moved->left, 2 * fx.left, 0.01);
  EXPECT_NEAR(moved->bottom, 2 * fx.bottom, 0.01);
  EXPECT_FLOAT_EQ(canvas->sx(), 2100.f / 1748.f);
}

TEST_F(CanvasTest, FrameIsDrawnWhereItsRegionsAre) {
  g.Draw();
  cairo_surface_t* s = g.Surface();
  const auto* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  auto rgb = [&](float x, float y) {
    return *reinterpret_cast<const uint32_t*>(data + int(y) * stride + int(x) * 4) & 0xFFFFFF;
  };
  const float sx = 1050.f / 1748.f, sy = 573.f / 955.f;
  auto red = [&](float x, float y) { return int((rgb(x, y) >> 16) & 0xFF); };
  auto blue = [&](float x, float y) { return int(rgb(x, y) & 0xFF); };
  // Header and footer separators: thin lines in the line colour (75, 70, 64), lighter than the
  // background next to them.
  EXPECT_GT(red(200, 90 * sy), red(200, 90 * sy + 4) + 8);
  EXPECT_GT(red(200, 914 * sy), red(200, 914 * sy + 4) + 8);
  // The bypass switch is off: its grey knob sits at the left end of its region.
  const HitRegion* bypass = find(kHitToggle, kBypass);
  ASSERT_NE(bypass, nullptr);
  EXPECT_NEAR(bypass->left, 1582 * sx, 0.01);
  const float midY = 0.5f * (bypass->top + bypass->bottom);
  EXPECT_GT(blue(bypass->left + 14, midY), red(bypass->left + 14, midY));
  EXPECT_GT(blue(bypass->left + 14, midY), 45);
  EXPECT_LT(blue(bypass->right - 14, midY), 30);  // the dark track where the knob is when on
  // The background gradient darkens towards the bottom right.
  const uint32_t tl = rgb(2, 2), br = rgb(1047, 570);
  EXPECT_GT(tl & 0xFF, br & 0xFF);
  // Regions of the header and of the home panel.
  for (auto [action, value] : {std::pair{kHitAssistant, 0}, {kHitFavorites, 0}, {kHitResetSection, 0},
                               {kHitSettings, 0}, {kHitSection, 1}, {kHitSection, 2}, {kHitSection, 3},
                               {kHitToggle, kCleanupOn}, {kHitToggle, kWindOn}, {kHitScoop, 1}}) {
    EXPECT_NE(find(action, value), nullptr) << action << " " << value;
  }
}

TEST_F(CanvasTest, ClicksReachTheirRegion) {
  g.Draw();
  const HitRegion bypass = *find(kHitToggle, kBypass);
  const float x = 0.5f * (bypass.left + bypass.right), y = 0.5f * (bypass.top + bypass.bottom);
  g.OnMouseDown(x, y, IMouseMod{});
  g.OnMouseUp(x, y, IMouseMod{});
  EXPECT_EQ(plugin->GetParam(kBypass)->Value(), 1.0);
  const auto edits = handler.edits();
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].kind, 'b');
  EXPECT_EQ(edits[1].kind, 'p');
  EXPECT_EQ(edits[1].id, static_cast<Steinberg::Vst::ParamID>(kBypass));
  EXPECT_EQ(edits[1].value, 1.0);
  EXPECT_EQ(edits[2].kind, 'e');

  // The FX column opens section 4, whose close button closes it again.
  g.Draw();
  const HitRegion fx = *find(kHitSection, 4);
  g.OnMouseDown(fx.left + 5, fx.top + 200, IMouseMod{});
  EXPECT_EQ(canvas->openSection(), 4);
  g.Draw();
  const HitRegion* close = find(kHitSection, 0);
  ASSERT_NE(close, nullptr);
  g.OnMouseDown(close->left + 2, close->top + 2, IMouseMod{});
  EXPECT_EQ(canvas->openSection(), 0);
}

// Widgets drawn on their own by a painter control, at the canvas's initial scale of 1.
class Painter final : public IControl {
 public:
  explicit Painter(const IRECT& r) : IControl(r) {}
  std::function<void(IGraphics&)> paint;
  void Draw(IGraphics& g) override { paint(g); }
};

TEST_F(CanvasTest, WidgetsFollowTheirStyles) {
  IGraphics w{400, 200, 60};
  ASSERT_TRUE(w.LoadFont("Sorvex", "DejaVu Sans"));
  std::vector<HitRegion> hits;
  auto* painter = static_cast<Painter*>(w.AttachControl(new Painter(w.GetBounds())));
  auto pixel = [&](float x, float y) {
    cairo_surface_t* s = w.Surface();
    return *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                              int(y) * cairo_image_surface_get_stride(s) + int(x) * 4) &
           0xFFFFFF;
  };
  plugin->GetParam(kDehumOn)->Set(0.0);
  painter->paint = [&](IGraphics& g) {
    const DrawContext c{g, 1.f, 1.f, hits};
    drawButton(c, "", 10, 10, 40, 40, kWindOn, kHitToggle, false);    // round
    drawButton(c, "", 60, 10, 40, 40, kDehumOn, kHitToggle, false);   // rounded rectangle
    drawButton(c, "\xC3\x97", 110, 10, 40, 40, 0, kHitSection, false);  // no body
    drawButton(c, "", 160, 10, 40, 40, -1, kHitZoom, false);          // minus
    drawButton(c, "", 210, 10, 40, 40, 1, kHitZoom, false);           // plus
    drawToggleSwitch(c, kDehumOn, plugin->GetParam(kDehumOn)->Value() > 0.5, 10, 100, nullptr, 62, 46);
  };
  w.Draw();
  const uint32_t body = 0x292825, roundBody = 0x333231;
  EXPECT_EQ(pixel(30, 30), roundBody);
  EXPECT_NE(pixel(13, 13), roundBody);  // outside the circle
  EXPECT_EQ(pixel(63, 30), body);       // the rectangle reaches its sides
  EXPECT_EQ(pixel(140, 25), 0u);        // "×": nothing but the cross
  EXPECT_NE(pixel(136, 24), 0u);
  EXPECT_EQ(pixel(180, 24), body);      // zoom out: no vertical stroke
  EXPECT_NE(pixel(230, 24), body);      // zoom in: a vertical stroke
  // Off: the grey knob at the left, the dark track at the right.
  const uint32_t left = pixel(24, 123), right = pixel(58, 123);
  EXPECT_GT(left & 0xFF, 40u);
  EXPECT_LT(right & 0xFF, 30u);
  // On: the light knob moves to the right end.
  plugin->GetParam(kDehumOn)->Set(1.0);
  w.SetAllControlsDirty();
  w.Draw();
  EXPECT_LT(pixel(24, 123) & 0xFF, 60u);
  EXPECT_GT(pixel(58, 123) & 0xFF, 150u);
  // Every widget recorded its region, the "×" too (one frame's worth after the second frame).
  ASSERT_EQ(hits.size(), 12u);
  EXPECT_EQ(hits[2].left, 110.f);
  EXPECT_EQ(hits[5].action, kHitToggle);
  EXPECT_EQ(hits[5].value, kDehumOn);
}

// The frame tick draws only what changed: nothing at all while nothing moves, the meter strip
// alone while a meter falls after one block, everything after a change of Punch (which shows
// beyond its own switch); and a partly drawn frame is the same picture as a whole one.
TEST_F(CanvasTest, EachTickDrawsOnlyWhatChanged) {
  Steinberg::Vst::ProcessSetup setup{Steinberg::Vst::kRealtime, Steinberg::Vst::kSample32, 512, 48000.0};
  ASSERT_EQ(Steinberg::kResultOk, static_cast<Steinberg::Vst::IAudioProcessor*>(plugin)->setupProcessing(setup));
  auto tick = [&] {
    g.OnGUIIdle();
    return g.DrawDirty();
  };
  auto within = [&](const IRECT& outer) {
    for (const IRECT& r : g.DrawnRects()) {
      if (r.L < outer.L - 1 || r.T < outer.T - 1 || r.R > outer.R + 1 || r.B > outer.B + 1) return false;
    }
    return !g.DrawnRects().empty();
  };
  auto snapshot = [&] {
    cairo_surface_t* s = g.Surface();
    const auto* d = cairo_image_surface_get_data(s);
    return std::vector<unsigned char>(d, d + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
  };
  g.Draw();
  for (int i = 0; i < 3; ++i) tick();  // the first tick sees the scene for the first time

  // Nothing changes: nothing is drawn, tick after tick.
  const int frames = g.FramesDrawn();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tick()) << i;
  EXPECT_EQ(g.FramesDrawn(), frames);
  const int lowerDraws = canvas->lowerPanelDraws();

  // One block on the left output, then silence: the block's history bin (and the preview
  // rendered for it when it arrives) redraw the signal view; after that only the falling meter
  // is drawn, inside its strip.
  ChainMeters& meters = plugin->chain().meters();
  meters.beginBlock(0.0, 0);
  for (int i = 0; i < 512; ++i) meters.outputSample(i, 0.5f, 0.f, 0.25f, 0.f, 0.5f, 0.f);
  meters.endBlock(512, false, 1.f);
  // (Moving things are drawn at a steady pace, not on every tick.)
  auto tickUntilDrawn = [&] {
    for (int i = 0; i < 50; ++i) {
      if (tick()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(tickUntilDrawn());
  EXPECT_FALSE(g.NeedsDrawing(canvas->regionRect(IntegratedCanvas::kRegionHeader)));
  bool meterOnly = false;
  for (int i = 0; i < 100 && !meterOnly; ++i) {
    ASSERT_TRUE(tickUntilDrawn()) << i;  // the meter keeps falling
    meterOnly = within(canvas->regionRect(IntegratedCanvas::kRegionMeters));
  }
  ASSERT_TRUE(meterOnly);
  EXPECT_EQ(canvas->lowerPanelDraws(), lowerDraws);
  const size_t hits = canvas->hitList().size();
  ASSERT_NE(find(kHitSection, 4), nullptr);  // the regions of what was not drawn stay

  // The partly drawn frame equals the whole frame drawn from the same state.
  // (The background gradient may round a pixel differently inside a clip: one level at most.)
  const std::vector<unsigned char> partial = snapshot();
  g.Draw();
  const std::vector<unsigned char> whole = snapshot();
  ASSERT_EQ(partial.size(), whole.size());
  int worst = 0;
  for (size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, std::abs(partial[i] - whole[i]));
  EXPECT_LE(worst, 1);
  EXPECT_EQ(canvas->hitList().size(), hits);

  // A change of Punch redraws all of it, on the next tick.
  plugin->GetParam(kPunch)->Set(1.0);
  ASSERT_TRUE(tick());
  ASSERT_EQ(g.DrawnRects().size(), 1u);
  EXPECT_EQ(g.DrawnRects()[0], g.GetBounds());
  EXPECT_EQ(canvas->lowerPanelDraws(), lowerDraws + 1);
}

// The free widget drawers: their regions land where the scale puts them, and the same inputs
// give the same picture in any graphics object.
TEST(Widgets, RegionsFollowTheScaleAndPicturesRepeat) {
  std::vector<HitRegion> hits;
  IGraphics a{300, 200, 60}, b{300, 200, 60};
  ASSERT_TRUE(a.LoadFont("Sorvex", "DejaVu Sans"));
  ASSERT_TRUE(b.LoadFont("Sorvex", "DejaVu Sans"));
  auto paint = [&](IGraphics& g) {
    hits.clear();
    const DrawContext c{g, 0.5f, 0.75f, hits};
    drawPanelFrame(c, 10, 10, 400, 200);
    drawLabel(c, "CLEAN UP", 30, 20, 200, 30, 21, kText, EAlign::Near);
    drawResetButton(c, 3, 100, 100);
    drawIconButton(c, 0, 200, 100, kHitSettings);
    drawGlyph(c, 29, 400, 150, 20);
  };
  Painter* pa = static_cast<Painter*>(a.AttachControl(new Painter(a.GetBounds())));
  Painter* pb = static_cast<Painter*>(b.AttachControl(new Painter(b.GetBounds())));
  pa->paint = paint;
  pb->paint = paint;
  a.Draw();
  b.Draw();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (HitRegion{50.f, 75.f, 67.f, 100.5f, 3, kHitResetSection}));
  EXPECT_EQ(hits[1], (HitRegion{100.f, 75.f, 115.f, 97.5f, 0, kHitSettings}));
  const auto bytes = [](IGraphics& g) {
    cairo_surface_t* s = g.Surface();
    const auto* d = cairo_image_surface_get_data(s);
    return std::vector<unsigned char>(d, d + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
  };
  EXPECT_TRUE(bytes(a) == bytes(b));
  EXPECT_NE(bytes(a), std::vector<unsigned char>(bytes(a).size(), 0));
}

// A free drawer's picture at scale (sx, sy) in an 874 x 573 graphics object, its regions in hits
// (which hold one knob region under the picture when a drawer starts).
std::vector<unsigned char> drawnPicture(const std::function<void(const DrawContext&)>& draw,
                                        std::vector<HitRegion>& hits, int w = 874, int h = 573,
                                        float sx = 0.5f, float sy = 0.6f) {
  IGraphics g{w, h, 60};
  EXPECT_TRUE(g.LoadFont("Sorvex", "DejaVu Sans"));
  auto* painter = static_cast<Painter*>(g.AttachControl(new Painter(g.GetBounds())));
  painter->paint = [&](IGraphics& gr) {
    hits.assign(1, HitRegion{0, 0, 10, 10, 7, kHitDrag});
    draw(DrawContext{gr, sx, sy, hits});
  };
  g.Draw();
  cairo_surface_t* s = g.Surface();
  const auto* d = cairo_image_surface_get_data(s);
  return std::vector<unsigned char>(d, d + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
}

// The lower panels drawn from their values alone: each panel records its own regions where the
// scale puts them, the same values give the same picture, and a switch or a listen selection
// shows in it.
TEST(LowerPanels, EachPanelIsDrawnFromItsValues) {
  struct Case { int section; HitRegion region; int knobs; };
  const float sx = 0.5f, sy = 0.6f;
  const auto at = [&](float x, float y, float w, float h, int value, int action) {
    return HitRegion{x * sx, y * sy, (x + w) * sx, (y + h) * sy, value, action};
  };
  const Case cases[] = {
      {kSectionHome, at(1667, 518, 50, 371, 4, kHitSection), 9},
      {kSectionLeveling, at(1672, 528, 34, 34, 0, kHitSection), 9},
      {kSectionVoiceShape, at(1672, 528, 34, 34, 0, kHitSection), 7},
      {kSectionCleanUp, at(44 + 166.5f * 2, 817, 120, 30, 0, kHitChooseMusic), 10},
      {kSectionFx, at(1672, 528, 34, 34, 0, kHitSection), 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.section);
    PanelValues v;
    v.section = k.section;
    std::vector<HitRegion> hits;
    const auto picture = [&](const PanelValues& values) {
      auto bytes = drawnPicture([&](const DrawContext& c) { drawLowerPanel(c, values); }, hits, 874, 573, sx, sy);
      hits.erase(hits.begin());  // the region under the panel
      return bytes;
    };
    const auto first = picture(v);
    EXPECT_NE(std::find(hits.begin(), hits.end(), k.region), hits.end());
    EXPECT_EQ(std::count_if(hits.begin(), hits.end(), [](const HitRegion& h) { return h.action == kHitDrag; }),
              k.knobs);
    EXPECT_EQ(picture(v), first);

    PanelValues lit = v;
    const int sw = k.section == kSectionFx ? kFxOn : k.section == kSectionHome ? kCleanupOn
                                                                                : kLevelerOn + (k.section - 1);
    lit.value[sw] = 1.0;
    EXPECT_NE(picture(lit), first);
    PanelValues listening = v;
    if (k.section == kSectionFx) listening.fxListen = kFxListenReverb;
    else if (k.section == kSectionLeveling) listening.listenStage = kListenDynamics;  // no button there
    else listening.listenStage = k.section == kSectionVoiceShape ? kListenEqLow : kListenDeclip;
    if (k.section == kSectionLeveling) EXPECT_EQ(picture(listening), first);
    else EXPECT_NE(picture(listening), first);
  }
}

// The header drawn from its values alone: its regions where the scale puts them, the same values
// give the same picture, and Bypass and the favourite's name show in it.
TEST(HeaderBar, IsDrawnFromItsValues) {
  const float sx = 0.5f, sy = 0.6f;
  std::vector<HitRegion> hits;
  const auto picture = [&](const HeaderValues& values) {
    return drawnPicture([&](const DrawContext& c) { drawHeader(c, values); }, hits, 874, 60, sx, sy);
  };
  const HeaderValues plain;
  const auto first = picture(plain);
  const auto region = [&](float x, float y, float w, float h, int value, int action) {
    return std::find(hits.begin(), hits.end(),
                     HitRegion{x * sx, y * sy, (x + w) * sx, (y + h) * sy, value, action}) != hits.end();
  };
  EXPECT_TRUE(region(1196, 24, 300, 43, 0, kHitFavorites));
  EXPECT_TRUE(region(1000, 24, 180, 43, 0, kHitAssistant));
  EXPECT_TRUE(region(1582, 17, 84, 58, kBypass, kHitToggle));
  EXPECT_EQ(picture(plain), first);
  HeaderValues bypassed;
  bypassed.bypass = true;
  EXPECT_NE(picture(bypassed), first);
  HeaderValues named;
  named.favoritesLabel = "Podcast";
  EXPECT_NE(picture(named), first);
}

// The footer drawn from its values alone: no regions, the rate and latency only once the host
// runs the plug-in (a latency without a rate shows nothing), and every value shows.
TEST(FooterBar, IsDrawnFromItsValues) {
  std::vector<HitRegion> hits;
  const auto picture = [&](const FooterValues& values) {
    return drawnPicture([&](const DrawContext& c) { drawFooter(c, values); }, hits);
  };
  const FooterValues cases[] = {
      {"1.2.17", 0.0, 0.0}, {"1.2.18", 0.0, 0.0}, {"1.2.17", 48000.0, 0.0},
      {"1.2.17", 44100.0, 0.0}, {"1.2.17", 48000.0, 480.0},
  };
  std::vector<std::vector<unsigned char>> pictures;
  for (const FooterValues& v : cases) {
    pictures.push_back(picture(v));
    EXPECT_EQ(hits.size(), 1u) << v.version << " " << v.sampleRate;
    EXPECT_EQ(picture(v), pictures.back()) << v.version << " " << v.sampleRate;
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    for (size_t j = i + 1; j < pictures.size(); ++j) EXPECT_NE(pictures[i], pictures[j]) << i << " " << j;
  }
  EXPECT_EQ(picture({"1.2.17", 0.0, 480.0}), pictures[0]);
}

// The settings, about and update panels drawn from their values alone: each is modal (the
// regions under it go), the update panel's button follows the check's state, and the same
// values give the same picture.
TEST(OverlayPanels, AreModalAndFollowTheirValues) {
  std::vector<HitRegion> hits;
  const auto picture = [&](const std::function<void(const DrawContext&)>& draw) {
    return drawnPicture(draw, hits);
  };
  const auto has = [&](int action) {
    return std::any_of(hits.begin(), hits.end(), [&](const HitRegion& h) { return h.action == action; });
  };

  picture([](const DrawContext& c) { drawSettingsMenu(c); });
  EXPECT_FALSE(has(kHitDrag));
  EXPECT_TRUE(has(kHitOpenUpdate) && has(kHitOpenAbout) && has(kHitCloseSettings));

  const auto about = picture([](const DrawContext& c) { drawAboutPanel(c, "1.2.17"); });
  EXPECT_FALSE(has(kHitDrag));
  EXPECT_TRUE(has(kHitCloseAbout));
  EXPECT_EQ(picture([](const DrawContext& c) { drawAboutPanel(c, "1.2.17"); }), about);
  EXPECT_NE(picture([](const DrawContext& c) { drawAboutPanel(c, "1.3.0"); }), about);

  struct Case { bool checking, newer; bool download, checkNow; };
  const Case cases[] = {
      {false, false, false, true}, {false, true, true, false}, {true, false, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.checking * 2 + k.newer);
    UpdatePanelValues v;
    v.runningVersion = "1.2.17";
    v.checking = k.checking;
    v.newer = k.newer;
    v.message = k.newer ? "Uma nova vers\xC3\xA3o est\xC3\xA1 dispon\xC3\xADvel." : "";
    v.version = "1.3.0";
    v.note = "Corre\xC3\xA7\xC3\xB5" "es.";
    const auto first = picture([&](const DrawContext& c) { drawUpdatePanel(c, v); });
    EXPECT_FALSE(has(kHitDrag));
    EXPECT_TRUE(has(kHitCloseUpdate));
    EXPECT_EQ(has(kHitDownload), k.download);
    EXPECT_EQ(has(kHitCheckNow), k.checkNow);
    EXPECT_EQ(picture([&](const DrawContext& c) { drawUpdatePanel(c, v); }), first);
  }
}

// The favourites menu and the name dialog drawn from their values alone: which rows respond
// follows the selection and the scroll, the dialog is modal, and the same values give the same
// picture.
TEST(OverlayPanels, FavoritesMenuAndNameDialogFollowTheirValues) {
  std::vector<HitRegion> hits;
  const auto picture = [&](const std::function<void(const DrawContext&)>& draw) {
    return drawnPicture(draw, hits);
  };
  const auto rows = [&](int action) {
    std::vector<int> values;
    for (const HitRegion& h : hits) if (h.action == action) values.push_back(h.value);
    return values;
  };
  struct Case { int names, scroll; bool selected; std::vector<int> favorites, commands; };
  const Case cases[] = {
      {0, 0, false, {}, {0}},
      {2, 0, false, {0, 1}, {0}},
      {2, 0, true, {0, 1}, {0, 1, 2, 3}},
      {10, 2, false, {2, 3, 4, 5, 6, 7, 8, 9}, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.names * 10 + k.scroll);
    FavoritesMenuValues v;
    for (int i = 0; i < k.names; ++i) v.names.push_back("Favorite with a long name number " + std::to_string(i));
    v.scroll = k.scroll;
    v.selected = k.selected;
    const auto first = picture([&](const DrawContext& c) { drawFavoritesMenu(c, v); });
    EXPECT_EQ(rows(kHitDrag).size(), 1u);  // not modal
    EXPECT_EQ(rows(kHitFavoriteRow), k.favorites);
    EXPECT_EQ(rows(kHitFavoriteCommand), k.commands);
    EXPECT_EQ(picture([&](const DrawContext& c) { drawFavoritesMenu(c, v); }), first);
  }

  const auto saving = picture([](const DrawContext& c) { drawNameDialog(c, false, ""); });
  EXPECT_TRUE(rows(kHitDrag).empty());
  EXPECT_EQ(rows(kHitCloseNameDialog).size(), 1u);
  EXPECT_EQ(rows(kHitCommitEntry).size(), 1u);
  EXPECT_EQ(picture([](const DrawContext& c) { drawNameDialog(c, false, ""); }), saving);
  EXPECT_NE(picture([](const DrawContext& c) { drawNameDialog(c, true, ""); }), saving);
  EXPECT_NE(picture([](const DrawContext& c) { drawNameDialog(c, false, "A favorite already has this name."); }),
            saving);
}

// The assistant drawn from its values alone: modal, three profiles to choose until a capture
// runs, and its waves move with the time only while audio is analysed.
TEST(OverlayPanels, AssistantFollowsItsValues) {
  std::vector<HitRegion> hits;
  const auto picture = [&](const AssistantValues& v) {
    return drawnPicture([&](const DrawContext& c) { drawAssistantOverlay(c, v); }, hits);
  };
  const auto count = [&](int action) {
    return std::count_if(hits.begin(), hits.end(), [&](const HitRegion& h) { return h.action == action; });
  };
  struct Case { bool analysing; float progress; int profiles; bool moves; };
  const Case cases[] = {{false, 0.f, 3, false}, {true, 0.f, 0, false}, {true, 0.4f, 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.analysing * 10 + k.progress);
    AssistantValues v;
    v.analysing = k.analysing;
    v.progress = k.progress;
    v.level = 0.1f;
    v.now = 1.0;
    const auto first = picture(v);
    EXPECT_EQ(count(kHitDrag), 0);
    EXPECT_EQ(count(kHitCloseAssistant), 1);
    EXPECT_EQ(count(kHitStartAnalysis), k.profiles);
    EXPECT_EQ(picture(v), first);
    AssistantValues later = v;
    later.now = 1.3;
    EXPECT_EQ(picture(later) != first, k.moves);
  }
}

// The tone view drawn from the tone cache alone: only its frame without a rate, its grid with
// one (the frequency marks follow the rate's top), and the same inputs give the same picture.
TEST(TonePanel, IsDrawnFromTheCacheAndTheRate) {
  std::vector<HitRegion> hits;
  const ToneView tone;
  const auto picture = [&](double fs) {
    return drawnPicture([&](const DrawContext& c) { drawTonePanel(c, tone, fs, 844, 104, 756, 388); }, hits);
  };
  const auto frame = picture(0.0), at48 = picture(48000.0);
  EXPECT_EQ(picture(48000.0), at48);
  EXPECT_NE(at48, frame);
  EXPECT_NE(picture(22050.0), at48);
  EXPECT_EQ(hits.size(), 1u);  // records no regions
}

// The signal view's control row: its four buttons always, the span only when a zoom is given,
// following it; the level marks repeat.
TEST(Widgets, SignalViewControlsShowTheSpanOnlyWhenGiven) {
  std::vector<HitRegion> hits;
  const auto controls = [&](bool fft, int zoom) {
    return drawnPicture([&](const DrawContext& c) { drawSignalViewControls(c, 31, 104, 790, 388, fft, zoom); }, hits);
  };
  const auto none = controls(false, -1);
  const auto count = [&](int action) {
    return std::count_if(hits.begin(), hits.end(), [&](const HitRegion& h) { return h.action == action; });
  };
  EXPECT_EQ(count(kHitViewMode), 2);
  EXPECT_EQ(count(kHitZoom), 2);
  EXPECT_EQ(controls(false, -1), none);
  EXPECT_NE(controls(false, 0), none);
  EXPECT_NE(controls(false, 3), controls(false, 0));
  EXPECT_NE(controls(true, -1), none);
  const auto marks = drawnPicture([](const DrawContext& c) { drawSignalScaleLabels(c, 31, 300, 150); }, hits);
  EXPECT_EQ(drawnPicture([](const DrawContext& c) { drawSignalScaleLabels(c, 31, 300, 150); }, hits), marks);
}

// The tone view's axis labels under the signal view's control row, as the view is shown (full
// width with every span, or beside a right panel without one) at the rates from 22.05 to 96 kHz:
// no control covers a label's text (the buttons' boxes being where they record their regions,
// the text at least as wide as the font sets it), and only the labels at the plot's corners,
// under the buttons, are left out: "20" and "20k" (or the last frequency under the span) and
// "-12" of the equaliser's gain.
TEST(SignalView, NoControlCoversAToneAxisLabel) {
  IGraphics g{874, 573, 60};
  ASSERT_TRUE(g.LoadFont("Sorvex", "DejaVu Sans"));
  std::vector<HitRegion> hits;
  const float x = 31, y = 104, h = 388;
  struct View { float w; int zoom; };
  const View views[] = {{1569, 0}, {1569, 1}, {1569, 2}, {1569, 3}, {1569, -1}, {796, -1}};
  for (const View& view : views) {
    const float w = view.w;
    const int zoom = view.zoom;
    for (double fs : {22050.0, 32000.0, 44100.0, 48000.0, 96000.0}) {
      SCOPED_TRACE(std::to_string(w) + " wide, zoom " + std::to_string(zoom) + ", " + std::to_string(fs) + " Hz");
      const ControlRowBoxes controls = signalViewControlBoxes(x, y, w, h, zoom);
      ASSERT_EQ(controls.count, zoom >= 0 ? 5 : 4);
      drawnPicture([&](const DrawContext& c) { drawSignalViewControls(c, x, y, w, h, false, zoom); }, hits, 874, 573, 1.f, 1.f);
      ASSERT_EQ(hits.size(), 5u);
      for (int i = 0; i < 4; ++i) {
        const IRECT& b = controls.boxes[i];
        EXPECT_EQ(IRECT(hits[i + 1].left, hits[i + 1].top, hits[i + 1].right, hits[i + 1].bottom), b) << i;
      }
      const std::span<const IRECT> covers(controls.boxes, static_cast<size_t>(controls.count));
      const ToneAxisLabels all = toneAxisLabels(fs, x, y, w, h, {});
      const ToneAxisLabels shown = toneAxisLabels(fs, x, y, w, h, covers);
      std::vector<std::string> leftOut;
      for (int i = 0; i < all.count; ++i) {
        const ToneAxisLabel& l = all.labels[i];
        const float set = g.MeasureText(IText(13.f, kMuted), l.text);
        EXPECT_GE(l.ink.W() + 0.01f, std::min(set, l.box.W())) << l.text;
        const bool kept = std::any_of(shown.labels, shown.labels + shown.count,
                                      [&](const ToneAxisLabel& k) { return k.ink == l.ink; });
        const bool covered = std::any_of(covers.begin(), covers.end(), [&](const IRECT& r) {
          return l.ink.L < r.R && r.L < l.ink.R && l.ink.T < r.B && r.T < l.ink.B;
        });
        EXPECT_NE(kept, covered) << l.text;
        if (!kept) leftOut.push_back(l.text);
      }
      EXPECT_LE(leftOut.size(), 3u);
      EXPECT_EQ(std::count(leftOut.begin(), leftOut.end(), std::string("20")), 1);
      EXPECT_EQ(std::count(leftOut.begin(), leftOut.end(), std::string("-12")), 1);
      EXPECT_GE(shown.count, all.count - 3);
    }
  }
}

// The summary pills drawn from their values alone: each change shows where it should (a quiet
// level below the centre line, a loud one above, the explanation at the top), the values are
// ignored until they are valid, and the pills record no regions.
TEST(Widgets, SummaryReadoutsShowEachValueInItsPlace) {
  const float sy = 0.6f, yc = 300, half = 150;  // the centre line is at row 180
  std::vector<HitRegion> hits;
  const auto picture = [&](const SummaryReadoutValues& v) {
    return drawnPicture([&](const DrawContext& c) { drawSummaryReadouts(c, 31, 104, 790, yc, half, v); }, hits);
  };
  // The first and last rows where two pictures differ (-1, -1 when they are the same).
  const auto changedRows = [](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    const size_t stride = 874 * 4;
    int first = -1, last = -1;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == b[i]) continue;
      const int row = static_cast<int>(i / stride);
      if (first < 0) first = row;
      last = row;
    }
    return std::pair{first, last};
  };
  SummaryReadoutValues base;
  base.valid = true;
  const float levels[4] = {-12, -9, -6, -3};
  std::copy(levels, levels + 4, base.smoothed);
  std::copy(levels, levels + 4, base.shown);
  const auto shown = picture(base);
  EXPECT_EQ(hits.size(), 1u);
  EXPECT_EQ(picture(base), shown);

  struct Case { const char* what; void (*change)(SummaryReadoutValues&); int fromRow, toRow; };
  const Case cases[] = {
      {"quiet level", [](SummaryReadoutValues& v) { v.smoothed[0] = -15; }, 181, 573},
      {"loud level", [](SummaryReadoutValues& v) { v.smoothed[3] = -9; }, 0, 179},
      {"quiet number", [](SummaryReadoutValues& v) { v.shown[1] = -8; }, 181, 573},
      {"loud number", [](SummaryReadoutValues& v) { v.shown[2] = -7; }, 0, 179},
      {"explanation", [](SummaryReadoutValues& v) { v.hover = true; }, int(104 * sy), int((104 + 40) * sy)},
  };
  for (const Case& k : cases) {
    SummaryReadoutValues v = base;
    k.change(v);
    const auto [first, last] = changedRows(shown, picture(v));
    EXPECT_GE(first, k.fromRow) << k.what;
    EXPECT_LE(last, k.toRow) << k.what;
    EXPECT_GE(last, 0) << k.what;  // it shows
  }

  // Until the values are valid the pills read "--" on the floor, whatever the values hold.
  SummaryReadoutValues waiting = base;
  waiting.valid = false;
  const auto empty = picture(waiting);
  EXPECT_NE(empty, shown);
  EXPECT_EQ(picture(SummaryReadoutValues{}), empty);

  // Quiet and loud levels at full scale: the pills below the centre line stop above the control
  // row's buttons, which share their column at the view's bottom left.
  const float x = 31, y = 104, w = 790, h = 388, sx = 0.5f;
  SummaryReadoutValues full = base;
  std::fill(full.smoothed, full.smoothed + 4, 0.f);
  const auto loud = drawnPicture([&](const DrawContext& c) {
    drawSummaryReadouts(c, x, y, w, y + h / 2, h / 2 - 37, full);
  }, hits);
  int inButtons = 0, drawn = 0;
  for (int row = int((y + h - 42) * sy); row < int((y + h - 12) * sy); ++row) {
    for (int col = int((x + 47) * sx); col < int((x + 127) * sx); ++col) {
      const unsigned char* px = &loud[(static_cast<size_t>(row) * 874 + col) * 4];  // BGRA
      inButtons += (px[0] | px[1] | px[2]) != 0;
    }
  }
  for (size_t i = 0; i < loud.size(); ++i) drawn += i % 4 != 3 && loud[i] != 0;
  EXPECT_EQ(inButtons, 0);
  EXPECT_GT(drawn, 0);
}

// The De-music lane drawn from its values alone: the columns follow the levels (none for
// silence), the notes drift with the bin count, the same values give the same picture, and the
// lane records no regions.
TEST(Widgets, DemusicLaneFollowsItsLevelsAndDrifts) {
  std::vector<HitRegion> hits;
  std::vector<float> levels(200, 0.f);
  DemusicLaneValues v;
  v.x0 = 250;
  v.plotWidth = 560;
  v.yc = 300;
  v.halfHeight = 150;
  v.nBins = 400;
  v.binLevels = levels.data();
  v.shown = static_cast<int>(levels.size());
  v.viewWidth = 796;
  v.viewHeight = 388;
  v.fade = 1;
  v.binCount = 1000;
  const auto picture = [&](const DemusicLaneValues& values) {
    return drawnPicture([&](const DrawContext& c) { drawDemusicLane(c, values); }, hits);
  };
  const auto silent = picture(v);
  EXPECT_EQ(hits.size(), 1u);
  EXPECT_EQ(picture(v), silent);
  std::fill(levels.begin() + 50, levels.begin() + 60, 0.1f);
  const auto some = picture(v);
  EXPECT_NE(some, silent);
  levels[55] = 0.2f;
  EXPECT_NE(picture(v), some);  // a louder bin inside the run shows
  std::fill(levels.begin(), levels.end(), 0.f);
  EXPECT_EQ(picture(v), silent);
  v.binCount = 1100;
  EXPECT_NE(picture(v), silent);
  DemusicLaneValues none = v;
  none.shown = 0;  // nothing shown yet: only the notes
  none.binLevels = nullptr;
  EXPECT_EQ(picture(none), picture(v));
}

// The level trace and envelope drawn from a source alone: each reads its own series, shows a
// louder bin, draws nothing while nothing is shown, and the same source gives the same picture.
TEST(Widgets, LevelTracesReadTheirSeries) {
  std::vector<HitRegion> hits;
  auto preview = std::make_unique<PreviewResult>();
  LevelSource source;
  source.preview = preview.get();
  // 200 of 300 bins shown from bin 10, across 1400 units from x 100; centre line 300, 150 high.
  const LevelGeometry geo{100, 1400, 300, 200, 10, 150, 300};
  enum Drawer { kTrace, kEnvelope };
  const auto picture = [&](Drawer d, int series, const LevelGeometry& at) {
    return drawnPicture([&](const DrawContext& c) {
      if (d == kTrace) {
        drawLevelTrace(c, at, source, series);
        c.g.FillBoxes(IColor(255, 200, 190, 180));
      } else {
        drawLevelEnvelope(c, at, source, series, IColor(255, 200, 190, 180));
      }
    }, hits);
  };
  for (Drawer d : {kTrace, kEnvelope}) {
    std::fill(preview->dryPeak.begin(), preview->dryPeak.end(), 0.f);
    std::fill(preview->processedPeak.begin(), preview->processedPeak.end(), 0.f);
    const auto silent = picture(d, 1, geo);
    for (int b = 60; b < 80; ++b) preview->dryPeak[b] = 0.5f;
    EXPECT_EQ(picture(d, 1, geo), silent) << d;  // the processed series is still silent
    const auto dry = picture(d, 0, geo);
    EXPECT_NE(dry, silent) << d;
    EXPECT_EQ(picture(d, 0, geo), dry) << d;
    preview->dryPeak[70] = 0.9f;
    EXPECT_NE(picture(d, 0, geo), dry) << d;
    LevelGeometry empty = geo;
    empty.shown = 0;
    EXPECT_EQ(picture(d, 0, empty), picture(d, 1, empty)) << d;
    EXPECT_EQ(hits.size(), 1u) << d;
  }
}

// The waveform's traces drawn from their values alone: the hot caps (warm colour) show only for
// bins above -6 dBFS and only with the dry series, bypass dims the picture, and the same values
// give the same picture.
TEST(Widgets, WaveformTracesShowHotCapsOnlyWhenHot) {
  std::vector<HitRegion> hits;
  auto preview = std::make_unique<PreviewResult>();
  WaveformTraceValues v;
  v.geo = LevelGeometry{100, 1400, 300, 200, 10, 150, 300};
  v.source.preview = preview.get();
  v.colour = IColor(255, 129, 125, 119);
  v.top = 150;
  v.bottom = 450;
  const auto picture = [&](const WaveformTraceValues& values) {
    return drawnPicture([&](const DrawContext& c) { drawWaveformTraces(c, values); }, hits);
  };
  const auto warm = [](const std::vector<unsigned char>& bytes) {  // BGRA
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
      if (bytes[i + 2] > bytes[i] + 60) return true;
    }
    return false;
  };
  struct Case { float peak; bool withDry; bool caps; };
  const Case cases[] = {{0.4f, true, false}, {0.9f, true, true}, {0.9f, false, false}, {1.2f, true, true}};
  for (const Case& k : cases) {
    std::fill(preview->processedPeak.begin(), preview->processedPeak.end(), 0.f);
    for (int b = 60; b < 80; ++b) preview->processedPeak[b] = k.peak;
    v.withDry = k.withDry;
    const auto shown = picture(v);
    EXPECT_EQ(warm(shown), k.caps) << k.peak << " " << k.withDry;
    EXPECT_EQ(picture(v), shown) << k.peak;
    WaveformTraceValues bypassed = v;
    bypassed.dim = 0.62f;
    EXPECT_NE(picture(bypassed), shown) << k.peak;
    EXPECT_EQ(hits.size(), 1u);
  }
}

// The waveform's grid drawn from the view's rectangle alone: it follows the view's width and
// height, records no regions, and the same rectangle gives the same picture.
TEST(Widgets, WaveformGridFollowsTheView) {
  std::vector<HitRegion> hits;
  const auto grid = [&](float w, float h) {
    return drawnPicture([&](const DrawContext& c) { drawWaveformGrid(c, 31, 104, w, h); }, hits);
  };
  const auto wide = grid(1569, 388);
  EXPECT_EQ(hits.size(), 1u);
  EXPECT_EQ(grid(1569, 388), wide);
  EXPECT_NE(grid(796, 388), wide);
  EXPECT_NE(grid(1569, 300), wide);
}


// The signal view drawn from its values alone: every mode draws its own view in the same frame
// with the control row's four buttons, the level history without a rate shows nothing but the
// frame and the controls, and the same values give the same picture.
TEST(SignalView, EachModeIsDrawnFromItsValues) {
  std::vector<HitRegion> hits;
  const ToneView tone;
  auto preview = std::make_unique<PreviewResult>();
  for (int b = 60; b < 80; ++b) preview->dryPeak[b] = preview->processedPeak[b] = 0.5f;
  const auto picture = [&](const SignalViewValues& v) {
    return drawnPicture([&](const DrawContext& c) { drawSignalView(c, v); }, hits);
  };
  const auto count = [&](int action) {
    return std::count_if(hits.begin(), hits.end(), [&](const HitRegion& h) { return h.action == action; });
  };
  SignalViewValues base;
  base.x = 31, base.y = 104, base.w = 796, base.h = 388, base.zoom = 3;
  const auto bare = drawnPicture([&](const DrawContext& c) {
    drawSignalViewFrame(c, base.x, base.y, base.w, base.h);
    drawSignalViewControls(c, base.x, base.y, base.w, base.h, false, base.zoom);
  }, hits);
  struct Case { const char* name; SignalViewMode mode; bool rate; bool traces; };
  const Case cases[] = {
      {"effects", SignalViewMode::kFx, false, false},
      {"module", SignalViewMode::kModule, false, false},
      {"tone", SignalViewMode::kTone, true, false},
      {"history without a rate", SignalViewMode::kWaveform, false, false},
      {"history, no bins yet", SignalViewMode::kWaveform, true, false},
      {"history with traces", SignalViewMode::kWaveform, true, true},
  };
  std::vector<std::vector<unsigned char>> seen;
  for (const Case& k : cases) {
    SignalViewValues v = base;
    v.mode = k.mode;
    v.fx.focusedParam = kFxReverb;
    v.fx.values[kFxReverb] = 70.0;
    v.moduleParam = kClearVoice;
    v.moduleValue = 50.0;
    v.tone = &tone;
    v.sampleRate = k.rate ? 48000.0 : 0.0;
    v.waveform.hasRate = k.rate;
    v.waveform.hasTraces = k.traces;
    v.waveform.traces.geo = LevelGeometry{94, 730, 300, 200, 10, 157, 298};
    v.waveform.traces.source.preview = preview.get();
    v.waveform.traces.colour = IColor(255, 129, 125, 119);
    v.waveform.yc = 298;
    v.waveform.halfHeight = 157;
    const auto shown = picture(v);
    EXPECT_EQ(count(kHitViewMode), 2) << k.name;
    EXPECT_EQ(count(kHitZoom), 2) << k.name;
    EXPECT_EQ(picture(v), shown) << k.name;
    const bool onlyControls = k.mode == SignalViewMode::kWaveform && !k.rate;
    EXPECT_EQ(shown == bare, onlyControls) << k.name;
    for (const auto& other : seen) EXPECT_NE(shown, other) << k.name;
    seen.push_back(shown);
  }
}

// The fade over the history's left edge darkens most at the edge, less further in, and leaves
// the view beyond its 229 units as it was; it records no regions.
TEST(SignalView, LeftFadeDarkensTowardsTheEdge) {
  std::vector<HitRegion> hits;
  const float sx = 0.5f, sy = 0.6f;
  const auto bytes = drawnPicture([&](const DrawContext& c) {
    c.g.FillRect(IColor(255, 200, 200, 200), c.rect(0, 0, 1748, 955));
    drawWaveformLeftFade(c, 31, 104, 388);
  }, hits, 874, 573, sx, sy);
  const auto red = [&](float x, float y) {  // BGRA, 874 pixels a row
    return bytes[(static_cast<size_t>(y * sy) * 874 + static_cast<size_t>(x * sx)) * 4 + 2];
  };
  EXPECT_LT(red(36, 300), red(140, 300));
  EXPECT_LT(red(140, 300), red(250, 300));
  EXPECT_EQ(red(270, 300), 200);
  EXPECT_EQ(red(36, 100), 200);  // above the view
  EXPECT_EQ(hits.size(), 1u);
}

// The right-hand area drawn from its values alone: each section's view, the module and the
// tone view following their own inputs, nothing for a section without the area, and the same
// values give the same picture.
TEST(RightPanel, EachViewIsDrawnFromItsValues) {
  std::vector<HitRegion> hits;
  const ToneView tone;
  const auto picture = [&](const RightPanelValues& v) {
    return drawnPicture([&](const DrawContext& c) { drawRightPanel(c, v); }, hits);
  };
  const auto blank = picture(RightPanelValues{});
  struct Case { const char* name; int section, focused; RightPanelView view; int module; };
  const Case cases[] = {
      {"home", kSectionHome, kBoost, RightPanelView::kNone, 0},
      {"leveling", kSectionLeveling, kBoost, RightPanelView::kBoostCurve, 0},
      {"voice shape", kSectionVoiceShape, kTone, RightPanelView::kTone, 0},
      {"voice shape, timbre", kSectionVoiceShape, kTimbre, RightPanelView::kModule, kTimbre},
      {"clean-up", kSectionCleanUp, kDereverb, RightPanelView::kModule, kDereverb},
      {"clean-up, De-music", kSectionCleanUp, kDemusic, RightPanelView::kModule, kClearVoice},
  };
  for (const Case& k : cases) {
    RightPanelValues v;
    v.view = rightPanelView(k.section, k.focused);
    EXPECT_EQ(v.view, k.view) << k.name;
    if (v.view == RightPanelView::kModule) {
      EXPECT_EQ(rightPanelModule(k.section, k.focused), k.module) << k.name;
    }
    v.moduleParam = k.module;
    v.moduleValue = 40.0;
    v.tone = &tone;
    v.sampleRate = 48000.0;
    v.curve = boostCurveSettings(std::vector<double>(kParamCount, 0.0).data());
    const auto shown = picture(v);
    EXPECT_EQ(shown == blank, k.view == RightPanelView::kNone) << k.name;
    EXPECT_EQ(picture(v), shown) << k.name;
    EXPECT_EQ(hits.size(), 1u) << k.name;
    RightPanelValues other = v;
    other.moduleValue = 90.0;
    other.sampleRate = 22050.0;
    other.dryPeak = 0.5f;
    EXPECT_EQ(picture(other) != shown, k.view != RightPanelView::kNone) << k.name;
  }
}

// The limiter's readout shows its reduction a tenth at a time, and no sign at zero.
TEST(Widgets, AutoLimitReadoutFollowsTheReduction) {
  std::vector<HitRegion> hits;
  const auto readout = [&](double db) {
    return drawnPicture([&](const DrawContext& c) { drawAutoLimitReadout(c, db); }, hits);
  };
  EXPECT_EQ(readout(-0.02), readout(0.0));
  EXPECT_EQ(readout(-0.01), readout(0.0));
  EXPECT_NE(readout(-1.5), readout(0.0));
  EXPECT_NE(readout(-1.5), readout(-1.6));
  EXPECT_EQ(hits.size(), 1u);
}
}  // namespace
}  // namespace sorvex
