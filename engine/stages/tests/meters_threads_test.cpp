// The meters with their readers on other threads, as the editor reads them: the block ring
// drained while blocks are written, and the history rings read below their published counts
// while the writer laps them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/stages/meters.h"

namespace sorvex {
namespace {

TEST(MetersThreads, TheBlockReaderSeesEverySampleAndAllTheEnergy) {
  auto m = std::make_unique<ChainMeters>();
  m->prepare(48000.0);
  const int blocks = 20000, frames = 7;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> samples{0};
  double energy = 0.0;
  std::thread reader([&] {
    std::vector<BlockStats> s(64);
    for (;;) {
      const bool last = done.load(std::memory_order_acquire);
      const int n = m->takeBlockStats(s.data(), 64);
      for (int k = 0; k < n; ++k) samples += s[k].samples, energy += s[k].outputSquares[1];
      if (last && n == 0) break;
      if (n == 0) std::this_thread::yield();
    }
  });
  for (int b = 0; b < blocks; ++b) {
    m->beginBlock(0.0, 0);
    for (int i = 0; i < frames; ++i) m->outputSample(i, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f);
    m->endBlock(frames, false, 1.0f);
  }
  // Empty blocks until the reader has made room, so that what a full ring held back is
  // published too.
  const uint64_t expected = uint64_t(blocks) * frames;
  for (int tries = 0; samples.load() != expected && tries < 5000; ++tries) {
    m->beginBlock(0.0, 0);
    m->endBlock(0, false, 1.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(samples.load(), expected);
  EXPECT_DOUBLE_EQ(energy, blocks * frames * 0.25);
}

TEST(MetersThreads, HistoryReadersStayRaceFreeWhileTheWriterLaps) {
  auto m = std::make_unique<ChainMeters>();
  m->prepare(48000.0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    const MeterHistory& h = m->history();
    while (!done.load(std::memory_order_acquire)) {
      const uint64_t count = h.entryCount.load(std::memory_order_acquire);
      if (count == 0) continue;
      // Every bin below the count holds a peak the writer stored before publishing it.
      const size_t k = static_cast<size_t>((count - 1) % MeterHistory::kSize);
      const float peak = h.outputPeak[k].load(std::memory_order_relaxed);
      ASSERT_GE(peak, 0.0f);
      const uint64_t samples = h.sampleCount.load(std::memory_order_acquire);
      if (samples > 0) (void)h.timbreL[(samples - 1) % MeterHistory::kSize].load(std::memory_order_relaxed);
    }
  });
  for (int b = 0; b < 400; ++b) {
    m->beginBlock(b * 0.01, 100);
    for (int i = 0; i < 512; ++i) m->outputSample(i, 0.1f, 0.2f, 0.3f, 0.4f, float(i), 0.0f);
    m->endBlock(512, true, 0.9f);
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(m->history().entryCount.load(), 400u * 512u / 266u);
  EXPECT_GT(m->history().sampleCount.load(), MeterHistory::kSize);
}

}  // namespace
}  // namespace sorvex
