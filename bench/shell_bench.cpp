// One host block through the plug-in, loaded from the bundle like a host loads it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/vst3/hosting.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

static void BM_ProcessBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool linked = state.range(1) != 0;
  Hosting::Module module;
  if (!module.load(SORVEX_BENCH_BUNDLE)) {
    state.SkipWithError(module.error().c_str());
    return;
  }
  Hosting::HostApplication app;
  Hosting::ParameterChanges changes;
  auto* component = static_cast<IComponent*>(module.create(0, IComponent::iid));
  component->initialize(&app);
  auto* processor = Hosting::queryAs<IAudioProcessor>(component);
  ProcessSetup setup{kRealtime, kSample32, n, 48000.0};
  processor->setupProcessing(setup);
  component->setActive(true);
  processor->setProcessing(true);

  std::vector<float> inL(n), inR(n), outL(n), outR(n);
  for (int k = 0; k < n; ++k) inL[k] = inR[k] = 0.2f * std::sin(0.01f * k);
  float* ins[2] = {inL.data(), inR.data()};
  float* outs[2] = {outL.data(), outR.data()};
  AudioBusBuffers inBus{};
  inBus.numChannels = 2;
  inBus.channelBuffers32 = ins;
  AudioBusBuffers outBus{};
  outBus.numChannels = 2;
  outBus.channelBuffers32 = outs;
  ProcessContext ctx{};
  ctx.state = ProcessContext::kPlaying;
  ctx.sampleRate = 48000;
  ProcessData d{};
  d.processMode = kRealtime;
  d.symbolicSampleSize = kSample32;
  d.numSamples = n;
  d.numInputs = 1;
  d.numOutputs = 1;
  d.inputs = &inBus;
  d.outputs = &outBus;
  d.inputParameterChanges = &changes;
  d.processContext = &ctx;

  int b = 0;
  for (auto _ : state) {
    changes.clear();
    if (linked) changes.set(0, (b++ % 100) / 100.0);  // boost automation: the linked rules fire
    processor->process(d);
    ctx.projectTimeSamples += n;
    benchmark::DoNotOptimize(outL.data());
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(n) / 48000.0 * state.iterations(),
                         benchmark::Counter::kIsRate);

  processor->setProcessing(false);
  component->setActive(false);
  processor->release();
  component->terminate();
  component->release();
}
BENCHMARK(BM_ProcessBlock)->Args({64, 0})->Args({512, 0})->Args({512, 1})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
