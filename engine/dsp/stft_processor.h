#pragma once
// Short-time Fourier machinery of the spectral shifter: per-channel input history rings, a Kaiser
// window made perfectly reconstructing for the chosen interval, a forward and inverse half-bin
// real FFT of a fast composite size (bin k at (k + 0.5) x rate / fftSize), a spectrum buffer, and
// an output ring into which synthesised frames are overlap-added together with a ring of
// accumulated window products by which every output sample is divided.
//
// It schedules nothing itself: its user decides when to write, analyse, synthesise and advance,
// and reads and clears the output ring sample by sample (readOutput).
//
// Threads: configure allocates (control thread); everything else allocates nothing and runs on
// the thread that owns the processor. Invariants after configure: fftSize >= blockSamples for the
// fast-size rule, inputLength = blockSamples + extra history, every windowSum slot >= 1e-30, both
// window peaks equal.

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/dsp/mixed_radix_fft.h"

namespace sorvex::dsp {

class StftProcessor {
 public:
  using Complex = std::complex<float>;

  // The real FFT size that the processor uses for a request of n samples: a power of two times
  // 4, 8, 12, 16, 20, 24 or 32, never below n.
  static uint64_t fastSize(uint64_t n);

  // The modified Bessel function I0 by its power series, to a term of 1e-4.
  static double besselI0(double x);

  // Sizes everything. blockSamples is the window length, extraHistory the input history kept
  // beyond one block, interval the hop (0: blockSamples / 4), fftSizeRequest the transform size
  // asked for (0: from blockSamples), rounded up by fastSize. Ends with reset(1). Throws
  // std::invalid_argument for a block of 0 or an interval that comes out as 0.
  // Allocates; control thread.
  void configure(uint64_t inputChannels, uint64_t outputChannels, uint64_t blockSamples,
                 uint64_t extraHistory, uint64_t interval, uint64_t fftSizeRequest);

  // Sets the hop and builds both windows for it. Throws std::invalid_argument for 0.
  // Allocates nothing once configured.
  void setInterval(uint64_t interval);

  // Clears the rings and the spectrum and pre-fills the window sums as if earlier frames had
  // been added with the given weight; the output then stands one interval into the ring.
  void reset(float weight);
  // The same for everything but the input history, which is kept with its write position.
  void resetOutput(float weight);

  // Appends `count` samples of every input channel (only the newest blockSamples + interval of
  // them are kept).
  void writeInput(const float* const* channels, uint64_t count);

  // Forward transform into spectrum row `channel` of the block that ends `offset` samples before
  // the newest input (offset <= extra history). The second form reads the history from a copy
  // of the input ring (channel-major, inputLength per channel) and its write position.
  void analyse(uint64_t channel, uint64_t offset);
  void analyse(uint64_t channel, uint64_t offset, const float* ring, uint64_t position);

  // Inverse transform of spectrum row `channel`, windowed and overlap-added into the output ring
  // from the output position; channel 0 first adds the frame's window products.
  void synthesise(uint64_t channel);
  void addWindowProducts();

  // Clears `count` output slots from the output position and moves past them.
  void moveOutput(uint64_t count);

  // One output sample of every output channel into out[c], taken from the given output state
  // (ring: outputChannels x blockSamples channel-major; sums: blockSamples) at *position, which
  // is then cleared and advanced. readOutput(out) reads the processor's own state.
  void readOutput(float* out, float* ring, float* sums, uint64_t* position) const;
  void readOutput(float* out) {
    readOutput(out, outputRing_.data(), windowSum_.data(), &outputPosition_);
  }
  // count samples of every output channel c into out[c][0 .. count), as count calls of
  // readOutput would give them.
  void readOutputs(float* const* out, uint64_t count, float* ring, float* sums,
                   uint64_t* position) const;
  void readOutputs(float* const* out, uint64_t count) {
    readOutputs(out, count, outputRing_.data(), windowSum_.data(), &outputPosition_);
  }

  uint64_t fftSize() const { return fftSize_; }
  uint64_t binCount() const { return binCount_; }
  uint64_t blockSamples() const { return blockSamples_; }
  uint64_t inputLength() const { return inputLength_; }
  uint64_t interval() const { return interval_; }
  uint64_t inputChannels() const { return inputChannels_; }
  uint64_t outputChannels() const { return outputChannels_; }
  uint64_t analysisPeak() const { return analysisPeak_; }
  uint64_t synthesisPeak() const { return synthesisPeak_; }
  double kaiserBeta() const { return beta_; }
  uint64_t inputPosition() const { return inputPosition_; }
  uint64_t outputPosition() const { return outputPosition_; }
  const std::vector<float>& inputRing() const { return inputRing_; }
  const std::vector<float>& outputRing() const { return outputRing_; }
  const std::vector<float>& windowSum() const { return windowSum_; }
  const std::vector<float>& analysisWindow() const { return analysisWindow_; }
  const std::vector<float>& synthesisWindow() const { return synthesisWindow_; }

  // Row `channel` of the spectrum: binCount bins.
  Complex* spectrum(uint64_t channel) { return spectrum_.data() + channel * binCount_; }

 private:
  MixedRadixFft fft_;
  uint64_t inputPosition_ = 0;
  std::vector<float> inputRing_;
  uint64_t outputPosition_ = 0;
  std::vector<float> outputRing_;
  std::vector<float> windowSum_;
  uint64_t inputChannels_ = 0;
  uint64_t outputChannels_ = 0;
  uint64_t inputLength_ = 0;
  uint64_t blockSamples_ = 0;
  uint64_t fftSize_ = 0;
  uint64_t binCount_ = 0;
  uint64_t interval_ = 0;
  std::vector<float> analysisWindow_;
  std::vector<float> synthesisWindow_;
  uint64_t analysisPeak_ = 0;
  uint64_t synthesisPeak_ = 0;
  double beta_ = 0.0;
  std::vector<Complex> spectrum_;
  std::vector<float> timeBuffer_;
};

}  // namespace sorvex::dsp
