// SpectralShifter output at several factors, its one- and two-channel loop against the general
// one, estimateFundamental and its peak scan, the quiet-input bypass, process after skip,
// non-finite guards and configure's checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/dsp/formant_shifter.h"
#include "engine/dsp/tests/shifter_driver.h"

namespace sorvex::dsp {
namespace {

using test::Channels;

float maxAbsDifference(const Channels& out, const Channels& in, size_t delay, size_t from,
                       size_t to) {
  float worst = 0.0f;
  for (size_t c = 0; c < out.size(); ++c) {
    for (size_t t = from; t < to; ++t) {
      worst = std::max(worst, std::fabs(out[c][t] - in[c][t - delay]));
    }
  }
  return worst;
}

TEST(SpectralShifter, AtFactorOneTheOutputIsTheInputDelayedByTheLatency) {
  const struct {
    int block, interval;
    bool split;
    int latency;
  } cases[] = {{5760, 1440, true, 7200}, {5292, 1323, true, 6615}, {5760, 1440, false, 5760}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + (c.split ? " split" : " whole"));
    SpectralShifter shifter;
    shifter.configure(2, c.block, c.interval, c.split);
    ASSERT_EQ(shifter.latency(), c.latency);
    const size_t n = 128 * 260;
    const Channels in = test::voicedPair(n);
    Channels out(2, std::vector<float>(n));
    test::runBlocks(shifter, in, out, 0, n);
    EXPECT_LT(maxAbsDifference(out, in, c.latency, c.latency + c.block, n), 2e-4f);
  }
}

// split = false, so the bin inputs and outputs hold a whole hop after each block.
TEST(SpectralShifter, OtherFactorsKeepEveryPhaseAndFollowTheEnvelope) {
  for (float semitones : {1.0f, -1.0f, 7.0f}) {
    SCOPED_TRACE(semitones);
    SpectralShifter shifter;
    shifter.configure(2, 5760, 1440, false);
    shifter.frequencyFactor = std::pow(2.0f, semitones / 12.0f);
    shifter.inverseFactor = 1.0f / shifter.frequencyFactor;
    const size_t n = 128 * 150;
    const Channels in = test::voicedPair(n);
    Channels out(2, std::vector<float>(n));
    test::runBlocks(shifter, in, out, 0, n);

    const int bins = shifter.binCount();
    const std::vector<float>& env = shifter.envelope();
    const float N = static_cast<float>(shifter.stft().fftSize());
    const auto& inputs = shifter.binInputs();
    const auto& outputs = shifter.binOutputs();
    float peak = 0.0f;
    for (const auto& x : inputs) peak = std::max(peak, std::norm(x));
    const auto ratioAt = [&](int k) {
      const float src = std::min(static_cast<float>(bins),
                                 ((k + 0.5f) / N) * shifter.inverseFactor * N - 0.5f);
      float g = 0.0f;
      if (src >= 0.0f) {
        const int j0 = static_cast<int>(std::floor(src));
        g = env[j0] + (env[j0 + 1] - env[j0]) * (src - j0);
      }
      return g / (env[k] + 1e-30f);
    };
    // The envelope ratio, scaled so that the frame keeps its energy.
    double before = 0.0, after = 0.0;
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < bins; ++k) {
        const float e = std::norm(inputs[static_cast<size_t>(c) * bins + k]);
        before += e;
        after += e * ratioAt(k);
      }
    }
    const float keep = static_cast<float>(before / after);
    int checked = 0;
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < bins; ++k) {
        const size_t at = static_cast<size_t>(c) * bins + k;
        const float e = std::norm(inputs[at]);
        if (e < 1e-6f * peak) continue;
        const float expected = e * ratioAt(k) * keep;
        ASSERT_NEAR(std::norm(outputs[at]), expected, 1e-3f * expected + 1e-9f * peak)
            << "channel " << c << " bin " << k;
        if (expected > 1e-6f * peak) {
          const float dphi = std::arg(outputs[at] * std::conj(inputs[at]));
          ASSERT_LT(std::fabs(dphi), 1e-3f) << "channel " << c << " bin " << k;
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 100);
  }
}

