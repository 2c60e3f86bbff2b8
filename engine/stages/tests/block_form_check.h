#pragma once
// A check for the stages' block forms: the same input through a stage one sample at a time and
// through a copy of it in blocks of many sizes must give the same output to the bit (the sign
// of a zero and the payload of a NaN included).
//
// Test code only; single-threaded.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/dsp/tests/signal_measure.h"

namespace sorvex::test {

// The working pair and the reference pair of a stretch of samples.
struct FourLanes {
  std::vector<float> lane[4];  // L, R, refL, refR

  explicit FourLanes(size_t n) {
    for (auto& v : lane) v.assign(n, 0.0f);
  }
  size_t size() const { return lane[0].size(); }
};

// A programme for the stages' detectors: band-limited noise on both channels, in steps of a
// tenth of a second through -70, -45, -30, -12, 0 and +4 dB (over full scale, as a boost
// upstream can give), with a 300 Hz tone 26 dB under it and a stretch of digital silence; the
// reference pair is other noise at -6 dB.
inline FourLanes programme(size_t n, double fs, unsigned seed) {
  FourLanes x(n);
  const std::vector<float> a = bandLimitedNoise(n, seed, 0.2), b = bandLimitedNoise(n, seed + 1, 0.3);
  const std::vector<float> c = bandLimitedNoise(n, seed + 2, 0.1);
  const std::vector<float> tone = sine(n, fs, 300.0, 0.05);
  constexpr double kStepsDb[] = {-70.0, -45.0, -30.0, -12.0, 0.0, 4.0, -200.0};
  const size_t step = static_cast<size_t>(0.1 * fs);
  for (size_t i = 0; i < n; ++i) {
    const double db = kStepsDb[(i / step) % std::size(kStepsDb)];
    if (db < -100.0) continue;  // silence
    const float g = static_cast<float>(fromDb(db));
    x.lane[0][i] = g * (a[i] + tone[i]);
    x.lane[1][i] = g * (b[i] - 0.5f * tone[i]);
    x.lane[2][i] = 0.5f * c[i];
    x.lane[3][i] = -0.5f * a[i];
  }
  return x;
}

// Single samples, short and odd runs, runs of exactly 64 (the stages' longest pass) and runs
// that cross them, in a cycle.
inline constexpr int kBlockSizes[] = {1, 2, 3, 4, 5, 7, 13, 31, 64, 65, 100, 128, 37, 1000, 8};

// Runs `in` through one(block, L, R, refL, refR) sample by sample and through
// many(block, L, R, refL, refR, n) in blocks of `sizes` in turn (kBlockSizes unless given),
// where `block` is the index of the block the samples belong to (so that a test may change the
// settings between blocks, as the chain does); expects every output value of the four lanes
// bit for bit the same.
template <typename One, typename Many>
void expectBlocksGiveTheSampleBits(const FourLanes& in, One one, Many many,
                                   std::span<const int> sizes = kBlockSizes) {
  FourLanes a = in, b = in;
  const int count = static_cast<int>(sizes.size());
  size_t start = 0;
  for (int block = 0; start < in.size(); ++block) {
    const size_t n = std::min(in.size() - start, static_cast<size_t>(sizes[static_cast<size_t>(block % count)]));
    for (size_t i = start; i < start + n; ++i) {
      one(block, a.lane[0][i], a.lane[1][i], a.lane[2][i], a.lane[3][i]);
    }
    many(block, &b.lane[0][start], &b.lane[1][start], &b.lane[2][start], &b.lane[3][start],
         static_cast<int>(n));
    start += n;
  }
  for (int c = 0; c < 4; ++c) {
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(a.lane[c][i]), std::bit_cast<uint32_t>(b.lane[c][i]))
          << "lane " << c << ", sample " << i << ": " << a.lane[c][i] << " one by one, "
          << b.lane[c][i] << " in blocks";
    }
  }
}

}  // namespace sorvex::test
