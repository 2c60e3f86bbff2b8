// The matrix products (single and half precision weights) and the one-row products for
// processors with AVX-512 (F, with F16C and FMA), chosen at run time where the processor has
// them; the other kernels stay with the AVX2 build. One-row products: sixteen columns per
// register, four rows at a time, like the AVX2 build's eight; both have the same form, so that
// half weights widened give exactly the single-precision product of the widened weights.
// Matrix products: the AVX2 build's sums in wider blocks (see gemmBlock).

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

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

// ---- Matrix products, C = A B: vectors along the columns of B and C ----
//
// Every element of C is one chain of fused multiply-adds over k in order, from zero, then the
// row bias, the column bias and the activation: the sums and roundings of the AVX2 build.

// Columns of one vector group: sixteen per register, or one eight-wide half register.
template <int V>
struct Cols {
  static constexpr int64_t width = V == 0 ? 8 : 16 * V;
};

template <int R, int V>
inline void gemmBlock(int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
                      float* C, int64_t ldc, int rows, const float* rowBias,
                      const float* colBias, Act act, float alpha) {
  constexpr int NV = V == 0 ? 1 : V;
  const float* a[R];
  for (int r = 0; r < R; ++r) a[r] = A + (r < rows ? r : 0) * lda;
  if constexpr (V == 0) {
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t k = 0; k < K; ++k) {
      const __m256 b = _mm256_loadu_ps(B + k * ldb);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(a[r][k]), b, acc[r]);
    }
    const __m256 cb = colBias ? _mm256_loadu_ps(colBias) : _mm256_setzero_ps();
    for (int r = 0; r < rows; ++r) {
      __m256 v = acc[r];
      if (rowBias) v = _mm256_add_ps(v, _mm256_set1_ps(rowBias[r]));
      if (colBias) v = _mm256_add_ps(v, cb);
      // max(0, x) is x < 0 ? 0 : x, for -0 and NaN too.
      if (act == Act::Relu) v = _mm256_max_ps(_mm256_setzero_ps(), v);
      if (act == Act::LeakyRelu) {
        const __m256 neg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
        v = _mm256_blendv_ps(v, _mm256_mul_ps(v, _mm256_set1_ps(alpha)), neg);
      }
      _mm256_storeu_ps(C + r * ldc, v);
    }
  } else {
    __m512 acc[R][NV];
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
    for (int64_t k = 0; k < K; ++k) {
      __m512 b[NV];
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) b[v] = _mm512_loadu_ps(B + k * ldb + 16 * v);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512 x = _mm512_set1_ps(a[r][k]);
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(x, b[v], acc[r][v]);
      }
    }
    for (int r = 0; r < rows; ++r)
      for (int v = 0; v < NV; ++v) {
        __m512 y = acc[r][v];
        if (rowBias) y = _mm512_add_ps(y, _mm512_set1_ps(rowBias[r]));
        if (colBias) y = _mm512_add_ps(y, _mm512_loadu_ps(colBias + 16 * v));
        if (act == Act::Relu) y = _mm512_max_ps(_mm512_setzero_ps(), y);
        if (act == Act::LeakyRelu) {
          const __mmask16 neg = _mm512_cmp_ps_mask(y, _mm512_setzero_ps(), _CMP_LT_OQ);
          y = _mm512_mask_mul_ps(y, neg, y, _mm512_set1_ps(alpha));
        }
        _mm512_storeu_ps(C + r * ldc + 16 * v, y);
      }
  }
}

// Rows [i, i + rows) of C over all of its columns, R rows at a time.
template <int R>
void gemmRows(int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
              float* C, int64_t ldc, int rows, const float* rowBias, const float* colBias,
              Act act, float alpha) {
  int64_t j = 0;
  auto block = [&](auto v) {
    constexpr int V = decltype(v)::value;
    gemmBlock<R, V>(K, A, lda, B + j, ldb, C + j, ldc, rows, rowBias,
                    colBias ? colBias + j : nullptr, act, alpha);
    j += Cols<V>::width;
  };
  while (N - j >= 48) block(std::integral_constant<int, 3>{});
  if (N - j >= 32) block(std::integral_constant<int, 2>{});
  if (N - j >= 16) block(std::integral_constant<int, 1>{});
  if (N - j >= 8) block(std::integral_constant<int, 0>{});
  // The last columns one by one.
  for (; j < N; ++j)
    for (int r = 0; r < rows; ++r) {
      const float* a = A + r * lda;
      float s = 0.f;
      for (int64_t k = 0; k < K; ++k) s = __builtin_fmaf(a[k], B[k * ldb + j], s);
      if (rowBias) s += rowBias[r];
      if (colBias) s += colBias[j];
      if (act == Act::Relu) s = s < 0.f ? 0.f : s;
      if (act == Act::LeakyRelu) s = s < 0.f ? alpha * s : s;
      C[r * ldc + j] = s;
    }
  // Sigmoid and tanh through the AVX2 build's vector functions, row by row as it applies them.
  if (act == Act::Sigmoid || act == Act::Tanh)
    for (int r = 0; r < rows; ++r) avx2::activateAll(C + r * ldc, N, act, alpha);
}

template <class TA>
void gemmOf(int64_t M, int64_t N, int64_t K, const TA* A, int64_t lda, const float* B,
            int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,
            Act act, float alpha) {
  constexpr int64_t kPanel = 1024;
  float panel[std::is_same_v<TA, float> ? 1 : 8 * kPanel];
  for (int64_t i = 0; i < M;) {
    const int64_t left = M - i;
    const int R = left > 4 ? 8 : 4;
    const int rows = int(left < R ? left : R);
    const float* a = nullptr;
    int64_t la = lda;
    if constexpr (std::is_same_v<TA, float>) {
      a = A + i * lda;
    } else {
      // Half-precision rows widened once into a panel.
      for (int r = 0; r < rows; ++r) {
        const uint16_t* src = A + (i + r) * lda;
        float* p = panel + r * K;
        int64_t k = 0;
        for (; k + 16 <= K; k += 16) _mm512_storeu_ps(p + k, widen(src + k));
        for (; k < K; ++k) p[k] = one(src + k);
      }
      a = panel;
      la = K;
    }
    const float* rb = rowBias ? rowBias + i : nullptr;
    if (R == 8) gemmRows<8>(N, K, a, la, B, ldb, C + i * ldc, ldc, rows, rb, colBias, act, alpha);
    else gemmRows<4>(N, K, a, la, B, ldb, C + i * ldc, ldc, rows, rb, colBias, act, alpha);
    i += rows;
  }
}

}  // namespace

void gemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
          float* C, int64_t ldc, const float* rowBias, const float* colBias, Act act, float alpha) {
  gemmOf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
}

void gemmHalf(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const float* B,
              int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,
              Act act, float alpha) {
  if (K > 1024) {
    avx2::gemmHalf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
    return;
  }
  gemmOf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
}

void matvec(int64_t M, int64_t K, const float* W, const float* x, float* y, const float* bias,
            Act act, float alpha) {
  product(M, K, W, x, y, bias, act, alpha);
}

void matvecHalf(int64_t M, int64_t K, const uint16_t* W, const float* x, float* y,
                const float* bias, Act act, float alpha) {
  product(M, K, W, x, y, bias, act, alpha);
}

}  // namespace nn::detail::avx512
