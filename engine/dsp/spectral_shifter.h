#pragma once
// What the timbre knob runs: moves the formants of a voice up or down without moving its pitch.
// Each hop turns the input into bins (StftProcessor), multiplies every bin's energy by the ratio
// of a smoothed energy curve read at f / frequencyFactor and at f, gives each bin a phase that
// carries on from its last output, and resynthesises. The phases are then tied to the bins
// around them and to the loudest channel, which keeps a voice's harmonics from smearing.
//
// runStep does one slice of a hop's work at a time. With split computation the slices of a hop
// are run a few per output sample across the following interval, so no sample pays for a whole
// hop; the output then comes one interval later.
//
// Glossary of the kernels: A channels, n bins, k a bin, v = FFT size / interval, c a decay per
// bin, e a running value, d the hop's time stretch.
//
// Threads: configure allocates (control thread); process and skip allocate nothing and run on
// the owner's thread (the audio thread of the timbre stage).
// Invariants after configure: per-bin vectors hold channels x binCount entries, the energy curve
// binCount + 2 (the last two always 0), and the snapshot vectors have the processor's sizes.

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/dsp/stft_processor.h"

namespace sorvex::dsp {

class SpectralShifter {
 public:
  using Complex = std::complex<float>;

  // Per channel and bin: the input of this hop and of the last, the output (last hop's, then
  // this hop's), and the input's energy.
  struct BinState {
    Complex input{};
    Complex previous{};
    Complex output{};
    float energy = 0.0f;
  };
  // The energy a bin is given this hop (after the formant move) and the input it came from.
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

  // Delay through the shifter, in samples.
  int latency() const;

  // Takes inCount samples of each input channel and gives outCount samples of each output
  // channel. No allocation.
  void process(const float* const* inputs, int inCount, float* const* outputs, int outCount);

  // Stores the samples in the input history and nothing else, for an owner that would throw
  // the output away. The following process picks up from that history with the rest of the
  // state cleared as by reset; its output is complete again latency() samples into that call.
  // No allocation.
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
  // The input ring as it was at the hop start, read by the hop's analyses.
  uint64_t analysisPosition_ = 0;
  std::vector<float> analysisRing_;
  // The output ring and window sums as they were at the hop start (split computation only);
  // output is read from here while the hop's slices are still being run.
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
