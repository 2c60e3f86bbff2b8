#pragma once
// What the chain publishes for the editor and the analysis assistant, written on the audio
// thread without locks:
//   - MeterHistory: rings of 65,536 level bins (dry and output peak and mean power, with the
//     host time of the input instant each bin represents) for the signal view, and rings of
//     65,536 samples of the signal after the timbre stage for the tone view;
//   - the BlockStats ring: 256 entries of per-block peaks, sums of squares and sample counts
//     for the level meters;
//   - single values per block: the peaks around the dynamics stage, the dry block peak at the
//     output and the limiter's reduction.
//
// Threads: one writer, the audio thread (prepare runs on the control thread while no block
// runs). Readers on the UI or control thread. Every ring entry is written before the count or
// index that covers it is stored with release ordering; a reader loads the count or index with
// acquire ordering and then reads the entries below it. History entries are relaxed atomics,
// so a reader that falls more than 65,536 entries behind reads newer values, never torn ones.
// The BlockStats ring has one reader, which alone moves its read index; while the reader
// stalls, the ring fills at 255 entries and the last accumulated entry grows to cover every
// later block, so no energy and no sample count is lost.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sorvex {

// Per-block statistics of the output and its dry reference.
struct BlockStats {
  float peak[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // output left, output right, dry left, dry right
  double outputSquares[2] = {0.0, 0.0};      // left, right
  double drySquares[2] = {0.0, 0.0};
  uint64_t samples = 0;
};

struct MeterHistory {
  static constexpr size_t kSize = 65536;

  // One entry per bin, at index (bin mod kSize).
  std::atomic<float> dryPeak[kSize];
  std::atomic<float> outputPeak[kSize];
  std::atomic<float> dryPower[kSize];
  std::atomic<float> outputPower[kSize];
  std::atomic<double> hostTime[kSize];  // seconds
  // One entry per sample, at index (sample mod kSize).
  std::atomic<float> timbreL[kSize];
  std::atomic<float> timbreR[kSize];
  // Bins and samples written since prepare.
  std::atomic<uint64_t> entryCount{0};
  std::atomic<uint64_t> sampleCount{0};
};

static_assert(sizeof(std::atomic<float>) == sizeof(float) && std::atomic<float>::is_always_lock_free);
static_assert(sizeof(std::atomic<double>) == sizeof(double) && std::atomic<double>::is_always_lock_free);

class ChainMeters {
 public:
  static constexpr uint32_t kBlockRing = 256;

  // Control thread, no block running: sets the bin length max(1, trunc(fs / 180)), zeroes the
  // accumulators and both counts, and sets every history entry and published value to 0.
  // The BlockStats ring and its indices are kept.
  void prepare(double sampleRate);

  // Audio thread, at block start: the host time of the block's first sample and the chain
  // latency in samples, for the bins' host times.
  void beginBlock(double hostSeconds, int latencySamples) {
    blockHostSeconds_ = hostSeconds;
    latency_ = latencySamples;
  }
  // Entering the dynamics stage.
  void beforeDynamics(float L, float R);
  // Leaving the dynamics stage, before effects and limiter.
  void afterDynamics(float L, float R);
  // The same for n samples in arrays, as n calls in order (the running peak is published once,
  // after the last).
  void beforeDynamics(const float* L, const float* R, int n);
  void afterDynamics(const float* L, const float* R, int n);
  // Sample i of the block as written to the host, with its dry reference, and the pair as it
  // left the timbre stage.
  void outputSample(int i, float L, float R, float refL, float refR, float timbreL,
                    float timbreR);
  // Block end: publishes the block's values and statistics. frames is the block's length;
  // limiterGain counts only when the limiter is in use.
  void endBlock(int frames, bool limiterInUse, float limiterGain);

  // Reader (one thread): copies the entries from its read index up to the write index, at most
  // capacity of them, oldest first, then moves its read index past them. Returns the count.
  int takeBlockStats(BlockStats* out, int capacity);

  int binLength() const { return binLength_; }
  const MeterHistory& history() const { return history_; }
  float runningPeakBeforeDynamics() const { return runningPeakBeforeDynamics_.load(std::memory_order_relaxed); }
  float blockPeakBeforeDynamics() const { return blockPeakBeforeDynamics_.load(std::memory_order_relaxed); }
  float blockPeakAfterDynamics() const { return blockPeakAfterDynamics_.load(std::memory_order_relaxed); }
  float dryBlockPeak() const { return dryBlockPeak_.load(std::memory_order_relaxed); }
  float limiterReductionDb() const { return limiterReductionDb_.load(std::memory_order_relaxed); }

 private:
  MeterHistory history_;

  // Bin accumulators.
  float binDryPeak_ = 0.0f;
  float binOutputPeak_ = 0.0f;
  double binDrySum_ = 0.0;
  double binOutputSum_ = 0.0;
  int32_t binSamples_ = 0;
  int32_t binLength_ = 266;
  uint64_t entries_ = 0;  // the writer's copy of the entry count
  uint64_t samples_ = 0;  // the writer's copy of the sample count
  double blockHostSeconds_ = 0.0;
  int latency_ = 0;
  double sampleRate_ = 48000.0;

  // Block statistics.
  BlockStats blocks_[kBlockRing];
  std::atomic<uint32_t> blockWrite_{0};
  std::atomic<uint32_t> blockRead_{0};
  BlockStats accumulating_;

  // Published values and their block accumulators.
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
