// The signal view and the level meters on a canvas drawn offscreen: the preview requests while
// playback is stopped, every reader of the chain's rings (history, block statistics, preview)
// drawing while an audio thread runs the plug-in, and the kept underlays giving the picture drawn
// from scratch while the history scrolls.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "editor/integrated_canvas.h"
#include "platform/vst3/hosting.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {
namespace {

using namespace iplug::igraphics;
using namespace Steinberg;
using namespace Steinberg::Vst;

struct SignalViewTest : ::testing::Test {
  SorvexIntegratedPOC* plugin = nullptr;
  Hosting::HostApplication app;
  IGraphics g{1050, 573, 60};
  IntegratedCanvas* canvas = nullptr;

  void SetUp() override {
    plugin = makePluginInstance();
    ASSERT_EQ(kResultOk, static_cast<IComponent*>(plugin)->initialize(&app));
    ASSERT_TRUE(g.LoadFont("Sorvex", "DejaVu Sans"));
    canvas = static_cast<IntegratedCanvas*>(
        g.AttachControl(new IntegratedCanvas(plugin, g.GetBounds(), {}, {}, {}, {}), 100));
  }
  void TearDown() override {
    static_cast<IComponent*>(plugin)->terminate();
    plugin->release();
  }
  void prepare() {
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    ASSERT_EQ(kResultOk, static_cast<IAudioProcessor*>(plugin)->setupProcessing(setup));
    static_cast<IComponent*>(plugin)->setActive(true);
    static_cast<IAudioProcessor*>(plugin)->setProcessing(true);
  }
  void finish() {
    static_cast<IAudioProcessor*>(plugin)->setProcessing(false);
    static_cast<IComponent*>(plugin)->setActive(false);
  }
};

TEST_F(SignalViewTest, WhileStoppedOneChangeSendsOneRequest) {
  prepare();
  g.Draw();
  EXPECT_EQ(canvas->signalView().requestsSent, 1u);  // the first frame asks at once
  for (int i = 0; i < 5; ++i) g.Draw();
  EXPECT_EQ(canvas->signalView().requestsSent, 1u);

  iplug::IParam* threshold = plugin->GetParam(kThreshold);
  threshold->Set(threshold->Value() - 6.0);
  for (int i = 0; i < 5; ++i) g.Draw();
  EXPECT_EQ(canvas->signalView().requestsSent, 2u);

  plugin->GetParam(kGateOn)->Set(1.0);  // a toggle counts too
  for (int i = 0; i < 5; ++i) g.Draw();
  EXPECT_EQ(canvas->signalView().requestsSent, 3u);
  finish();
}

TEST_F(SignalViewTest, ReadersDrawWhileTheAudioThreadWrites) {
  prepare();
  plugin->GetParam(kLevelerOn)->Set(1.0);  // the preview renders a leveler
  // De-music held by a drag: the lane reads the bins' host times and the bridge too.
  plugin->GetParam(kCleanupOn)->Set(1.0);
  plugin->GetParam(kDemusic)->Set(60.0);
  g.Draw();
  const HitRegion* knob = nullptr;
  for (const HitRegion& r : canvas->hitList()) {
    if (r.action == kHitDrag && r.value == kDemusic) knob = &r;
  }
  ASSERT_NE(knob, nullptr);
  const float kx = 0.5f * (knob->left + knob->right), ky = 0.5f * (knob->top + knob->bottom);
  g.OnMouseDown(kx, ky, IMouseMod{true});
  ASSERT_EQ(canvas->draggedParam(), kDemusic);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    constexpr int n = 512;
    std::vector<float> inL(n), inR(n), outL(n), outR(n);
    Hosting::BlockRecord block(48000.0);
    int phase = 0;
    for (int b = 0; b < 200; ++b) {
      const float level = (b / 80) % 2 ? 0.3f : 0.05f;  // quiet and loud passages of 0.85 s
      for (int k = 0; k < n; ++k, ++phase) inL[k] = inR[k] = level * std::sin(phase * 0.03f);
      float* ins[2] = {inL.data(), inR.data()};
      float* outs[2] = {outL.data(), outR.data()};
      ProcessData& d = block.fill(ins, 2, outs, 2,
                                  {.frames = n, .mode = kRealtime, .playing = true,
                                   .position = static_cast<TSamples>(b) * n});
      static_cast<IAudioProcessor*>(plugin)->process(d);
    }
    done.store(true, std::memory_order_release);
  });
  int frames = 0;
  while (!done.load(std::memory_order_acquire)) {
    g.Draw();
    ++frames;
  }
  audio.join();
  g.Draw();
  g.OnMouseUp(kx, ky, IMouseMod{true});
  EXPECT_GT(canvas->signalView().requestsSent, 1u);  // a request while audio arrived
  EXPECT_GT(canvas->levelMeters().hold[0], -60.0f);  // the meters moved
  EXPECT_GT(plugin->chain().meters().history().entryCount.load(), 100u);
  EXPECT_GT(frames, 0);

  // Once a render for these settings is back, the summary holds the quiet (0.05) and loud (0.3)
  // passages; any knob change starts the held summary again.
  for (int i = 0; i < 1000 && !canvas->signalView().heldPresent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g.Draw();
  }
  const SignalViewState& v = canvas->signalView();
  ASSERT_TRUE(v.heldPresent);
  EXPECT_NEAR(v.held.quietBefore, 20 * std::log10(0.05f), 1.0);
  EXPECT_NEAR(v.held.loudBefore, 20 * std::log10(0.3f), 1.0);
  iplug::IParam* ratio = plugin->GetParam(kRatio);
  ratio->Set(ratio->Value() + 1.0);
  g.Draw();
  EXPECT_FALSE(v.heldPresent);
  EXPECT_TRUE(v.smoothed.valid);  // the last values stay in view until new ones are held
  finish();
}

