// The tone view reading the chain's after-timbre rings while the audio thread writes them.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "editor/tone_view.h"
#include "engine/stages/meters.h"
#include "params/param_table.h"
#include "params/settings_snapshot.h"

namespace sorvex {
namespace {

TEST(ToneRingThreads, AnalysesTheRingWhileTheWriterFillsIt) {
  constexpr double fs = 48000, hz = 102 * fs / 4096, kPi = 3.14159265358979323846;
  auto meters = std::make_unique<ChainMeters>();
  meters->prepare(fs);
  double values[kParamCount];
  for (int p = 0; p < kParamCount; ++p) values[p] = kParamTable[p].defaultValue;
  const ToneKey key = makeToneKey(values, kListenOff, fs);

  // The writer starts once the reader is about to read, so that the two always overlap.
  std::atomic<bool> reading{false}, done{false};
  std::thread audio([&] {
    while (!reading.load(std::memory_order_acquire)) std::this_thread::yield();
    uint64_t n = 0;
    for (int b = 0; b < 2000; ++b) {
      meters->beginBlock(0.0, 0);
      for (int i = 0; i < 64; ++i, ++n) {
        const float s = 0.5f * static_cast<float>(std::sin(2 * kPi * hz * static_cast<double>(n) / fs));
        meters->outputSample(i, s, s, s, s, s, s);
      }
      meters->endBlock(64, false, 1.0f);
    }
    done.store(true, std::memory_order_release);
  });
  ToneView view;
  int analyses = 0;
  reading.store(true, std::memory_order_release);
  do {
    view.update(key, meters->history());
    ++analyses;
  } while (!done.load(std::memory_order_acquire));
  audio.join();
  view.update(key, meters->history());
  EXPECT_GT(analyses, 0);
  EXPECT_NEAR(view.binLevel(ToneView::Series::kBefore, 102), 20 * std::log10(0.5), 0.3);
}

}  // namespace
}  // namespace sorvex
