// The true-peak building blocks: the interpolators' gain and the peaks they find between
// samples, and the sliding maximum against a direct scan.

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
