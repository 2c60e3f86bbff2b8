// The output limiter: the ceiling held on sample and inter-sample peaks, exact delay and
// ceiling clamps, the reference pair left unscaled, the release, and non-finite input.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "engine/dsp/tests/signal_measure.h"
#include "engine/stages/tests/block_form_check.h"
#include "engine/stages/true_peak_limiter.h"

namespace sorvex {
namespace {

struct Limited {
  std::vector<float> l, r, refL, refR;
};

// Runs mono input through the limiter (the right channel carries -x) with the reference pair
// (x / 2, 2 x).
Limited limit(TruePeakLimiter& lim, const std::vector<float>& x, bool enabled, float ceilingDb) {
  Limited out;
  lim.setCeiling(ceilingDb);
  for (float v : x) {
    float L = v, R = -v, refL = 0.5f * v, refR = 2.0f * v;
    lim.process(L, R, refL, refR, StageControl{enabled, 0.0f, false});
    out.l.push_back(L);
    out.r.push_back(R);
    out.refL.push_back(refL);
    out.refR.push_back(refR);
  }
  return out;
}

TEST(TruePeakLimiter, AFullScaleSampleLeavesAtTheCeilingExactlyTheLookAheadLater) {
  for (double fs : {44100.0, 48000.0}) {
    SCOPED_TRACE(fs);
    TruePeakLimiter lim;
    lim.prepare(fs);
    const int la = lim.lookAhead();
    EXPECT_EQ(la, fs == 48000.0 ? 240 : 221);
    std::vector<float> x(2000, 0.0f);
    x[500] = 1.0f;
    const Limited out = limit(lim, x, true, -1.0f);
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    for (size_t n = 0; n < x.size(); ++n) {
      if (n == 500u + la) {
        EXPECT_FLOAT_EQ(out.l[n], ceiling);
        EXPECT_FLOAT_EQ(out.r[n], -ceiling);
        EXPECT_EQ(out.refR[n], 2.0f);  // the reference is delayed, never scaled
      } else {
        ASSERT_EQ(out.l[n], 0.0f) << n;
      }
    }
  }
}

TEST(TruePeakLimiter, CeilingIsClampedToMinus24AndZeroDecibels) {
  const struct {
    float requested, applied;
  } cases[] = {{-30.0f, -24.0f}, {-24.0f, -24.0f}, {-6.0f, -6.0f}, {0.0f, 0.0f}, {3.0f, 0.0f}};
  for (const auto& c : cases) {
    TruePeakLimiter lim;
    lim.prepare(48000.0);
    std::vector<float> x(600, 0.0f);
    x[100] = 2.0f;
    const Limited out = limit(lim, x, true, c.requested);
    EXPECT_NEAR(out.l[100 + lim.lookAhead()], std::pow(10.0, c.applied / 20.0), 1e-6)
        << c.requested;
  }
}

// The ceiling is a setting, not state: prepare (at any rate) and reset keep it.
TEST(TruePeakLimiter, ASetCeilingHoldsThroughPrepareAndReset) {
  TruePeakLimiter lim;
  lim.setCeiling(-6.0f);
  lim.prepare(44100.0);
  lim.reset();
  const int la = lim.lookAhead();
  float peak = 0.0f;
  for (int n = 0; n < 600; ++n) {
    float L = n == 100 ? 2.0f : 0.0f, R = L, refL = 0.0f, refR = 0.0f;
    lim.process(L, R, refL, refR, StageControl{true, 0.0f, false});
    if (n == 100 + la) peak = L;
  }
  EXPECT_NEAR(peak, std::pow(10.0, -6.0 / 20.0), 1e-6);
  EXPECT_FLOAT_EQ(lim.probe().lastValue, -6.0f);
}

TEST(TruePeakLimiter, LookAheadIsCappedAt4094) {
  EXPECT_EQ(TruePeakLimiter::lookAheadFor(1.0), 1);
  EXPECT_EQ(TruePeakLimiter::lookAheadFor(96000.0), 480);
  EXPECT_EQ(TruePeakLimiter::lookAheadFor(818800.0), 4094);
  EXPECT_EQ(TruePeakLimiter::lookAheadFor(2e6), 4094);
}

// The quarter-rate sine with phase pi/4: samples at 0.707, peaks of 1.0 between them.
TEST(TruePeakLimiter, TurnsDownInterSamplePeaksOfAQuarterRateSine) {
  for (double fs : {44100.0, 48000.0}) {
    SCOPED_TRACE(fs);
    TruePeakLimiter lim;
    lim.prepare(fs);
    const std::vector<float> x = test::sine(static_cast<size_t>(fs), fs, fs / 4, 1.0, std::numbers::pi / 4);
    ASSERT_NEAR(test::samplePeak(x), std::sqrt(0.5), 1e-6);
    const Limited out = limit(lim, x, true, -1.0f);
    const double ceiling = test::fromDb(-1.0);
    EXPECT_LE(test::samplePeak(out.l), ceiling * (1 + 1e-6));
    const size_t settled = x.size() / 2;
    const double tp = test::truePeak4x(out.l, settled);
    EXPECT_NEAR(test::toDb(tp), -1.0, 0.1);
    EXPECT_NEAR(test::samplePeak(out.l, settled) / std::sqrt(0.5), 0.891, 0.01);
  }
}

// Full-scale noise up to 0.4 fs, where the interpolators are flat: samples and the peaks
// between them held. Noise up to fs / 2 has peaks between samples that the 32-tap
// interpolators cannot see, so there only the samples are held.
TEST(TruePeakLimiter, HoldsTheCeilingOnFullScaleNoise) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float ceilingDb : {-1.0f, -6.0f}) {
    SCOPED_TRACE(ceilingDb);
    std::vector<float> x = test::bandLimitedNoise(48000, 1, 0.4);
    ASSERT_GT(test::toDb(test::truePeak4x(x)), 0.3);
    for (size_t n = 40000; n < 44000; ++n) x[n] *= 0.05f;  // a quiet stretch to release into
    TruePeakLimiter lim;
    lim.prepare(48000.0);
    const Limited out = limit(lim, x, true, ceilingDb);
    const double ceiling = test::fromDb(ceilingDb);
    EXPECT_LE(test::samplePeak(out.l), ceiling * (1 + 1e-6));
    EXPECT_LE(test::samplePeak(out.r), ceiling * (1 + 1e-6));
    EXPECT_LE(test::toDb(test::truePeak4x(out.l)), ceilingDb + 0.1);

    std::vector<float> white(48000);
    for (float& v : white) v = u(rng);
    TruePeakLimiter full;
    full.prepare(48000.0);
    EXPECT_LE(test::samplePeak(limit(full, white, true, ceilingDb).l), ceiling * (1 + 1e-6));
  }
}

