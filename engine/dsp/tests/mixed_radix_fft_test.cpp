// The half-bin real FFT: its plans, its bins against a direct transform in double precision, the
// round trip and the sizes it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dsp/mixed_radix_fft.h"

namespace sorvex::dsp {
namespace {

using Complex = std::complex<float>;
constexpr double kTwoPi = 6.283185307179586476925286766559;

std::vector<float> noise(uint64_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = u(gen);
  return x;
}

// Bin k of the half-bin transform, directly and in double precision.
std::complex<double> directBin(const std::vector<float>& x, uint64_t k) {
  const double N = static_cast<double>(x.size());
  std::complex<double> sum = 0.0;
  for (uint64_t m = 0; m < x.size(); ++m) {
    // Reduce the phase index exactly before scaling, so the reference stays precise.
    const uint64_t q = ((2 * k + 1) * m) % (2 * x.size());
    sum += static_cast<double>(x[m]) * std::polar(1.0, -kTwoPi * 0.5 * q / N);
  }
  return sum;
}

TEST(MixedRadixFft, StepListsOfTheShortTimeSizes) {
  MixedRadixFft fft;
  fft.setSize(6144);
  EXPECT_EQ(fft.binCount(), 3072u);
  EXPECT_EQ(fft.powerOfTwoPart(), 1024u);
  EXPECT_EQ(fft.oddPart(), 3u);
  EXPECT_EQ(fft.stepCount(), 8u);
  const std::vector<FftStep>& steps = fft.complexSteps();
  ASSERT_EQ(steps.size(), 6u);
  const FftStep expected[] = {{FftStep::kDeinterleave3, 0}, {FftStep::kFirstInner, 0},
                              {FftStep::kInner, 1024},      {FftStep::kInner, 2048},
                              {FftStep::kTwiddle, 0},       {FftStep::kRadix3, 0}};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].kind, expected[i].kind) << i;
    EXPECT_EQ(steps[i].offset, expected[i].offset) << i;
  }

  fft.setSize(1024);
  EXPECT_EQ(fft.oddPart(), 1u);
  EXPECT_EQ(fft.stepCount(), 3u);
  ASSERT_EQ(fft.complexSteps().size(), 1u);
  EXPECT_EQ(fft.complexSteps()[0].kind, FftStep::kWhole);

  fft.setSize(5120);  // 40 kHz: 2560 = 512 x 5, B + 5 steps
  EXPECT_EQ(fft.oddPart(), 5u);
  EXPECT_EQ(fft.stepCount(), 10u);
  EXPECT_EQ(fft.complexSteps().back().kind, FftStep::kRadix5);
}

TEST(MixedRadixFft, ACosineAtAHalfBinFrequencyLandsInItsBin) {
  for (uint64_t N : {6144u, 1024u, 5120u}) {
    SCOPED_TRACE(N);
    MixedRadixFft fft;
    fft.setSize(N);
    const uint64_t k0 = N / 7;
    std::vector<float> x(N);
    for (uint64_t m = 0; m < N; ++m) {
      const uint64_t q = ((2 * k0 + 1) * m) % (2 * N);
      x[m] = static_cast<float>(std::cos(kTwoPi * 0.5 * q / static_cast<double>(N)));
    }
    std::vector<Complex> X(N / 2);
    fft.forward(x.data(), X.data());
    EXPECT_NEAR(X[k0].real(), N / 2.0, 2e-3 * N);
    EXPECT_NEAR(X[k0].imag(), 0.0, 2e-3 * N);
    for (uint64_t k = 0; k < N / 2; ++k) {
      if (k != k0) {
        ASSERT_LT(std::abs(X[k]), 2e-3 * N) << "bin " << k;
      }
    }
  }
}

// Every FFT size that the short-time processor picks for a host rate, and the small ones where
// each radix stands alone.
TEST(MixedRadixFft, MatchesADirectTransformAndRoundTripsToNTimesTheInput) {
  for (uint64_t N : {2u, 4u, 6u, 8u, 10u, 12u, 16u, 20u, 24u, 32u, 40u, 48u, 96u, 160u, 1024u,
                     3072u, 4096u, 5120u, 6144u, 12288u, 24576u}) {
    SCOPED_TRACE("N = " + std::to_string(N));
    MixedRadixFft fft;
    fft.setSize(N);
    const std::vector<float> x = noise(N, static_cast<unsigned>(N));
    std::vector<Complex> X(N / 2);
    fft.forward(x.data(), X.data());

    // All bins for small sizes, a spread of them (first, last, both sides of the middle) for
    // large ones.
    std::vector<uint64_t> bins;
    if (N <= 160) {
      for (uint64_t k = 0; k < N / 2; ++k) bins.push_back(k);
    } else {
      for (uint64_t k : {uint64_t{0}, uint64_t{1}, N / 4 - 1, N / 4, N / 6 + 1, N / 2 - 2,
                         N / 2 - 1}) {
        bins.push_back(k);
      }
    }
    // Single-precision rounding over log2 N passes; a wrong twiddle or index is off by the
    // size of a bin itself (about sqrt(N / 3) here).
    const double tolerance = 1e-6 * std::sqrt(static_cast<double>(N)) * std::log2(2.0 * N);
    for (uint64_t k : bins) {
      const std::complex<double> ref = directBin(x, k);
      ASSERT_LT(std::abs(std::complex<double>(X[k]) - ref), tolerance) << "bin " << k;
    }

    std::vector<float> y(N);
    fft.inverse(X.data(), y.data());
    double worst = 0.0;
    for (uint64_t m = 0; m < N; ++m) {
      worst = std::max(worst, std::fabs(y[m] / static_cast<double>(N) - x[m]));
    }
    EXPECT_LT(worst, 1e-5);
  }
}

// The inverse of a spectrum that no real signal of this kind has is still the real part of the
// mirrored sum.
TEST(MixedRadixFft, InverseOfOneBinIsItsHalfBinCosine) {
  const uint64_t N = 96;
  MixedRadixFft fft;
  fft.setSize(N);
  std::vector<Complex> X(N / 2);
  X[5] = {0.0f, 1.0f};
  std::vector<float> x(N);
  fft.inverse(X.data(), x.data());
  for (uint64_t m = 0; m < N; ++m) {
    // i e^{+i w m} + conj(...) = -2 sin(w m)
    const double expected = -2.0 * std::sin(kTwoPi * 5.5 * m / N);
    ASSERT_NEAR(x[m], expected, 1e-5) << m;
  }
}

TEST(MixedRadixFft, TheStepsRunOneAtATimeGiveTheWholeTransform) {
  MixedRadixFft whole, stepped;
  whole.setSize(6144);
  stepped.setSize(6144);
  const std::vector<float> x = noise(6144, 3);
  std::vector<Complex> a(3072), b(3072);
  whole.forward(x.data(), a.data());
  for (uint64_t s = 0; s < stepped.stepCount(); ++s) stepped.forwardStep(s, x.data(), b.data());
  for (size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k], b[k]) << k;
}

TEST(MixedRadixFft, SizeZeroIsTheEmptyPlanAndOtherOddPartsAreRefused) {
  MixedRadixFft fft;
  fft.setSize(0);
  EXPECT_EQ(fft.stepCount(), 0u);
  EXPECT_EQ(fft.binCount(), 0u);
  fft.forward(nullptr, nullptr);  // nothing to do

  for (uint64_t N : {14u, 18u, 42u, 6150u, 3u, 6145u}) {
    try {
      fft.setSize(N);
      ADD_FAILURE() << N << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(N)), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sorvex::dsp
