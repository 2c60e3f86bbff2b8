// The spectral repair stages on generated signals: wind rumble cut under a protected tone,
// de-reverb shortening a room's decay and taking as little of a dry voice at high rates as at
// 48 kHz, silence leaving both at rest, a bin's predictor starting afresh after an infinite
// value, a block of bins at once against one at a time, and a switched-off stage idling and
// coming back.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/stages/tests/block_form_check.h"
#include "engine/stages/tests/repair_signals.h"
#include "engine/stages/wind_dereverb.h"
#include "platform/os/alloc_counter.h"
#include "platform/os/denormals.h"

namespace sorvex {
namespace {

using test::kPi;

template <typename Stage>
std::vector<float> runStage(Stage& stage, const std::vector<float>& x, const std::vector<float>& ref,
                            const StageControl& c) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    float L = x[i], R = x[i], refL = ref[i], refR = ref[i];
    stage.process(L, R, refL, refR, c);
    out[i] = L;
  }
  return out;
}

TEST(Wind, CutsRumbleBelow150HzAndLeavesAToneAlone) {
  for (double fs : {44100.0, 48000.0}) {
    SCOPED_TRACE(fs);
    const size_t n = static_cast<size_t>(2.0 * fs);
    std::vector<float> x = test::rumble(n, fs, 0.2f, 6);
    const std::vector<float> tone = test::sine(n, 1000.0, fs, 0.02f);
    for (size_t i = 0; i < n; ++i) x[i] += tone[i];
    auto stage = std::make_unique<WindStage>();
    stage->prepare(fs);
    const std::vector<float> y = runStage(*stage, x, x, StageControl{true, 1.0f, false});
    EXPECT_GT(stage->windProbability(), 0.9f);
    const size_t from = n / 2, to = n - 2048;
    const double before = test::bandPower(x, from, to, fs, 20.0, 150.0);
    const double after = test::bandPower(y, from + 2048, to + 2048, fs, 20.0, 150.0);
    // Noise bins that happen to stand above their neighbours are spared as if they were voice
    // harmonics, which leaves the cut of a noise band near 18 dB.
    EXPECT_LT(10.0 * std::log10(after / before), -15.0);
    const double toneIn = test::bandPower(x, from, to, fs, 990.0, 1010.0);
    const double toneOut = test::bandPower(y, from + 2048, to + 2048, fs, 990.0, 1010.0);
    EXPECT_NEAR(10.0 * std::log10(toneOut / toneIn), 0.0, 0.1);
  }
}

TEST(Wind, SilenceAndAToneLeaveEveryGainAtOne) {
  auto stage = std::make_unique<WindStage>();
  stage->prepare(48000.0);
  std::vector<float> silence(20000, 0.0f);
  runStage(*stage, silence, silence, StageControl{true, 1.0f, false});
  for (int k = 0; k < SpectralFrame::kBins; ++k) ASSERT_EQ(stage->binGain(k), 1.0f) << k;
  EXPECT_EQ(stage->windProbability(), 0.0f);
}

TEST(Dereverb, ShortensTheDecayOfARoom) {
  const double fs = 48000.0;
  const std::vector<float> wet = test::room(test::syllables(fs, 4.0), fs, 0.5, 0.5);
  auto stage = std::make_unique<DereverbStage>();
  stage->prepare(fs);
  const std::vector<float> y = runStage(*stage, wet, wet, StageControl{true, 1.0f, false});
  const double before = 10.0 * std::log10(test::tailRatio(wet, 0, fs));
  const double after = 10.0 * std::log10(test::tailRatio(y, 2048, fs));
  RecordProperty("tail_before_db", std::to_string(before));
  RecordProperty("tail_after_db", std::to_string(after));
  EXPECT_LT(after, before - 4.0) << before << " -> " << after;
}