// One or two channels take a loop of their own on hops that advance by the interval; a silent
// extra channel sends the same hops through the general loop, which must give the other
// channels the same output, to the bit.
TEST(SpectralShifter, OneAndTwoChannelsMatchTheGeneralLoopToTheBit) {
  const size_t n = 128 * 120;
  const Channels pair = test::voicedPair(n);
  for (int channels : {1, 2}) {
    for (float semitones : {1.0f, -1.0f}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(semitones));
      Channels in(pair.begin(), pair.begin() + channels);
      Channels withSilence = in;
      withSilence.emplace_back(n, 0.0f);
      Channels out(in.size(), std::vector<float>(n));
      Channels reference(withSilence.size(), std::vector<float>(n));
      SpectralShifter shifter, general;
      shifter.configure(channels, 5760, 1440, false);
      general.configure(channels + 1, 5760, 1440, false);
      for (SpectralShifter* s : {&shifter, &general}) {
        s->frequencyFactor = std::pow(2.0f, semitones / 12.0f);
        s->inverseFactor = 1.0f / s->frequencyFactor;
      }
      test::runBlocks(shifter, in, out, 0, n);
      test::runBlocks(general, withSilence, reference, 0, n);
      float peak = 0.0f;
      for (int c = 0; c < channels; ++c) {
        for (size_t t = 0; t < n; ++t) {
          ASSERT_EQ(out[c][t], reference[c][t]) << "channel " << c << " sample " << t;
          peak = std::max(peak, std::fabs(out[c][t]));
        }
      }
      EXPECT_GT(peak, 0.05f);
    }
  }
}

TEST(SpectralShifter, FundamentalEstimateFoldsStrongHarmonicsOntoTheirSpacing) {
  const struct {
    const char* name;
    std::vector<std::pair<int, float>> peaks;
    float expected;
  } cases[] = {
      {"one peak", {{37, 1.0f}}, 37.0f},
      {"fundamental strongest", {{20, 1.0f}, {40, 0.5f}, {60, 0.3f}}, 20.0f},
      // a = 150, b = 125: 150 mod 25 = 0, and 0 stays 0.
      {"harmonics of 25", {{125, 0.6f}, {150, 1.0f}, {175, 0.5f}}, 0.0f},
      // a = 153, b = 127: 153 mod 26 = 23; then c = 178 is too far from 23.
      {"formant peak", {{127, 0.6f}, {153, 1.0f}, {178, 0.3f}}, 23.0f},
      // b below a tenth of a: no folding.
      {"weak neighbours", {{80, 1.0f}, {100, 0.05f}}, 80.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> p(400, 0.0f);
    for (const auto& [k, v] : c.peaks) p[k] = v;
    float position = 0.0f, weight = 0.0f;
    EXPECT_NEAR(SpectralShifter::estimateFundamental(p.data(), 400, position, weight), c.expected,
                1e-3f);
  }
  // Second call: position and weight are running sums.
  std::vector<float> p(100, 0.0f);
  p[10] = 1.0f;
  float position = 0.0f, weight = 0.0f;
  SpectralShifter::estimateFundamental(p.data(), 100, position, weight);
  p[10] = 0.0f;
  p[30] = 1.0f;
  // position = 0.75 x 2.5 + 0.25 x 30 = 9.375, weight = 0.4375
  EXPECT_NEAR(SpectralShifter::estimateFundamental(p.data(), 100, position, weight),
              9.375f / 0.4375f, 1e-3f);
}

// The three largest peaks by another route: every peak above p[0] in bin order, behind three
// bin-0 slots, sorted by value with a stable sort (earlier first on ties), the first three kept.
SpectralShifter::Peaks peaksBySorting(const std::vector<float>& p) {
  if (std::isnan(p[0])) return {};
  std::vector<int> order = {0, 0, 0};
  for (size_t k = 1; k + 1 < p.size(); ++k) {
    if (p[k - 1] <= p[k] && p[k] > p[k + 1] && p[k] > p[0]) order.push_back(static_cast<int>(k));
  }
  std::stable_sort(order.begin(), order.end(), [&p](int x, int y) { return p[x] > p[y]; });
  return {order[0], order[1], order[2]};
}

// The peak scan takes its bins in stretches; on dense spectra, where the three largest peaks
// change often and anywhere, it must pick what sorting every peak picks.
TEST(SpectralShifter, LargestPeaksAreTheFirstThreeOfAllPeaksSorted) {
  uint32_t state = 7;
  const auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  const struct {
    const char* name;
    float (*shape)(int k, float noise);
  } shapes[] = {
      {"noise", [](int, float u) { return u; }},
      {"rising noise", [](int k, float u) { return u * static_cast<float>(k); }},
      {"comb in noise", [](int k, float u) { return (k % 23 == 0 ? 50.0f : 1.0f) * u; }},
      {"plateaus", [](int k, float u) { return std::floor(u * 4.0f) + static_cast<float>(k / 40); }},
      {"loud bin 0", [](int k, float u) { return k == 0 ? 0.9f : u; }},
      {"NaN at 0", [](int k, float u) {
         return k == 0 ? std::numeric_limits<float>::quiet_NaN() : u;
       }},
  };
  for (const auto& shape : shapes) {
    for (int n : {3, 33, 64, 65, 2881}) {
      for (int draw = 0; draw < 4; ++draw) {
        SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(n) + " bins, draw " +
                     std::to_string(draw));
        std::vector<float> p(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) p[k] = shape.shape(k, uniform());
        const SpectralShifter::Peaks got = SpectralShifter::largestPeaks(p.data(), n);
        const SpectralShifter::Peaks want = peaksBySorting(p);
        ASSERT_EQ(got.a, want.a);
        ASSERT_EQ(got.b, want.b);
        ASSERT_EQ(got.c, want.c);
      }
    }
  }
}

