#include "engine/dsp/radix_fft.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace sorvex::dsp {

RadixFft::RadixFft(int log2Size) {
  if (log2Size < 0 || log2Size > 30) throw std::length_error("RadixFft: size out of range");
  n_ = 1 << log2Size;
  data_.assign(static_cast<size_t>(n_), {0.0, 0.0});
  if (n_ >= 2) {
    twiddles_.resize(static_cast<size_t>(n_ / 2));
    for (int m = 0; m < n_ / 2; ++m) {
      const double a = -2.0 * std::numbers::pi * m / n_;
      twiddles_[static_cast<size_t>(m)] = {std::cos(a), std::sin(a)};
    }
  }
  for (int d = 4; d <= n_; d <<= 1) {
    for (int k = 0; k < d / 2; ++k) stageTwiddles_.push_back(twiddles_[static_cast<size_t>(k * (n_ / d))]);
  }
  // The reversed partner j of i, kept up to date step by step.
  int j = 0;
  for (int i = 1; i < n_; ++i) {
    int bit = n_ >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
    if (i < j) swaps_.emplace_back(i, j);
  }
}

namespace {

// One butterfly on two pairs of values: u + w v and u - w v, with w v = wr v + wi (vi, vr) as
// the SSE2 form computes it.
__attribute__((target("avx2"))) inline void butterfly(__m256d& u, __m256d& v, __m256d w,
                                                      __m256d flip) {
  const __m256d wr = _mm256_unpacklo_pd(w, w);
  const __m256d wi = _mm256_xor_pd(_mm256_unpackhi_pd(w, w), flip);
  const __m256d vs = _mm256_permute_pd(v, 0x5);
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(wr, v), _mm256_mul_pd(wi, vs));
  v = _mm256_sub_pd(u, t);
  u = _mm256_add_pd(u, t);
}

// The butterflies of the stages from d = 4 on, two of them per AVX register, with the same
// operations per value as the SSE2 form (so the same results); chosen where the processor has
// AVX2. k runs in steps of two over each block's half, which is even from d = 4 on. td holds
// each stage's twiddles side by side (stageTwiddles_). Stages d and 2d run together on the four
// values they combine (s + k, + d/2, + d, + 3d/2), which stay in registers between the two: the
// same butterflies in the same order for each value, with half the passes over the data.
__attribute__((target("avx2"))) void widePasses(double* xd, const double* td, int n,
                                                 bool inverse) {
  const __m256d flip = inverse ? _mm256_set_pd(-0.0, 0.0, -0.0, 0.0)
                               : _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
  int d = 4;
  for (; 2 * d <= n; d <<= 2) {
    const int half = d / 2;
    const double* tdNext = td + 2 * half;  // stage 2d's twiddles, d of them
    for (int s = 0; s < n; s += 2 * d) {
      double* p0 = xd + 2 * s;
      double* p1 = p0 + 2 * half;
      double* p2 = p0 + 2 * d;
      double* p3 = p2 + 2 * half;
      for (int k = 0; k < half; k += 2) {
        __m256d a = _mm256_loadu_pd(p0 + 2 * k), b = _mm256_loadu_pd(p1 + 2 * k);
        __m256d c = _mm256_loadu_pd(p2 + 2 * k), e = _mm256_loadu_pd(p3 + 2 * k);
        const __m256d w = _mm256_loadu_pd(td + 2 * k);
        butterfly(a, b, w, flip);
        butterfly(c, e, w, flip);
        butterfly(a, c, _mm256_loadu_pd(tdNext + 2 * k), flip);
        butterfly(b, e, _mm256_loadu_pd(tdNext + 2 * (k + half)), flip);
        _mm256_storeu_pd(p0 + 2 * k, a);
        _mm256_storeu_pd(p1 + 2 * k, b);
        _mm256_storeu_pd(p2 + 2 * k, c);
        _mm256_storeu_pd(p3 + 2 * k, e);
      }
    }
    td = tdNext + 2 * d;
  }
  for (; d <= n; d <<= 1) {  // a stage left over when their count is odd
    const int half = d / 2;
    for (int s = 0; s < n; s += d) {
      double* top = xd + 2 * s;
      double* bottom = xd + 2 * (s + half);
      for (int k = 0; k < half; k += 2) {
        __m256d u = _mm256_loadu_pd(top + 2 * k), v = _mm256_loadu_pd(bottom + 2 * k);
        butterfly(u, v, _mm256_loadu_pd(td + 2 * k), flip);
        _mm256_storeu_pd(top + 2 * k, u);
        _mm256_storeu_pd(bottom + 2 * k, v);
      }
    }
    td += 2 * half;
  }
}

// Set when the library loads, so that no first use on the audio thread initialises it.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

void RadixFft::transform(bool inverse) {
  const int n = n_;
  std::complex<double>* x = data_.data();
  double* xd = reinterpret_cast<double*>(x);
  if (n > 1) {
    // Bit-reversal reordering: whole complex values, one register each.
    for (const auto& [i, j] : swaps_) {
      const __m128d a = _mm_loadu_pd(xd + 2 * i);
      const __m128d b = _mm_loadu_pd(xd + 2 * j);
      _mm_storeu_pd(xd + 2 * i, b);
      _mm_storeu_pd(xd + 2 * j, a);
    }
    // Iterative decimation-in-time butterflies, one complex value per SSE2 register. The
    // arithmetic is exactly that of the scalar form tr = wr vr - wi vi, ti = wr vi + wi vr
    // (the subtraction is written as the addition of the exactly negated product), so every
    // result is the same to the bit; the packed form only avoids the store-and-reload of
    // complex halves that the compiler makes of the scalar code.
    const double* td = reinterpret_cast<const double*>(twiddles_.data());
    // Multiplied with (vi, vr): (-wi, wi), and for the inverse (wi, -wi).
    const __m128d flip = inverse ? _mm_set_pd(-0.0, 0.0) : _mm_set_pd(0.0, -0.0);
    const bool wide = n >= 4 && kHaveAvx2;
    for (int d = 2; d <= (wide ? 2 : n); d <<= 1) {
      const int half = d / 2;
      const int stride = n / d;
      for (int s = 0; s < n; s += d) {
        double* top = xd + 2 * s;
        double* bottom = xd + 2 * (s + half);
        for (int k = 0; k < half; ++k) {
          const __m128d w = _mm_loadu_pd(td + 2 * static_cast<ptrdiff_t>(k) * stride);
          const __m128d wr = _mm_unpacklo_pd(w, w);
          const __m128d wi = _mm_xor_pd(_mm_unpackhi_pd(w, w), flip);
          const __m128d u = _mm_loadu_pd(top + 2 * k);
          const __m128d v = _mm_loadu_pd(bottom + 2 * k);
          const __m128d vs = _mm_shuffle_pd(v, v, 1);
          const __m128d t = _mm_add_pd(_mm_mul_pd(wr, v), _mm_mul_pd(wi, vs));
          _mm_storeu_pd(top + 2 * k, _mm_add_pd(u, t));
          _mm_storeu_pd(bottom + 2 * k, _mm_sub_pd(u, t));
        }
      }
    }
    if (wide) widePasses(xd, reinterpret_cast<const double*>(stageTwiddles_.data()), n, inverse);
  }
  if (inverse) {
    const __m128d scale = _mm_set1_pd(1.0 / n);
    for (int i = 0; i < n; ++i) _mm_storeu_pd(xd + 2 * i, _mm_mul_pd(_mm_loadu_pd(xd + 2 * i), scale));
  }
}

}  // namespace sorvex::dsp
