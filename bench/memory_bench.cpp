// Memory of plug-in instances loaded from the bundle the way a host loads them, editors never
// opened: one or eight instances, each set up at 48 kHz stereo in blocks of 512, started, and
// played for 60 s of audio paced to the wall clock, as a host plays in real time.
//
//   BM_InstancesRss/N   counters, in MiB: created_per_instance (resident memory added by
//                       creating, setting up and starting an instance, after its worker has
//                       loaded the model), played_per_instance (added after the 60 s), and
//                       peak (the process's resident high-water mark, everything included).
//
// Run one case per process (--benchmark_filter), so that neither sees what the other left.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/vst3/hosting.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// A line "Name:   1234 kB" of /proc/self/status, in MiB.
double statusMiB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0.0;
}

void BM_InstancesRss(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  constexpr int kBlock = 512;
  constexpr double kRate = 48000.0;
  Hosting::Module module;
  if (!module.load(SORVEX_BENCH_BUNDLE)) {
    state.SkipWithError(module.error().c_str());
    return;
  }
  for (auto _ : state) {
    const double before = statusMiB("VmRSS");
    std::vector<std::unique_ptr<Hosting::PluginInstance>> plugins;
    for (int i = 0; i < count; ++i) {
      plugins.push_back(std::make_unique<Hosting::PluginInstance>(module));
      if (!plugins.back()->ok()) {
        state.SkipWithError("the bundle did not create a plug-in instance");
        return;
      }
      plugins.back()->setup(kRate, kBlock);
      plugins.back()->start();
    }
    // The workers load the model on their own threads.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double created = statusMiB("VmRSS");

    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    Hosting::BlockRecord block(kRate);
    const int blocks = static_cast<int>(60.0 * kRate / kBlock);
    const auto period = std::chrono::duration<double>(kBlock / kRate);
    auto due = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b) {
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(due);
      for (int k = 0; k < kBlock; ++k) {
        const double t = (b * kBlock + k) / kRate;
        inL[k] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * 220.0 * t));
        inR[k] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * 330.0 * t));
      }
      for (auto& p : plugins) {
        p->processor->process(block.fill(ins, 2, outs, 2,
                                         {.frames = kBlock, .position = Vst::TSamples(b) * kBlock}));
      }
    }
    const double played = statusMiB("VmRSS");
    state.counters["created_per_instance"] = (created - before) / count;
    state.counters["played_per_instance"] = (played - created) / count;
    state.counters["peak"] = statusMiB("VmHWM");
    for (auto& p : plugins) p->stop();
  }
}
BENCHMARK(BM_InstancesRss)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
