/*
 * Does the per-frame signal work around a spectrum: windowed overlap-add transforms in both
 * directions, normalised features, band gains and a post-filter. FrameDspState::create() checks
 * the sizes and builds the window and band layout that the other functions read. The transforms
 * carry samples from frame to frame in the state, and the feature functions carry running
 * averages, so the frames of one stream must pass through one state in order. Bands or bins
 * without a running average come out unnormalised. Gains and post-filter keep no state and change
 * the spectrum in place.
 */
#include "libsieve/src/transforms/frame_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <limits>
#include <numbers>

namespace sieve {

// Cuts the range from 0 to Nyquist into nb_bands equal steps on the ERB scale, maps each upper
// edge back to Hz and rounds it to a bin. A band's width is the distance between its edges,
// adjusted so that each band but the last has at least min_nb_freqs bins and all of them add up to
// fft_size / 2 + 1.
Result<std::vector<uint64_t>> erb_band_widths(uint64_t sr, uint64_t fft_size, uint64_t nb_bands,
                                              uint64_t min_nb_freqs) {
  if (nb_bands == 0) return Error{"the ERB layout needs at least one band"};
  if (fft_size == 0 || sr == 0) return Error{"the ERB layout needs a sample rate and an FFT size"};
  if (nb_bands > fft_size / 2 + 1 || min_nb_freqs > fft_size) {
    return Error{"the ERB layout does not fit the spectrum"};
  }
  const float nyq = static_cast<float>(sr / 2);
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const float erb_low = 0.0f;
  const float erb_high = 9.265f * std::log(1.0f + nyq / 228.84552f);
  const float step = erb_high / static_cast<float>(nb_bands);
  const int32_t minimum = static_cast<int32_t>(min_nb_freqs);

  std::vector<int64_t> widths(nb_bands);
  int32_t prev = 0;
  int32_t over = 0;
  for (uint64_t i = 1; i <= nb_bands; ++i) {
    const float f =
        228.84552f * (std::exp((static_cast<float>(i) * step + erb_low) / 9.265f) - 1.0f);
    const float edge_f = std::round(f / freq_width);
    const int32_t edge = edge_f > 0.0f ? static_cast<int32_t>(edge_f) : 0;
    int32_t n = edge - prev - over;
    // A band that is too narrow borrows bins, and over makes the next one pay. With sr 48000,
    // fft_size 960, 32 bands and a minimum of 2, the first edge is bin 1, so n is 1 and the band
    // takes 2 with over = 1. The second edge is bin 2, so n is 2 - 1 - 1 = 0 and the band again
    // takes 2, now with over = 2.
    if (n < minimum) {
      over = minimum - n;
      n = minimum;
    } else {
      over = 0;
    }
    widths[i - 1] = n;
    prev = edge;
  }
  widths.back() += 1;  // the Nyquist bin
  int64_t sum = 0;
  for (int64_t w : widths) sum += w;
  // Bins borrowed but never paid back make excess positive, and the last band gives them up, or
  // the layout fails if it has too few. A negative excess widens the last band instead.
  const int64_t excess = sum - static_cast<int64_t>(fft_size / 2 + 1);
  if (excess != 0) {
    if (widths.back() - excess < 0) {
      return Error{"the ERB layout needs more bins than the spectrum has"};
    }
    widths.back() -= excess;
  }
  return std::vector<uint64_t>(widths.begin(), widths.end());
}

Result<FrameDspState> FrameDspState::create(uint64_t sr, uint64_t fft_size, uint64_t hop_size,
                                            uint64_t nb_bands, uint64_t min_nb_freqs) {
  // Dividing fft_size avoids overflow in hop_size * 2. The carried-over part, fft_size - hop_size,
  // is then at least one hop long, which the buffer shifts in both transforms rely on.
  if (hop_size > fft_size / 2) return Error{"assertion failed: hop_size * 2 <= fft_size"};
  if (hop_size == 0) return Error{"hop_size must be at least 1"};
  auto fft = RealFft::create(fft_size);
  if (!fft) return fft.error();
  auto widths = erb_band_widths(sr, fft_size, nb_bands, min_nb_freqs);
  if (!widths) return widths.error();

  FrameDspState st;
  st.fft = std::move(fft.value());
  st.sr = sr;
  st.hop_size = hop_size;
  st.fft_size = fft_size;
  st.n_freqs = fft_size / 2 + 1;
  st.erb_widths = std::move(widths.value());
  st.analysis_mem.assign(fft_size - hop_size, 0.0f);
  st.synthesis_mem.assign(fft_size - hop_size, 0.0f);
  st.analysis_scratch.assign(fft_size, 0.0f);
  st.synthesis_scratch.assign(fft_size, 0.0f);

  st.window.resize(fft_size);
  const double h = static_cast<double>(fft_size / 2);
  const double pi = std::numbers::pi;
  for (uint64_t i = 0; i < fft_size; ++i) {
    // For an even fft_size, the squares of two window values half a frame apart add up to 1. The
    // window is applied once in analysis and once in synthesis, so frames overlapping by half sum
    // back to constant gain.
    const double s = std::sin((static_cast<double>(i) + 0.5) * (pi / 2.0) / h);
    st.window[i] = static_cast<float>(std::sin(s * s * pi / 2.0));
  }
  // Equals 2 * hop_size / fft_size², for example 1/960 with sizes 960 and 480. Only
  // frame_analysis() applies it; frame_synthesis() adds no factor of its own.
  st.wnorm = 1.0f / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size));
  return st;
}

