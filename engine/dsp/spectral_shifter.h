#pragma once
// Re-synthesises a multi-channel signal through a short-time spectrum and, when frequencyFactor
// differs from 1, moves the spectral envelope (the formants) by that factor while every partial
// keeps its frequency: each bin's energy is re-weighted by the smoothed energy envelope read at
// the bin's frequency divided by the factor, over the envelope at the bin itself. Phases are
// carried from hop to hop by phase-vocoder propagation and then locked across neighbouring bins
// and across channels.
//
// The work of one hop (analysis, processing of the bins, synthesis) is cut into small steps that
// runStep executes one at a time in a fixed order. With split computation the steps of a hop are
// spread evenly over the output samples of the following interval, so the cost per output sample
// stays flat, for one interval of extra delay.
//
// Symbols in the kernels: A channels, n bins, k a bin, v the FFT size over the interval (bins
// per hop of phase turn), c a decay per bin, e a running value, d the time factor of a hop.
// After 2 x blockSamples input samples of silence the shifter goes idle and copies its input.
//
// Threads: configure allocates (control thread); process allocates nothing - every snapshot is
// copied into a vector that configure sized - and runs on the thread that owns the shifter.
// Invariants after configure: every per-bin vector holds channels x binCount entries, the
// envelope binCount + 2 (the last two stay 0), and the snapshots match the processor's sizes.

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/dsp/stft_processor.h"

namespace sorvex::dsp {

class SpectralShifter {
 public:
  using Complex = std::complex<float>;

  // One channel's bin: this hop's analysed value, the previous hop's, the value synthesised at
  // the last hop (then this hop's result), and the energy.
  struct BinState {
    Complex input{};
    Complex previous{};
    Complex output{};
    float energy = 0.0f;
  };
  // What a bin is driven toward: its energy after the envelope re-weighting and its input value.
  struct BinTarget {
    float energy = 0.0f;
    Complex value{};
  };

  // Sizes everything for `channels` channels, a window of blockSamples and a hop of
  // intervalSamples, and clears the processing state. Throws std::invalid_argument for fewer
  // than one channel, a block below 1 or an interval below 1. Allocates; control thread.
  void configure(int channels, int blockSamples, int intervalSamples, bool splitComputation);

  // Back to the state right after construction and configure, without allocating.
  void reset();

  // Delay from an input sample to its output sample.
  int latency() const;

  // Consumes inCount samples of every input channel and produces outCount samples of every
  // output channel. Audio thread: no allocation.
  void process(const float* const* inputs, int inCount, float* const* outputs, int outCount);

  // Envelope shift factor and its reciprocal; the owner sets both before process.
  float frequencyFactor = 1.0f;
  float inverseFactor = 1.0f;

  // For tests: the processor and the per-bin state.
  const StftProcessor& stft() const { return stft_; }
  int binCount() const { return binCount_; }
  bool active() const { return active_; }
  float fundamentalBin() const { return fundamentalBin_; }
  const std::vector<float>& envelope() const { return envelope_; }
  const std::vector<BinState>& binStates() const { return bins_; }
  const std::vector<BinTarget>& binTargets() const { return targets_; }

  // One estimate of the fundamental in bins from a summed energy envelope p (binCount entries
  // read), smoothed over calls through the given state (weighted position, weight).
  static float estimateFundamental(const float* p, int binCount, float& weightedPosition,
                                   float& weight);

 private:
  void clearHop();
  // Copy the processor's input (output) state into its snapshot, in place: no allocation.
  void snapshotInput();
  void snapshotOutput();
  void runStep(uint64_t s);
  void processStep(uint64_t s);
  void formantStep(int n);
  void lockChunk(int chunk);
  Complex interpolatedInput(const BinState* row, float x) const;
  float nextUniform();
  BinState* bins(int channel) { return bins_.data() + static_cast<size_t>(channel) * binCount_; }
  BinTarget* targets(int channel) {
    return targets_.data() + static_cast<size_t>(channel) * binCount_;
  }
  void writeInput(const float* const* inputs, int from, int to);

  bool split_ = false;
  uint64_t samplesSinceHop_ = ~uint64_t{0};
  uint64_t totalSteps_ = 0;
  uint64_t stepsDone_ = 0;
  bool newSpectra_ = false;
  bool twoAnalyses_ = false;
  bool shiftActive_ = false;
  float timeFactor_ = 0.0f;
  uint64_t silentSamples_ = 0;
  bool active_ = true;
  StftProcessor stft_;
  // Snapshot of the processor's input state at the hop start; the analyses read it.
  uint64_t analysisPosition_ = 0;
  std::vector<float> analysisRing_;
  // Snapshot of the processor's output state at the hop start (split computation): the output
  // is read from here while the hop's steps run.
  uint64_t shadowPosition_ = 0;
  std::vector<float> shadowRing_;
  std::vector<float> shadowSums_;
  int channels_ = 0;
  int binCount_ = 0;
  int lastInputPosition_ = -1;
  std::vector<BinState> bins_;
  std::vector<BinTarget> targets_;
  uint32_t randomState_ = 42;
  uint64_t processingSteps_ = 0;
  float weightedPosition_ = 0.0f;
  float fundamentalWeight_ = 0.0f;
  float fundamentalBin_ = 0.0f;
  std::vector<float> envelope_;
  // Per-call scratch sized by configure: channel pointers for the input ring and one output
  // sample per channel.
  std::vector<const float*> inputPointers_;
  std::vector<float> sample_;
};

}  // namespace sorvex::dsp
