// Duvav Ezeve benchmarks.
//
//   BM_CleanWorkerFrame   the worker's work for one stereo frame with the shipped-size model
//                         (resampling and two library calls, one after the other);
//                         realtime_factor is the share of the 10 ms frame period it takes.
//   BM_CleanEngineOfflineFrame  one stereo frame through the engine offline, wall time: the
//                         worker with its two channels at once, as rendering sees it.
//   BM_CleanRealTime      the engine fed in host blocks paced to the wall clock, as a host
//                         plays in real time; late_frames_per_min counts frames whose
//                         processed result was not back in time (the target is 0), and the
//                         manual time is the audio thread's cost per sample.
//   BM_CleanWorkerCpuShare  the same, 60 s paced: cpu_share_percent is the CPU time of every
//                         thread but the feeding one (the worker and whatever it wakes) as a
//                         share of one core over the wall time, late_frames the frames not
//                         back in time.
//   BM_CleanAudioSide     the audio thread's cost per sample with no worker (the dry path).
//
// The model is the bundle's archive; SORVEX_MODEL overrides it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/clean/clean_engine.h"
#include "engine/clean/lagrange_resampler.h"
#include "libsieve/include/sieve.h"

namespace {

std::string modelPath() {
  const char* env = std::getenv("SORVEX_MODEL");
  return env != nullptr && *env != '\0' ? env : SORVEX_SHIPPED_MODEL;
}

float speechLike(int64_t k, double fs, int channel) {
  const double t = static_cast<double>(k) / fs;
  const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
  const double voice = 0.3 * std::sin(2.0 * M_PI * (180.0 + 20.0 * channel) * t) +
                       0.1 * std::sin(2.0 * M_PI * 900.0 * t) +
                       0.05 * std::sin(2.0 * M_PI * 2500.0 * t);
  const double noise = 0.02 * std::sin(2.0 * M_PI * 6011.0 * t + 0.7 * channel);
  return static_cast<float>(envelope * voice + noise);
}

// Restarts the engine with the shipped model, cleaning at the given amount, and waits until its
// worker has loaded; false when the worker failed.
bool startEngine(port_clean_full::CleanEngine& engine, double fs, float wet, bool offline) {
  engine.restart(fs, modelPath(), false);
  engine.setCleanup(true);
  engine.setWetAmount(wet);
  engine.setOffline(offline);
  engine.start();
  while (!engine.ready() && !engine.failed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !engine.failed();
}

void BM_CleanWorkerFrame(benchmark::State& state) {
  const double fs = static_cast<double>(state.range(0));
  const int n = static_cast<int>(std::lround(0.01 * fs));
  SieveState* left = sieve_create(modelPath().c_str(), 36.0f, nullptr);
  SieveState* right = sieve_create(modelPath().c_str(), 36.0f, nullptr);
  if (left == nullptr || right == nullptr) {
    sieve_free(left);
    sieve_free(right);
    state.SkipWithError("the model could not be loaded");
    return;
  }
  port_clean_full::LagrangeResampler down[2], up[2];
  std::vector<float> host(static_cast<size_t>(n)), back(static_cast<size_t>(n));
  float in48[480], out48[480];
  int64_t k = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < n; ++i) host[i] = speechLike(k + i, fs, c);
      const float* frame = host.data();
      if (n != 480) {
        down[c].process(n / 480.0, host.data(), n, in48, 480);
        frame = in48;
      }
      sieve_process_frame(c == 0 ? left : right, frame, out48);
      if (n != 480) up[c].process(480.0 / n, out48, 480, back.data(), n);
      benchmark::DoNotOptimize(out48);
    }
    k += n;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  sieve_free(left);
  sieve_free(right);
  state.counters["realtime_factor"] = elapsed / (static_cast<double>(state.iterations()) * 0.01);
}
BENCHMARK(BM_CleanWorkerFrame)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

