// The chunked envelope sweeps against the bin-by-bin reference, to the bit: random spectra,
// spectra where one early peak carries through every stretch, ties and zeros, both directions,
// both kinds, sizes around the chunking's edges; and the preconditions that send a sweep back to
// the reference.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/dsp/envelope_sweep.h"

namespace sorvex::dsp {
namespace {

std::vector<float> spectrum(int n, int shape, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    switch (shape) {
      case 0: x[k] = u(rng) * u(rng) * u(rng); break;                    // ragged
      case 1: x[k] = k == 3 ? 1e6f : 1e-3f * u(rng); break;              // one early peak
      case 2: x[k] = static_cast<float>((k * 7) % 5) * 0.25f; break;     // ties and zeros
      case 3: x[k] = std::exp(-0.01f * static_cast<float>(k)); break;    // smooth decay
      case 4: x[k] = (k % 40 == 0) ? 1.0f + u(rng) : 1e-4f * u(rng); break;  // partials
    }
  }
  return x;
}

TEST(EnvelopeSweep, ChunkedGivesTheSameBitsAsBinByBin) {
  std::mt19937 rng(7);
  for (int n : {1, 31, 32, 33, 100, 1025, 3072, 3079}) {
    for (int shape = 0; shape < 5; ++shape) {
      for (SweepKind kind : {SweepKind::kDecayingMax, SweepKind::kGrowingMin}) {
        for (float c : {0.0f, 0.5f, 0.97f, 0.9999f}) {
          const float factor = kind == SweepKind::kDecayingMax ? c : (c > 0.0f ? 1.0f / c : 0.0f);
          if (!sweepsChunkable(std::vector<float>(1, 1.0f).data(), 1, factor, kind)) continue;
          for (bool forward : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " shape " << shape << " c " << factor
                                            << (forward ? " forward" : " backward"));
            std::vector<float> a = spectrum(n, shape, rng), b = a;
            const float carry = shape == 1 ? 0.0f : a[0] * 2.0f;
            const float ea = sweepSerial(a.data(), n, factor, carry, forward, kind);
            const float eb = sweepChunked(b.data(), n, factor, carry, forward, kind);
            ASSERT_EQ(std::bit_cast<uint32_t>(ea), std::bit_cast<uint32_t>(eb));
            for (int k = 0; k < n; ++k) ASSERT_EQ(std::bit_cast<uint32_t>(a[k]), std::bit_cast<uint32_t>(b[k])) << k;
          }
        }
      }
    }
  }
}

TEST(EnvelopeSweep, OnlyFiniteNonNegativeInputsAreChunked) {
  std::vector<float> x(64, 1.0f);
  EXPECT_TRUE(sweepsChunkable(x.data(), 64, 0.5f, SweepKind::kDecayingMax));
  EXPECT_TRUE(sweepsChunkable(x.data(), 64, 0.0f, SweepKind::kDecayingMax));
  EXPECT_FALSE(sweepsChunkable(x.data(), 64, 0.0f, SweepKind::kGrowingMin));
  EXPECT_FALSE(sweepsChunkable(x.data(), 64, std::numeric_limits<float>::infinity(), SweepKind::kGrowingMin));
  EXPECT_FALSE(sweepsChunkable(x.data(), 64, std::nanf(""), SweepKind::kDecayingMax));
  for (float bad : {-1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
    x[40] = bad;
    EXPECT_FALSE(sweepsChunkable(x.data(), 64, 0.5f, SweepKind::kDecayingMax)) << bad;
  }
}

}  // namespace
}  // namespace sorvex::dsp