// Flat input (fundamentalBin 0) and a NaN factor: envelope() and the bins stay finite.
TEST(SpectralShifter, EnvelopeStepsStayFiniteWithoutAFundamentalOrAFactor) {
  const struct {
    const char* name;
    float factor;
    float value;
  } cases[] = {{"constant input", 1.0594631f, 0.5f},
               {"factor NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpectralShifter shifter;
    shifter.configure(2, 960, 240, true);
    shifter.frequencyFactor = c.factor;
    shifter.inverseFactor = 1.0f / c.factor;
    const size_t n = 128 * 60;
    Channels in = c.value != 0.0f ? Channels(2, std::vector<float>(n, c.value))
                                  : test::voicedPair(n);
    Channels out(2, std::vector<float>(n));
    test::runBlocks(shifter, in, out, 0, n);
    for (const auto& ch : out) {
      for (size_t t = 0; t < n; ++t) ASSERT_TRUE(std::isfinite(ch[t])) << "sample " << t;
    }
    for (float e : shifter.envelope()) ASSERT_TRUE(std::isfinite(e));
    if (c.value != 0.0f) {
      EXPECT_EQ(shifter.fundamentalBin(), 0.0f);
    }
  }
}

// Signal, ~1e-10 input, signal: active() drops after 2 x block quiet samples, the input is
// copied while inactive, and the delayed input comes out again once the signal is back.
TEST(SpectralShifter, GoesIdleAfterSilenceAndComesBack) {
  const int block = 960, interval = 240;
  SpectralShifter shifter;
  shifter.configure(2, block, interval, true);
  const int latency = shifter.latency();
  const size_t sound = 128 * 40, quiet = 128 * 20, again = 128 * 40;
  const size_t n = sound + quiet + again;
  Channels in = test::voicedPair(n);
  for (auto& ch : in) {
    for (size_t t = sound; t < sound + quiet; ++t) ch[t] = 1e-10f * ((t % 7) - 3.0f);
  }
  Channels out(2, std::vector<float>(n));
  test::runBlocks(shifter, in, out, 0, sound);
  const size_t silentBlocks = 2 * block / 128;  // 15
  for (size_t b = 0; b < quiet / 128; ++b) {
    const size_t t = sound + 128 * b;
    test::runBlocks(shifter, in, out, t, t + 128);
    EXPECT_EQ(shifter.active(), b < silentBlocks) << "silent block " << b;
    if (b >= silentBlocks) {
      for (int c = 0; c < 2; ++c) {
        for (size_t i = t; i < t + 128; ++i) ASSERT_EQ(out[c][i], in[c][i]) << i;
      }
    }
  }
  test::runBlocks(shifter, in, out, sound + quiet, n);
  EXPECT_TRUE(shifter.active());
  const size_t from = sound + quiet + latency + block;
  EXPECT_LT(maxAbsDifference(out, in, latency, from, n), 2e-4f);
}

// process after 100 skipped blocks: the delayed input comes out from latency() on.
TEST(SpectralShifter, AfterSkippedBlocksItRestartsOnTheKeptHistory) {
  const int block = 5760, interval = 1440;
  SpectralShifter shifter;
  shifter.configure(2, block, interval, true);
  const int latency = shifter.latency();
  const size_t sound = 128 * 100, skipped = 128 * 100, again = 128 * 100;
  const size_t n = sound + skipped + again;
  const Channels in = test::voicedPair(n);
  Channels out(2, std::vector<float>(n));
  test::runBlocks(shifter, in, out, 0, sound);
  test::skipBlocks(shifter, in, sound, sound + skipped);
  test::runBlocks(shifter, in, out, sound + skipped, n);
  const size_t from = sound + skipped + static_cast<size_t>(latency);
  EXPECT_LT(maxAbsDifference(out, in, latency, from, n), 2e-4f);
}

TEST(SpectralShifter, RefusesWhatItCannotSize) {
  SpectralShifter shifter;
  EXPECT_THROW(shifter.configure(0, 960, 240, true), std::invalid_argument);
  EXPECT_THROW(shifter.configure(2, 0, 240, true), std::invalid_argument);
  EXPECT_THROW(shifter.configure(2, 960, 0, true), std::invalid_argument);
}

}  // namespace
}  // namespace sorvex::dsp
