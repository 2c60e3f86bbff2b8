// What an input redraws: for a table of inputs (knob drags of each kind, the boost fader, wheel
// steps, a double-click reset, switch clicks, hover in and out, a highlight running out, the
// host's automation), the frames the editor draws only in part, each over the picture before
// it, end in the same pixels as the whole frame drawn from scratch, at the default size and at
// twice the screen scale (but for gradients rounding a level differently inside a clip, below).
// The clock stands still, so that the animations show one moment in both.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "editor/editor_setup.h"
#include "editor/integrated_canvas.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {
namespace {

using namespace iplug::igraphics;

double gClock = 1000.0;
double stoppedClock() { return gClock; }

// What the pointer does, at the middle of the region (action, value) or at a design point.
// kHost: the host sets parameter value to x (normalised); kWait: the clock moves on x seconds.
enum class Act { kDown, kDrag, kUp, kWheel, kDoubleClick, kOver, kOut, kWait, kHost };
struct Step {
  Act act;
  int action = -1, value = 0;  // the region under the pointer; action < 0: the design point
  float x = 0.f, y = 0.f;      // the design point, or the drag's step (y) and the wheel's (x)
};
Step on(Act act, int action, int value, float arg = 0.f) { return Step{act, action, value, arg, arg}; }
Step at(Act act, float x, float y) { return Step{act, -1, 0, x, y}; }

struct Case {
  const char* name;
  int section;
  std::vector<Step> steps;
  bool partial;  // every frame after the first input is drawn in part
};

// Down on a knob (or a value box), three drag steps up and down, up.
std::vector<Step> drag(int action, int value) {
  return {on(Act::kDown, action, value), on(Act::kDrag, action, value, -6.f),
          on(Act::kDrag, action, value, 2.f), on(Act::kDrag, action, value, -9.f),
          on(Act::kUp, action, value)};
}

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"home knob", kSectionHome, drag(kHitDrag, kDereverb), true},
      {"home boost, with its linked parameters", kSectionHome, drag(kHitDrag, kBoost), true},
      {"boost fader, fine", kSectionHome, drag(kHitBoostFader, 0), true},
      {"value text drag", kSectionHome, drag(kHitValueDrag, kDeess), true},
      {"wheel on tone, with the EQ it sets", kSectionHome,
       {on(Act::kWheel, kHitDrag, kTone, 3.f), on(Act::kWheel, kHitDrag, kTone, -1.f)}, true},
      {"double-click reset", kSectionHome,
       {on(Act::kWheel, kHitDrag, kDeclip, 5.f), on(Act::kDoubleClick, kHitDrag, kDeclip)}, true},
      {"switch click", kSectionHome, {on(Act::kDown, kHitToggle, kDehumOn), on(Act::kUp, kHitToggle, kDehumOn)}, true},
      {"round button click", kSectionHome, {on(Act::kDown, kHitToggle, kWindOn)}, true},
      {"hover in and out", kSectionHome, {at(Act::kOver, 150, 300), at(Act::kOver, 600, 300), at(Act::kOut, 0, 0)}, true},
      {"highlight running out", kSectionHome, {on(Act::kWheel, kHitDrag, kDeess, 2.f), at(Act::kWait, 3, 0)}, true},
      {"scoop, shown beyond its buttons", kSectionHome, {on(Act::kDown, kHitScoop, 1)}, false},
      {"host automation", kSectionHome,
       {Step{Act::kHost, -1, kDeess, 0.4f}, Step{Act::kHost, -1, kLevelerOn, 1.f}}, true},
      {"leveling knob and right panel", kSectionLeveling, drag(kHitDrag, kThreshold), true},
      {"leveling value box", kSectionLeveling, drag(kHitValueDrag, kGateThreshold), true},
      {"leveling boost and its curve", kSectionLeveling, drag(kHitDrag, kBoost), true},
      {"voice shape knob and tone view", kSectionVoiceShape, drag(kHitDrag, kEqLow), true},
      {"clean-up knob", kSectionCleanUp, drag(kHitDrag, kWind), true},
      {"effects knob", kSectionFx, drag(kHitDrag, kFxReverb), true},
      {"effects compact knob", kSectionFx, drag(kHitDrag, kFxDecay), true},
  };
  return out;
}

struct Editor {
  SorvexIntegratedPOC* plugin = makePluginInstance();
  std::unique_ptr<IGraphics> g;
  IntegratedCanvas* canvas = nullptr;