TEST(TruePeakLimiter, DisabledItOnlyDelaysAndRestsAtUnityGain) {
  TruePeakLimiter lim;
  lim.prepare(44100.0);
  const std::vector<float> x = test::sine(5000, 44100.0, 997.0, 1.5);
  const Limited out = limit(lim, x, false, -6.0f);
  const size_t la = static_cast<size_t>(lim.lookAhead());
  for (size_t n = 0; n < x.size(); ++n) {
    const float expected = n >= la ? x[n - la] : 0.0f;
    ASSERT_EQ(out.l[n], expected) << n;
    ASSERT_EQ(out.refL[n], 0.5f * expected) << n;
  }
  EXPECT_EQ(lim.gain(), 1.0f);  // nothing is reduced, and nothing is shown as reduced
  EXPECT_EQ(lim.amount(), 0.0f);
}

// Enabled after a disabled stretch, the limiter sees the peaks already in its look-ahead: it
// glides in over 10 ms and from there holds the ceiling, and since only the gain and the limiting
// amount started again from rest (the detector and the window are rebuilt from the line), the
// output joins that of a limiter enabled all along once the release of the older peaks that
// the rested one never saw has passed (at most 250 ms).
TEST(TruePeakLimiter, EnabledAfterARestGlidesInThenHoldsTheCeilingAndJoinsTheRunningLimiter) {
  const struct {
    double fs;
    size_t restSamples;  // disabled samples before the switch
  } cases[] = {{48000.0, 20000}, {44100.0, 20011}, {48000.0, 100}, {96000.0, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs);
    SCOPED_TRACE(c.restSamples);
    const std::vector<float> x = test::bandLimitedNoise(c.restSamples + static_cast<size_t>(c.fs), 7, 0.4);
    TruePeakLimiter rested, running;
    rested.prepare(c.fs);
    running.prepare(c.fs);
    const float ceilingDb = -6.0f;
    rested.setCeiling(ceilingDb);
    running.setCeiling(ceilingDb);
    const double ceiling = test::fromDb(ceilingDb);
    const size_t la = static_cast<size_t>(rested.lookAhead());
    const size_t glide = static_cast<size_t>(std::ceil(0.01 * c.fs));
    float maxDiffLate = 0.0f;
    for (size_t n = 0; n < x.size(); ++n) {
      const bool enabled = n >= c.restSamples;
      float L = x[n], R = -x[n], refL = x[n], refR = x[n];
      float L2 = L, R2 = R, refL2 = refL, refR2 = refR;
      rested.process(L, R, refL, refR, StageControl{enabled, 0.0f, false});
      running.process(L2, R2, refL2, refR2, StageControl{true, 0.0f, false});
      ASSERT_EQ(refL, refL2) << n;  // the reference pair is only delayed, either way
      if (!enabled) {
        ASSERT_EQ(L, n >= la ? x[n - la] : 0.0f) << n;
        continue;
      }
      if (n < c.restSamples + glide) {  // the switch glides in: never louder than the input
        ASSERT_LE(std::fabs(L), (n >= la ? std::fabs(x[n - la]) : 0.0f) * (1 + 1e-6)) << n;
        continue;
      }
      ASSERT_LE(std::fabs(L), ceiling * (1 + 1e-6)) << n;
      ASSERT_LE(std::fabs(R), ceiling * (1 + 1e-6)) << n;
      ASSERT_GE(std::fabs(L), std::fabs(L2) * (1 - 1e-4)) << n;  // never turned down further
      if (n >= c.restSamples + static_cast<size_t>(0.25 * c.fs)) {
        maxDiffLate = std::max(maxDiffLate, std::fabs(L - L2));
      }
    }
    EXPECT_LT(maxDiffLate, 1e-3f * ceiling);
  }
}

