// TimbreStage::process over one second of stereo audio at 48 kHz, one sample per call as the
// chain drives it, at a shift of +1 (every envelope step runs), at 0 (the shifter still runs,
// without envelope steps) and while the stage is off. The "realtime" counter is seconds of audio
// processed per second of time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/stages/timbre_stage.h"

namespace {

using namespace sorvex;

void BM_TimbreSecondAt48k(benchmark::State& state) {
  const float value = static_cast<float>(state.range(0));
  const bool enabled = state.range(1) != 0;
  auto stage = std::make_unique<TimbreStage>();
  stage->prepare(48000.0);
  std::vector<float> inL(48000), inR(48000);
  for (size_t i = 0; i < inL.size(); ++i) {
    inL[i] = 0.3f * std::sin(0.0262f * i) + 0.01f * std::sin(0.7f * i);
    inR[i] = 0.3f * std::sin(0.029f * i);
  }
  const StageControl c{enabled, value, false};
  // Past the start-up, so every hop is a steady one.
  for (int warm = 0; warm < 2; ++warm) {
    for (size_t i = 0; i < inL.size(); ++i) {
      float l = inL[i], r = inR[i], rl = 0.0f, rr = 0.0f;
      stage->process(l, r, rl, rr, c);
    }
  }
  float sink = 0.0f;
  for (auto _ : state) {
    for (size_t i = 0; i < inL.size(); ++i) {
      float l = inL[i], r = inR[i], rl = l, rr = r;
      stage->process(l, r, rl, rr, c);
      sink += l;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TimbreSecondAt48k)
    ->ArgsProduct({{1, 0}, {1}})
    ->Args({0, 0})
    ->ArgNames({"shift", "on"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
