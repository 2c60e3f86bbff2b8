// ProcessingChain::process over one second of stereo audio at 48 kHz, in host blocks of the given
// size: with every switch on and an aligned De-music stem, with only the repair stages on (at
// full amount), and with every parameter at its default (nearly everything off, so this is
// what the stages cost while they wait). The Duvav Ezeve worker is not started here (its cost
// is measured by clean_bench), so that stage runs its audio side dry.
// The "realtime" counter is seconds of audio processed per second of time, ns_per_sample_channel
// the time of one sample of one channel, max_block_ms and p99_block_ms the slowest host block
// and the 99th percentile of the blocks (each block timed on its own). BM_ChainStage runs every
// switch off but one stage's own (its section switch included), at amount 50, and "off" with
// nothing on: a stage's cost is its case less "off". Also: the cost of one prepare.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "demusic/music_stem.h"
#include "engine/chain/processing_chain.h"
#include "params/param_table.h"
#include "params/settings_snapshot.h"

namespace {

using namespace sorvex;

SettingsSnapshot everythingOn() {
  SettingsSnapshot s;
  for (int i = 0; i < kContinuousCount; ++i) s.values[i] = static_cast<float>(kParamTable[i].defaultValue);
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = true;
  for (int p : {kClearVoice, kDereverb, kDeess, kDeclip, kDehum, kDeclick, kWind, kDebreath,
                kDeplosive, kFxReverb, kFxStereo, kFxDelay})
    s.values[p] = 50.0f;
  s.values[kTimbre] = 0.5f;
  s.values[kEqLow] = 3.0f;
  s.values[kEqHigh] = -2.0f;
  s.demusic = 50.0f;
  return s;
}

std::shared_ptr<MusicStem> stem(double seconds) {
  auto st = std::make_shared<MusicStem>();
  st->sampleRate = 48000;
  st->frames = static_cast<uint64_t>(seconds * 48000);
  st->planeA.assign(2 * st->frames, 0.0f);
  st->planeB.resize(2 * st->frames);
  for (uint64_t j = 0; j < 2 * st->frames; ++j) st->planeB[j] = 0.1f * std::sin(0.001f * j);
  return st;
}

// The clean-up section with every repair stage on at full amount, and nothing else.
SettingsSnapshot repairsOn() {
  SettingsSnapshot s;
  for (int i = 0; i < kContinuousCount; ++i) s.values[i] = static_cast<float>(kParamTable[i].defaultValue);
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = false;
  for (int p : {kCleanupOn, kWindOn, kDeclickOn, kDebreathOn, kDeplosiveOn, kDehumOn, kDereverbOn,
                kDeessOn, kDeclipOn})
    s.toggles[toggleIndex(p)] = true;
  for (int p : {kWind, kDeclick, kDebreath, kDeplosive, kDehum, kDereverb, kDeess, kDeclip})
    s.values[p] = 100.0f;
  s.demusic = 0.0f;
  return s;
}

SettingsSnapshot defaults() {
  SettingsSnapshot s;
  for (int i = 0; i < kContinuousCount; ++i) s.values[i] = static_cast<float>(kParamTable[i].defaultValue);
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = kParamTable[kFirstToggle + j].defaultValue >= 0.5;
  s.demusic = 0.0f;
  return s;
}

void runSecondAt48k(benchmark::State& state, const SettingsSnapshot& s, int block) {
  const double fs = 48000.0;
  auto chain = std::make_unique<ProcessingChain>();
  chain->prepare(fs, "", 100.0f, false);
  chain->bridge().publishAlignment(stem(600.0), 0.0, 0.8);

  std::vector<double> inL(48000), inR(48000), outL(48000), outR(48000);
  for (size_t i = 0; i < inL.size(); ++i) {
    inL[i] = 0.3 * std::sin(0.031 * i) + 0.01 * std::sin(0.7 * i);
    inR[i] = 0.3 * std::sin(0.029 * i);
  }
  double hostTime = 1.0;
  std::vector<double> blockSeconds;  // every block's time, for the slowest and the 99th percentile
  blockSeconds.reserve(1 << 20);
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int start = 0; start < 48000; start += block) {
      const int n = std::min(block, 48000 - start);
      BlockContext block;
      block.hostSeconds = hostTime;
      block.moving = true;
      const auto blockBegin = std::chrono::steady_clock::now();
      chain->process(inL.data() + start, inR.data() + start, outL.data() + start,
                     outR.data() + start, n, s, block);
      if (blockSeconds.size() < blockSeconds.capacity()) {
        blockSeconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - blockBegin).count());
      }
      hostTime += n / fs;
    }
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    benchmark::ClobberMemory();
  }
  state.counters["realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  state.counters["ns_per_sample_channel"] = seconds * 1e9 / (96000.0 * static_cast<double>(state.iterations()));
  if (!blockSeconds.empty()) {
    std::sort(blockSeconds.begin(), blockSeconds.end());
    state.counters["max_block_ms"] = blockSeconds.back() * 1e3;
    state.counters["p99_block_ms"] = blockSeconds[blockSeconds.size() * 99 / 100] * 1e3;
  }
}