// A quarter-rate sine of 0.6 with phase pi/4 has samples of 0.42 and peaks of 0.6 between
// them: under a 0 dB ceiling its peaks cannot matter, so the window may hold only its samples.
// Once the ceiling drops to -6 dB the peaks matter, those already in the look-ahead included:
// a burst of that sine that ended 50 samples before the change (since then the input is quiet,
// so only the burst can set the gain) must leave at or under the new ceiling, between samples
// too.
TEST(TruePeakLimiter, ALoweredCeilingHoldsForThePeaksAlreadyInTheLookAhead) {
  for (double fs : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(fs);
    TruePeakLimiter lim;
    lim.prepare(fs);
    std::vector<float> x = test::sine(6000, fs, fs / 4, 0.6, std::numbers::pi / 4);
    for (size_t n = 0; n < x.size(); ++n) {
      if (n < 2800 || n >= 2950) x[n] *= 0.05f;
    }
    const std::vector<float> head(x.begin(), x.begin() + 3000), tail(x.begin() + 3000, x.end());
    const Limited before = limit(lim, head, true, 0.0f);
    const size_t la = static_cast<size_t>(lim.lookAhead());
    for (size_t n = la; n < head.size(); ++n) ASSERT_EQ(before.l[n], head[n - la]) << n;
    const Limited out = limit(lim, tail, true, -6.0f);
    // The burst leaves from the 21st (at 480 samples of look-ahead, the 281st) sample on; the
    // 4x peak is measured from the 64th (it needs 64 neighbours).
    EXPECT_LE(test::toDb(test::truePeak4x(out.l)), -6.0 + 0.1);
    EXPECT_LE(test::samplePeak(out.l), test::fromDb(-6.0) * (1 + 1e-6));
  }
}

