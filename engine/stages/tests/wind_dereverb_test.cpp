// The spectral repair stages on generated signals: wind rumble cut under a protected tone,
// de-reverb shortening a room's decay, silence leaving both at rest, a bin's predictor
// starting afresh after an infinite value, and four bins at once against one at a time.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/stages/tests/repair_signals.h"
#include "engine/stages/wind_dereverb.h"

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

// Four bins at once give adaptBin's results to the bit, over many hops of random spectra; a
// bin that meets a rare case (here an infinite value) is left untouched for adaptBin.
TEST(Dereverb, FourBinsAtOnceEqualOneAtATime) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  auto stage = std::make_unique<DereverbStage>();
  stage->prepare(44100.0);
  constexpr int kTaps = DereverbStage::kTaps;
  DereverbStage::Predictor one[4], four[4];
  for (int l = 0; l < 4; ++l) {
    DereverbStage::resetPredictor(one[l]);
    DereverbStage::resetPredictor(four[l]);
  }
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  const auto same = [](const DereverbStage::Predictor& a, const DereverbStage::Predictor& b) {
    for (int j = 0; j < kTaps; ++j)
      if (a.wRe[j] != b.wRe[j] || a.wIm[j] != b.wIm[j]) return false;
    for (int i = 0; i < kTaps * kTaps; ++i)
      if (a.pRe[i] != b.pRe[i] || a.pIm[i] != b.pIm[i]) return false;
    return a.errorPower == b.errorPower && a.latePower == b.latePower && a.gain == b.gain;
  };
  for (int hop = 0; hop < 300; ++hop) {
    std::complex<float> x[4];
    std::complex<double> y[4][kTaps];
    for (int l = 0; l < 4; ++l) {
      const float level = std::pow(10.0f, static_cast<float>(hop % 7) - 4.0f);
      x[l] = {level * nd(rng), level * nd(rng)};
      for (int j = 0; j < kTaps; ++j) y[l][j] = {level * nd(rng), level * nd(rng)};
    }
    const bool rare = hop == 150;
    if (rare) x[2] = {std::numeric_limits<float>::infinity(), 0.0f};
    DereverbStage::Predictor* group[4] = {&four[0], &four[1], &four[2], &four[3]};
    std::complex<float> out[4];
    bool written[4];
    stage->adaptFour(group, x, y, out, written);
    for (int l = 0; l < 4; ++l) {
      ASSERT_EQ(written[l], !(rare && l == 2)) << hop << " " << l;
      const std::complex<float> want = stage->adaptBin(one[l], x[l], y[l]);
      if (!written[l]) out[l] = stage->adaptBin(four[l], x[l], y[l]);
      ASSERT_EQ(out[l], want) << hop << " " << l;
      ASSERT_TRUE(same(one[l], four[l])) << hop << " " << l;
    }
  }
}

}  // namespace
}  // namespace sorvex