// Starts the band averages on a line from -60 dB down to -90 dB: three bands get -60, -75 and -90.
// Fewer than two bands return early, as the step would divide by zero.
void FrameDspState::init_mean_norm() {
  const size_t n = erb_widths.size();
  mean_norm_state.assign(n, -60.0f);
  if (n < 2) return;
  const float step = 30.0f / static_cast<float>(n - 1);
  for (size_t i = 0; i < n; ++i) mean_norm_state[i] = -60.0f - static_cast<float>(i) * step;
}

// Falls evenly from 0.001 to 0.0001. The start values are above zero because complex_features()
// divides by the root of this average, which a silent first frame would otherwise leave at zero.
void FrameDspState::init_unit_norm(size_t count) {
  unit_norm_state.assign(count, 0.001f);
  if (count < 2) return;
  const float step = 0.0009f / static_cast<float>(count - 1);
  for (size_t i = 0; i < count; ++i) unit_norm_state[i] = 0.001f - static_cast<float>(i) * step;
}

// Clears what earlier frames left behind and keeps the tables and sizes. The unit averages keep
// their current count, while the mean averages are always refilled to one per band.
void FrameDspState::restart() {
  std::fill(analysis_mem.begin(), analysis_mem.end(), 0.0f);
  std::fill(synthesis_mem.begin(), synthesis_mem.end(), 0.0f);
  init_mean_norm();
  init_unit_norm(unit_norm_state.size());
}

// Covers the values that outlive a frame. A NaN that gets into a running average would stay there,
// since each update builds on the old value.
bool FrameDspState::finite() const {
  return all_finite(analysis_mem) && all_finite(synthesis_mem) && all_finite(mean_norm_state) &&
         all_finite(unit_norm_state);
}

