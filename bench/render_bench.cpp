// Offline rendering of 60 s of 48 kHz stereo through the built bundle, as sorvex-render does it:
// with Duvav Ezeve on at clear_voice 100 (targets: at most 4 s of wall time) and with every parameter at its
// default (at most 1.5 s). Time is wall time; CPU is the whole process's CPU time, worker
// threads included. SORVEX_RENDER_BUNDLE overrides the bundle.

#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tools/render/render_host.h"

namespace {

// Writes 60 s of a gliding harmonic voice with syllable bursts over noise, once per process.
const std::string& inputFile() {
  static const std::string* path = [] {
    auto* p = new std::string("/tmp/sorvex-render-bench-" + std::to_string(getpid()) + ".wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p->c_str(), SFM_WRITE, &info);
    const int64_t frames = 60 * 48000;
    std::vector<float> x(static_cast<size_t>(frames) * 2);
    double phase = 0.0;
    uint32_t seed = 1;
    for (int64_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      phase += 2.0 * M_PI * (140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t)) / 48000.0;
      double v = 0.0;
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
      v *= 0.1 * (0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t));
      for (int c = 0; c < 2; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = 0.01 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
        x[static_cast<size_t>(i) * 2 + static_cast<size_t>(c)] = static_cast<float>(v + noise);
      }
    }
    sf_writef_float(f, x.data(), frames);
    sf_close(f);
    return p;
  }();
  return *path;
}

void BM_OfflineRender60s(benchmark::State& state, double clearVoice) {
  sorvex::render::RenderOptions o;
  if (const char* b = std::getenv("SORVEX_RENDER_BUNDLE")) o.bundle = b;
  if (clearVoice > 0.0) {
    // Duvav Ezeve runs only with its own switch and the clean-up section's on.
    o.sets.emplace_back("cleanup_on", 1.0);
    o.sets.emplace_back("clear_voice_on", 1.0);
    o.sets.emplace_back("clear_voice", clearVoice);
  }
  o.input = inputFile();
  o.output = o.input + ".out.wav";
  for (auto _ : state) {
    std::ostringstream out, err;
    if (sorvex::render::run(o, out, err) != sorvex::render::kExitOk) {
      state.SkipWithError(("render failed: " + err.str()).c_str());
      break;
    }
  }
  unlink(o.output.c_str());
}
BENCHMARK_CAPTURE(BM_OfflineRender60s, clear_voice_100, 100.0)
    ->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_OfflineRender60s, defaults, 0.0)
    ->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(inputFile().c_str());
  return 0;
}