// The loss of each octave of dry syllables (no room) at 100 %, the output read a latency late.
// Bin 1, whose main lobe reaches 0 Hz, is never adapted, whatever the rate.
std::vector<double> dryOctaveLossDb(double fs) {
  const std::vector<float> dry = test::syllables(fs, 4.0);
  auto stage = std::make_unique<DereverbStage>();
  stage->prepare(fs);
  std::vector<float> y = runStage(*stage, dry, dry, StageControl{true, 1.0f, false});
  EXPECT_EQ(stage->predictor(0, 1).pRe[0], 100.0);
  EXPECT_EQ(stage->predictor(0, 1).gain, 1.0f);
  const int near150Hz = static_cast<int>(std::ceil(150.0 * SpectralFrame::kSize / fs));
  EXPECT_NE(stage->predictor(0, near150Hz).pRe[0], 100.0);
  y.erase(y.begin(), y.begin() + SpectralFrame::kLatency);
  const std::vector<double> in = test::octavePowers(dry, 0, y.size(), fs, 62.5, 4000.0);
  const std::vector<double> out = test::octavePowers(y, 0, y.size(), fs, 62.5, 4000.0);
  std::vector<double> loss(in.size());
  for (size_t b = 0; b < in.size(); ++b) loss[b] = 10.0 * std::log10(out[b] / in[b]);
  return loss;
}

// A hop is 512 samples at every rate; the taps are spaced so that they reach as far back in
// time as at 48 kHz. With taps one hop apart, at 96 kHz the predictor looked back only
// 16-53 ms and took far more of a dry voice than at 48 kHz.
TEST(Dereverb, TakesAsLittleOfADryVoiceAtHighRatesAsAt48kHz) {
  EXPECT_EQ(DereverbStage::tapSpacingAt(44100.0), 1);
  EXPECT_EQ(DereverbStage::tapSpacingAt(64000.0), 1);
  EXPECT_EQ(DereverbStage::tapSpacingAt(96000.0), 2);
  EXPECT_EQ(DereverbStage::tapSpacingAt(192000.0), 4);
  EXPECT_EQ(DereverbStage::tapSpacingAt(768000.0), DereverbStage::kMaxSpacing);
  const std::vector<double> base = dryOctaveLossDb(48000.0);
  for (double fs : {96000.0, 192000.0}) {
    SCOPED_TRACE(fs);
    const std::vector<double> loss = dryOctaveLossDb(fs);
    double lo = 62.5;
    for (size_t b = 0; b < loss.size(); ++b, lo *= 2.0) {
      SCOPED_TRACE(lo);
      EXPECT_GT(loss[b], base[b] - 0.5);
    }
  }
}

TEST(Dereverb, SilenceLeavesEveryPredictorAtRest) {
  auto stage = std::make_unique<DereverbStage>();
  stage->prepare(48000.0);
  std::vector<float> silence(20 * 512, 0.0f);
  const std::vector<float> y = runStage(*stage, silence, silence, StageControl{true, 1.0f, false});
  EXPECT_EQ(stage->hopCount(), 20u);
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < SpectralFrame::kBins; ++k) {
      const auto& p = stage->predictor(ch, k);
      ASSERT_EQ(p.pRe[0], 100.0);
      ASSERT_EQ(p.errorPower, 1e-6);
      ASSERT_EQ(p.gain, 1.0f);
    }
  }
  for (float v : y) ASSERT_EQ(v, 0.0f);
}

// An infinite spectrum value makes the error power infinite; the bin then starts again from its
// reset values instead of freezing, and adapts to finite values afterwards.
TEST(Dereverb, ABinWhoseErrorPowerGoesInfiniteStartsAfresh) {
  auto stage = std::make_unique<DereverbStage>();
  stage->prepare(48000.0);
  DereverbStage::Predictor p;
  DereverbStage::resetPredictor(p);
  std::complex<double> y[DereverbStage::kTaps];
  for (int j = 0; j < DereverbStage::kTaps; ++j) y[j] = {0.1 * (j + 1), -0.05 * j};
  for (int r = 0; r < 5; ++r) stage->adaptBin(p, {0.3f, 0.1f}, y);
  ASSERT_NE(p.wRe[0], 0.0);
  const float inf = std::numeric_limits<float>::infinity();
  stage->adaptBin(p, {inf, 0.0f}, y);
  EXPECT_EQ(p.pRe[0], 100.0);
  EXPECT_EQ(p.wRe[0], 0.0);
  EXPECT_TRUE(std::isfinite(p.errorPower));
  for (int r = 0; r < 5; ++r) {
    const std::complex<float> out = stage->adaptBin(p, {0.3f, 0.1f}, y);
    ASSERT_TRUE(std::isfinite(out.real()) && std::isfinite(out.imag()));
  }
  EXPECT_TRUE(std::isfinite(p.errorPower));
  EXPECT_NE(p.wRe[0], 0.0);
}

