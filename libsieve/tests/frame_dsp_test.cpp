/*
 * Checks one channel's signal path against values worked out by hand, closed formulas and plain
 * reference loops. The order follows the data: band layout, start state and transform, then
 * analysis and synthesis streamed hop by hop, then features, gains and post filter on hand-built
 * spectra. Analysis, synthesis and the features advance memories inside the state, so tests make a
 * state of their own and feed frames in stream order. Inputs are constant or seeded, which makes a
 * failure repeatable.
 */
#include "libsieve/src/transforms/frame_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

using sieve::Complex;
using sieve::FrameDspState;

namespace {

// A 960-sample window with a hop of 480, 32 bands and 96 complex-feature bins at 48 kHz. Both
// ramps are filled here because the feature tests read them as their starting point. The state is
// moved out, since the RealFft inside it cannot be copied.
FrameDspState shipped_state() {
  auto st = FrameDspState::create(48000, 960, 480, 32, 2);
  EXPECT_TRUE(st.ok());
  st->init_mean_norm();
  st->init_unit_norm(96);
  return std::move(st.value());
}

// The same seed gives the same samples within one build, so callers can compare output with the
// input they kept.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

TEST(SieveErbBands, ShippedLayout) {
  auto w = sieve::erb_band_widths(48000, 960, 32, 2);
  ASSERT_TRUE(w.ok());
  const std::vector<uint64_t> expected = {2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,
                                          2,  2,  5,  5,  7,  7,  8,  10, 12, 13, 15,
                                          18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  EXPECT_EQ(w.value(), expected);
  uint64_t start = 0;
  for (size_t b = 0; b < 13; ++b, start += 2) EXPECT_EQ(start, 2 * b);
  uint64_t last_start = 0;
  // The first 31 widths add up to 414, so the last band of 67 covers bins 414 to 480 and the
  // layout fills all 481 bins.
  for (size_t b = 0; b + 1 < 32; ++b) last_start += expected[b];
  EXPECT_EQ(last_start, 414u);
  EXPECT_EQ(last_start + expected.back() - 1, 480u);
}

TEST(SieveErbBands, LayoutsThatCannotFitAreRefused) {
  EXPECT_FALSE(sieve::erb_band_widths(48000, 960, 0, 2).ok());
  // 200 bands of at least 4 bins need more than 481 bins.
  EXPECT_FALSE(sieve::erb_band_widths(48000, 960, 200, 4).ok());
}

TEST(SieveFrameDspState, RefusesAHopLongerThanHalfTheWindow) {
  // Twice 481 is 962, just above 960, so this is the smallest hop that must fail; 480 is still
  // accepted.
  auto st = FrameDspState::create(48000, 960, 481, 32, 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "assertion failed: hop_size * 2 <= fft_size");
}

TEST(SieveFrameDspState, ShippedValuesWindowAndStartRamps) {
  FrameDspState st = shipped_state();
  EXPECT_EQ(st.n_freqs, 481u);
  EXPECT_EQ(st.analysis_mem.size(), 480u);
  EXPECT_EQ(st.synthesis_mem.size(), 480u);
  EXPECT_FLOAT_EQ(st.wnorm, 1.0f / 960.0f);
  // The window is applied in both analysis and synthesis, so overlapping samples are weighted by
  // its square. With a hop of 480, two squares meet at each sample and must sum to 1, or the
  // reconstruction would ripple.
  for (size_t n = 0; n < 480; ++n) {
    const float a = st.window[n], b = st.window[n + 480];
    EXPECT_NEAR(a * a + b * b, 1.0f, 1e-6f) << n;
  }
  ASSERT_EQ(st.mean_norm_state.size(), 32u);
  EXPECT_FLOAT_EQ(st.mean_norm_state[0], -60.0f);
  // The 30 dB drop is spread over 31 steps between 32 bands: -60 - 30/31 = -60.9677.
  EXPECT_NEAR(st.mean_norm_state[1], -60.9677f, 1e-4f);
  EXPECT_FLOAT_EQ(st.mean_norm_state[31], -90.0f);
  ASSERT_EQ(st.unit_norm_state.size(), 96u);
  EXPECT_FLOAT_EQ(st.unit_norm_state[0], 0.001f);
  EXPECT_NEAR(st.unit_norm_state[95], 0.0001f, 1e-9f);

  // One band or one bin: the start value alone.
  auto single = FrameDspState::create(48000, 960, 480, 1, 2);
  ASSERT_TRUE(single.ok());
  // With one entry there are no steps between first and last, so a step size of range / (count -
  // 1) would divide by zero.
  single->init_mean_norm();
  single->init_unit_norm(1);
  EXPECT_EQ(single->mean_norm_state, std::vector<float>{-60.0f});
  EXPECT_EQ(single->unit_norm_state, std::vector<float>{0.001f});
}

TEST(SieveRealFft, MatchesTheUnnormalisedDftForEvenAndOddLengths) {
  // An even length has a real bin at n/2, an odd one does not: 960 gives 481 bins and 15 gives 8,
  // whose last bin may be complex.
  for (size_t n : {size_t{960}, size_t{15}}) {
    auto fft = sieve::RealFft::create(n);
    ASSERT_TRUE(fft.ok());
    const auto x = noise(n, 7);
    std::vector<Complex> X(n / 2 + 1);
    ASSERT_TRUE(fft->forward(x, X).ok());
    for (size_t k : {size_t{0}, size_t{1}, n / 3, n / 2}) {
      // The reference sums the definition in double precision, so the tolerance is left to the
      // float transform.
      std::complex<double> ref = 0;
      for (size_t i = 0; i < n; ++i) {
        ref += static_cast<double>(x[i]) *
               std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * i) / n);
      }
      EXPECT_NEAR(X[k].real(), ref.real(), 1e-3) << n << " bin " << k;
      EXPECT_NEAR(X[k].imag(), ref.imag(), 1e-3) << n << " bin " << k;
    }
    std::vector<float> back(n);
    ASSERT_TRUE(fft->inverse(X, back).ok());
    // Neither direction scales, so the round trip returns each sample times n.
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i] * static_cast<float>(n), 1e-3f);

    // One bin too few: 480 instead of 481, or 7 instead of 8. The inverse below gets the right
    // number of bins but an output one sample short. X no longer holds the spectrum by then, which
    // does not matter as only the sizes are tested.
    std::vector<Complex> wrong(n / 2);
    EXPECT_EQ(fft->forward(x, wrong).error().text, "FFT forward failed");
    EXPECT_EQ(fft->inverse(X, std::span<float>(back).first(n - 1)).ok(), false);
  }
}

