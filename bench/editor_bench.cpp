// The editor's frames drawn offscreen, as the view draws them: a whole frame, the frame that
// follows one step of a knob drag (the drag, the frame tick, the dirty part painted), and the
// frame tick while the host plays (the history scrolled on by a tenth of a second of audio, the
// audio itself not timed), at the default window size and at twice the screen scale. "drawn" is
// the share of the window a frame paints.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "editor/editor_setup.h"
#include "editor/integrated_canvas.h"
#include "platform/vst3/hosting.h"
#include "plugin/sorvex_plugin.h"

namespace {

using namespace iplug::igraphics;
using sorvex::IntegratedCanvas;
using namespace Steinberg;
using namespace Steinberg::Vst;

double gClock = 0.0;
double benchClock() { return gClock; }

struct Editor {
  sorvex::SorvexIntegratedPOC* plugin = sorvex::makePluginInstance();
  std::unique_ptr<IGraphics> g;
  IntegratedCanvas* canvas = nullptr;

  explicit Editor(float scale) {
    plugin->initialize(nullptr);
    g = std::make_unique<IGraphics>(sorvex::kEditorWidth, sorvex::kEditorHeight, sorvex::kEditorFps, scale);
    g->LoadFont("Sorvex", "DejaVu Sans");
    canvas = static_cast<IntegratedCanvas*>(
        g->AttachControl(new IntegratedCanvas(plugin, g->GetBounds(), {}, {}, {}, {})));
    g->Draw();
    for (int i = 0; i < 3; ++i) tick();  // the first ticks see the scene for the first time
  }
  ~Editor() {
    g.reset();
    plugin->terminate();
    plugin->release();
  }
  bool tick() {
    g->OnGUIIdle();
    return g->DrawDirty();
  }
  // The share of the window the last frame painted (the union of its rectangles).
  double drawnShare() const {
    const int w = g->Width(), h = g->Height();
    std::vector<char> painted(static_cast<size_t>(w) * h, 0);
    for (const IRECT& r : g->DrawnRects()) {
      for (int y = std::max(0, static_cast<int>(r.T)); y < std::min(h, static_cast<int>(std::ceil(r.B))); ++y) {
        for (int x = std::max(0, static_cast<int>(r.L)); x < std::min(w, static_cast<int>(std::ceil(r.R))); ++x) {
          painted[static_cast<size_t>(y) * w + x] = 1;
        }
      }
    }
    return static_cast<double>(std::count(painted.begin(), painted.end(), 1)) / painted.size();
  }
};

void BM_WholeFrame(benchmark::State& state) {
  Editor e(static_cast<float>(state.range(0)));
  for (auto _ : state) {
    e.g->SetAllControlsDirty();
    e.g->Draw();
  }
  state.counters["drawn"] = e.drawnShare();
}

// One drag step of parameter range(1)'s knob on the home panel, moved up and down by turns so
// that every step changes its value.
void BM_KnobDragFrame(benchmark::State& state) {
  Editor e(static_cast<float>(state.range(0)));
  const int param = static_cast<int>(state.range(1));
  const sorvex::HitRegion* knob = nullptr;
  for (const sorvex::HitRegion& r : e.canvas->hitList()) {
    if (r.action == sorvex::kHitDrag && r.value == param) knob = &r;
  }
  if (!knob) {
    state.SkipWithError("no knob of that parameter on the home panel");
    return;
  }
  const float x = 0.5f * (knob->left + knob->right), y = 0.5f * (knob->top + knob->bottom);
  e.g->OnMouseDown(x, y, {});
  e.tick();
  float step = -3.f;
  for (auto _ : state) {
    step = -step;
    e.g->OnMouseDrag(x, y - step, 0.f, step, {});
    e.tick();
  }
  state.counters["drawn"] = e.drawnShare();
  e.g->OnMouseUp(x, y, {});
}

// One frame tick while the host plays speech-like audio (a tone whose level moves between quiet
// and loud passages): each tick follows a tenth of a second of audio on a clock that moves on as
// much (more than the history's scroll interval), so that every tick scrolls the history and
// draws the signal view and the meters.
void BM_PlayingFrame(benchmark::State& state) {
  Editor e(static_cast<float>(state.range(0)));
  gClock = IntegratedCanvas::steadyClock();  // on from the ticks the editor has seen
  e.canvas->setClock(&benchClock);
  auto* processor = static_cast<IAudioProcessor*>(e.plugin);
  ProcessSetup setup{kRealtime, kSample32, 1024, 48000.0};
  if (processor->setupProcessing(setup) != kResultOk) {
    state.SkipWithError("no processing at 48 kHz");
    return;
  }
  static_cast<IComponent*>(e.plugin)->setActive(true);
  processor->setProcessing(true);
  constexpr int n = 600;  // eight blocks a tick
  std::vector<float> inL(n), inR(n), outL(n), outR(n);
  Hosting::BlockRecord block(48000.0);
  int64_t position = 0;
  const auto play = [&](int blocks) {
    for (int b = 0; b < blocks; ++b) {
      for (int k = 0; k < n; ++k, ++position) {
        const float level = (position / 30000) % 3 == 0 ? 0.04f : 0.35f;
        inL[k] = inR[k] = level * std::sin(0.031f * static_cast<float>(position)) *
                          (0.6f + 0.4f * std::sin(0.0007f * static_cast<float>(position)));
      }
      float* ins[2] = {inL.data(), inR.data()};
      float* outs[2] = {outL.data(), outR.data()};
      processor->process(block.fill(ins, 2, outs, 2,
                                    {.frames = n, .mode = kRealtime, .playing = true, .position = position - n}));
    }
  };
  play(16 * 80);  // sixteen seconds: the widest window full
  for (int i = 0; i < 3; ++i) {
    gClock += 0.1;
    e.tick();
  }
  for (auto _ : state) {
    state.PauseTiming();
    play(8);
    gClock += 0.1;
    state.ResumeTiming();
    e.tick();
  }
  state.counters["drawn"] = e.drawnShare();
  processor->setProcessing(false);
  static_cast<IComponent*>(e.plugin)->setActive(false);
}

}  // namespace

BENCHMARK(BM_WholeFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnobDragFrame)
    ->Args({1, sorvex::kDereverb})
    ->Args({2, sorvex::kDereverb})
    ->Args({1, sorvex::kBoost})
    ->Args({2, sorvex::kBoost})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayingFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