double gClock = 1000.0;
double testClock() { return gClock; }

// A canvas of its own at a screen scale, for the fixture's plug-in.
struct ScaledView {
  std::unique_ptr<IGraphics> g;
  IntegratedCanvas* canvas = nullptr;

  ScaledView(SorvexIntegratedPOC* plugin, float scale)
      : g(std::make_unique<IGraphics>(1050, 573, 60, scale)) {
    EXPECT_TRUE(g->LoadFont("Sorvex", "DejaVu Sans"));
    canvas = static_cast<IntegratedCanvas*>(
        g->AttachControl(new IntegratedCanvas(plugin, g->GetBounds(), {}, {}, {}, {})));
    canvas->setClock(&testClock);
    g->Draw();
  }
  void tick(double seconds) {
    gClock += seconds;
    g->OnGUIIdle();
    g->DrawDirty();
  }
  void press(int action, int value, float wheel = 0.f) {
    for (const HitRegion& r : canvas->hitList()) {
      if (r.action != action || r.value != value) continue;
      const float x = 0.5f * (r.left + r.right), y = 0.5f * (r.top + r.bottom);
      if (wheel != 0.f) {
        g->OnMouseWheel(x, y, {}, wheel);
      } else {
        g->OnMouseDown(x, y, {});
        g->OnMouseUp(x, y, {});
      }
      tick(0.0);
      return;
    }
    ADD_FAILURE() << "no region " << action << " " << value;
  }
  std::vector<unsigned char> pixels() const {
    cairo_surface_t* s = g->Surface();
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    return std::vector<unsigned char>(d, d + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
  }
};

// Speech-like blocks on the test's thread: a tone whose level moves between quiet and loud.
void play(SorvexIntegratedPOC* plugin, int blocks, int64_t& position) {
  constexpr int n = 480;
  std::vector<float> inL(n), inR(n), outL(n), outR(n);
  Hosting::BlockRecord block(48000.0);
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < n; ++k) {
      const int64_t t = position + k;
      const float level = (t / 20000) % 3 == 0 ? 0.04f : 0.5f;
      inL[k] = inR[k] = level * std::sin(0.031f * static_cast<float>(t));
    }
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    static_cast<IAudioProcessor*>(plugin)->process(
        block.fill(ins, 2, outs, 2, {.frames = n, .mode = kRealtime, .playing = true, .position = position}));
    position += n;
  }
}