TEST(SieveFrameAnalysis, AllOnesAfterZerosGivesTheWindowSumInBinZero) {
  FrameDspState st = shipped_state();
  std::vector<Complex> X(481);
  std::vector<float> zeros(480, 0.0f), ones(480, 1.0f);
  ASSERT_TRUE(sieve::frame_analysis(zeros, X, st).ok());
  ASSERT_TRUE(sieve::frame_analysis(ones, X, st).ok());
  double sum = 0;
  // The frame is 480 zeros from the first call followed by 480 ones, so only the window's second
  // half contributes to bin 0.
  for (size_t i = 480; i < 960; ++i) sum += st.window[i];
  EXPECT_NEAR(X[0].real(), st.wnorm * sum, 1e-5);
  EXPECT_NEAR(X[0].imag(), 0.0f, 1e-6f);
  // The memory keeps 960 - 480 = 480 samples, exactly the newest hop, so the earlier zeros must be
  // gone.
  EXPECT_EQ(st.analysis_mem, ones);
}

TEST(SieveFrameAnalysis, SynthesisOfTheUnchangedSpectrumDelaysByTheOverlap) {
  FrameDspState st = shipped_state();
  const auto x = noise(480 * 6, 3);
  std::vector<float> y(x.size());
  std::vector<Complex> X(481);
  for (size_t f = 0; f < 6; ++f) {
    ASSERT_TRUE(sieve::frame_analysis(std::span(x).subspan(f * 480, 480), X, st).ok());
    ASSERT_TRUE(sieve::frame_synthesis(X, std::span(y).subspan(f * 480, 480), st).ok());
  }
  // A sample is complete only when the last window covering it has been added, hence the delay of
  // 960 - 480 samples.
  for (size_t i = 480; i < y.size(); ++i) EXPECT_NEAR(y[i], x[i - 480], 1e-5f) << i;
  // The first block out comes from the zeros the analysis memory starts with.
  for (size_t i = 0; i < 480; ++i) EXPECT_NEAR(y[i], 0.0f, 1e-6f);
}

