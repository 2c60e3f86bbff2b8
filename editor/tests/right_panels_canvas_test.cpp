// The right-hand display area on the canvas: which panel each section shows, and the tone view
// computing once per change of the ring count or the settings, not once per frame.

#include <gtest/gtest.h>

#include "editor/integrated_canvas.h"
#include "platform/vst3/hosting.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {
namespace {

using namespace iplug::igraphics;
using namespace Steinberg;
using namespace Steinberg::Vst;

struct RightPanelsTest : ::testing::Test {
  SorvexIntegratedPOC* plugin = nullptr;
  IGraphics g{1050, 573, 60};
  IntegratedCanvas* canvas = nullptr;

  void SetUp() override {
    plugin = makePluginInstance();
    plugin->initialize(nullptr);
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    ASSERT_EQ(kResultOk, static_cast<IAudioProcessor*>(plugin)->setupProcessing(setup));
    ASSERT_TRUE(g.LoadFont("Sorvex", "DejaVu Sans"));
    canvas = static_cast<IntegratedCanvas*>(
        g.AttachControl(new IntegratedCanvas(plugin, g.GetBounds(), {}, {}, {}, {}), 100));
  }
  void TearDown() override {
    plugin->terminate();
    plugin->release();
  }
  void openSection(int s) {
    g.Draw();
    for (const HitRegion& r : canvas->hitList()) {
      if (r.action == kHitSection && r.value == s) {
        g.OnMouseDown(r.left + 1, r.top + 1, IMouseMod{});
        g.OnMouseUp(r.left + 1, r.top + 1, IMouseMod{});
        break;
      }
    }
    ASSERT_EQ(canvas->openSection(), s);
  }
};

TEST_F(RightPanelsTest, VoiceShapeShowsTheToneViewUnlessTimbreIsFocused) {
  openSection(2);
  const ToneView& tone = canvas->toneView();
  EXPECT_EQ(tone.spectrumComputations(), 0);  // the home panel has no tone view
  g.Draw();
  g.Draw();  // stopped: nothing new in the ring, nothing changed
  EXPECT_EQ(tone.spectrumComputations(), 1);
  EXPECT_EQ(tone.responseComputations(), 1);

  plugin->GetParam(kEqHigh)->Set(6.0);  // a knob moves while stopped
  g.Draw();
  EXPECT_EQ(tone.spectrumComputations(), 2);
  EXPECT_EQ(tone.responseComputations(), 2);

  canvas->focusParameter(kTimbre);  // the Timbre visualisation takes the panel
  plugin->GetParam(kEqHigh)->Set(3.0);
  g.Draw();
  EXPECT_EQ(tone.responseComputations(), 2);
}

TEST_F(RightPanelsTest, LevelingAndCleanUpDrawTheirOwnPanels) {
  for (int s : {1, 3}) {
    openSection(s);
    for (int p : {kClearVoice, kDereverb, kDeclip, kDehum, kDeclick, kWind, kDebreath, kDeplosive,
                  kDeess, kDemusic}) {
      canvas->focusParameter(p);
      g.Draw();
    }
    EXPECT_EQ(canvas->toneView().spectrumComputations(), 0) << s;
    const HitRegion* close = nullptr;
    for (const HitRegion& r : canvas->hitList()) {
      if (r.action == kHitSection && r.value == 0) close = &r;
    }
    ASSERT_NE(close, nullptr);
    g.OnMouseDown(close->left + 1, close->top + 1, IMouseMod{});
    g.OnMouseUp(close->left + 1, close->top + 1, IMouseMod{});
  }
}

}  // namespace
}  // namespace sorvex
