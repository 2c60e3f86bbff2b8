// The meters on their own: bin lengths and contents, the block ring under a stalled reader, a
// zero-sample block, and prepare.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/stages/meters.h"

namespace sorvex {
namespace {

std::unique_ptr<ChainMeters> prepared(double fs) {
  auto m = std::make_unique<ChainMeters>();
  m->prepare(fs);
  return m;
}

TEST(MeterBins, LengthFollowsTheRate) {
  const struct {
    double fs;
    int length;
  } cases[] = {{48000.0, 266}, {44100.0, 245}, {96000.0, 533}, {100.0, 1}};
  for (const auto& c : cases) EXPECT_EQ(prepared(c.fs)->binLength(), c.length) << c.fs;
}

// A bin that starts in one block and completes in the next: its peaks and mean powers cover
// both, its host time comes from the block it completes in and lies before that block's
// start, since the output lags the input by the latency.
TEST(MeterBins, ABinSpanningTwoBlocksTakesTheHostTimeOfTheSecond) {
  const double fs = 48000.0;
  auto m = prepared(fs);
  const int latency = 9648;
  m->beginBlock(10.0, latency);
  for (int i = 0; i < 200; ++i) m->outputSample(i, 0.5f, -0.5f, 0.25f, 0.0f, 0.0f, 0.0f);
  m->endBlock(200, false, 1.0f);
  EXPECT_EQ(m->history().entryCount.load(), 0u);
  m->beginBlock(10.5, latency);
  for (int i = 0; i < 100; ++i) m->outputSample(i, i == 10 ? 0.75f : 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  m->endBlock(100, false, 1.0f);

  const MeterHistory& h = m->history();
  ASSERT_EQ(h.entryCount.load(), 1u);
  EXPECT_EQ(h.outputPeak[0].load(), 0.75f);
  EXPECT_EQ(h.dryPeak[0].load(), 0.25f);
  EXPECT_NEAR(h.outputPower[0].load(), (200 * 0.25 + 0.5625 / 2) / 266, 1e-7);
  EXPECT_NEAR(h.dryPower[0].load(), 200 * 0.0625 / 2 / 266, 1e-7);
  // Sample 65 of the second block completes the bin: 10.5 + (65 - 9648) / fs.
  EXPECT_DOUBLE_EQ(h.hostTime[0].load(), 10.5 + (65.0 - latency) / fs);
  EXPECT_EQ(h.sampleCount.load(), 300u);
}

TEST(MeterBins, PerSampleRingsHoldTheSignalAfterTimbre) {
  auto m = prepared(44100.0);
  m->beginBlock(0.0, 0);
  for (int i = 0; i < 70000; ++i) m->outputSample(i, 0.0f, 0.0f, 0.0f, 0.0f, float(i), -float(i));
  m->endBlock(70000, false, 1.0f);
  const MeterHistory& h = m->history();
  EXPECT_EQ(h.sampleCount.load(), 70000u);
  EXPECT_EQ(h.timbreL[69999 % 65536].load(), 69999.0f);  // the newest lapped the oldest
  EXPECT_EQ(h.timbreR[4463].load(), -69999.0f);
  EXPECT_EQ(h.timbreL[4464].load(), 4464.0f);
}

// Blocks of one sample each, 0.5 on every lane: each block adds 0.25 to every sum.
void runBlocks(ChainMeters& m, int blocks) {
  for (int b = 0; b < blocks; ++b) {
    m.beginBlock(0.0, 0);
    m.outputSample(0, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f);
    m.endBlock(1, false, 1.0f);
  }
}

TEST(BlockStatsRing, AStalledReaderLosesNoEnergyAndNoSampleCount) {
  auto m = prepared(48000.0);
  runBlocks(*m, 1000);
  std::vector<BlockStats> taken(300);
  const int n = m->takeBlockStats(taken.data(), 300);
  EXPECT_EQ(n, 255);  // full at 255 entries
  for (int k = 0; k < n; ++k) ASSERT_EQ(taken[k].samples, 1u) << k;
  // The 745 blocks after that grew the accumulated entry, which the next block, with room in
  // the ring again, publishes as one entry covering them all.
  runBlocks(*m, 1);
  BlockStats rest[4];
  ASSERT_EQ(m->takeBlockStats(rest, 4), 1);
  uint64_t samples = 0;
  double energy = 0.0;
  for (int k = 0; k < n; ++k) samples += taken[k].samples, energy += taken[k].outputSquares[0];
  samples += rest[0].samples;
  energy += rest[0].outputSquares[0];
  EXPECT_EQ(samples, 1001u);
  EXPECT_DOUBLE_EQ(energy, 1001 * 0.25);
  EXPECT_EQ(rest[0].samples, 1001u - 255u);
  EXPECT_EQ(rest[0].peak[3], 0.5f);
}

TEST(BlockStatsRing, AZeroSampleBlockStillAppendsAnEntry) {
  auto m = prepared(48000.0);
  m->beginBlock(0.0, 0);
  m->endBlock(0, false, 1.0f);
  BlockStats s[2];
  ASSERT_EQ(m->takeBlockStats(s, 2), 1);
  EXPECT_EQ(s[0].samples, 0u);
  EXPECT_EQ(s[0].drySquares[1], 0.0);
  EXPECT_EQ(m->dryBlockPeak(), 0.0f);
  EXPECT_EQ(m->blockPeakBeforeDynamics(), 0.0f);
}

TEST(BlockStatsRing, ReaderTakesAtMostItsCapacityAndTheRestStays) {
  auto m = prepared(48000.0);
  runBlocks(*m, 10);
  BlockStats s[4];
  EXPECT_EQ(m->takeBlockStats(s, 4), 4);
  EXPECT_EQ(m->takeBlockStats(s, 4), 4);
  EXPECT_EQ(m->takeBlockStats(s, 4), 2);
  EXPECT_EQ(m->takeBlockStats(s, 4), 0);
}

TEST(PublishedValues, PeaksAroundDynamicsAndTheLimiterReduction) {
  auto m = prepared(48000.0);
  m->beginBlock(0.0, 0);
  m->beforeDynamics(0.5f, -0.75f);
  m->afterDynamics(0.25f, 0.1f);
  m->outputSample(0, 0.0f, 0.0f, -0.3f, 0.2f, 0.0f, 0.0f);
  m->endBlock(1, true, 0.5f);
  EXPECT_EQ(m->runningPeakBeforeDynamics(), 0.75f);
  EXPECT_EQ(m->blockPeakBeforeDynamics(), 0.75f);
  EXPECT_EQ(m->blockPeakAfterDynamics(), 0.25f);
  EXPECT_EQ(m->dryBlockPeak(), 0.3f);
  EXPECT_NEAR(m->limiterReductionDb(), 6.0206f, 1e-4f);
  m->beginBlock(0.0, 0);
  m->endBlock(0, false, 0.5f);  // not in use: no reduction shown
  EXPECT_EQ(m->limiterReductionDb(), 0.0f);
  EXPECT_EQ(m->blockPeakBeforeDynamics(), 0.0f);
  EXPECT_EQ(m->runningPeakBeforeDynamics(), 0.75f);  // running since prepare

  m->prepare(48000.0);
  EXPECT_EQ(m->runningPeakBeforeDynamics(), 0.0f);
  EXPECT_EQ(m->history().entryCount.load(), 0u);
}

}  // namespace
}  // namespace sorvex