bool all_finite(std::span<const float> values) {
  // On the bits, so that the loop vectorises with plain SSE2 compares: the exponent of NaN and
  // of the infinities is all ones.
  uint32_t bad = 0;
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

Status frame_analysis(std::span<const float> input, std::span<Complex> output,
                      FrameDspState& state) {
  const size_t n = state.fft_size;
  const size_t h = state.hop_size;
  const size_t l = n - h;
  // Checked before the state is touched, so a frame of the wrong size leaves the stream as it was.
  if (input.size() != h || output.size() != state.n_freqs) return Error{"FFT forward failed"};
  float* b = state.analysis_scratch.data();
  const float* w = state.window.data();
  float* mem = state.analysis_mem.data();
  // The frame is the carried-over samples followed by the new hop. It has to be built before the
  // memory is shifted below.
  for (size_t i = 0; i < l; ++i) b[i] = mem[i] * w[i];
  for (size_t i = 0; i < h; ++i) b[l + i] = input[i] * w[l + i];
  // With sizes 960 and 240 the memory holds 720 samples: the newest 480 move to the front and the
  // new 240 follow. When l equals h, the copy replaces everything and no shift is needed.
  if (l != h) std::rotate(mem, mem + h, mem + l);
  std::copy(input.begin(), input.end(), mem + (l - h));
  // The memory has already moved on here, so after a failure the same input must not be passed
  // again.
  Status st = state.fft.forward(state.analysis_scratch, output);
  if (!st) return st;
  const float norm = state.wnorm;
  for (Complex& x : output) x *= norm;
  return {};
}

Status frame_synthesis(std::span<Complex> input, std::span<float> output, FrameDspState& state) {
  const size_t n = state.fft_size;
  const size_t h = state.hop_size;
  const size_t l = n - h;
  if (output.size() != h) {
    return Error{"Error during fft_inverse: output frame of " + std::to_string(output.size()) +
                 " samples, expected " + std::to_string(h)};
  }
  Status st = state.fft.inverse(input, state.synthesis_scratch);
  if (!st) return st;
  float* s = state.synthesis_scratch.data();
  const float* w = state.window.data();
  for (size_t i = 0; i < n; ++i) s[i] *= w[i];
  float* mem = state.synthesis_mem.data();
  // The first hop is complete once the tails of earlier frames are added, since no later frame
  // reaches it.
  for (size_t i = 0; i < h; ++i) output[i] = s[i] + mem[i];
  if (l != h) std::rotate(mem, mem + h, mem + l);
  // With sizes 960 and 240, s[240] to s[719] are added to the 480 tails still pending, and s[720]
  // to s[959] then fill the last 240 places. Those are assigned, not added, because the rotation
  // left samples there that were already output.
  for (size_t i = 0; i + h < l; ++i) mem[i] += s[h + i];
  for (size_t j = 0; j < h; ++j) mem[l - h + j] = s[l + j];
  return {};
}

namespace {

// |x| as the C library's hypotf gives it: the exact sum of squares in double precision, rounded
// once by the square root and once to float; infinite when either part is, whatever the other.
float magnitude(Complex x) {
  // The square of a float fits a double exactly and cannot overflow it.
  const double re = x.real();
  const double im = x.imag();
  const float m = static_cast<float>(std::sqrt(re * re + im * im));
  const bool inf = std::fabs(x.real()) == std::numeric_limits<float>::infinity() ||
                   std::fabs(x.imag()) == std::numeric_limits<float>::infinity();
  return inf ? std::numeric_limits<float>::infinity() : m;
}

// The magnitudes of four consecutive complex values, each exactly as magnitude() gives it.
__m128 magnitudes4(const float* bins) {
  const __m128 a = _mm_loadu_ps(bins);
  const __m128 b = _mm_loadu_ps(bins + 4);
  // The input alternates real and imaginary parts. The two shuffles sort them into one register
  // each, in bin order, and each is then widened to double in two halves.
  const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  const __m128d re_lo = _mm_cvtps_pd(re);
  const __m128d im_lo = _mm_cvtps_pd(im);
  const __m128d re_hi = _mm_cvtps_pd(_mm_movehl_ps(re, re));
  const __m128d im_hi = _mm_cvtps_pd(_mm_movehl_ps(im, im));
  const __m128d sq_lo = _mm_add_pd(_mm_mul_pd(re_lo, re_lo), _mm_mul_pd(im_lo, im_lo));
  const __m128d sq_hi = _mm_add_pd(_mm_mul_pd(re_hi, re_hi), _mm_mul_pd(im_hi, im_hi));
  const __m128 m = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sqrt_pd(sq_lo)), _mm_cvtpd_ps(_mm_sqrt_pd(sq_hi)));
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 is_inf = _mm_or_ps(_mm_cmpeq_ps(_mm_and_ps(re, abs_mask), inf),
                                  _mm_cmpeq_ps(_mm_and_ps(im, abs_mask), inf));
  // Picks per lane: infinity where either part is infinite, the computed root elsewhere. Without
  // it, an infinite part beside a NaN would give NaN.
  return _mm_or_ps(_mm_and_ps(is_inf, inf), _mm_andnot_ps(is_inf, m));
}

}  // namespace

// Takes the mean power of each band, converts it to dB and subtracts a running mean. The tiny
// offset before the logarithm puts silence at -100 dB instead of minus infinity.
void erb_features(FrameDspState& state, std::span<const Complex> spectrum, float alpha,
                  std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  const size_t bands = std::min(out.size(), state.erb_widths.size());
  size_t bin = 0;
  for (size_t b = 0; b < bands; ++b) {
    const uint64_t w = state.erb_widths[b];
    // A band of width 0 makes this infinite, but its loop does not run and acc stays 0.
    const float k = 1.0f / static_cast<float>(w);
    float acc = 0.0f;
    // bin runs on across the bands, so each starts where the one before ended. A short spectrum
    // leaves later bands at 0.
    for (uint64_t j = 0; j < w && bin < spectrum.size(); ++j, ++bin) {
      const Complex x = spectrum[bin];
      acc += (x.real() * x.real() + x.imag() * x.imag()) * k;
    }
    out[b] = acc;
  }
  for (float& e : out) e = 10.0f * std::log10(e + 1e-10f);
  const size_t normed = std::min(state.mean_norm_state.size(), out.size());
  for (size_t b = 0; b < normed; ++b) {
    float& m = state.mean_norm_state[b];
    // The mean takes in the current frame before it is subtracted. At -40 dB with a mean of -60
    // and alpha 0.99, the mean becomes -59.8 and the feature (-40 + 59.8) / 40 = 0.495.
    m = m * alpha + out[b] * (1.0f - alpha);
    out[b] = (out[b] - m) / 40.0f;
  }
}

