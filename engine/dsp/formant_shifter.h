#pragma once
// Formant shifter behind TimbreStage: STFT in, per-bin gain from envelope() read at
// k / frequencyFactor over envelope() at k, phase-vocoder phases, STFT out.
//
// runStep(s) is step s of the current hop. split = true spreads the steps over the next
// interval's samples (cost per sample about flat, latency one interval longer).
//
// Kernel names: A channels, n bins, k bin, v fftSize / interval, c decay, e running value,
// d time factor.
//
// Threads: configure allocates (control thread); process and skip do not (audio thread).
// Invariants after configure: the per-bin arrays (input_ ... targetValue_) hold channels x
// binCount, channel-major, envelope_
// binCount + 2 (last two 0), bridgeSum_ binCount + 1, rotors_ binCount,
// binCentres_ and gains_ binCount, hopShare_ interval, the snapshot vectors match stft_'s sizes.

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/dsp/stft_processor.h"

namespace sorvex::dsp {

class SpectralShifter {
 public:
  using Complex = std::complex<float>;

  // Sizes everything for `channels` channels, a window of blockSamples and a hop of
  // intervalSamples, and clears the processing state. Throws std::invalid_argument for fewer
  // than one channel, a block below 1 or an interval below 1. Allocates; control thread.
  void configure(int channels, int blockSamples, int intervalSamples, bool splitComputation);

  // Back to the state right after construction and configure, without allocating.
  void reset();

  // Delay through the shifter, in samples.
  int latency() const;

  // inCount samples per channel in, outCount per channel out. No allocation.
  void process(const float* const* inputs, int inCount, float* const* outputs, int outCount);

  // Writes inputs into stft_'s input ring only (no hops, no output). The next process clears
  // everything else as reset does and reuses the ring; no allocation.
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
  // Bin k of channel c at c x binCount + k: the input now, and the output.
  const std::vector<Complex>& binInputs() const { return input_; }
  const std::vector<Complex>& binOutputs() const { return output_; }

  // The three largest peaks of p (binCount entries; a peak is at least its lower neighbour and
  // above its upper one), largest first and the earlier first on ties. Slots that no peak above
  // p[0] fills hold bin 0; with p[0] NaN all three are bin 0.
  struct Peaks {
    int a = 0, b = 0, c = 0;
  };
  static Peaks largestPeaks(const float* p, int binCount);

  // One estimate of the fundamental in bins from a summed energy envelope p (binCount entries
  // read), smoothed over calls through the given state (weighted position, weight).
  static float estimateFundamental(const float* p, int binCount, float& weightedPosition,
                                   float& weight);

 private:
  void clearHop();
  // reset() minus the input ring.
  void restartProcessing();
  // Copy the processor's input (output) state into its snapshot, in place: no allocation.
  void snapshotInput();
  void snapshotOutput();
  // A hop starts with the input up to inputPosition (of this call) in the ring: snapshots and
  // the hop's step counts.
  void startHop(int inputPosition);
  // Runs the steps of the hop due by its sample `sample` (and not yet run).
  void runStepsDueBy(uint64_t sample);
  void runStep(uint64_t s);
  void processStep(uint64_t s);
  void formantStep(int n);
  // Moves the energies by the envelope read at k / frequencyFactor, keeping the frame's sum.
  void shiftEnvelope();
  // Takes the partials' ripple out of the smoothed envelope (a running mean over one spacing).
  void bridgePartials();
  void lockChunk(int chunk);
  void lockWholeBins(int lo, int hi, int v);
  Complex interpolatedInput(const Complex* input, float x) const;
  float nextUniform();
  // One channel's rows of the per-bin arrays.
  struct Rows {
    Complex* input;
    Complex* previous;
    Complex* output;
    float* energy;
    float* targetEnergy;
    Complex* targetValue;
  };
  Rows rows(int channel) {
    const size_t at = static_cast<size_t>(channel) * static_cast<size_t>(binCount_);
    return {input_.data() + at,  previous_.data() + at,     output_.data() + at,
            energy_.data() + at, targetEnergy_.data() + at, targetValue_.data() + at};
  }
  // One analysis pass of a hop's steps: steps 0 .. channels - 1 analyse each channel, back
  // samples before the ring's hop start; the next copies the spectra into each channel's row
  // `into`. True when s fell in the pass; otherwise the pass's steps are taken off s.
  bool analysisPass(uint64_t& s, uint64_t back, Complex* Rows::*into);
  // The per-bin passes of a hop, each over one channel's rows (or all of energy_).
  void measureInputEnergy();
  void advanceOutput(const Rows& b, int n);
  // Every bin state (input, previous, output, energy) to 0; the targets stay.
  void clearBins();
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
  bool skipped_ = false;  // skip ran since the last process
  StftProcessor stft_;
  // stft_'s input ring copied at the hop start.
  uint64_t analysisPosition_ = 0;
  std::vector<float> analysisRing_;
  // stft_'s output ring and window sums at the hop start (split only): the interval of slots
  // from the output position, which are the ones read (from here) while the hop's steps are
  // still running; one interval of reads comes between two snapshots.
  uint64_t shadowPosition_ = 0;
  std::vector<float> shadowRing_;
  std::vector<float> shadowSums_;
  int channels_ = 0;
  int binCount_ = 0;
  int lastInputPosition_ = -1;
  // Per bin of each channel, one array per field so that the per-bin loops run over contiguous
  // values: the input now and one hop ago, the output, the input energy; and the targets, the
  // energy after the envelope gain and the input value.
  std::vector<Complex> input_, previous_, output_;
  std::vector<float> energy_;
  std::vector<float> targetEnergy_;
  std::vector<Complex> targetValue_;
  uint32_t randomState_ = 42;
  uint64_t processingSteps_ = 0;
  float weightedPosition_ = 0.0f;
  float fundamentalWeight_ = 0.0f;
  float fundamentalBin_ = 0.0f;
  std::vector<float> envelope_;
  std::vector<double> bridgeSum_;  // binCount + 1 prefix sums for bridgePartials
  // Bin k's centre phase step over one interval, exp(i (k + 0.5) 2 pi interval / N), built by
  // the same running product every hop used to make.
  std::vector<Complex> rotors_;
  // (k + 0.5) / fftSize for each bin k, and one gain per bin (scratch of shiftEnvelope).
  std::vector<float> binCentres_;
  std::vector<float> gains_;
  // (s + 1) / interval for each sample s of a hop: the share of its steps due by that sample.
  std::vector<float> hopShare_;
  // Per-call scratch sized by configure: channel pointers into the caller's input and output.
  std::vector<const float*> inputPointers_;
  std::vector<float*> outputPointers_;
};

}  // namespace sorvex::dsp
