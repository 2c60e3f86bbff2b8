// The one-row matrix products (matrix by vector, single and half precision weights) for
// processors with AVX-512 (F, with F16C and FMA), chosen at run time where the processor has
// them; the other kernels stay with the AVX2 build. Sixteen columns per register, four rows at
// a time, like the AVX2 build's eight; both products have the same form, so that half weights
// widened give exactly the single-precision product of the widened weights.

#include <immintrin.h>

#include <cstdint>

#include "platform/nn/kernels.h"

// GCC 12's own AVX-512 intrinsics start some results from a deliberately undefined register,
// which its uninitialised-use analysis then reports inside the header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace nn::detail::avx512 {

namespace {

inline __m512 widen(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline __m512 widen(const float* p) { return _mm512_loadu_ps(p); }
inline float one(const uint16_t* p) { return _cvtsh_ss(*p); }
inline float one(const float* p) { return *p; }

template <class T>
void product(int64_t M, int64_t K, const T* W, const float* x, float* y, const float* bias,
             Act act, float alpha) {
  int64_t i = 0;
  const int64_t K16 = K & ~int64_t(15);
  for (; i + 4 <= M; i += 4) {
    const T* w0 = W + i * K;
    const T* w1 = w0 + K;
    const T* w2 = w1 + K;
    const T* w3 = w2 + K;
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(),
           s3 = _mm512_setzero_ps();
    for (int64_t k = 0; k < K16; k += 16) {
      const __m512 xv = _mm512_loadu_ps(x + k);
      s0 = _mm512_fmadd_ps(widen(w0 + k), xv, s0);
      s1 = _mm512_fmadd_ps(widen(w1 + k), xv, s1);
      s2 = _mm512_fmadd_ps(widen(w2 + k), xv, s2);
      s3 = _mm512_fmadd_ps(widen(w3 + k), xv, s3);
    }
    float r0 = _mm512_reduce_add_ps(s0), r1 = _mm512_reduce_add_ps(s1),
          r2 = _mm512_reduce_add_ps(s2), r3 = _mm512_reduce_add_ps(s3);
    for (int64_t k = K16; k < K; ++k) {
      r0 = __builtin_fmaf(one(w0 + k), x[k], r0);
      r1 = __builtin_fmaf(one(w1 + k), x[k], r1);
      r2 = __builtin_fmaf(one(w2 + k), x[k], r2);
      r3 = __builtin_fmaf(one(w3 + k), x[k], r3);
    }
    y[i] = r0;
    y[i + 1] = r1;
    y[i + 2] = r2;
    y[i + 3] = r3;
  }
  for (; i < M; ++i) {
    const T* w = W + i * K;
    __m512 s = _mm512_setzero_ps();
    for (int64_t k = 0; k < K16; k += 16) s = _mm512_fmadd_ps(widen(w + k), _mm512_loadu_ps(x + k), s);
    float r = _mm512_reduce_add_ps(s);
    for (int64_t k = K16; k < K; ++k) r = __builtin_fmaf(one(w + k), x[k], r);
    y[i] = r;
  }
  if (bias)
    for (int64_t k = 0; k < M; ++k) y[k] += bias[k];
  avx2::activateAll(y, M, act, alpha);
}

}  // namespace

void matvec(int64_t M, int64_t K, const float* W, const float* x, float* y, const float* bias,
            Act act, float alpha) {
  product(M, K, W, x, y, bias, act, alpha);
}

void matvecHalf(int64_t M, int64_t K, const uint16_t* W, const float* x, float* y,
                const float* bias, Act act, float alpha) {
  product(M, K, W, x, y, bias, act, alpha);
}

}  // namespace nn::detail::avx512