  explicit Editor(float scale) {
    plugin->initialize(nullptr);
    g = std::make_unique<IGraphics>(kEditorWidth, kEditorHeight, kEditorFps, scale);
    EXPECT_TRUE(g->LoadFont("Sorvex", "DejaVu Sans"));
    g->EnableMouseOver(true);
    canvas = static_cast<IntegratedCanvas*>(
        g->AttachControl(new IntegratedCanvas(plugin, g->GetBounds(), {}, {}, {}, {})));
    canvas->setClock(&stoppedClock);
    g->Draw();
  }
  ~Editor() {
    g.reset();
    plugin->terminate();
    plugin->release();
  }
  // One frame tick: whether it drew, whole or in part.
  enum Frame { kNothing, kPart, kWhole };
  Frame tick() {
    g->OnGUIIdle();
    if (!g->DrawDirty()) return kNothing;
    return g->DrawnRects().size() == 1 && g->DrawnRects()[0] == g->GetBounds() ? kWhole : kPart;
  }
  const HitRegion* find(int action, int value) const {
    for (const HitRegion& r : canvas->hitList()) {
      if (r.action == action && r.value == value) return &r;
    }
    return nullptr;
  }
  void click(int action, int value) {
    const HitRegion* r = find(action, value);
    ASSERT_NE(r, nullptr);
    const float x = 0.5f * (r->left + r->right), y = 0.5f * (r->top + r->bottom);
    g->OnMouseDown(x, y, {});
    g->OnMouseUp(x, y, {});
    tick();
  }
  void act(const Step& s) {
    float x = s.x * canvas->sx(), y = s.y * canvas->sy();
    if (s.action >= 0) {
      const HitRegion* r = find(s.action, s.value);
      ASSERT_NE(r, nullptr) << s.action << " " << s.value;
      x = 0.5f * (r->left + r->right);
      y = 0.5f * (r->top + r->bottom);
    }
    switch (s.act) {
      case Act::kDown: g->OnMouseDown(x, y, {}); break;
      case Act::kDrag: g->OnMouseDrag(x, y, 0.f, s.y, {}); break;
      case Act::kUp: g->OnMouseUp(x, y, {}); break;
      case Act::kWheel: g->OnMouseWheel(x, y, {}, s.x); break;
      case Act::kDoubleClick: g->OnMouseDblClick(x, y, {}); break;
      case Act::kOver: g->OnMouseOver(x, y, {}); break;
      case Act::kOut: g->OnMouseOut(); break;
      case Act::kWait: gClock += s.x; break;
      case Act::kHost: plugin->GetParam(s.value)->SetNormalized(s.x); break;
    }
  }
  std::vector<unsigned char> pixels() const {
    cairo_surface_t* s = g->Surface();
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    return std::vector<unsigned char>(d, d + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
  }
  // The whole frame from scratch: a size change of a pixel and back makes every layer stale.
  std::vector<unsigned char> wholeFrame() {
    const float scale = g->GetScreenScale();
    g->Resize(g->Width() + 1, g->Height(), scale);
    g->Resize(g->Width() - 1, g->Height(), scale);
    g->Draw();
    return pixels();
  }
};

// How the partial picture differs from the whole one: the pixels that differ, and by how much
// at most in one channel.
struct Difference {
  int pixels = 0, worst = 0;
};
Difference compare(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  Difference d;
  for (size_t i = 0; i + 3 < a.size(); i += 4) {
    int w = 0;
    for (size_t c = 0; c < 4; ++c) w = std::max(w, std::abs(a[i + c] - b[i + c]));
    if (w > 0) ++d.pixels;
    d.worst = std::max(d.worst, w);
  }
  return d;
}

// everyStep: each step's frame is compared (and the whole frame drawn then is what the next step
// draws over); else only the last, the partial frames of all steps drawn each over the other.
void runCases(float scale, bool everyStep) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(std::string(k.name) + " at scale " + std::to_string(scale));
    Editor e(scale);
    if (k.section != kSectionHome) e.click(kHitSection, k.section);
    ASSERT_EQ(e.canvas->openSection(), k.section);
    for (int i = 0; i < 3; ++i) e.tick();  // the first ticks see the scene for the first time
    int parts = 0, wholes = 0;
    for (size_t i = 0; i < k.steps.size(); ++i) {
      SCOPED_TRACE("after step " + std::to_string(i));
      e.act(k.steps[i]);
      const Editor::Frame f = e.tick();
      parts += f == Editor::kPart;
      wholes += f == Editor::kWhole;
      if (!everyStep && i + 1 < k.steps.size()) continue;
      const std::vector<unsigned char> partial = e.pixels();
      const Difference d = compare(partial, e.wholeFrame());
      // The one difference a clip makes: Cairo (pixman) evaluates a diagonal gradient (the
      // background, the panels' frames) step by step along each row of pixels it fills, and a
      // row cut by a clip starts at the clip's edge rather than at the shape's, so a few pixels
      // of a gradient round one level of 255 the other way. A stale pixel is another colour.
      EXPECT_LE(d.worst, 1);
      EXPECT_LE(d.pixels, static_cast<int>(partial.size() / 4 / 10000)) << "worst " << d.worst;
    }
    if (k.partial) {
      EXPECT_EQ(wholes, 0);
      EXPECT_GT(parts, 0);
    } else {
      EXPECT_GT(wholes, 0);
    }
  }
}

TEST(PartialFrames, EqualTheWholeFrameAtTheDefaultSize) { runCases(1.f, true); }
TEST(PartialFrames, EqualTheWholeFrameAtTwiceTheScreenScale) { runCases(2.f, false); }

}  // namespace
}  // namespace sorvex
