// The analysis assistant: the per-block capture (block counts, progress, the generation
// handshake, pauses) and the suggestion from synthetic block levels with exact percentiles.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "plugin/analysis_capture.h"
#include "plugin/param_mirror.h"

namespace sorvex {
namespace {

constexpr double kRate = 48000.0;
constexpr float kInf = std::numeric_limits<float>::infinity();

std::unique_ptr<AnalysisCapture> started(int profile) {
  auto a = std::make_unique<AnalysisCapture>();
  a->start(profile);
  return a;
}

// One block of n frames at a constant level (its RMS is exactly that level).
void level(AnalysisCapture& a, int n, float v, bool playing = true) {
  std::vector<double> x(static_cast<std::size_t>(n), v);
  a.capture(x.data(), x.data(), n, kRate, playing);
}

// Block k at quiet when k % 20 < 3, loud when k % 20 >= 15, else mid: with N blocks the sorted
// values at N/10 and 9N/10 are exactly quiet and loud (P10 and P90).
void levels(AnalysisCapture& a, int blocks, int n, float quiet, float mid, float loud) {
  for (int k = 0; k < blocks; ++k) {
    const int r = k % 20;
    level(a, n, r < 3 ? quiet : r >= 15 ? loud : mid);
  }
}

TEST(AnalysisCapture, EndsAfterEightSecondsOrAFullArray) {
  struct Case {
    int n, blocks;
  } cases[] = {{512, 750}, {16, 24000}, {1, AnalysisCapture::kMaxBlocks}};
  for (const Case& c : cases) {
    auto a = started(0);
    for (int k = 0; k < c.blocks - 1; ++k) level(*a, c.n, 0.1f);
    EXPECT_FALSE(a->done.load()) << c.n;
    EXPECT_LT(a->progress.load(), 1.0f) << c.n;
    level(*a, c.n, 0.1f);
    EXPECT_TRUE(a->done.load()) << c.n;
    EXPECT_EQ(a->blockCount, c.blocks) << c.n;
    if (c.n > 1) {
      EXPECT_EQ(a->progress.load(), 1.0f) << c.n;
    }
    level(*a, c.n, 0.1f);  // nothing more once done
    EXPECT_EQ(a->blockCount, c.blocks) << c.n;
    EXPECT_FLOAT_EQ(a->blockRms[0], 0.1f);
  }
}

TEST(AnalysisCapture, PausesWithTheTransportAndRestartsWithANewStart) {
  auto a = started(1);
  for (int k = 0; k < 375; ++k) level(*a, 512, 0.2f);
  EXPECT_FLOAT_EQ(a->progress.load(), 0.5f);
  level(*a, 512, 0.2f, false);  // transport stopped: paused, nothing lost
  EXPECT_EQ(a->blockCount, 375);

  a->start(7);  // a new start: clamped profile, the next block begins from zero
  EXPECT_EQ(a->profile.load(), 2);
  EXPECT_EQ(a->progress.load(), 0.0f);
  level(*a, 512, 0.3f);
  EXPECT_EQ(a->blockCount, 1);
  EXPECT_EQ(a->samplesSeen, 512u);

  a->cancel();
  level(*a, 512, 0.3f);
  EXPECT_EQ(a->blockCount, 1);
  EXPECT_FALSE(a->active.load());
}

TEST(AnalysisCapture, SuggestionsFromExactPercentiles) {
  struct Case {
    const char* name;
    int profile, blocks, n;
    float quiet, mid, loud, peak;
    bool changes;
    float boost, clearVoice;
  };
  const Case cases[] = {
      // P90 / P10 = 10: b = 1, boost raw 45, Duvav Ezeve raw 140 x 0.1 = 14.
      {"profile 0, 750 x 512", 0, 750, 512, 0.0625f, 0.25f, 0.625f, 0.0f, true, 20.25f, 6.3f},
      {"profile 0, 24000 x 16", 0, 24000, 16, 0.0625f, 0.25f, 0.625f, 0.0f, true, 20.25f, 6.3f},
      {"profile 1", 1, 750, 512, 0.0625f, 0.25f, 0.625f, 0.0f, true, 31.5f, 9.8f},
      {"profile 2: boost capped", 2, 750, 512, 0.000625f, 0.25f, 0.625f, 0.0f, true, 70.0f, 0.14f},
      // P10 >= 0.4 P90: a steady level needs no Duvav Ezeve; b = log10(2.5).
      {"steady level", 0, 750, 512, 0.25f, 0.5f, 0.625f, 0.0f, true,
       0.45f * (20.0f * std::log10(2.5f) + 25.0f), 0.0f},
      {"silence", 0, 750, 512, 0.0f, 0.0f, 0.0f, 0.5f, false, 0.0f, 0.0f},
      {"below 1e-4", 0, 750, 512, 0.0f, 0.0f, 9e-5f, 0.5f, false, 0.0f, 0.0f},
      // Samples beyond single precision: an infinite spread proposes nothing but the ceiling.
      {"infinite level", 0, 750, 512, 0.0625f, kInf, kInf, 0.0f, true, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    auto a = started(c.profile);
    levels(*a, c.blocks, c.n, c.quiet, c.mid, c.loud);
    ASSERT_TRUE(a->done.load()) << c.name;
    const AnalysisSuggestion s = suggestSettings(*a, c.peak);
    EXPECT_EQ(s.changes, c.changes) << c.name;
    EXPECT_FLOAT_EQ(s.boost, c.boost) << c.name;
    EXPECT_NEAR(s.clearVoice, c.clearVoice, 1e-5) << c.name;
  }
}

TEST(AnalysisCapture, PeakGuardKeepsTheMakeupBelowMinus3dB) {
  auto a = started(0);
  levels(*a, 750, 512, 0.0625f, 0.25f, 0.625f);
  EXPECT_FLOAT_EQ(suggestSettings(*a, 1e-5f).boost, 20.25f);  // at 1e-5 the guard stays out
  for (float peak : {0.5f, 0.3f, 0.1f}) {
    const float boost = suggestSettings(*a, peak).boost;
    const auto lifted = [&](float b) { return std::pow(10.0f, makeupForBoost(b) / 20.0f) * peak; };
    EXPECT_LT(lifted(boost), 0.70794576f) << peak;
    EXPECT_GE(lifted(boost + 0.1f), 0.70794576f) << peak;  // the last step that stays below
    EXPECT_LE(boost, 20.25f);
  }
  EXPECT_NEAR(suggestSettings(*a, 0.5f).boost, 0.4f, 1e-6);
  EXPECT_EQ(suggestSettings(*a, 0.9f).boost, 0.0f);  // already above at boost 0
}

// Blocks of a sine at hz: the loud ones, then quiet ones far below a fifth of them, which do
// not count for the tone.
void sines(AnalysisCapture& a, double hz, int loudBlocks, int quietBlocks) {
  std::vector<double> x(512);
  long phase = 0;
  for (int k = 0; k < loudBlocks + quietBlocks; ++k) {
    const double amp = k < loudBlocks ? 0.5 : 0.0009;
    for (double& v : x) v = amp * std::sin(2.0 * M_PI * hz * static_cast<double>(phase++) / kRate);
    a.capture(x.data(), x.data(), 512, kRate, true);
  }
}

TEST(AnalysisCapture, ToneFromTheBandBalance) {
  struct Case {
    const char* name;
    int profile;
    double hz;
    int loudBlocks, quietBlocks;
    bool setTone;
    float tone;
  };
  const Case cases[] = {
      {"low voice, profile 0", 0, 180.0, 100, 20, true, 10.0f},
      {"low voice, profile 2", 2, 180.0, 100, 20, true, 25.0f},
      {"bright voice, profile 1", 1, 5000.0, 100, 20, true, -17.5f},
      {"eight loud blocks", 0, 180.0, 8, 92, false, 0.0f},
      {"nine loud blocks", 0, 180.0, 9, 91, true, 10.0f},
  };
  for (const Case& c : cases) {
    auto a = started(c.profile);
    sines(*a, c.hz, c.loudBlocks, c.quietBlocks);
    const AnalysisSuggestion s = suggestSettings(*a, 0.0f);
    ASSERT_TRUE(s.changes) << c.name;
    EXPECT_EQ(s.setTone, c.setTone) << c.name;
    EXPECT_FLOAT_EQ(s.tone, c.tone) << c.name;
  }
}

}  // namespace
}  // namespace sorvex
