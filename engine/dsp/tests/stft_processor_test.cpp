// The short-time processor: its fast sizes, its windows and peaks, and unit-gain overlap-add
// reconstruction delayed by exactly the block.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "engine/dsp/stft_processor.h"

namespace sorvex::dsp {
namespace {

TEST(StftFastSize, PicksTheTimbreSizesAndNeverFallsShort) {
  const struct {
    uint64_t n, expected;
  } cases[] = {{5292, 6144}, {5760, 6144}, {960, 1024}, {10584, 12288}, {23040, 24576},
               {4800, 5120}, {3840, 4096}, {1, 4},      {16, 16}};
  for (const auto& c : cases) EXPECT_EQ(StftProcessor::fastSize(c.n), c.expected) << c.n;
  for (uint64_t n = 1; n <= 6000; ++n) {
    const uint64_t size = StftProcessor::fastSize(n);
    ASSERT_GE(size, n);
    uint64_t odd = size / 2;
    while (odd % 2 == 0) odd /= 2;
    ASSERT_TRUE(odd == 1 || odd == 3 || odd == 5) << n << " -> " << size;
  }
}

TEST(StftWindows, KaiserShapePeaksAndPerfectReconstruction) {
  const struct {
    uint64_t block, interval, fft, peak;
  } cases[] = {{5292, 1323, 6144, 2646}, {5760, 1440, 6144, 2880}, {2646, 661, 3072, 1324},
               {960, 240, 1024, 480},    {101, 25, 128, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    StftProcessor stft;
    stft.configure(2, 2, c.block, c.interval + 1, 0, 0);
    stft.setInterval(c.interval);
    EXPECT_EQ(stft.fftSize(), c.fft);
    EXPECT_EQ(stft.binCount(), c.fft / 2);
    EXPECT_EQ(stft.analysisPeak(), c.peak);
    EXPECT_EQ(stft.synthesisPeak(), c.peak);
    EXPECT_EQ(stft.analysisWindow(), stft.synthesisWindow());
    const std::vector<float>& w = stft.synthesisWindow();
    // The squares summed over every hop that covers a sample are 1.
    for (uint64_t j = 0; j < c.interval; ++j) {
      double sum = 0.0;
      for (uint64_t k = j; k < c.block; k += c.interval) sum += double(w[k]) * w[k];
      ASSERT_NEAR(sum, 1.0, 1e-5) << "residue " << j;
    }
  }
  StftProcessor stft;
  stft.configure(1, 1, 5292, 1324, 1323, 0);
  EXPECT_NEAR(stft.kaiserBeta(), 5.7356, 1e-4);
}

TEST(StftProcessor, ZeroBlockAndZeroIntervalAreRefused) {
  StftProcessor stft;
  EXPECT_THROW(stft.configure(1, 1, 0, 0, 0, 0), std::invalid_argument);
  EXPECT_THROW(stft.configure(1, 1, 3, 0, 0, 0), std::invalid_argument);  // 3 / 4 = 0
  stft.configure(1, 1, 64, 17, 16, 0);
  EXPECT_THROW(stft.setInterval(0), std::invalid_argument);
  EXPECT_EQ(stft.interval(), 16u);
}

// Driven as the shifter drives it: a hop analyses and synthesises at the output sample where it
// starts, then each sample is read and the matching input written.
struct Reconstruction {
  std::vector<std::vector<float>> out;
};

Reconstruction reconstruct(StftProcessor& stft, const std::vector<std::vector<float>>& in,
                           uint64_t interval) {
  const size_t channels = in.size(), n = in[0].size();
  Reconstruction r;
  r.out.assign(channels, std::vector<float>(n));
  std::vector<float> sample(channels);
  std::vector<const float*> ptr(channels);
  for (size_t t = 0; t < n; ++t) {
    if (t % interval == 0) {
      for (size_t c = 0; c < channels; ++c) stft.analyse(c, 0);
      for (size_t c = 0; c < channels; ++c) stft.synthesise(c);
    }
    stft.readOutput(sample.data());
    for (size_t c = 0; c < channels; ++c) {
      r.out[c][t] = sample[c];
      ptr[c] = &in[c][t];
    }
    stft.writeInput(ptr.data(), 1);
  }
  return r;
}

TEST(StftProcessor, ReconstructsAtUnitGainDelayedByExactlyTheBlock) {
  for (uint64_t block : {5292u, 960u, 101u}) {
    SCOPED_TRACE(block);
    const uint64_t interval = block / 4;
    StftProcessor stft;
    stft.configure(2, 2, block, interval + 1, 0, 0);
    stft.setInterval(interval);
    stft.reset(1.0f);
    const size_t n = 3 * block + 1000;
    std::vector<std::vector<float>> in(2, std::vector<float>(n));
    for (size_t t = 0; t < n; ++t) {
      in[0][t] = 0.5f * std::sin(0.0123f * t) + 0.2f * std::sin(1.1f * t);
      in[1][t] = (t * 7919 % 1000) / 1000.0f - 0.5f;
    }
    const Reconstruction r = reconstruct(stft, in, interval);
    for (size_t c = 0; c < 2; ++c) {
      // Before the first input sample arrives only the zero history is heard (up to the
      // transform's rounding).
      for (size_t t = 0; t < block; ++t) ASSERT_NEAR(r.out[c][t], 0.0f, 1e-6f) << t;
      for (size_t t = block; t < n; ++t) {
        ASSERT_NEAR(r.out[c][t], in[c][t - block], 2e-5f) << "channel " << c << " sample " << t;
      }
    }
  }
}

// Output read in runs (across the ring's end, of one sample, of a whole hop) gives the bits,
// the cleared ring and the position of one read per sample.
TEST(StftProcessor, ReadingARunEqualsReadingItSampleBySample) {
  const uint64_t block = 101, interval = 25;
  const uint64_t runs[] = {1, 7, 25, 3, 14};
  StftProcessor single, runwise;
  for (StftProcessor* p : {&single, &runwise}) {
    p->configure(2, 2, block, interval + 1, 0, 0);
    p->setInterval(interval);
  }
  std::vector<float> in(2 * interval), a(2 * interval), b(2 * interval);
  for (int hop = 0, r = 0; hop < 30; ++hop) {
    for (StftProcessor* p : {&single, &runwise}) {
      for (uint64_t c = 0; c < 2; ++c) p->analyse(c, 0);
      for (uint64_t c = 0; c < 2; ++c) p->synthesise(c);
    }
    for (uint64_t t = 0; t < interval;) {
      const uint64_t count = std::min(runs[r++ % std::size(runs)], interval - t);
      float* out[2] = {b.data() + t, b.data() + interval + t};
      runwise.readOutputs(out, count);
      for (uint64_t i = t; i < t + count; ++i) {
        float sample[2];
        single.readOutput(sample);
        a[i] = sample[0];
        a[interval + i] = sample[1];
      }
      t += count;
    }
    ASSERT_EQ(a, b) << "hop " << hop;
    ASSERT_EQ(single.outputPosition(), runwise.outputPosition());
    ASSERT_EQ(single.outputRing(), runwise.outputRing());
    ASSERT_EQ(single.windowSum(), runwise.windowSum());
    for (uint64_t j = 0; j < interval; ++j) {
      in[j] = std::sin(0.37f * (hop * interval + j));
      in[interval + j] = 0.5f - (hop * interval + j) % 11 / 10.0f;
    }
    const float* channels[2] = {in.data(), in.data() + interval};
    single.writeInput(channels, interval);
    runwise.writeInput(channels, interval);
  }
}

// The ring is not a power of two long: an analysis one interval back reads the same block that
// the previous hop analysed, wherever the write position stands.
TEST(StftProcessor, AnAnalysisOneIntervalBackRepeatsThePreviousHop) {
  const uint64_t block = 101, interval = 25;
  StftProcessor stft;
  stft.configure(1, 1, block, interval + 1, 0, 0);
  stft.setInterval(interval);
  std::vector<std::complex<float>> previous(stft.binCount());
  std::vector<float> chunk(interval);
  for (int hop = 0; hop < 40; ++hop) {
    for (uint64_t j = 0; j < interval; ++j) chunk[j] = std::sin(0.37f * (hop * interval + j));
    const float* p = chunk.data();
    stft.writeInput(&p, interval);
    if (hop > 0) {
      stft.analyse(0, interval);
      for (uint64_t k = 0; k < stft.binCount(); ++k) {
        ASSERT_EQ(stft.spectrum(0)[k], previous[k]) << "hop " << hop << " bin " << k;
      }
    }
    stft.analyse(0, 0);
    std::copy(stft.spectrum(0), stft.spectrum(0) + stft.binCount(), previous.begin());
  }
}

}  // namespace
}  // namespace sorvex::dsp
