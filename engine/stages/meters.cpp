/*
 * Gathers peaks and sums of squares sample by sample and publishes them on two schedules. Level
 * bins close every binLength_ samples wherever that falls in a block, so one bin can span several
 * blocks, while block peaks, block statistics and the sample count go out in endBlock. For each
 * block the calls run from the dynamics peaks through outputSample to endBlock, which clears the
 * block accumulators for the next one. takeBlockStats is the other end of the statistics ring.
 */
#include "engine/stages/meters.h"

#include <algorithm>
#include <cmath>

namespace sorvex {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void ChainMeters::prepare(double sampleRate) {
  sampleRate_ = sampleRate;
  // At 48 kHz this gives 266 samples (266.67 truncated) and at 44.1 kHz 245. The floor of 1 keeps
  // the bin power division in outputSample away from zero.
  binLength_ = std::max(1, static_cast<int>(sampleRate / 180.0));
  binDryPeak_ = binOutputPeak_ = 0.0f;
  binDrySum_ = binOutputSum_ = 0.0;
  binSamples_ = 0;
  entries_ = samples_ = 0;
  // The counts go to 0 first, so a reader sees an empty history while the entries are cleared;
  // the entries are plain stores: nothing is published until the next entry raises the count.
  history_.entryCount.store(0, std::memory_order_seq_cst);
  history_.sampleCount.store(0, std::memory_order_seq_cst);
  for (size_t k = 0; k < MeterHistory::kSize; ++k) {
    history_.dryPeak[k].store(0.0f, kRelaxed);
    history_.outputPeak[k].store(0.0f, kRelaxed);
    history_.dryPower[k].store(0.0f, kRelaxed);
    history_.outputPower[k].store(0.0f, kRelaxed);
    history_.hostTime[k].store(0.0, kRelaxed);
    history_.timbreL[k].store(0.0f, kRelaxed);
    history_.timbreR[k].store(0.0f, kRelaxed);
  }