// The same work through the engine as offline rendering drives it: the audio side hands over
// frames and waits only for the ones due, while the worker runs the two channels at once
// (the right one on its helper). Time per stereo frame, wall clock.
void BM_CleanEngineOfflineFrame(benchmark::State& state) {
  const double fs = static_cast<double>(state.range(0));
  auto engine = std::make_unique<port_clean_full::CleanEngine>();
  if (!startEngine(*engine, fs, 1.0f, true)) {
    state.SkipWithError("the worker failed to start");
    return;
  }
  const int n = engine->frameLength();
  int64_t k = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i, ++k) {
      float l = speechLike(k, fs, 0), r = speechLike(k, fs, 1), refL, refR, dryL, dryR;
      engine->processSample(l, r, refL, refR, false, dryL, dryR);
      benchmark::DoNotOptimize(l);
      benchmark::DoNotOptimize(r);
    }
  }
  engine.reset();
}
BENCHMARK(BM_CleanEngineOfflineFrame)
    ->Arg(48000)
    ->Arg(44100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The speech-like stereo input of `seconds` at fs.
void speechInput(double fs, double seconds, std::vector<float>& inL, std::vector<float>& inR) {
  const int64_t total = static_cast<int64_t>(seconds * fs);
  inL.resize(static_cast<size_t>(total));
  inR.resize(static_cast<size_t>(total));
  for (int64_t k = 0; k < total; ++k) {
    inL[k] = speechLike(k, fs, 0);
    inR[k] = speechLike(k, fs, 1);
  }
}

struct PacedPlay {
  double busy = 0.0;    // the feeding thread's time inside processSample, seconds
  double wall = 0.0;    // seconds
  double others = 0.0;  // CPU time of every thread but the feeding one, seconds
  int64_t frames = 0;   // frames that had a processed frame due
  int64_t late = 0;     // of those, the ones whose frame was not back in time
};

// Feeds the input to a started engine in host blocks paced to the wall clock, as a host plays.
PacedPlay playPaced(port_clean_full::CleanEngine& engine, double fs, int block,
                    const std::vector<float>& inL, const std::vector<float>& inR) {
  const int64_t total = static_cast<int64_t>(inL.size());
  const int n = engine.frameLength();
  const auto period = std::chrono::duration<double>(block / fs);
  const auto start = std::chrono::steady_clock::now();
  const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double threadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  auto due = start;
  PacedPlay p;
  int64_t k = 0, position = 0;
  while (k < total) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < block && k < total; ++i, ++k) {
      float l = inL[k], r = inR[k], refL, refR, dryL, dryR;
      engine.processSample(l, r, refL, refR, false, dryL, dryR);
      if (position == 0 && k / n >= static_cast<int64_t>(port_clean_full::CleanEngine::kDueFrames)) {
        ++p.frames;
        if (!engine.frameMatched()) ++p.late;
      }
      if (++position == n) position = 0;
      benchmark::DoNotOptimize(l);
      benchmark::DoNotOptimize(r);
    }
    p.busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(due);
  }
  p.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p.others = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart) -
             (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart);
  return p;
}

// Starts an engine at the benchmark's rate (range 0) and plays `seconds` of input in its
// blocks (range 1), paced; false after skipping the benchmark when the worker failed.
bool playStarted(benchmark::State& state, double seconds, PacedPlay& p) {
  const double fs = static_cast<double>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  std::vector<float> inL, inR;
  speechInput(fs, seconds, inL, inR);
  auto engine = std::make_unique<port_clean_full::CleanEngine>();
  if (!startEngine(*engine, fs, 0.75f, false)) {
    state.SkipWithError("the worker failed to start");
    return false;
  }
  p = playPaced(*engine, fs, block, inL, inR);
  return true;
}

void BM_CleanRealTime(benchmark::State& state) {
  const double seconds = 20.0;
  for (auto _ : state) {
    PacedPlay p;
    if (!playStarted(state, seconds, p)) return;
    // Per sample.
    state.SetIterationTime(p.busy / (seconds * static_cast<double>(state.range(0))));
    state.counters["frames"] = static_cast<double>(p.frames);
    state.counters["late_frames_per_min"] = static_cast<double>(p.late) * 60.0 / seconds;
  }
}
BENCHMARK(BM_CleanRealTime)
    ->Args({48000, 512})
    ->Args({44100, 512})
    ->Args({48000, 64})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kNanosecond);

void BM_CleanWorkerCpuShare(benchmark::State& state) {
  for (auto _ : state) {
    PacedPlay p;
    if (!playStarted(state, 60.0, p)) return;
    state.SetIterationTime(p.wall);
    state.counters["cpu_share_percent"] = 100.0 * p.others / p.wall;
    state.counters["frames"] = static_cast<double>(p.frames);
    state.counters["late_frames"] = static_cast<double>(p.late);
  }
}
BENCHMARK(BM_CleanWorkerCpuShare)
    ->Args({48000, 512})
    ->Args({44100, 512})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_CleanAudioSide(benchmark::State& state) {
  const double fs = static_cast<double>(state.range(0));
  auto engine = std::make_unique<port_clean_full::CleanEngine>();
  engine->restart(fs, modelPath(), false);
  engine->setCleanup(true);
  int64_t k = 0;
  for (auto _ : state) {
    float l = static_cast<float>(k & 1023) * 1e-3f, r = -l, refL, refR, dryL, dryR;
    engine->processSample(l, r, refL, refR, false, dryL, dryR);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(refR);
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CleanAudioSide)->Arg(48000)->Arg(44100)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