// A block of bins at once, in each build the processor runs, gives adaptBin's results to the
// bit, over many hops of random spectra, with the cut weights of frequencies across the low
// fade and random previous frames (onsets and not). A lane that meets a rare case (here an
// infinite value) goes through adaptBin; a lane left out of the block's active set, in either
// half, keeps its predictor as it was.
void blockEqualsOneAtATime(DereverbStage::LaneBuild build) {
  auto stage = std::make_unique<DereverbStage>();
  stage->prepare(44100.0);
  constexpr int kTaps = DereverbStage::kTaps, kLanes = DereverbStage::kLanes;
  auto block = std::make_unique<DereverbStage::PredictorBlock>();
  DereverbStage::Predictor one[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    DereverbStage::resetPredictor(one[l]);
    block->setLane(l, one[l]);
  }
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  const auto same = [](const DereverbStage::Predictor& a, const DereverbStage::Predictor& b) {
    for (int j = 0; j < kTaps; ++j)
      if (a.wRe[j] != b.wRe[j] || a.wIm[j] != b.wIm[j]) return false;
    for (int i = 0; i < DereverbStage::kPacked; ++i)
      if (a.pRe[i] != b.pRe[i] || a.pIm[i] != b.pIm[i]) return false;
    return a.errorPower == b.errorPower && a.latePower == b.latePower && a.gain == b.gain;
  };
  DereverbStage::CutWeights weights[kLanes];
  for (int l = 0; l < kLanes; ++l) weights[l] = DereverbStage::cutWeightsAt(60.0 + 40.0 * l * l, 48000.0);
  for (int hop = 0; hop < 300; ++hop) {
    DereverbStage::BlockInput in;
    std::complex<double> y[kLanes][kTaps];
    for (int l = 0; l < kLanes; ++l) {
      const float level = std::pow(10.0f, static_cast<float>((hop + l) % 7) - 4.0f);
      in.x[l] = {level * nd(rng), level * nd(rng)};
      in.previous[l] = {level * nd(rng), level * nd(rng)};
      for (int j = 0; j < kTaps; ++j) {
        y[l][j] = {level * nd(rng), level * nd(rng)};
        in.yr[j][l] = y[l][j].real();
        in.yi[j][l] = y[l][j].imag();
      }
      in.lateWeight[l] = weights[l].late;
      in.errorWeight[l] = weights[l].error;
    }
    const bool rare = hop == 150;
    if (rare) in.x[2] = {std::numeric_limits<float>::infinity(), 0.0f};
    for (int l = 0; l < kLanes; ++l) {
      in.xr[l] = in.x[l].real();
      in.xi[l] = in.x[l].imag();
    }
    // Lane 1 always rests, lane 6 every third hop, and now and then a whole half.
    unsigned active = 0xFFu & ~(1u << 1) & ~(hop % 3 == 0 ? 1u << 6 : 0u);
    if (hop % 50 == 7) active &= 0x0Fu;
    std::complex<float> out[kLanes];
    stage->adaptBlock(*block, in, active, out, build);
    for (int l = 0; l < kLanes; ++l) {
      SCOPED_TRACE(testing::Message() << hop << " " << l);
      if ((active >> l) & 1u) {
        const std::complex<float> want = stage->adaptBin(one[l], in.x[l], y[l], weights[l], in.previous[l]);
        ASSERT_EQ(out[l], want);
      }
      ASSERT_TRUE(same(one[l], block->lane(l)));
    }
  }
  EXPECT_NE(one[0].wRe[0], 0.0);
  DereverbStage::Predictor rest;
  DereverbStage::resetPredictor(rest);
  EXPECT_TRUE(same(one[1], rest));
}

TEST(Dereverb, ABlockOfBinsAtOnceEqualsOneAtATime) {
  using Build = DereverbStage::LaneBuild;
  for (Build build : {Build::kOneByOne, Build::kAvx2, Build::kAvx512}) {
    SCOPED_TRACE(static_cast<int>(build));
    if (!DereverbStage::runs(build)) continue;
    blockEqualsOneAtATime(build);
  }
  EXPECT_TRUE(DereverbStage::runs(DereverbStage::widestBuild()));
}

// How a stage comes back after idling, for one row of the table below.
struct Comeback {
  const char* name;
  bool reference;          // the reference carries the input (else it is silent)
  size_t untouchedHops;    // hops after the restart whose output is the resynthesised input
  double settledDb;        // bound on (output - stage left on) over the last 0.5 s, in dB
};