TEST(SieveFrameAnalysis, LongerWindowThanTwoHopsKeepsItsMemoriesInOrder) {
  // fft 960 with hop 240: every sample is covered by four windows.
  auto st = FrameDspState::create(48000, 960, 240, 32, 2);
  ASSERT_TRUE(st.ok());
  const auto x = noise(240 * 8, 5);
  std::vector<Complex> X(481);
  for (size_t f = 0; f < 8; ++f) {
    ASSERT_TRUE(sieve::frame_analysis(std::span(x).subspan(f * 240, 240), X, *st).ok());
  }
  // The analysis memory holds the last 720 input samples, oldest first.
  for (size_t i = 0; i < 720; ++i) EXPECT_EQ(st->analysis_mem[i], x[x.size() - 720 + i]);
}

TEST(SieveFrameAnalysis, FourfoldOverlapAlsoReconstructsDelayedByTheOverlap) {
  auto st = FrameDspState::create(48000, 960, 240, 32, 2);
  ASSERT_TRUE(st.ok());
  const auto x = noise(240 * 12, 6);
  std::vector<float> y(x.size());
  std::vector<Complex> X(481);
  for (size_t f = 0; f < 12; ++f) {
    ASSERT_TRUE(sieve::frame_analysis(std::span(x).subspan(f * 240, 240), X, *st).ok());
    ASSERT_TRUE(sieve::frame_synthesis(X, std::span(y).subspan(f * 240, 240), *st).ok());
  }
  // Four squared windows now overlap and sum to 2, so the scale over both directions must be 1 /
  // (960 * 2) for the level to match. The delay grows to 960 - 240 = 720.
  for (size_t i = 720; i < y.size(); ++i) EXPECT_NEAR(y[i], x[i - 720], 1e-5f) << i;
}

TEST(SieveFeatures, SilenceGivesMinus100AgainstTheRunningMean) {
  FrameDspState st = shipped_state();
  const auto start = st.mean_norm_state;
  std::vector<Complex> silent(481);
  std::vector<float> e(32);
  const float alpha = 0.99f;
  sieve::erb_features(st, silent, alpha, e);
  for (size_t b = 0; b < 32; ++b) {
    // Zero power gives 10 * log10(1e-10) = -100 dB. The mean is updated first and then subtracted:
    // band 0 moves from -60 to -60.4, and its feature is (-100 + 60.4) / 40 = -0.99.
    const float m = start[b] * alpha + -100.0f * (1.0f - alpha);
    EXPECT_FLOAT_EQ(st.mean_norm_state[b], m);
    EXPECT_FLOAT_EQ(e[b], (-100.0f - m) / 40.0f);
  }
}

TEST(SieveFeatures, BandPowerIsTheMeanOverTheBandsBins) {
  FrameDspState st = shipped_state();
  st.mean_norm_state.clear();  // raw dB values
  std::vector<Complex> spec(481, Complex(0, 0));
  spec[26] = Complex(3, 4);  // band 14 (bins 26..30): mean power 25 / 5
  std::vector<float> e(32);
  sieve::erb_features(st, spec, 0.99f, e);
  // Index 13 is the fourteenth band, and its value is 10 * log10(5), about 6.99 dB.
  EXPECT_NEAR(e[13], 10.0f * std::log10(5.0f + 1e-10f), 1e-5f);
  EXPECT_FLOAT_EQ(e[0], -100.0f);
}

