// RadixFft against the defining sums: impulse, cosine peaks, a direct DFT of random data, the
// round trip, the scalar textbook form to the bit, and the sizes it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/dsp/radix_fft.h"

namespace sorvex::dsp {
namespace {

// Works through RadixFft's own buffer: a test fills data(), calls transform and reads the result
// from the same place, so the input has to be written again before another run. The forward
// direction is the plain sum with a negative exponent. The inverse has a positive exponent and
// divides by the size, which makes forward then inverse give back the input.
TEST(RadixFft, ImpulseGivesOnesAndComesBackExactly) {
  for (int k : {0, 1, 3, 11}) {
    RadixFft fft(k);
    ASSERT_EQ(fft.size(), 1 << k);
    for (int i = 0; i < fft.size(); ++i) ASSERT_EQ(fft.data()[i], std::complex<double>(0.0, 0.0));
    fft.data()[0] = 1.0;
    fft.transform(false);
    for (int i = 0; i < fft.size(); ++i) ASSERT_EQ(fft.data()[i], std::complex<double>(1.0, 0.0));
    fft.transform(true);
    // All ones sum to n at index 0, and dividing by a power of two is exact, so equality can be
    // asked for.
    for (int i = 0; i < fft.size(); ++i)
      ASSERT_EQ(fft.data()[i], std::complex<double>(i == 0 ? 1.0 : 0.0, 0.0)) << i;
  }
}

TEST(RadixFft, CosineGivesTwoPeaksOfHalfTheSize) {
  RadixFft fft(11);
  const int n = 2048, f = 37;
  for (int t = 0; t < n; ++t) fft.data()[t] = std::cos(2.0 * std::numbers::pi * f * t / n);
  fft.transform(false);
  for (int b = 0; b < n; ++b) {
    // A real cosine splits into two exponentials of weight 1/2, at bins 37 and 2048 - 37 = 2011,
    // each summing to 2048 / 2 = 1024.
    const double expected = (b == f || b == n - f) ? 1024.0 : 0.0;
    ASSERT_NEAR(std::abs(fft.data()[b]), expected, 1e-9) << b;
  }
}

// Against a direct evaluation of both sums, in both directions, and the round trip.
TEST(RadixFft, MatchesTheDirectTransformBothWays) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int k : {1, 2, 5, 8}) {
    RadixFft fft(k);
    const int n = fft.size();
    std::vector<std::complex<double>> x(n);
    for (auto& v : x) v = {u(rng), u(rng)};
    for (bool inverse : {false, true}) {
      for (int i = 0; i < n; ++i) fft.data()[i] = x[i];
      fft.transform(inverse);
      const double sign = inverse ? 1.0 : -1.0;
      for (int f = 0; f < n; ++f) {
        std::complex<double> sum = 0.0;
        for (int t = 0; t < n; ++t)
          sum += x[t] * std::polar(1.0, sign * 2.0 * std::numbers::pi * f * t / n);
        if (inverse) sum /= n;
        ASSERT_NEAR(std::abs(fft.data()[f] - sum), 0.0, 1e-10) << "k " << k << " bin " << f;
      }
    }
    for (int i = 0; i < n; ++i) fft.data()[i] = x[i];
    fft.transform(false);
    fft.transform(true);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(std::abs(fft.data()[i] - x[i]), 0.0, 1e-14);
  }
}

// The transform's butterflies against the textbook radix-2 decimation in time, written out
// scalar with the same twiddles and the same operations, to the bit: the vector forms, in every
// build the processor runs, and the pairing of stages must not change a single rounding. Sizes
// with an odd and an even number of stages, both ways.
TEST(RadixFft, SameBitsAsTheScalarTextbookForm) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  using Build = RadixFft::Build;
  for (Build build : {Build::kSse2, Build::kAvx2, Build::kAvx512}) {
    if (!RadixFft::runs(build)) continue;
    SCOPED_TRACE(static_cast<int>(build));
    for (int k = 1; k <= 12; ++k) {
      const int n = 1 << k;
      for (bool inverse : {false, true}) {
        RadixFft fft(k);
        std::vector<std::complex<double>> x(static_cast<size_t>(n));
        for (auto& v : x) v = {u(rng), u(rng)};
        std::copy(x.begin(), x.end(), fft.data());
        fft.transform(inverse, build);
        // Reference: bit-reversed order, then the stages d = 2 ... n.
        for (int i = 1, j = 0; i < n; ++i) {
          int bit = n >> 1;
          for (; j & bit; bit >>= 1) j ^= bit;
          j |= bit;
          if (i < j) std::swap(x[static_cast<size_t>(i)], x[static_cast<size_t>(j)]);
        }
        for (int d = 2; d <= n; d <<= 1) {
          for (int s = 0; s < n; s += d) {
            for (int q = 0; q < d / 2; ++q) {
              const int m = q * (n / d);
              const double a = -2.0 * std::numbers::pi * m / n;
              const double wr = std::cos(a), wi = inverse ? -std::sin(a) : std::sin(a);
              auto& top = x[static_cast<size_t>(s + q)];
              auto& bottom = x[static_cast<size_t>(s + q + d / 2)];
              const double vr = bottom.real(), vi = bottom.imag();
              const double tr = wr * vr + (-wi) * vi, ti = wr * vi + wi * vr;
              bottom = {top.real() - tr, top.imag() - ti};
              top = {top.real() + tr, top.imag() + ti};
            }
          }
        }
        if (inverse) {
          for (auto& v : x) v = {v.real() * (1.0 / n), v.imag() * (1.0 / n)};
        }
        for (int i = 0; i < n; ++i) {
          const auto got = fft.data()[i], want = x[static_cast<size_t>(i)];
          ASSERT_EQ(std::bit_cast<uint64_t>(got.real()), std::bit_cast<uint64_t>(want.real())) << "k " << k << " i " << i;
          ASSERT_EQ(std::bit_cast<uint64_t>(got.imag()), std::bit_cast<uint64_t>(want.imag())) << "k " << k << " i " << i;
        }
      }
    }
  }
  EXPECT_TRUE(RadixFft::runs(RadixFft::widestBuild()));
}

TEST(RadixFft, RefusesSizesOutsideTheRange) {
  // A positive int cannot hold 2^31, and shifting a 32-bit int by a negative count or by 32 or
  // more is undefined.
  for (int k : {-1, -31, 31, 32, 64}) EXPECT_THROW(RadixFft{k}, std::length_error) << k;
}

}  // namespace
}  // namespace sorvex::dsp
