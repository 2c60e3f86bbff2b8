// Fingerprints, the offset search (the bounded scan against trying every offset) and the drift
// measure.

#include "demusic/stem_alignment.h"

#include <gtest/gtest.h>

#include <random>

#include "demusic/tests/stem_test_signals.h"

namespace sorvex {
namespace {

using test::makeStem;

// A host block of n frames at fs that plays the stem from frame `from` on, times gain, with
// optional white noise.
struct Block {
  std::vector<double> left, right;
};
Block playStem(const MusicStem& stem, double from, double fs, int n, double gain,
               double noise = 0.0, uint32_t seed = 1) {
  Block b{std::vector<double>(n), std::vector<double>(n)};
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, noise);
  const double step = stem.sampleRate / fs;
  for (int i = 0; i < n; ++i) {
    const double q = from + i * step;
    const uint64_t v = static_cast<uint64_t>(q);
    const double w = q - v;
    const float* a = stem.planeA.data();
    b.left[i] = gain * (a[2 * v] + w * (a[2 * v + 2] - a[2 * v])) + (noise > 0 ? white(rng) : 0.0);
    b.right[i] = gain * (a[2 * v + 1] + w * (a[2 * v + 3] - a[2 * v + 1])) +
                 (noise > 0 ? white(rng) : 0.0);
  }
  return b;
}

Fingerprint capture(const Block& b, double fs, double hostTime) {
  const int n = static_cast<int>(b.left.size());
  Fingerprint fp;
  blockPoints(b.left.data(), b.right.data(), n, fp.points);
  fp.hostTime = hostTime;
  fp.pointRate = fs * kFingerprintPoints / std::min(n, kFingerprintPoints);
  return fp;
}

struct SearchCase {
  const char* name;
  uint32_t stemRate;
  double hostRate;
  int block;
  double from;   // stem frame the input starts at
  double gain;
  double noise;  // white noise added to the input
  bool aligns;
};

class OffsetSearch : public ::testing::TestWithParam<SearchCase> {};

// Both searches give the same offset, gain and residual; matching inputs align where they
// were taken.
TEST_P(OffsetSearch, BoundedScanFindsWhatEveryOffsetFinds) {
  const SearchCase& c = GetParam();
  const auto stem = makeStem(24000, c.stemRate, 7);
  const Block b = playStem(*stem, c.from, c.hostRate, c.block, c.gain, c.noise);
  // A previous offset that predicts a frame far from the right one.
  const double hostTime = 3.0;
  const double previousOffset = hostTime - 100.5 / c.stemRate;
  const Fingerprint fp = capture(b, c.hostRate, hostTime);
  std::atomic<bool> stop{false};
  const auto every = alignFingerprint(*stem, fp, previousOffset, stop, OffsetScan::kEveryOffset);
  const auto bounded = alignFingerprint(*stem, fp, previousOffset, stop, OffsetScan::kBounded);
  ASSERT_TRUE(every && bounded);
  EXPECT_EQ(every->residual < kAlignResidual, c.aligns) << every->residual;
  EXPECT_EQ(bounded->residual < kAlignResidual, c.aligns) << bounded->residual;
  if (c.aligns) {
    EXPECT_EQ(bounded->frame, every->frame);
    EXPECT_EQ(bounded->gain, every->gain);
    EXPECT_EQ(bounded->residual, every->residual);
    EXPECT_NEAR(bounded->frame, c.from, 1.0 / 16);
    EXPECT_NEAR(bounded->gain, c.gain, 0.05 * c.gain);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OffsetSearch,
    ::testing::Values(
        SearchCase{"SameRate", 48000, 48000, 512, 12345, 1.0, 0.0, true},
        SearchCase{"HalfLevel", 48000, 48000, 512, 777, 0.5, 0.0, true},
        SearchCase{"TooLoud", 48000, 48000, 512, 777, 200.0, 0.0, false},
        SearchCase{"BetweenFrames", 48000, 48000, 512, 5000.375, 1.0, 0.0, true},
        SearchCase{"StemAt44k1", 44100, 48000, 256, 9000.5, 0.8, 0.0, true},
        SearchCase{"StemAt96k", 96000, 48000, 64, 16000, 1.0, 0.0, true},
        SearchCase{"StemAt8k", 8000, 48000, 1024, 3000, 1.0, 0.0, true},
        SearchCase{"BlockOf16", 48000, 48000, 16, 20000, 1.0, 0.0, true},
        SearchCase{"BlockOf40", 48000, 48000, 40, 6123, 2.0, 0.0, true},
        SearchCase{"SlightNoise", 48000, 48000, 512, 4321, 1.0, 0.002, true},
        SearchCase{"NoiseOnly", 48000, 48000, 512, 4321, 0.0, 0.3, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OffsetSearch, SilenceIsNotSearched) {
  const auto stem = makeStem(4000, 48000, 3);
  Fingerprint fp;  // all zeros
  std::atomic<bool> stop{false};
  EXPECT_FALSE(alignFingerprint(*stem, fp, 0.0, stop));
}

TEST(OffsetSearch, RepeatedMusicAlignsToItsFirstPlayUnlessThePredictionFits) {
  // The same 2000 frames at frame 1000 and at frame 9000.
  auto stem = makeStem(12000, 48000, 11);
  std::copy_n(stem->planeA.begin() + 2 * 1000, 2 * 2000, stem->planeA.begin() + 2 * 9000);
  const Block b = playStem(*stem, 9500, 48000, 512, 1.0);
  std::atomic<bool> stop{false};
  for (OffsetScan scan : {OffsetScan::kEveryOffset, OffsetScan::kBounded}) {
    // A perfect fit ends the scan at the first play.
    const Fingerprint fp = capture(b, 48000, 2.0);
    auto fit = alignFingerprint(*stem, fp, 0.0, stop, scan);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->frame, 1500.0);
    EXPECT_LT(fit->residual, kPerfectResidual);
    // A previous offset that predicts the second play is taken without a scan.
    fit = alignFingerprint(*stem, fp, 2.0 - 9500.0 / 48000, stop, scan);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->frame, 9500.0, 1e-6);
  }
}

TEST(OffsetSearch, StopEndsTheScan) {
  const auto stem = makeStem(48000, 48000, 5);
  const Block b = playStem(*stem, 40000, 48000, 512, 1.0);
  std::atomic<bool> stop{true};
  for (OffsetScan scan : {OffsetScan::kEveryOffset, OffsetScan::kBounded}) {
    const auto fit = alignFingerprint(*stem, capture(b, 48000, 0.0), 0.0, stop, scan);
    ASSERT_TRUE(fit);
    EXPECT_GE(fit->residual, kAlignResidual);
  }
}

TEST(BlockPoints, ShortBlocksAreSampledBetweenFrames) {
  std::vector<double> left(16), right(16);
  for (int i = 0; i < 16; ++i) left[i] = right[i] = i;
  float points[kFingerprintPoints];
  blockPoints(left.data(), right.data(), 16, points);
  EXPECT_FLOAT_EQ(points[0], 0.0f);
  EXPECT_FLOAT_EQ(points[1], 0.25f);
  EXPECT_FLOAT_EQ(points[62], 15.0f);  // position 15.5: the last frame twice
  EXPECT_FLOAT_EQ(points[63], 15.0f);

  std::vector<double> mono(100);
  for (int i = 0; i < 100; ++i) mono[i] = 0.01 * i;
  std::vector<double> other(100, 1.0);
  blockPoints(mono.data(), other.data(), 100, points);
  EXPECT_FLOAT_EQ(points[10], 0.5f * (0.1f + 1.0f));
}

TEST(DriftMeasure, CountsOnlyPointsInsideTheStem) {
  const auto stem = makeStem(4800, 48000, 9);
  const Block b = playStem(*stem, 1000, 48000, 512, 0.5);
  float points[kFingerprintPoints];
  blockPoints(b.left.data(), b.right.data(), 512, points);
  // Host time 2 s with offset 2 - 1000/48000 s: the block sits at frame 1000.
  const double offset = 2.0 - 1000.0 / 48000;
  DriftMeasure m = measureDrift(points, 512, 48000, 2.0, *stem, offset, 0.5);
  EXPECT_EQ(m.points, 64);
  EXPECT_GT(m.energy, 1e-3);
  EXPECT_LT(m.residual / m.energy, 1e-8);
  // The wrong gain drifts.
  m = measureDrift(points, 512, 48000, 2.0, *stem, offset, 1.0);
  EXPECT_NEAR(m.residual / m.energy, 1.0, 1e-3);
  // Past the stem's end only the points inside count.
  m = measureDrift(points, 512, 48000, 2.0 + 3770.0 / 48000, *stem, offset, 0.5);
  EXPECT_EQ(m.points, 30);
}

}  // namespace
}  // namespace sorvex