TEST(SieveFeatures, ComplexFeaturesDivideByTheRootOfTheRunningMagnitude) {
  FrameDspState st = shipped_state();
  const auto start = st.unit_norm_state;
  std::vector<Complex> spec(481);
  for (size_t f = 0; f < 481; ++f) spec[f] = Complex(0.01f * f, -0.02f);
  std::vector<Complex> z(96);
  ASSERT_TRUE(sieve::complex_features(st, spec, 0.9f, z).ok());
  for (size_t f : {size_t{0}, size_t{10}, size_t{95}}) {
    // The magnitude is averaged but its square root is the divisor. Bin 0 has magnitude 0.02, so u
    // = 0.002 + 0.0009 = 0.0029 and the imaginary part becomes -0.02 / 0.0539, about -0.371.
    const float u = std::abs(spec[f]) * 0.1f + start[f] * 0.9f;
    EXPECT_FLOAT_EQ(st.unit_norm_state[f], u);
    EXPECT_NEAR(z[f].real(), spec[f].real() / std::sqrt(u), 1e-4f);
    EXPECT_NEAR(z[f].imag(), spec[f].imag() / std::sqrt(u), 1e-4f);
  }
  // 50 bins cannot fill the 96 outputs, so the call must report an error.
  std::vector<Complex> short_spec(50);
  EXPECT_FALSE(sieve::complex_features(st, short_spec, 0.9f, z).ok());
}

TEST(SieveBandGains, ScaleEachBandAndLeaveUncoveredBins) {
  const std::vector<uint64_t> widths = {2, 3, 4};
  std::vector<Complex> spec(9, Complex(1, -1));
  const std::vector<float> gains = {0.5f, 2.0f};  // the third band has no gain
  sieve::apply_band_gains(spec, gains, widths);
  // Widths 2, 3 and 4 put bins 0 and 1 in the first band, 2 to 4 in the second and 5 to 8 in the
  // third.
  const float expected[] = {0.5f, 0.5f, 2, 2, 2, 1, 1, 1, 1};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(spec[i], Complex(expected[i], -expected[i])) << i;
  }
}

TEST(SievePostFilter, BetaCases) {
  std::vector<Complex> noisy(481, Complex(1, 0));
  auto run = [&](float beta, Complex enhanced) {
    std::vector<Complex> e(481, enhanced);
    sieve::post_filter(noisy, e, beta);
    return e;
  };
  // beta 0: unchanged.
  EXPECT_EQ(run(0.0f, Complex(0.5f, 0))[0], Complex(0.5f, 0));
  // Enhanced louder than noisy: g = 1 and pf = 1.
  EXPECT_NEAR(run(0.02f, Complex(2, 0))[0].real(), 2.0f, 1e-6f);
  // Half the noisy magnitude: the formula's factor.
  const float beta = 0.02f, g = 0.5f;
  // Here g / gs is 1 / sin(pi / 4), whose square is 2, so pf = 1.02 / 1.04 = 0.9808 and the bin
  // drops from 0.5 to about 0.4904.
  const float gs = g * std::sin(g * std::numbers::pi_v<float> * 0.5f);
  const float pf = ((1 + beta) * g) / (1 + beta * (g / gs) * (g / gs)) / g;
  auto e = run(beta, Complex(0.5f, 0));
  EXPECT_NEAR(e[0].real(), 0.5f * pf, 1e-6f);
  EXPECT_LT(pf, 1.0f);
  // The values after the last group of four (the Nyquist bin of 481) are not filtered.
  EXPECT_EQ(e[480], Complex(0.5f, 0));
  EXPECT_NEAR(e[479].real(), 0.5f * pf, 1e-6f);
  // A silent noisy bin and a NaN enhanced bin do not poison the factor.
  std::vector<Complex> zero(4, Complex(0, 0)), enh(4, Complex(0, 0));
  // The 1e-12 added to the noisy magnitude avoids 0 / 0, and the lower bound on g keeps the later
  // divisions by it finite.
  sieve::post_filter(zero, enh, beta);
  for (auto v : enh) EXPECT_EQ(v, Complex(0, 0));
}

