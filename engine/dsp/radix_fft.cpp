#include "engine/dsp/radix_fft.h"

#include "engine/dsp/cpu_features.h"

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

// The wide builds are GCC's: clang asks every function that passes a register of them along,
// the shared templates below included, to carry the target itself, so a clang build runs the
// SSE2 passes (the same bits). Nothing in them is contracted (see cpu_features.h).
#if defined(__clang__)
constexpr bool kWideBuilds = false;
void avx2Passes(double*, const double*, const double*, int, bool) {}
void avx512Passes(double*, const double*, const double*, int, bool) {}
#else
constexpr bool kWideBuilds = true;
SORVEX_EXACT_VECTORS_BEGIN

// Registers of complex values, two (AVX2) or four (AVX-512) per register, with one butterfly
// on them: u + w v and u - w v, with w v = wr v + wi (vi, vr) as the SSE2 form computes it.
// flip holds, per complex value, the signs that make wi of w's imaginary parts: (-0, +0), or
// (+0, -0) for the inverse. Each function carries its target and is inlined once the pass that
// uses it is inlined into a function of that target.
struct Avx2Pairs {
  static constexpr int kComplex = 2;
  using V = __m256d;
#define SORVEX_T __attribute__((target("avx2")))
  SORVEX_T static inline V load(const double* p) { return _mm256_loadu_pd(p); }
  SORVEX_T static inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  // One complex value in both halves.
  SORVEX_T static inline V both(const double* p) {
    return _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p));
  }
  // The low halves of a and b, and their high halves.
  SORVEX_T static inline V lows(V a, V b) { return _mm256_permute2f128_pd(a, b, 0x20); }
  SORVEX_T static inline V highs(V a, V b) { return _mm256_permute2f128_pd(a, b, 0x31); }
  SORVEX_T static inline V flip(bool inverse) {
    return inverse ? _mm256_set_pd(-0.0, 0.0, -0.0, 0.0) : _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
  }
  SORVEX_T static inline void butterfly(V& u, V& v, V w, V flip) {
    const V wr = _mm256_unpacklo_pd(w, w);
    const V wi = _mm256_xor_pd(_mm256_unpackhi_pd(w, w), flip);
    const V vs = _mm256_permute_pd(v, 0x5);
    const V t = _mm256_add_pd(_mm256_mul_pd(wr, v), _mm256_mul_pd(wi, vs));
    v = _mm256_sub_pd(u, t);
    u = _mm256_add_pd(u, t);
  }
#undef SORVEX_T
};

struct Avx512Quads {
  static constexpr int kComplex = 4;
  using V = __m512d;
#define SORVEX_T __attribute__((target("avx512f")))
  SORVEX_T static inline V load(const double* p) { return _mm512_loadu_pd(p); }
  SORVEX_T static inline void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  SORVEX_T static inline V flip(bool inverse) {
    return inverse ? _mm512_set_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0)
                   : _mm512_set_pd(0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0);
  }
  SORVEX_T static inline void butterfly(V& u, V& v, V w, V flip) {
    // The zero-masked forms give the same values on every lane; the plain ones start from an
    // undefined register, which GCC 12 reports as used uninitialised.
    const V wr = _mm512_maskz_unpacklo_pd(0xFF, w, w);
    const V wi = _mm512_castsi512_pd(_mm512_xor_epi64(
        _mm512_castpd_si512(_mm512_maskz_unpackhi_pd(0xFF, w, w)), _mm512_castpd_si512(flip)));
    const V vs = _mm512_maskz_permute_pd(0xFF, v, 0x55);
    const V t = _mm512_add_pd(_mm512_mul_pd(wr, v), _mm512_mul_pd(wi, vs));
    v = _mm512_sub_pd(u, t);
    u = _mm512_add_pd(u, t);
  }
#undef SORVEX_T
};

// Stages d and 2d together on the four values they combine (s + k, + d/2, + d, + 3d/2), which
// stay in registers between the two: the same butterflies in the same order for each value,
// with half the passes over the data. td holds stage d's d/2 twiddles side by side, then stage
// 2d's d. k runs in steps of T::kComplex over each block's half, which d/2 must be a multiple of.
template <typename T>
[[gnu::always_inline]] inline void stagePair(double* xd, const double* td, int n, int d,
                                             bool inverse) {
  using V = typename T::V;
  const V flip = T::flip(inverse);
  const int half = d / 2;
  const double* tdNext = td + 2 * half;
  for (int s = 0; s < n; s += 2 * d) {
    double* p0 = xd + 2 * s;
    double* p1 = p0 + 2 * half;
    double* p2 = p0 + 2 * d;
    double* p3 = p2 + 2 * half;
    for (int k = 0; k < half; k += T::kComplex) {
      V a = T::load(p0 + 2 * k), b = T::load(p1 + 2 * k);
      V c = T::load(p2 + 2 * k), e = T::load(p3 + 2 * k);
      const V w = T::load(td + 2 * k);
      T::butterfly(a, b, w, flip);
      T::butterfly(c, e, w, flip);
      T::butterfly(a, c, T::load(tdNext + 2 * k), flip);
      T::butterfly(b, e, T::load(tdNext + 2 * (k + half)), flip);
      T::store(p0 + 2 * k, a);
      T::store(p1 + 2 * k, b);
      T::store(p2 + 2 * k, c);
      T::store(p3 + 2 * k, e);
    }
  }
}

