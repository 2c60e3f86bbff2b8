#pragma once
// What the chain publishes for the editor and the analysis assistant, written on the audio
// thread without locks: the peaks around the dynamics stage, the dry block peak at the output
// and the limiter's reduction.
//
// Placeholder state: the level-bin and per-sample history rings and the block-statistics ring
// are not kept yet; the single published values are.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace sorvex {

class ChainMeters {
 public:
  // Zeroes the accumulators, counters and every published value; sets the bin length.
  void prepare(double sampleRate) {
    binLength_ = std::max(1, static_cast<int>(sampleRate / 180.0));
    runningPeak_ = 0.0f;
    runningPeakBeforeDynamics_.exchange(0.0f);
    blockPeakBeforeDynamics_.exchange(0.0f);
    blockPeakAfterDynamics_.exchange(0.0f);
    dryBlockPeak_.exchange(0.0f);
    limiterReductionDb_.exchange(0.0f);
    clearBlock();
  }

  // Entering the dynamics stage.
  void beforeDynamics(float L, float R) {
    const float p = std::max(std::fabs(L), std::fabs(R));
    runningPeak_ = std::max(runningPeak_, p);
    runningPeakBeforeDynamics_.store(runningPeak_, std::memory_order_relaxed);
    blockBefore_ = std::max(blockBefore_, p);
  }

  // Leaving the dynamics stage, before effects and limiter.
  void afterDynamics(float L, float R) {
    blockAfter_ = std::max(blockAfter_, std::max(std::fabs(L), std::fabs(R)));
  }

  // One output sample as written to the host, with its dry reference.
  void outputSample(float L, float R, float refL, float refR) {
    (void)L;
    (void)R;
    blockDry_ = std::max(blockDry_, std::max(std::fabs(refL), std::fabs(refR)));
  }

  // Publishes the block's values; limiterGain is the limiter's gain, counted only when the
  // limiter is in use.
  void endBlock(bool limiterInUse, float limiterGain) {
    if (!std::isfinite(runningPeak_)) runningPeak_ = 0.0f;  // a non-finite peak starts again

    blockPeakBeforeDynamics_.store(blockBefore_, std::memory_order_relaxed);
    blockPeakAfterDynamics_.store(blockAfter_, std::memory_order_relaxed);
    dryBlockPeak_.exchange(blockDry_);
    const float reduction =
        limiterInUse ? -20.0f * std::log10(std::max(limiterGain, 1e-9f)) : 0.0f;
    limiterReductionDb_.exchange(reduction);
    clearBlock();
  }

  int binLength() const { return binLength_; }
  float runningPeakBeforeDynamics() const { return runningPeakBeforeDynamics_.load(std::memory_order_relaxed); }
  float blockPeakBeforeDynamics() const { return blockPeakBeforeDynamics_.load(std::memory_order_relaxed); }
  float blockPeakAfterDynamics() const { return blockPeakAfterDynamics_.load(std::memory_order_relaxed); }
  float dryBlockPeak() const { return dryBlockPeak_.load(std::memory_order_relaxed); }
  float limiterReductionDb() const { return limiterReductionDb_.load(std::memory_order_relaxed); }

 private:
  void clearBlock() {
    blockBefore_ = 0.0f;
    blockAfter_ = 0.0f;
    blockDry_ = 0.0f;
  }

  int binLength_ = 266;
  float runningPeak_ = 0.0f;
  float blockBefore_ = 0.0f;
  float blockAfter_ = 0.0f;
  float blockDry_ = 0.0f;
  std::atomic<float> runningPeakBeforeDynamics_{0.0f};
  std::atomic<float> blockPeakBeforeDynamics_{0.0f};
  std::atomic<float> blockPeakAfterDynamics_{0.0f};
  std::atomic<float> dryBlockPeak_{0.0f};
  std::atomic<float> limiterReductionDb_{0.0f};
};

}  // namespace sorvex