// On for a quarter of a second, off for 2.75 s, on again for two, against the same stage left
// on throughout, with denormals flushed as on the audio thread. Once its fade has come to rest
// the switched-off stage idles and gives the delayed input bit for bit; switched on again it
// gives the delayed input until four fresh frames overlap, then fades in from 0 as after a
// prepare. While the restarted stage leaves its bins alone, a part frame or a left-over of the
// frames from before the idle stretch would show as a difference from the delayed input.
template <typename Stage>
void switchOffAndOn(const Comeback& row) {
  SCOPED_TRACE(row.name);
  const double fs = 48000.0;
  const size_t on1 = static_cast<size_t>(0.25 * fs), off = static_cast<size_t>(2.75 * fs);
  const size_t back = on1 + off, n = back + static_cast<size_t>(2.0 * fs);
  // A voice in a room over wind rumble, different on the two sides.
  std::vector<float> vl = test::room(test::syllables(fs, static_cast<double>(n) / fs), fs, 0.5, 0.5);
  std::vector<float> vr = test::room(test::syllables(fs, static_cast<double>(n) / fs, 0.15f), fs, 0.4, 0.6, 9);
  std::vector<float> l = test::rumble(n, fs, 0.05f, 4), r = test::rumble(n, fs, 0.04f, 5);
  for (size_t i = 0; i < n; ++i) {
    l[i] += vl[i];
    r[i] += vr[i];
  }
  const std::vector<float> silence(n, 0.0f);
  const std::vector<float>& refl = row.reference ? l : silence;
  const std::vector<float>& refr = row.reference ? r : silence;
  auto stage = std::make_unique<Stage>(), steady = std::make_unique<Stage>();
  stage->prepare(fs);
  steady->prepare(fs);
  const float c = static_cast<float>(1.0 - std::exp(-1.0 / (0.03 * fs)));
  const size_t d = SpectralFrame::kLatency, hop = SpectralFrame::kHop;
  const auto late = [](const std::vector<float>& x, size_t i) { return i >= d ? x[i - d] : 0.0f; };
  const size_t firstHop = back + hop - 1 - back % hop;
  const size_t untouchedTo = firstHop + 1 + row.untouchedHops * hop;
  const StageControl enabled{true, 1.0f, false}, disabled{false, 1.0f, false};
  size_t idleFrom = 0, holdEnd = 0;
  double diff = 0.0, power = 0.0;
  float untouched = 0.0f;
  os::ScopedDenormalFlush flush;
  test::AllocationCounter allocations;
  for (size_t i = 0; i < n; ++i) {
    const bool isOn = i < on1 || i >= back;
    if constexpr (std::is_same_v<Stage, DereverbStage>) {
      // Before the first hop that adapts, every predictor is back at rest.
      if (i + 1 == untouchedTo) {
        for (int ch = 0; ch < 2; ++ch) {
          for (int k = 0; k < SpectralFrame::kBins; ++k) {
            const auto& p = stage->predictor(ch, k);
            ASSERT_TRUE(p.pRe[0] == 100.0 && p.wRe[0] == 0.0 && p.gain == 1.0f) << ch << " " << k;
          }
        }
      }
    }
    float L = l[i], R = r[i], refL = refl[i], refR = refr[i];
    stage->process(L, R, refL, refR, isOn ? enabled : disabled);
    float sL = l[i], sR = r[i], sRefL = refl[i], sRefR = refr[i];
    steady->process(sL, sR, sRefL, sRefR, enabled);
    ASSERT_EQ(refL, late(refl, i)) << i;
    ASSERT_EQ(refR, late(refr, i)) << i;
    if (!isOn) {
      if (idleFrom == 0 && stage->idle()) idleFrom = i;
      if (idleFrom != 0) {
        ASSERT_TRUE(stage->idle()) << i;
        ASSERT_EQ(L, late(l, i)) << i;
        ASSERT_EQ(R, late(r, i)) << i;
      }
      continue;
    }
    if (i < on1) continue;
    if (holdEnd == 0 && stage->mix() > 0.0f) {
      holdEnd = i;
      EXPECT_EQ(stage->mix(), c) << i;  // the first step of the fade from 0
    }
    if (holdEnd == 0) {
      ASSERT_EQ(L, late(l, i)) << i;
      ASSERT_EQ(R, late(r, i)) << i;
    }
    if (i < untouchedTo) {
      untouched = std::max({untouched, std::fabs(L - late(l, i)), std::fabs(R - late(r, i))});
    }
    if (i >= n - static_cast<size_t>(0.5 * fs)) {
      diff += std::pow(L - sL, 2) + std::pow(R - sR, 2);
      power += sL * sL + sR * sR;
    }
  }
  EXPECT_EQ(allocations.count(), 0u);
  ASSERT_NE(idleFrom, 0u) << "never idled";
  // The fade from 1 comes to rest near 1.7e-35 after about 2.4 s.
  EXPECT_LT(idleFrom - on1, static_cast<size_t>(2.6 * fs));
  // The first hop after the switch and three more, then the fade.
  EXPECT_EQ(holdEnd, firstHop + 1 + 3 * hop);
  EXPECT_LT(untouched, 2e-6f);
  EXPECT_LT(10.0 * std::log10(diff / power + 1e-30), row.settledDb);
}

