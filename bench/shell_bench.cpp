// One host block through the plug-in, loaded from the bundle like a host loads it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/vst3/hosting.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

// Times one process call on a plug-in instance created from a bundle. Buffers, setup and start
// come before the loop, so an iteration holds little beyond the optional parameter change and the
// call itself. The position grows by n after each block, which presents the blocks as one
// continuous stream.
static void BM_ProcessBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool linked = state.range(1) != 0;
  Hosting::Module module;
  if (!module.load(SORVEX_BENCH_BUNDLE)) {
    state.SkipWithError(module.error().c_str());
    return;
  }
  Hosting::PluginInstance plugin(module);
  if (!plugin.ok()) {
    state.SkipWithError("the bundle did not create a plug-in instance");
    return;
  }
  Hosting::ParameterChanges changes;
  plugin.setup(48000.0, n);
  plugin.start();

  std::vector<float> inL(n), inR(n), outL(n), outR(n);
  for (int k = 0; k < n; ++k) inL[k] = inR[k] = 0.2f * std::sin(0.01f * k);
  float* ins[2] = {inL.data(), inR.data()};
  float* outs[2] = {outL.data(), outR.data()};
  Hosting::BlockRecord block(48000.0);

  int b = 0;
  TSamples position = 0;
  for (auto _ : state) {
    changes.clear();
    // b % 100 steps the value from 0.00 to 0.99 and then back to 0, so it differs in each
    // successive block.
    if (linked) changes.set(0, (b++ % 100) / 100.0);  // boost automation: the linked rules fire
    plugin.processor->process(
        block.fill(ins, 2, outs, 2, {.frames = n, .position = position, .changes = &changes}));
    position += n;
    benchmark::DoNotOptimize(outL.data());
  }
  // A block of 512 frames stands for about 10.7 ms of audio; a result above 1 is faster than real
  // time.
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(n) / 48000.0 * state.iterations(),
                         benchmark::Counter::kIsRate);

  plugin.stop();
}
BENCHMARK(BM_ProcessBlock)->Args({64, 0})->Args({512, 0})->Args({512, 1})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