// A loud burst after a quiet stretch: while the quiet sine still leaves, the gain falls across
// the look-ahead instead of in one sample, so the output steps no more than that sine itself
// does (a fall in one sample stepped it by three quarters of its amplitude); the burst then
// leaves at or under the ceiling. Both the one-sample and the block form.
TEST(TruePeakLimiter, ABurstIsMetByAGlideNotAStep) {
  for (double fs : {44100.0, 48000.0, 96000.0}) {
    for (bool blocks : {false, true}) {
      SCOPED_TRACE(testing::Message() << fs << (blocks ? " blocks" : " samples"));
      // The burst starts on a crest of the sine.
      const size_t onset = static_cast<size_t>(0.15 * fs);
      std::vector<float> x(static_cast<size_t>(0.3 * fs));
      for (size_t n = 0; n < x.size(); ++n) {
        const double c = std::cos(2.0 * std::numbers::pi * 1000.0 * (double(n) - double(onset)) / fs);
        x[n] = static_cast<float>((n < onset ? 0.1 : 0.99) * c);
      }
      TruePeakLimiter lim;
      lim.prepare(fs);
      lim.setCeiling(-12.0f);
      std::vector<float> L = x, R = x, refL(x.size()), refR(x.size());
      const StageControl on{true, 0.0f, false};
      if (blocks) {
        for (size_t n = 0; n < x.size(); n += 64) {
          const int m = static_cast<int>(std::min<size_t>(64, x.size() - n));
          lim.process(L.data() + n, R.data() + n, refL.data() + n, refR.data() + n, m, on);
        }
      } else {
        for (size_t n = 0; n < x.size(); ++n) lim.process(L[n], R[n], refL[n], refR[n], on);
      }
      // The output at onset + k is the input at onset + k - look-ahead: the quiet sine, whose
      // largest step is about 0.1 x 2 pi 1000 / fs.
      const size_t la = static_cast<size_t>(lim.lookAhead());
      double step = 0.0;
      for (size_t n = onset; n < onset + la; ++n) step = std::max(step, double(std::fabs(L[n] - L[n - 1])));
      EXPECT_LE(step, 1.05 * 0.1 * 2.0 * std::numbers::pi * 1000.0 / fs);
      EXPECT_LE(test::samplePeak(L), test::fromDb(-12.0) * (1 + 1e-6));
      EXPECT_LE(test::toDb(test::truePeak4x(L)), -12.0 + 0.1);
    }
  }
}

// A burst in the very first samples after prepare: its peaks between samples count as any
// others do (the detector's history starts as silence; its interpolators once waited for 32
// samples, so a quarter-rate burst at 45 degrees, whose samples sit 3 dB under its peaks, was
// left untouched at 0 dBTP, 1 dB over the ceiling).
TEST(TruePeakLimiter, InterSamplePeaksCountFromTheFirstSampleAfterPrepare) {
  for (double fs : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(fs);
    TruePeakLimiter lim;
    lim.prepare(fs);
    std::vector<float> x = test::sine(2000, fs, fs / 4, 1.0, std::numbers::pi / 4);
    for (size_t n = 12; n < x.size(); ++n) x[n] = 0.0f;
    const Limited out = limit(lim, x, true, -1.0f);
    EXPECT_LE(test::toDb(test::truePeak4x(out.l)), -1.0 + 0.1);
  }
}

