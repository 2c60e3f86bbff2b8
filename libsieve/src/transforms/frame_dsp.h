#pragma once
// Per-channel signal state of the enhancer and the operations on one channel's frame: STFT
// analysis and overlap-add synthesis with a Vorbis window, the ERB band layout, ERB and complex
// features with running normalisations, per-band gains and the spectral post filter.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "libsieve/src/lib/result.h"
#include "libsieve/src/transforms/real_fft.h"

namespace sieve {

using Complex = std::complex<float>;

struct FrameDspState {
  std::vector<float> window;          // fft_size
  std::vector<uint64_t> erb_widths;   // bins per ERB band, ascending frequency; sum n_freqs
  std::vector<float> analysis_mem;    // fft_size - hop_size
  std::vector<float> analysis_scratch;   // fft_size: the windowed frame
  std::vector<float> synthesis_mem;   // fft_size - hop_size
  std::vector<float> synthesis_scratch;  // fft_size: the inverse transform's output
  std::vector<float> mean_norm_state;  // per ERB band, dB
  std::vector<float> unit_norm_state;  // per complex-feature bin
  RealFft fft;                         // forward and inverse transforms of fft_size
  uint64_t sr = 0;
  uint64_t hop_size = 0;
  uint64_t fft_size = 0;
  uint64_t n_freqs = 0;
  float wnorm = 0.0f;

  // Fails with "assertion failed: hop_size * 2 <= fft_size" when the hop exceeds half the
  // window, and on band layouts that do not fit the spectrum.
  static Result<FrameDspState> create(uint64_t sr, uint64_t fft_size, uint64_t hop_size,
                                      uint64_t nb_bands, uint64_t min_nb_freqs);

  // Start ramp from -60 dB down to -90 dB over the bands.
  void init_mean_norm();
  // Start ramp from 0.001 down to 0.0001 over `count` bins.
  void init_unit_norm(size_t count);

  // Back to the start of a stream: empty overlap memories and the start ramps of both
  // normalisations. Allocates nothing.
  void restart();
  // Whether every value carried from frame to frame is finite.
  bool finite() const;
};

// Whether no value is NaN or infinite.
bool all_finite(std::span<const float> values);

// ERB band widths for the given layout; fails when the layout cannot fit n_freqs bins.
Result<std::vector<uint64_t>> erb_band_widths(uint64_t sr, uint64_t fft_size, uint64_t nb_bands,
                                              uint64_t min_nb_freqs);

// hop_size new samples -> n_freqs bins; advances the analysis memory.
Status frame_analysis(std::span<const float> input, std::span<Complex> output,
                      FrameDspState& state);
// n_freqs bins (used as working space) -> hop_size samples; advances the synthesis memory.
Status frame_synthesis(std::span<Complex> input, std::span<float> output, FrameDspState& state);

// Normalised ERB features of `spectrum` into `out` (one per band); advances the mean norm.
void erb_features(FrameDspState& state, std::span<const Complex> spectrum, float alpha,
                  std::span<float> out);
// Normalised complex features of the lowest out.size() bins; advances the unit norm.
Status complex_features(FrameDspState& state, std::span<const Complex> spectrum, float alpha,
                        std::span<Complex> out);

// Scales every bin of band b by gains[b].
void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains,
                      std::span<const uint64_t> widths);

// Scales the enhanced spectrum bin by bin from its ratio to the noisy one (beta 0: no change).
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

}  // namespace sieve
