#pragma once
// The "TONE / FFT" view: the spectrum of the signal entering the EQ (before), the spectrum of
// what the EQ, the cuts and the shape mix make of it (after), and the response of that chain in
// dB. The after signal is computed here, not taken from the audio thread: the last 8,192
// samples of the chain's after-timbre ring run through private EqStage and CutStage instances
// with the current settings, so the picture follows a knob at once, even while playback is
// stopped. ToneView is the cache behind the drawing: one per canvas, shared by every place
// that draws the view, so a frame that draws it twice computes it once.
//
// Threads: UI thread only. The ring is read without a lock while the audio thread writes it:
// its sample count with acquire ordering, the samples as relaxed atomics below that count. The
// stage instances are local to one computation; the chain's own stage state is never touched.
// Invariants: the spectra are recomputed when the ring count or the settings key changes, the
// response only when the key changes; a key is compared float for float.

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "engine/dsp/radix_fft.h"
#include "engine/stages/meters.h"

namespace sorvex {

// The settings the view is computed for, in order: fs; low, mid, high band gains in dB (0 while
// the band is off); shape enable; low-cut enable; high-cut enable; low-cut Hz; high-cut Hz; mix
// w; EQ-band listen index; cut listen index.
using ToneKey = std::array<float, 12>;

// The key from the 77 parameter values (index = parameter id), the listen stage and the rate.
ToneKey makeToneKey(const double* values, int listenStage, double sampleRate);

// Upper frequency of the plot: min(0.48 fs, 20 kHz).
float toneMaxFrequency(float sampleRate);

class ToneView {
 public:
  static constexpr int kFftLog2 = 12;
  static constexpr int kFftSize = 1 << kFftLog2;  // 4,096 points
  static constexpr int kBins = kFftSize / 2 + 1;   // bins 0 ... 2048 are kept
  static constexpr int kInput = 2 * kFftSize;      // samples read from the ring per analysis

  enum class Series { kBefore, kAfter, kResponse };

  ToneView();

  // Brings the cache up to date for the key and the ring's current count: the spectra when the
  // count or the key changed, the response as well when the key changed. Nothing when fs <= 0.
  void update(const ToneKey& key, const MeterHistory& ring);

  // Level in dB of one bin (0 ... 2048) of a series, limited below by -120 dB.
  float binLevel(Series s, int bin) const;
  // Level in dB at frequency f, interpolated linearly between the two bins around it.
  float levelAt(Series s, float f) const;

  int spectrumComputations() const { return spectra_; }
  int responseComputations() const { return responses_; }

 private:
  void computeSpectra(const MeterHistory& ring, uint64_t count);
  void computeResponse();

  dsp::RadixFft fft_;
  ToneKey key_{};
  bool keyValid_ = false;
  uint64_t analysed_ = 0;
  // Bins 0 ... 2048 of the windowed input left, input right, output left, output right.
  std::array<std::vector<std::complex<float>>, 4> spectrum_;
  std::vector<std::complex<float>> response_;
  std::vector<float> scratch_;  // the 8,192 samples of each channel, dry and processed
  int spectra_ = 0;
  int responses_ = 0;
};

}  // namespace sorvex