  runningPeak_ = blockBefore_ = blockAfter_ = blockDry_ = 0.0f;
  runningPeakBeforeDynamics_.exchange(0.0f);
  blockPeakBeforeDynamics_.exchange(0.0f);
  blockPeakAfterDynamics_.exchange(0.0f);
  dryBlockPeak_.exchange(0.0f);
  limiterReductionDb_.exchange(0.0f);
}

void ChainMeters::beforeDynamics(float L, float R) {
  const float p = std::max(std::fabs(L), std::fabs(R));
  // The accumulator is the first argument of std::max, so a NaN p compares false and leaves the
  // peak as it was. An infinite p does get in and stays until endBlock restarts the peak.
  runningPeak_ = std::max(runningPeak_, p);
  runningPeakBeforeDynamics_.store(runningPeak_, kRelaxed);
  blockBefore_ = std::max(blockBefore_, p);
}

void ChainMeters::afterDynamics(float L, float R) {
  blockAfter_ = std::max(blockAfter_, std::max(std::fabs(L), std::fabs(R)));
}

void ChainMeters::beforeDynamics(const float* L, const float* R, int n) {
  if (n <= 0) return;
  float running = runningPeak_, block = blockBefore_;
  for (int k = 0; k < n; ++k) {
    const float p = std::max(std::fabs(L[k]), std::fabs(R[k]));
    running = std::max(running, p);
    block = std::max(block, p);
  }
  runningPeak_ = running;
  blockBefore_ = block;
  runningPeakBeforeDynamics_.store(running, kRelaxed);
}

void ChainMeters::afterDynamics(const float* L, const float* R, int n) {
  float block = blockAfter_;
  for (int k = 0; k < n; ++k) block = std::max(block, std::max(std::fabs(L[k]), std::fabs(R[k])));
  blockAfter_ = block;
}

void ChainMeters::outputSample(int i, float L, float R, float refL, float refR, float timbreL,
                               float timbreR) {
  const float aL = std::fabs(L), aR = std::fabs(R), dL = std::fabs(refL), dR = std::fabs(refR);
  blockDry_ = std::max(blockDry_, std::max(dL, dR));

  // Block statistics.
  BlockStats& a = accumulating_;
  a.peak[0] = std::max(a.peak[0], aL);
  a.peak[1] = std::max(a.peak[1], aR);
  a.peak[2] = std::max(a.peak[2], dL);
  a.peak[3] = std::max(a.peak[3], dR);
  a.outputSquares[0] += double(L) * L;
  a.outputSquares[1] += double(R) * R;
  a.drySquares[0] += double(refL) * refL;
  a.drySquares[1] += double(refR) * refR;

  // Bin accumulators.
  binDryPeak_ = std::max(binDryPeak_, std::max(dL, dR));
  binOutputPeak_ = std::max(binOutputPeak_, std::max(aL, aR));
  // Both channels share one mean: a pair of 1 and 0 adds 0.5.
  binDrySum_ += (double(refL) * refL + double(refR) * refR) / 2.0;
  binOutputSum_ += (double(L) * L + double(R) * R) / 2.0;

  // Per-sample rings; their count is published at block end.
  const size_t s = static_cast<size_t>(samples_ % MeterHistory::kSize);
  history_.timbreL[s].store(timbreL, kRelaxed);
  history_.timbreR[s].store(timbreR, kRelaxed);
  ++samples_;

  // The bin's last sample falls through and closes it, so binSamples_ equals binLength_ below and
  // the divisions give true means.
  if (++binSamples_ < binLength_) return;
  const size_t k = static_cast<size_t>(entries_ % MeterHistory::kSize);
  history_.dryPower[k].store(static_cast<float>(binDrySum_ / binLength_), kRelaxed);
  history_.outputPower[k].store(static_cast<float>(binOutputSum_ / binLength_), kRelaxed);
  history_.dryPeak[k].store(binDryPeak_, kRelaxed);
  history_.outputPeak[k].store(binOutputPeak_, kRelaxed);
  // The input instant this output bin represents: signed, since i is usually below the latency.
  const double offset = static_cast<double>(static_cast<int64_t>(i) - latency_);
  // i is the sample that closes the bin, so the time stands for the bin's end. With i = 100, a
  // latency of 240 and 48 kHz the offset is -140 samples, about 2.9 ms before the block's first
  // sample.
  history_.hostTime[k].store(blockHostSeconds_ + offset / sampleRate_, kRelaxed);
  ++entries_;
  history_.entryCount.store(entries_, std::memory_order_release);
  binDryPeak_ = binOutputPeak_ = 0.0f;
  binDrySum_ = binOutputSum_ = 0.0;
  binSamples_ = 0;
}

void ChainMeters::endBlock(int frames, bool limiterInUse, float limiterGain) {
  // This comes after the block's samples, so the published running peak keeps its value until the
  // next beforeDynamics stores a new one.
  if (!std::isfinite(runningPeak_)) runningPeak_ = 0.0f;  // a non-finite peak starts again

  blockPeakBeforeDynamics_.store(blockBefore_, kRelaxed);
  blockPeakAfterDynamics_.store(blockAfter_, kRelaxed);
  dryBlockPeak_.exchange(blockDry_);
  history_.sampleCount.store(samples_, std::memory_order_release);
  // A gain of 0.5 reads as about 6 dB of reduction. The floor of 1e-9 caps the result at 180 dB,
  // so a gain of 0 never reaches the logarithm.
  const float reduction = limiterInUse ? -20.0f * std::log10(std::max(limiterGain, 1e-9f)) : 0.0f;
  limiterReductionDb_.exchange(reduction);
  blockBefore_ = blockAfter_ = blockDry_ = 0.0f;

  accumulating_.samples += static_cast<uint64_t>(std::max(frames, 0));
  const uint32_t w = blockWrite_.load(kRelaxed);
  const uint32_t next = (w + 1) % kBlockRing;
  // One slot stays free so that equal indices can only mean an empty ring. The acquire pairs with
  // the reader's release: once its index has moved on, it has finished copying the slots that are
  // about to be reused.
  if (next == blockRead_.load(std::memory_order_acquire)) return;  // full: keep accumulating
  blocks_[w] = accumulating_;
  accumulating_ = BlockStats{};
  blockWrite_.store(next, std::memory_order_release);
}

int ChainMeters::takeBlockStats(BlockStats* out, int capacity) {
  // The write index is read once, so entries added during the copy wait for the next call. The
  // acquire makes the contents of every entry below it visible.
  const uint32_t w = blockWrite_.load(std::memory_order_acquire);
  uint32_t r = blockRead_.load(kRelaxed);
  int taken = 0;
  while (r != w && taken < capacity) {
    out[taken++] = blocks_[r];
    r = (r + 1) % kBlockRing;
  }
  // Stored only after the copies, since from here on the writer may overwrite those slots.
  blockRead_.store(r, std::memory_order_release);
  return taken;
}

}  // namespace sorvex