// One stage on: its switches (toggle ids) and amounts (continuous ids) at 50.
struct StageCase {
  const char* name;
  std::vector<int> toggles;
  std::vector<int> amounts;
};

const std::vector<StageCase>& stageCases() {
  static const std::vector<StageCase> cases = {
      {"off", {}, {}},
      {"wind", {kCleanupOn, kWindOn}, {kWind}},
      {"declick", {kCleanupOn, kDeclickOn}, {kDeclick}},
      {"debreath", {kCleanupOn, kDebreathOn}, {kDebreath}},
      {"deplosive", {kCleanupOn, kDeplosiveOn}, {kDeplosive}},
      {"dehum", {kCleanupOn, kDehumOn}, {kDehum}},
      {"dereverb", {kCleanupOn, kDereverbOn}, {kDereverb}},
      {"deess", {kCleanupOn, kDeessOn}, {kDeess}},
      {"declip", {kCleanupOn, kDeclipOn}, {kDeclip}},
      {"timbre", {kShapeOn, kTimbreOn}, {}},
      {"tone",
       {kShapeOn, kLowCutOn, kHighCutOn, kScoopOn, kEqLowOn, kEqMidOn, kEqHighOn, kShapeMixOn},
       {}},
      {"dynamics",
       {kLevelerOn, kAutoGain, kPunch, kUpwardOn, kGateOn, kExpandOn, kSidechainOn, kWarmthOn},
       {}},
      {"limiter", {kLevelerOn, kLimitOn}, {}},
      {"effects", {kFxOn, kFxReverbOn, kFxStereoOn, kFxDelayOn}, {kFxReverb, kFxStereo, kFxDelay}},
  };
  return cases;
}

void BM_ChainStage(benchmark::State& state) {
  const StageCase& c = stageCases()[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  SettingsSnapshot s = defaults();
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = false;
  for (int t : c.toggles) s.toggles[toggleIndex(t)] = true;
  for (int p : c.amounts) s.values[p] = 50.0f;
  if (c.toggles.size() == 2 && c.toggles[1] == kTimbreOn) s.values[kTimbre] = 0.5f;
  runSecondAt48k(state, s, 512);
}
BENCHMARK(BM_ChainStage)->DenseRange(0, 13)->Unit(benchmark::kMillisecond);

void BM_ChainSecondAt48k(benchmark::State& state) {
  runSecondAt48k(state, everythingOn(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ChainSecondAt48k)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_RepairStagesSecondAt48k(benchmark::State& state) {
  runSecondAt48k(state, repairsOn(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_RepairStagesSecondAt48k)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_DefaultsSecondAt48k(benchmark::State& state) {
  runSecondAt48k(state, defaults(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_DefaultsSecondAt48k)->Arg(512)->Unit(benchmark::kMillisecond);

// One prepare at 48 kHz, as each set-up at a new rate and each host reset does: the stages'
// buffers, the Duvav Ezeve restart (no model) and the meter histories.
void BM_ChainPrepareAt48k(benchmark::State& state) {
  auto chain = std::make_unique<ProcessingChain>();
  for (auto _ : state) {
    chain->prepare(48000.0, "", 100.0f, false);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ChainPrepareAt48k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