// A slight overshoot barely moves the limiting amount, so the gain recovers with about 40 ms;
// after a second of heavy limiting the release has slowed toward 250 ms.
TEST(TruePeakLimiter, ReleaseSlowsAfterHeavyLimiting) {
  const double fs = 48000.0;
  // The share of the reduction left 100 ms after the loud part has left the window.
  auto remainingAfter100ms = [&](size_t loudSamples, float loud, float ceilingDb) {
    TruePeakLimiter lim;
    lim.prepare(fs);
    lim.setCeiling(ceilingDb);
    std::vector<float> gains;
    for (size_t n = 0; n < loudSamples + 48000; ++n) {
      float L = n < loudSamples ? (n % 2 ? loud : -loud) : 0.0f, R = L, refL = 0.0f, refR = 0.0f;
      lim.process(L, R, refL, refR, StageControl{true, 0.0f, false});
      gains.push_back(lim.gain());
    }
    const size_t free = loudSamples + lim.lookAhead() + 32;
    return (1.0 - gains[free + 4800]) / (1.0 - gains[free]);
  };
  EXPECT_NEAR(remainingAfter100ms(1, 1.01f, 0.0f), std::exp(-100.0 / 42.0), 0.01);
  EXPECT_GT(remainingAfter100ms(48000, 1.0f, -12.0f), std::exp(-100.0 / 200.0));
}

TEST(TruePeakLimiter, ANonFiniteSampleIsTakenAsSilenceAndTheLimitingGoesOn) {
  TruePeakLimiter lim;
  lim.prepare(48000.0);
  std::vector<float> x = test::sine(4000, 48000.0, 1000.0, 1.0);
  x[1000] = std::numeric_limits<float>::quiet_NaN();
  x[1001] = std::numeric_limits<float>::infinity();
  const Limited out = limit(lim, x, true, -3.0f);
  for (size_t n = 0; n < x.size(); ++n) {
    ASSERT_TRUE(std::isfinite(out.l[n])) << n;
    ASSERT_LE(std::fabs(out.l[n]), test::fromDb(-3.0) * (1 + 1e-6)) << n;
  }
  EXPECT_EQ(out.l[1000 + lim.lookAhead()], 0.0f);
}

// The block form runs the settled limiter in passes and everything else one sample at a time;
// each case must give the one-sample form's bits: the programme's levels up to +4 dB (the
// limiter works hard there, and rests its detector where no peak can matter), the ceiling
// lowered and raised between blocks (rebuilds), the limiter switched off and on (glides and
// rests), and non-finite samples inside blocks, at 44.1, 48 and 96 kHz.
TEST(TruePeakLimiter, EveryBlockGivesTheOneSampleFormsBits) {
  const struct {
    const char* name;
    double fs;
    bool moveCeiling;  // -1 dB, then -6 dB from block 300 and -0.5 dB from block 500
    bool offBetween;   // disabled from block 100 to 200
  } cases[] = {
      {"steady", 48000.0, false, false},
      {"ceiling moved", 44100.0, true, false},
      {"switched off and on", 96000.0, false, true},
      {"both", 48000.0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FourLanes x = test::programme(static_cast<size_t>(1.2 * c.fs), c.fs, 9);
    x.lane[0][7000] = std::numeric_limits<float>::infinity();
    x.lane[1][30001] = std::numeric_limits<float>::quiet_NaN();
    const auto ceiling = [&](int block) {
      return !c.moveCeiling ? -1.0f : block >= 500 ? -0.5f : block >= 300 ? -6.0f : -1.0f;
    };
    const auto control = [&](int block) {
      return StageControl{!(c.offBetween && block >= 100 && block < 200), 0.0f, false};
    };
    TruePeakLimiter one, many;
    one.prepare(c.fs);
    many.prepare(c.fs);
    int lastBlock = -1;
    float lowestGain = 1.0f;
    test::expectBlocksGiveTheSampleBits(
        x,
        [&](int b, float& L, float& R, float& rL, float& rR) {
          if (b != lastBlock) one.setCeiling(ceiling(b));
          lastBlock = b;
          one.process(L, R, rL, rR, control(b));
          lowestGain = std::min(lowestGain, one.gain());
        },
        [&](int b, float* L, float* R, float* rL, float* rR, int n) {
          many.setCeiling(ceiling(b));
          many.process(L, R, rL, rR, n, control(b));
        });
    EXPECT_EQ(std::bit_cast<uint32_t>(one.gain()), std::bit_cast<uint32_t>(many.gain()));
    EXPECT_LT(lowestGain, 0.7f);  // the programme's loud steps are limited
    EXPECT_EQ(one.probe().enabledCalls, many.probe().enabledCalls);
  }
}

}  // namespace
}  // namespace sorvex