Status complex_features(FrameDspState& state, std::span<const Complex> spectrum, float alpha,
                        std::span<Complex> out) {
  // Rejected before the copy, which would read past the end of a shorter spectrum.
  if (spectrum.size() < out.size()) {
    return Error{"complex features need " + std::to_string(out.size()) + " bins, the spectrum has " +
                 std::to_string(spectrum.size())};
  }
  std::copy(spectrum.begin(), spectrum.begin() + out.size(), out.begin());
  const size_t normed = std::min(out.size(), state.unit_norm_state.size());
  for (size_t f = 0; f < normed; ++f) {
    const float a = magnitude(out[f]);
    float& u = state.unit_norm_state[f];
    // The average is of magnitudes, and its root is the divisor. With a = 1, u = 0.001 and alpha
    // 0.9, u becomes 0.1009 and the bin is scaled to a magnitude of about 3.15.
    u = a * (1.0f - alpha) + u * alpha;
    const float r = std::sqrt(u);
    out[f] = Complex(out[f].real() / r, out[f].imag() / r);
  }
  return {};
}

// Walks the bins as erb_features() does, so with the same widths gain b covers the bins that
// feature b was taken from. Bins past the last band keep their values.
void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains,
                      std::span<const uint64_t> widths) {
  const size_t bands = std::min(gains.size(), widths.size());
  size_t bin = 0;
  for (size_t b = 0; b < bands; ++b) {
    const float g = gains[b];
    for (uint64_t j = 0; j < widths[b] && bin < spectrum.size(); ++j, ++bin) {
      spectrum[bin] = Complex(spectrum[bin].real() * g, spectrum[bin].imag() * g);
    }
  }
}

// Takes the ratio of enhanced to noisy magnitude as each bin's gain and weakens bins with a low
// gain further; a gain of 1 changes nothing. Up to three bins at the end stay untouched: of 481
// bins, the last one is not filtered.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  // A multiple of four bins, which the vector pass below relies on.
  const size_t count = std::min(noisy.size() / 4, enhanced.size() / 4) * 4;
  const float pi = std::numbers::pi_v<float>;
  // In blocks, so that everything but the sine runs as vector code; each bin still sees the
  // same operations in the same order as a plain loop would give it.
  constexpr size_t kBlock = 64;
  float g[kBlock];
  float s[kBlock];
  for (size_t start = 0; start < count; start += kBlock) {
    const size_t len = std::min(kBlock, count - start);
    const Complex* ne_bins = noisy.data() + start;
    Complex* en_bins = enhanced.data() + start;
    // count and kBlock are both multiples of four, so len is too, and the four-wide loads and
    // stores stay within the bins and g.
    for (size_t k = 0; k < len; k += 4) {
      const __m128 ne = magnitudes4(reinterpret_cast<const float*>(ne_bins + k));
      const __m128 en = magnitudes4(reinterpret_cast<const float*>(en_bins + k));
      // minps and maxps return their second operand when the comparison fails, so a NaN
      // ratio becomes a gain of 1.
      const __m128 r = _mm_div_ps(en, _mm_add_ps(ne, _mm_set1_ps(1e-12f)));
      const __m128 lo = _mm_min_ps(r, _mm_set1_ps(1.0f));
      // The lower bound keeps gk above zero; a gain of 0 would make the quotient below 0 / 0.
      _mm_storeu_ps(g + k, _mm_max_ps(lo, _mm_set1_ps(1e-12f)));
    }
    for (size_t k = 0; k < len; ++k) s[k] = std::sin(g[k] * pi * 0.5f);
    for (size_t k = 0; k < len; ++k) {
      const float gk = g[k];
      const float g_sin = gk * s[k];
      const float q = gk / g_sin;
      // q is in effect 1 / s[k], so pf comes to (1 + beta) / (1 + beta / s²). With beta 0.02 and a
      // gain of 0.5, s² is 0.5 and pf is 1.02 / 1.04, about 0.98.
      const float pf = ((1.0f + beta) * gk) / (1.0f + beta * (q * q)) / gk;
      en_bins[k] = Complex(en_bins[k].real() * pf, en_bins[k].imag() * pf);
    }
  }
}

}  // namespace sieve
