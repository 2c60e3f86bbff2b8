// The true-peak building blocks: the interpolators' gain and the peaks they find between
// samples, the bounded form against the full one, and the sliding maximum against a direct scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/dsp/true_peak.h"

namespace sorvex::dsp {
namespace {

TEST(InterSamplePeak, FiltersHaveUnityGainAtZeroHertzAndMirrorEachOther) {
  InterSamplePeak p;
  for (int f = 0; f < 3; ++f) {
    double sum = 0.0;
    for (int i = 0; i < InterSamplePeak::kTaps; ++i) sum += p.tap(f, i);
    EXPECT_NEAR(sum, 1.0, 1e-6) << f;
  }
  // 15.75 and 15.25 are mirror positions about the 32-tap centre 15.5.
  for (int i = 0; i < InterSamplePeak::kTaps; ++i) {
    EXPECT_NEAR(p.tap(0, i), p.tap(2, 31 - i), 1e-7);
    EXPECT_NEAR(p.tap(1, i), p.tap(1, 31 - i), 1e-7);
  }
}

TEST(InterSamplePeak, FindsThePeakBetweenSamplesOfAQuarterRateSine) {
  InterSamplePeak p;
  float found = 0.0f;
  for (int n = 0; n < 400; ++n) {
    const float x = static_cast<float>(std::sin(std::numbers::pi / 2 * n + std::numbers::pi / 4));
    const float g = p.process(x, -x);
    if (n >= 31) found = std::max(found, g);
    if (n < 31) {
      EXPECT_NEAR(g, std::sqrt(0.5f), 1e-6) << n;  // the sample peak only
    }
  }
  EXPECT_NEAR(found, 1.0f, 0.01f);
}

TEST(InterSamplePeak, ResetEmptiesTheHistory) {
  InterSamplePeak p;
  for (int n = 0; n < 100; ++n) p.process(1.0f, 1.0f);
  p.reset();
  for (int n = 0; n < 40; ++n) EXPECT_EQ(p.process(0.0f, 0.0f), 0.0f) << n;
}

// Sample n of the bounded forms' test signal at level 1: stretches of noise (drawn from rng), of a
// quarter-rate sine (peaks 1.41 times the samples) and of the signs of the middle filter's taps
// (which meet the bound), the first two with a quiet tail.
float contractShape(int n, const InterSamplePeak& filters, std::mt19937& rng,
                    std::uniform_real_distribution<float>& noise) {
  const float s = static_cast<float>(std::sin(std::numbers::pi / 2 * n + std::numbers::pi / 4));
  const int k = n % 1000;
  const float worst = filters.tap(1, 31 - k % 32) < 0.0f ? -1.0f : 1.0f;
  const float shape = k < 400 ? noise(rng) : k < 800 ? s : worst;
  return shape * (n % 500 < 400 || k >= 800 ? 1.0f : 0.1f);
}

// processAbove must give process's very value wherever that exceeds the floor, and never more
// than the floor elsewhere: over noise, a quarter-rate sine (peaks 1.41 times the samples) and
// the signs of the middle filter's taps (which meet the bound), at levels and floors on both
// sides of the bound, and at a floor just under each value. It must also skip the filters
// somewhere, or the bound is useless.
TEST(InterSamplePeak, ProcessAboveAgreesWithProcessWhereverTheResultExceedsTheFloor) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const InterSamplePeak filters;
  double bound = 0.0;  // the largest sum of a filter's tap magnitudes, without margin
  for (int f = 0; f < 3; ++f) {
    double sum = 0.0;
    for (int i = 0; i < InterSamplePeak::kTaps; ++i) sum += std::fabs(filters.tap(f, i));
    bound = std::max(bound, sum);
  }
  for (float level : {0.05f, 0.4f, 1.0f}) {
    // The last floor lies just under what the worst case reaches.
    for (float floor : {0.0f, 0.1f, 0.5f, 1.0f, 3.0f, static_cast<float>(0.999 * bound * level)}) {
      SCOPED_TRACE(level);
      SCOPED_TRACE(floor);
      InterSamplePeak full, bounded, tight;
      int skipped = 0;
      for (int n = 0; n < 3000; ++n) {
        const float v = level * contractShape(n, full, rng, u);
        const float a = full.process(v, -0.5f * v);
        const float b = bounded.processAbove(v, -0.5f * v, floor);
        if (a > floor) {
          ASSERT_EQ(b, a) << n;
        } else {
          ASSERT_LE(b, floor) << n;
          ASSERT_GE(b, std::fabs(v)) << n;
        }
        skipped += b != a;
        // A floor just under process's value: it must come out, however close the quicker
        // sums come to it.
        ASSERT_EQ(tight.processAbove(v, -0.5f * v, std::nextafter(a, 0.0f)), a) << n;
      }
      if (floor >= 0.5f) {
        EXPECT_GT(skipped, 0);
      }
    }
  }
}

// processAboveBlock keeps processAbove's contract over the same signal, taken in runs of many
// lengths from a fresh history (whose first 31 samples are their sample peaks), and it too
// must skip the filters somewhere.
TEST(InterSamplePeak, ProcessAboveBlockKeepsTheContractInRunsOfAnyLength) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  constexpr int kRuns[] = {1, 5, 64, 31, 2, 64, 13, 40, 3};
  for (float level : {0.05f, 0.4f, 1.0f}) {
    for (float floor : {0.0f, 0.5f, 1.0f, 3.0f}) {
      SCOPED_TRACE(level);
      SCOPED_TRACE(floor);
      InterSamplePeak full, blocked;
      std::vector<float> l(3000), r(3000), a(3000), b(3000);
      for (int n = 0; n < 3000; ++n) {
        l[n] = level * contractShape(n, full, rng, u);
        r[n] = -0.5f * l[n];
        a[n] = full.process(l[n], r[n]);
      }
      for (size_t n = 0, k = 0; n < 3000; n += static_cast<size_t>(kRuns[k++ % std::size(kRuns)])) {
        const int m = std::min(kRuns[k % std::size(kRuns)], 3000 - static_cast<int>(n));
        blocked.processAboveBlock(&l[n], &r[n], m, floor, &b[n]);
      }
      int skipped = 0;
      for (int n = 0; n < 3000; ++n) {
        if (a[n] > floor) {
          ASSERT_EQ(b[n], a[n]) << n;
        } else {
          ASSERT_LE(b[n], floor) << n;
          ASSERT_GE(b[n], std::fabs(l[n])) << n;
        }
        skipped += b[n] != a[n];
      }
      if (floor >= 0.5f) {
        EXPECT_GT(skipped, 0);
      }
    }
  }
}

TEST(SlidingMaximum, EqualsADirectScanOfTheWindow) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (uint64_t window : {0u, 1u, 5u, 240u, 4094u}) {
    SCOPED_TRACE(window);
    SlidingMaximum m;
    std::vector<float> values;
    for (uint64_t e = 0; e < 12000; ++e) {
      // Falling runs fill the queue to its depth, random stretches and plateaus empty it.
      const float v = e % 3000 < 1000 ? 1.0f - e % 3000 * 1e-4f : (e % 7 == 0 ? 0.5f : u(rng));
      values.push_back(v);
      const float got = m.push(e, v, window);
      const size_t first = e >= window ? static_cast<size_t>(e - window) : 0;
      const float expected = *std::max_element(values.begin() + first, values.end());
      ASSERT_EQ(got, expected) << "index " << e;
    }
  }
}

}  // namespace
}  // namespace sorvex::dsp
