#pragma once
// Formant shifter for the timbre stage. The signal goes through a short-time transform and
// comes back out; when frequencyFactor is not 1 the smoothed spectral outline (the formants) is
// moved up or down by that factor while the pitch stays where it was. Concretely, a bin's energy
// is scaled by outline(f / factor) / outline(f). Bin phases advance from one hop to the next from
// the measured frequency of each bin and are then aligned with the strongest neighbour and the
// loudest channel, so partials stay coherent.
//
// A hop's work is a fixed sequence of small pieces, run one per call to runStep. When the owner
// asks for spread-out computation those pieces are paid for a little on every output sample of
// the next interval instead of all at once at the hop start; the price is one more interval of
// latency, the gain a flat per-sample cost on the audio thread.
//
// Names in the kernels: A channel count, n bin count, k bin index, v transform length divided by
// the hop length, c per-bin decay, e running value, d hop time factor. Once the input has been
// silent for twice the window length, processing stops and the input is passed straight through.
//
// Threads: configure allocates and is called from the control thread; process allocates nothing
// (the snapshots reuse vectors that configure sized) and runs on the owner's thread.
// Invariants after configure: each per-bin vector holds channels x binCount entries, the outline
// holds binCount + 2 (the two extra entries stay 0), and the snapshots match the processor's sizes.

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
  // Where a bin is headed this hop: its energy once the outline has been moved, and its input.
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

  // Samples between an input sample going in and the same sample coming out.
  int latency() const;

  // Reads inCount samples per channel from inputs and writes outCount per channel to outputs.
  // Audio thread: no allocation.
  void process(const float* const* inputs, int inCount, float* const* outputs, int outCount);

  // For an owner that has no use for the output of these samples: they only go into the input
  // history, at the cost of a copy. The next process starts afresh on that history, with every
  // other state as reset leaves it, so its output is whole again latency() samples after that
  // call's first output sample. Audio thread: no allocation.
  void skip(const float* const* inputs, int inCount);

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
  // reset() for everything but the input history.
  void restartProcessing();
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
  bool skipped_ = false;  // samples went in through skip since the last process
  StftProcessor stft_;
  // Copy of the transform's input ring taken when a hop starts; the analyses read this copy.
  uint64_t analysisPosition_ = 0;
  std::vector<float> analysisRing_;
  // Copy of the transform's output ring taken when a hop starts (spread-out computation only):
  // output samples come from this copy while the hop's pieces are still running.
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
