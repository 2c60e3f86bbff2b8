// De-music alignment benchmarks.
//
//   BM_AlignNoMatch/<seconds>/<scan>   one fingerprint of live input that matches nothing (white
//                                      noise) against a music stem of that many seconds at
//                                      48 kHz; scan 1 = the bounded scan, 0 = every offset.
//                                      worker_share is the worker's share of one core (its
//                                      thread's CPU time per search) when such captures come
//                                      one after another on the schedule of a bridge without
//                                      an aligned stem (a capture every 128 blocks of 512
//                                      frames at 48 kHz after the last search ended).
//   BM_AlignLateMatch/<seconds>        a fingerprint taken near the end of the stem, so the scan
//                                      runs nearly the whole stem before it fits.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <random>

#include "demusic/stem_alignment.h"

namespace {

using sorvex::Fingerprint;
using sorvex::MusicStem;

constexpr double kRate = 48000.0;
constexpr double kCaptureInterval = 128 * 512 / kRate;  // seconds between captures

// A music-like stem (tones and coloured noise); only plane A takes part in the search.
const MusicStem& stemOf(int seconds) {
  static std::map<int, std::unique_ptr<MusicStem>> made;
  auto& stem = made[seconds];
  if (!stem) {
    stem = std::make_unique<MusicStem>();
    stem->sampleRate = static_cast<uint32_t>(kRate);
    stem->frames = static_cast<uint64_t>(seconds * kRate);
    stem->planeA.resize(2 * stem->frames);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    float low = 0.0f;
    double p1 = 0, p2 = 0;
    for (uint64_t i = 0; i < stem->frames; ++i) {
      const double t = i / kRate;
      p1 += 2 * M_PI * (220.0 + 30.0 * std::sin(0.5 * t)) / kRate;
      p2 += 2 * M_PI * 1370.0 / kRate;
      low += 0.3f * (noise(rng) - low);
      const float tones = static_cast<float>(0.3 * std::sin(p1) + 0.15 * std::sin(p2));
      stem->planeA[2 * i] = tones + 0.2f * low;
      stem->planeA[2 * i + 1] = 0.8f * tones + 0.2f * low;
    }
  }
  return *stem;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

void BM_AlignNoMatch(benchmark::State& state) {
  const MusicStem& stem = stemOf(static_cast<int>(state.range(0)));
  const auto scan = state.range(1) ? sorvex::OffsetScan::kBounded : sorvex::OffsetScan::kEveryOffset;
  std::mt19937 rng(17);
  std::normal_distribution<float> white(0.0f, 0.3f);
  std::atomic<bool> stop{false};
  double residual = 0.0;
  double searching = 0.0;
  for (auto _ : state) {
    Fingerprint fp;
    for (float& x : fp.points) x = white(rng);
    fp.hostTime = 1.0;
    const double begin = threadCpuSeconds();
    const auto fit = sorvex::alignFingerprint(stem, fp, 0.0, stop, scan);
    searching += threadCpuSeconds() - begin;
    residual = fit ? fit->residual : 1.0;
  }
  const double perSearch = searching / static_cast<double>(state.iterations());
  state.counters["worker_share"] = perSearch / (perSearch + kCaptureInterval);
  state.counters["aligned"] = residual < sorvex::kAlignResidual;
}

void BM_AlignLateMatch(benchmark::State& state) {
  const MusicStem& stem = stemOf(static_cast<int>(state.range(0)));
  Fingerprint fp;
  const uint64_t at = stem.frames - 5000;
  for (int k = 0; k < 64; ++k) {
    fp.points[k] = 0.5f * (stem.planeA[2 * (at + k)] + stem.planeA[2 * (at + k) + 1]);
  }
  std::atomic<bool> stop{false};
  double frame = 0.0;
  for (auto _ : state) {
    const auto fit = sorvex::alignFingerprint(stem, fp, 0.0, stop);
    frame = fit ? fit->frame : -1.0;
  }
  state.counters["found_frame"] = frame;
}

}  // namespace

BENCHMARK(BM_AlignNoMatch)->Args({60, 0})->Args({60, 1})->Args({1200, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AlignLateMatch)->Arg(1200)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
