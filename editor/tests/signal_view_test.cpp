// The signal view and the level meters on a canvas drawn offscreen: the preview requests while
// playback is stopped, and every reader of the chain's rings (history, block statistics,
// preview) drawing while an audio thread runs the plug-in.

#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <cmath>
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

}  // namespace
}  // namespace sorvex