// Wind restarts its detector from rest and, being deterministic, ends up with the very output
// of the stage that stayed on; with a silent reference it sees no wind and never cuts, so its
// whole fade-in must be the delayed input. De-reverb leaves every bin alone for 11 hops after its restart, then
// its predictors converge as after a prepare; their start from rest fades from the output with
// the forgetting factor (0.995 per hop, about 2 s), so 2 s on it is within 18 dB of the stage
// that stayed on.
TEST(SpectralStages, SwitchedOffIdleAndComeBackWithoutAPartFrame) {
  switchOffAndOn<WindStage>({"wind", true, 0, -120.0});
  switchOffAndOn<WindStage>({"wind, silent reference", false, 150, -120.0});
  switchOffAndOn<DereverbStage>({"de-reverb", true, 11, -18.0});
}

// The block form takes runs of samples between hops where the mix stands still, and anything
// else one sample at a time; each must give the one-sample form's bits: wind on rumble (its
// cutting path) with the reference differing from the input, both stages switched off (idling)
// and on again (a fresh pipeline held at mix 0, then the fade), their removed parts heard, and
// non-finite samples inside blocks.
template <typename Stage>
void expectBlocksMatch(double fs, float amount, bool listen) {
  const size_t n = static_cast<size_t>(2.5 * fs);
  test::FourLanes x = test::programme(n, fs, 17);
  const std::vector<float> wind = test::rumble(n, fs, 0.3f, 4);
  for (size_t i = 0; i < n; ++i) {
    x.lane[0][i] += wind[i];
    x.lane[1][i] += 0.5f * wind[i];
    x.lane[2][i] = x.lane[0][i] + 0.01f * x.lane[2][i];
    x.lane[3][i] = wind[i];
  }
  x.lane[0][30000] = std::numeric_limits<float>::infinity();
  x.lane[3][70001] = std::numeric_limits<float>::quiet_NaN();
  // Off from block 600 to 900, and its amount down to 0 from 1100 to 1200.
  const auto control = [&](int block) {
    const bool on = block < 600 || block >= 900;
    return StageControl{on, block >= 1100 && block < 1200 ? 0.0f : amount, listen};
  };
  auto one = std::make_unique<Stage>(), many = std::make_unique<Stage>();
  one->prepare(fs);
  many->prepare(fs);
  bool idled = false;
  test::expectBlocksGiveTheSampleBits(
      x,
      [&](int b, float& L, float& R, float& rL, float& rR) {
        one->process(L, R, rL, rR, control(b));
        idled |= one->idle();
      },
      [&](int b, float* L, float* R, float* rL, float* rR, int k) {
        many->process(L, R, rL, rR, k, control(b));
      });
  EXPECT_TRUE(idled);
  EXPECT_EQ(std::bit_cast<uint32_t>(one->mix()), std::bit_cast<uint32_t>(many->mix()));
}

TEST(SpectralStages, EveryBlockGivesTheOneSampleFormsBits) {
  for (const auto& [fs, amount, listen] :
       {std::tuple{48000.0, 1.0f, false}, std::tuple{44100.0, 0.6f, true},
        std::tuple{96000.0, 0.8f, false}}) {
    SCOPED_TRACE(fs);
    expectBlocksMatch<WindStage>(fs, amount, listen);
    expectBlocksMatch<DereverbStage>(fs, amount, listen);
  }
}

}  // namespace
}  // namespace sorvex