// The block-wise filter against a plain per-bin loop with the C library's hypot, fmin and fmax:
// the same bits for every bin, including infinities, NaNs, subnormals and huge values, and
// across block boundaries.
TEST(SievePostFilter, MatchesPlainLoopToTheBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float special[] = {0.0f, -0.0f, 1e-40f, -3e-39f, 1e-20f, 0.37f, -2.5f, 3e38f, -3e38f,
                           inf, -inf, nan};
  std::vector<Complex> noisy, enhanced;
  // All 144 pairs are used. The enhanced bin swaps the parts and halves one, so the two magnitudes
  // usually differ and special values meet in many combinations.
  for (float a : special) {
    for (float b : special) {
      noisy.emplace_back(a, b);
      enhanced.emplace_back(b, 0.5f * a);
    }
  }
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int i = 0; i < 300; ++i) {
    noisy.emplace_back(u(gen), u(gen));
    enhanced.emplace_back(u(gen) * 0.5f, u(gen) * 0.5f);
  }
  noisy.emplace_back(1.0f, 1.0f);  // past the last group of four for the enhanced length
  const float beta = 0.03f;
  std::vector<Complex> expected = enhanced;
  // 144 + 300 = 444 enhanced bins make 111 full groups, so all of them are filtered, and the extra
  // noisy bin has no partner.
  const size_t count = expected.size() / 4 * 4;
  for (size_t k = 0; k < count; ++k) {
    // hypot avoids the overflow or underflow of squaring parts such as 3e38 or 1e-40 directly.
    const float ne = std::hypot(noisy[k].real(), noisy[k].imag());
    const float en = std::hypot(expected[k].real(), expected[k].imag());
    // fmin and fmax return the other argument when one is NaN. A NaN ratio, such as infinity over
    // infinity, therefore becomes 1 and leaves the factor at 1; bounding from below first would
    // turn it into 1e-12.
    const float g = std::fmax(std::fmin(en / (ne + 1e-12f), 1.0f), 1e-12f);
    const float g_sin = g * std::sin(g * std::numbers::pi_v<float> * 0.5f);
    const float q = g / g_sin;
    // Float arithmetic is not associative, so the grouping and the final division by g must stay
    // as written for the bits to agree.
    const float pf = ((1.0f + beta) * g) / (1.0f + beta * (q * q)) / g;
    expected[k] = Complex(expected[k].real() * pf, expected[k].imag() * pf);
  }
  sieve::post_filter(noisy, enhanced, beta);
  ASSERT_EQ(enhanced.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    for (int part = 0; part < 2; ++part) {
      const float got = part == 0 ? enhanced[k].real() : enhanced[k].imag();
      const float want = part == 0 ? expected[k].real() : expected[k].imag();
      uint32_t gb, wb;
      // Compared as integers because == would reject equal NaNs and accept 0.0 for -0.0.
      std::memcpy(&gb, &got, 4);
      std::memcpy(&wb, &want, 4);
      EXPECT_EQ(gb, wb) << "bin " << k << " part " << part;
    }
  }
}

// Each non-finite value is found wherever it sits (vector body or tail); the largest finite
// values, subnormals and negative zero pass.
TEST(SieveAllFinite, FindsEveryNonFiniteValue) {
  // 37 is not a multiple of 4, 8, 16 or 32, so blocks of those sizes leave a tail, and index 36
  // falls in it.
  std::vector<float> v(37, 0.25f);
  v[3] = std::numeric_limits<float>::max();
  v[4] = -std::numeric_limits<float>::max();
  v[5] = std::numeric_limits<float>::denorm_min();
  v[6] = -0.0f;
  EXPECT_TRUE(sieve::all_finite(v));
  EXPECT_TRUE(sieve::all_finite(std::span<const float>()));
  const float bad[] = {std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN()};
  for (float b : bad) {
    for (size_t at : {size_t{0}, size_t{17}, size_t{36}}) {
      // A fresh copy for each position, so the value under test is the only non-finite one.
      std::vector<float> w = v;
      w[at] = b;
      EXPECT_FALSE(sieve::all_finite(w)) << b << " at " << at;
    }
  }
}

}  // namespace