// Stage d alone, for a stage left over when their count is odd.
template <typename T>
[[gnu::always_inline]] inline void stage(double* xd, const double* td, int n, int d, bool inverse) {
  using V = typename T::V;
  const V flip = T::flip(inverse);
  const int half = d / 2;
  for (int s = 0; s < n; s += d) {
    double* top = xd + 2 * s;
    double* bottom = xd + 2 * (s + half);
    for (int k = 0; k < half; k += T::kComplex) {
      V u = T::load(top + 2 * k), v = T::load(bottom + 2 * k);
      T::butterfly(u, v, T::load(td + 2 * k), flip);
      T::store(top + 2 * k, u);
      T::store(bottom + 2 * k, v);
    }
  }
}

// Stages 2 and 4 together on four values at a time (s .. s + 3), in AVX2: stage 2's pairs
// (s, s + 1) and (s + 2, s + 3) side by side in one register each way, then stage 4's pairs
// (s, s + 2) and (s + 1, s + 3). w2 is stage 2's one twiddle, td4 stage 4's two.
[[gnu::always_inline]] inline void firstTwoStages(double* xd, const double* w2, const double* td4,
                                                  int n, bool inverse) {
  using T = Avx2Pairs;
  using V = T::V;
  const V flip = T::flip(inverse);
  const V w = T::both(w2), w4 = T::load(td4);
  for (int s = 0; s < n; s += 4) {
    const V a = T::load(xd + 2 * s), b = T::load(xd + 2 * s + 4);
    V u = T::lows(a, b), v = T::highs(a, b);
    T::butterfly(u, v, w, flip);
    V top = T::lows(u, v), bottom = T::highs(u, v);
    T::butterfly(top, bottom, w4, flip);
    T::store(xd + 2 * s, top);
    T::store(xd + 2 * s + 4, bottom);
  }
}

// Every stage (n >= 4): stages 2 and 4 together, then the stages from d = 8 on in pairs while
// two are left, each pair in Wide where its blocks' halves hold whole registers of it, else in
// AVX2. w2 is stage 2's twiddle; td holds the twiddles of each stage from d = 4 on side by side
// (stageTwiddles_).
template <typename Wide>
[[gnu::always_inline]] inline void widePasses(double* xd, const double* w2, const double* td,
                                              int n, bool inverse) {
  firstTwoStages(xd, w2, td, n, inverse);
  td += 2 * 2;
  int d = 8;
  for (; 2 * d <= n; d <<= 2) {
    if (d / 2 >= Wide::kComplex) {
      stagePair<Wide>(xd, td, n, d, inverse);
    } else {
      stagePair<Avx2Pairs>(xd, td, n, d, inverse);
    }
    td += 2 * (d / 2 + d);
  }
  if (d <= n) {
    if (d / 2 >= Wide::kComplex) {
      stage<Wide>(xd, td, n, d, inverse);
    } else {
      stage<Avx2Pairs>(xd, td, n, d, inverse);
    }
  }
}

__attribute__((target("avx2"))) void avx2Passes(double* xd, const double* w2, const double* td,
                                                int n, bool inverse) {
  widePasses<Avx2Pairs>(xd, w2, td, n, inverse);
}

__attribute__((target("avx512f"))) void avx512Passes(double* xd, const double* w2,
                                                     const double* td, int n, bool inverse) {
  widePasses<Avx512Quads>(xd, w2, td, n, inverse);
}

SORVEX_EXACT_VECTORS_END
#endif

}  // namespace

bool RadixFft::runs(Build build) {
  switch (build) {
    case Build::kSse2: return true;
    case Build::kAvx2: return kWideBuilds && kHaveAvx2;
    case Build::kAvx512: return kWideBuilds && kHaveAvx512 && kHaveAvx2;
  }
  return false;
}

RadixFft::Build RadixFft::widestBuild() {
  return runs(Build::kAvx512) ? Build::kAvx512 : runs(Build::kAvx2) ? Build::kAvx2 : Build::kSse2;
}

void RadixFft::transform(bool inverse, Build build) {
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
    // The SSE2 build: iterative decimation-in-time butterflies, one complex value per
    // register. The arithmetic is exactly that of the scalar form tr = wr vr - wi vi,
    // ti = wr vi + wi vr (the subtraction is written as the addition of the exactly negated
    // product), so every result is the same to the bit; the packed form only avoids the
    // store-and-reload of complex halves that the compiler makes of the scalar code.
    const double* td = reinterpret_cast<const double*>(twiddles_.data());
    // Multiplied with (vi, vr): (-wi, wi), and for the inverse (wi, -wi).
    const __m128d flip = inverse ? _mm_set_pd(-0.0, 0.0) : _mm_set_pd(0.0, -0.0);
    const bool wide = n >= 4 && build != Build::kSse2;
    for (int d = 2; !wide && d <= n; d <<= 1) {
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
    const double* stages = reinterpret_cast<const double*>(stageTwiddles_.data());
    switch (build) {
      case Build::kSse2: break;
      case Build::kAvx2: if (wide) avx2Passes(xd, td, stages, n, inverse); break;
      case Build::kAvx512: if (wide) avx512Passes(xd, td, stages, n, inverse); break;
    }
  }
  if (inverse) {
    const __m128d scale = _mm_set1_pd(1.0 / n);
    for (int i = 0; i < n; ++i) _mm_storeu_pd(xd + 2 * i, _mm_mul_pd(_mm_loadu_pd(xd + 2 * i), scale));
  }
}

}  // namespace sorvex::dsp