// The frame that scrolled the history over kept underlays (the background and the signal view's
// frame and grid, drawn once), partly drawn over the frame before it, against every pixel drawn
// from scratch: the same picture, but for the level of a gradient's rounding inside a clip (as
// between partial and whole frames), for each view the signal view shows, at both scales. The
// underlay is drawn again only when the view changes, never while the history scrolls.
TEST_F(SignalViewTest, KeptUnderlaysGiveThePictureDrawnFromScratch) {
  prepare();
  struct Scene {
    const char* name;
    int section;
    int action, value;  // the input that chooses the view, given times; none when action < 0
    float wheel;
    int times;
    bool history;  // the level history, drawn from the preview
  };
  const Scene scenes[] = {
      {"history, 16 s", kSectionHome, -1, 0, 0.f, 0, true},
      {"history, 8 s", kSectionHome, kHitZoom, 1, 0.f, 1, true},
      {"history, 2 s", kSectionHome, kHitZoom, 1, 0.f, 2, true},
      {"module view", kSectionHome, kHitDrag, kDereverb, 2.f, 1, false},
      {"tone view", kSectionHome, kHitViewMode, 1, 0.f, 1, false},
      {"history beside the right panel", kSectionVoiceShape, kHitViewMode, 0, 0.f, 1, true},
      {"effects picture", kSectionFx, kHitDrag, kFxReverb, 2.f, 1, false},
  };
  int64_t position = 0;
  const auto& history = plugin->chain().meters().history();
  for (float scale : {1.f, 2.f}) {
    ScaledView view(plugin, scale);
    for (const Scene& k : scenes) {
      SCOPED_TRACE(std::string(k.name) + " at scale " + std::to_string(scale));
      if (view.canvas->openSection() != k.section && view.canvas->openSection() != kSectionHome) {
        view.press(kHitSection, kSectionHome);
      }
      if (view.canvas->openSection() != k.section) view.press(kHitSection, k.section);
      for (int i = 0; i < k.times; ++i) view.press(k.action, k.value, k.wheel);
      const int underlays = view.canvas->signalUnderlayDraws();
      // The history scrolls on, a tick after each 40 ms of audio; each tick is due to draw it (the
      // clock moves on by more than the scroll's interval).
      for (int i = 0; i < 3; ++i) {
        play(plugin, 4, position);
        view.tick(0.1);
      }
      EXPECT_LE(view.canvas->signalUnderlayDraws(), underlays + 1);  // at most once, for a new view
      // The preview of the whole history taken and drawn, so that both frames show it.
      const SignalViewState& v = view.canvas->signalView();
      for (int i = 0; i < 2000 && k.history && !(v.haveResult && v.lastPreview.binCount == history.entryCount.load()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        view.tick(0.0);
      }
      view.tick(0.1);
      view.tick(0.0);
      if (k.history) {
        // The summary's pills glide toward their levels on each frame that draws the view, and
        // stop being drawn a little short of them; the frame from scratch would move them on. So
        // the frames over the kept layers are drawn whole here until the pills have arrived.
        for (int i = 0; i < 20; ++i) {  // a third of the way each: to a thousandth of the gap
          gClock += 0.1;
          view.g->SetAllControlsDirty();
          view.g->Draw();
        }
      }
      const std::vector<unsigned char> kept = view.pixels();
      view.canvas->setCachedUnderlays(false);
      view.g->SetAllControlsDirty();
      view.g->Draw();
      const std::vector<unsigned char> fresh = view.pixels();
      view.canvas->setCachedUnderlays(true);
      // The level meters and the boost fader are left out: they are drawn again when a level
      // moves by a tenth of a dB, so a frame may show them a little behind.
      const float sx = view.canvas->sx(), sy = view.canvas->sy();
      const IRECT left[] = {IRECT(1607 * sx, 96 * sy, 1748 * sx, 496 * sy),
                            IRECT(1350 * sx, 628 * sy, 1655 * sx, 884 * sy)};
      const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(view.g->Surface())) / 4;
      int differing = 0, worst = 0;
      for (size_t i = 0; i + 3 < kept.size(); i += 4) {
        const float px = static_cast<float>((i / 4) % stride) / scale;
        const float py = static_cast<float>((i / 4) / stride) / scale;
        if (std::any_of(std::begin(left), std::end(left), [&](const IRECT& r) { return r.Contains(px, py); })) continue;
        int w = 0;
        for (size_t c = 0; c < 4; ++c) w = std::max(w, std::abs(kept[i + c] - fresh[i + c]));
        differing += w > 0;
        worst = std::max(worst, w);
      }
      EXPECT_LE(worst, 1);
      EXPECT_LE(differing, static_cast<int>(kept.size() / 4 / 10000)) << "worst " << worst;
    }
  }
  finish();
}

}  // namespace
}  // namespace sorvex
