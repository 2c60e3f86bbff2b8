// Cost of sieve_process_frame per 10 ms frame (480 samples at 48 kHz) with the shipped-size
// model on a single thread, engine and DSP together. Budget: 0.6 ms per frame, and no heap
// allocation per frame (counter allocs_per_frame, from the allocator calls made while timing).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "libsieve/include/sieve.h"
#include "libsieve/src/transforms/frame_dsp.h"

// Every heap allocation of the process passes through here and is counted.
namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {

// Speech-like test signal: a gliding harmonic tone with syllable-rate bursts over noise.
std::vector<float> test_signal(size_t frames) {
  std::vector<float> x(frames * 480);
  std::mt19937 gen(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  double phase = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t);
    phase += 2.0 * M_PI * f0 / 48000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    x[i] = static_cast<float>(0.1 * envelope * v) + noise(gen);
  }
  return x;
}

void BM_SieveProcessFrame(benchmark::State& state) {
  SieveState* st = sieve_create(SORVEX_SHIPPED_MODEL, 36.0f, nullptr);
  if (st == nullptr) {
    state.SkipWithError("the shipped model did not load");
    return;
  }
  const size_t frames = 200;
  const std::vector<float> x = test_signal(frames);
  std::vector<float> y(480);
  for (size_t f = 0; f < 20; ++f) sieve_process_frame(st, x.data() + f * 480, y.data());

  double lsnr_sum = 0.0;
  size_t f = 0;
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    const float lsnr = sieve_process_frame(st, x.data() + f * 480, y.data());
    benchmark::DoNotOptimize(lsnr);
    benchmark::ClobberMemory();
    lsnr_sum += lsnr;
    f = (f + 1) % frames;
  }
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
  state.counters["mean_lsnr_db"] = lsnr_sum / n;
  state.counters["budget_ms"] = 0.6;
  sieve_free(st);
}
BENCHMARK(BM_SieveProcessFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Several handles of the same model taking turns frame by frame, as the plug-in's channels and
// instances do: one iteration is one frame through every handle. per_channel_frame is the time
// of one handle's frame (target with two handles: 0.15 ms).
void BM_SieveHandlesTakingTurns(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<SieveState*> handles;
  for (size_t h = 0; h < count; ++h) handles.push_back(sieve_create(SORVEX_SHIPPED_MODEL, 36.0f, nullptr));
  for (SieveState* st : handles) {
    if (st == nullptr) {
      for (SieveState* s : handles) sieve_free(s);
      state.SkipWithError("the shipped model did not load");
      return;
    }
  }
  const size_t frames = 200;
  const std::vector<float> x = test_signal(frames + count);
  std::vector<float> y(480);
  for (size_t f = 0; f < 20; ++f)
    for (size_t h = 0; h < count; ++h) sieve_process_frame(handles[h], x.data() + (f + h) * 480, y.data());
  size_t f = 0;
  for (auto _ : state) {
    for (size_t h = 0; h < count; ++h) {
      benchmark::DoNotOptimize(sieve_process_frame(handles[h], x.data() + (f + h) * 480, y.data()));
    }
    benchmark::ClobberMemory();
    f = (f + 1) % frames;
  }
  state.counters["per_channel_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (SieveState* st : handles) sieve_free(st);
}
BENCHMARK(BM_SieveHandlesTakingTurns)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The library's own signal processing of one frame, without the networks: analysis, both
// features, band gains, a five-tap deep filter on 96 bins, post filter, attenuation limit and
// synthesis.
void BM_SieveFrameDsp(benchmark::State& state) {
  auto created = sieve::FrameDspState::create(48000, 960, 480, 32, 2);
  if (!created) {
    state.SkipWithError("no DSP state");
    return;
  }
  sieve::FrameDspState st = std::move(created.value());
  st.init_mean_norm();
  st.init_unit_norm(96);
  const std::vector<float> x = test_signal(50);
  std::vector<float> y(480), erb(32), gains(32, 0.7f);
  std::vector<sieve::Complex> spectrum(481), noisy(481), feat(96), coefs(96 * 5, {0.2f, 0.1f});
  std::vector<std::vector<sieve::Complex>> taps(5, std::vector<sieve::Complex>(481, {0.1f, 0}));
  size_t f = 0;
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    (void)sieve::frame_analysis(std::span(x).subspan(f * 480, 480), spectrum, st);
    sieve::erb_features(st, spectrum, 0.99f, erb);
    (void)sieve::complex_features(st, spectrum, 0.99f, feat);
    noisy = spectrum;
    sieve::apply_band_gains(spectrum, gains, st.erb_widths);
    for (size_t b = 0; b < 96; ++b) spectrum[b] = {0, 0};
    for (size_t k = 0; k < 5; ++k) {
      for (size_t b = 0; b < 96; ++b) spectrum[b] += taps[k][b] * coefs[b * 5 + k];
    }
    sieve::post_filter(noisy, spectrum, 0.02f);
    for (size_t b = 0; b < 481; ++b) spectrum[b] = spectrum[b] * (1.0f - 0.0158f) + noisy[b] * 0.0158f;
    (void)sieve::frame_synthesis(spectrum, y, st);
    benchmark::DoNotOptimize(y.data());
    f = (f + 1) % 50;
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_SieveFrameDsp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
