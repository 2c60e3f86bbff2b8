// The matrix products (single and half precision weights) and the one-row products for
// processors with AVX-512 (F, with F16C and FMA), chosen at run time where the processor has
// them; the other kernels stay with the AVX2 build. One-row products: sixteen columns per
// register, eight rows at a time with the next eight rows fetched ahead, each row's sum the
// same as when it is taken alone; single and half weights go through the same code, so that
// half weights widened give exactly the single-precision product of the widened weights.
// Matrix products: the AVX2 build's sums in wider blocks (see gemmBlock).

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "platform/nn/kernels.h"

// GCC 12's own AVX-512 intrinsics start some results from a deliberately undefined register,
// which its uninitialised-use analysis then reports inside the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace nn::detail::avx512 {

namespace {

inline __m512 widen(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline __m512 widen(const float* p) { return _mm512_loadu_ps(p); }
inline float one(const uint16_t* p) { return _cvtsh_ss(*p); }
inline float one(const float* p) { return *p; }

// Sums of eight rows' sixteen-lane accumulators, each added up in the order of
// _mm512_reduce_add_ps (lane i with i + 8, then i + 4, i + 2 and i + 1), all eight at once.
inline __m256 reduce8(const __m512 s[8]) {
  // Lane i with i + 8: two rows per register.
  __m512 p[4];
  for (int r = 0; r < 4; ++r)
    p[r] = _mm512_add_ps(_mm512_shuffle_f32x4(s[2 * r], s[2 * r + 1], 0x44),
                         _mm512_shuffle_f32x4(s[2 * r], s[2 * r + 1], 0xee));
  // Lane i with i + 4: four rows per register, one per 128-bit lane.
  const __m512 q0 = _mm512_add_ps(_mm512_shuffle_f32x4(p[0], p[1], 0x88), _mm512_shuffle_f32x4(p[0], p[1], 0xdd));
  const __m512 q1 = _mm512_add_ps(_mm512_shuffle_f32x4(p[2], p[3], 0x88), _mm512_shuffle_f32x4(p[2], p[3], 0xdd));
  // Lane i with i + 2: per 128-bit lane k, rows k and k + 4, two values each.
  const __m512 t = _mm512_add_ps(_mm512_shuffle_ps(q0, q1, 0x44), _mm512_shuffle_ps(q0, q1, 0xee));
  // Lane i with i + 1.
  const __m512 u = _mm512_add_ps(t, _mm512_shuffle_ps(t, t, 0xb1));
  return _mm512_castps512_ps256(_mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 0, 0, 0, 0, 0, 0, 0, 0), u));
}

// NX one-row products with the same weights: each block of weights is widened once for all NX
// vectors, and every vector's sums are exactly those of its product taken alone.
template <int NX, class T>
void products(int64_t M, int64_t K, const T* W, const float* const* x, float* const* y,
              const float* bias, Act act, float alpha) {
  int64_t i = 0;
  const int64_t K16 = K & ~int64_t(15);
  // Weights per cache line; while a block of eight rows is summed, the next block is fetched.
  constexpr int64_t kLine = 64 / int64_t(sizeof(T));
  for (; i + 8 <= M; i += 8) {
    const T* w = W + i * K;
    __m512 s[NX][8];
    for (int v = 0; v < NX; ++v)
      for (int r = 0; r < 8; ++r) s[v][r] = _mm512_setzero_ps();
    for (int64_t k = 0; k < K16; k += 16) {
      __m512 xv[NX];
      for (int v = 0; v < NX; ++v) xv[v] = _mm512_loadu_ps(x[v] + k);
      if (i + 16 <= M && (k % kLine) == 0)
        for (int r = 0; r < 8; ++r) _mm_prefetch(reinterpret_cast<const char*>(w + (8 + r) * K + k), _MM_HINT_T0);
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) {
        const __m512 wv = widen(w + r * K + k);
        for (int v = 0; v < NX; ++v) s[v][r] = _mm512_fmadd_ps(wv, xv[v], s[v][r]);
      }
    }
    for (int v = 0; v < NX; ++v) {
      float sums[8];
      _mm256_storeu_ps(sums, reduce8(s[v]));
      for (int r = 0; r < 8; ++r) {
        float t = sums[r];
        for (int64_t k = K16; k < K; ++k) t = __builtin_fmaf(one(w + r * K + k), x[v][k], t);
        y[v][i + r] = t;
      }
    }
  }
  for (; i < M; ++i) {
    const T* w = W + i * K;
    __m512 s[NX];
    for (int v = 0; v < NX; ++v) s[v] = _mm512_setzero_ps();
    for (int64_t k = 0; k < K16; k += 16) {
      const __m512 wv = widen(w + k);
      for (int v = 0; v < NX; ++v) s[v] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(x[v] + k), s[v]);
    }
    for (int v = 0; v < NX; ++v) {
      float r = _mm512_reduce_add_ps(s[v]);
      for (int64_t k = K16; k < K; ++k) r = __builtin_fmaf(one(w + k), x[v][k], r);
      y[v][i] = r;
    }
  }
  for (int v = 0; v < NX; ++v) {
    if (bias)
      for (int64_t k = 0; k < M; ++k) y[v][k] += bias[k];
    avx2::activateAll(y[v], M, act, alpha);
  }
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

// Where row k of B starts: a strided matrix, or one pointer per row.
struct Strided {
  const float* p;
  int64_t ld;
  const float* operator()(int64_t k) const { return p + k * ld; }
  Strided shifted(int64_t j) const { return {p + j, ld}; }
};
struct Pointers {
  const float* const* rows;
  int64_t offset;
  const float* operator()(int64_t k) const { return rows[k] + offset; }
  Pointers shifted(int64_t j) const { return {rows, offset + j}; }
};

template <int R, int V, class Rows>
inline void gemmBlock(int64_t K, const float* A, int64_t lda, Rows B,
                      float* C, int64_t ldc, int rows, const float* rowBias,
                      const float* colBias, Act act, float alpha) {
  constexpr int NV = V == 0 ? 1 : V;
  const float* a[R];
  for (int r = 0; r < R; ++r) a[r] = A + (r < rows ? r : 0) * lda;
  if constexpr (V == 0) {
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t k = 0; k < K; ++k) {
      const __m256 b = _mm256_loadu_ps(B(k));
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
      const float* bk = B(k);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) b[v] = _mm512_loadu_ps(bk + 16 * v);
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
template <int R, class Rows>
void gemmRows(int64_t N, int64_t K, const float* A, int64_t lda, Rows B, float* C, int64_t ldc, int rows, const float* rowBias, const float* colBias,
              Act act, float alpha) {
  int64_t j = 0;
  auto block = [&](auto v) {
    constexpr int V = decltype(v)::value;
    gemmBlock<R, V>(K, A, lda, B.shifted(j), C + j, ldc, rows, rowBias,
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
      for (int64_t k = 0; k < K; ++k) s = __builtin_fmaf(a[k], B(k)[j], s);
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

template <class TA, class Rows>
void gemmOf(int64_t M, int64_t N, int64_t K, const TA* A, int64_t lda, Rows B, float* C, int64_t ldc, const float* rowBias, const float* colBias,
            Act act, float alpha) {
  constexpr int64_t kPanel = 1024;
  float panel[std::is_same_v<TA, float> ? 1 : 8 * kPanel];
  for (int64_t i = 0; i < M;) {
    const int64_t left = M - i;
    const int R = left > 4 ? 8 : left > 2 ? 4 : left > 1 ? 2 : 1;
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
    switch (R) {
      case 8: gemmRows<8>(N, K, a, la, B, C + i * ldc, ldc, rows, rb, colBias, act, alpha); break;
      case 4: gemmRows<4>(N, K, a, la, B, C + i * ldc, ldc, rows, rb, colBias, act, alpha); break;
      case 2: gemmRows<2>(N, K, a, la, B, C + i * ldc, ldc, rows, rb, colBias, act, alpha); break;
      default: gemmRows<1>(N, K, a, la, B, C + i * ldc, ldc, rows, rb, colBias, act, alpha); break;
    }
    i += rows;
  }
}

}  // namespace

void gemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
          float* C, int64_t ldc, const float* rowBias, const float* colBias, Act act, float alpha) {
  gemmOf(M, N, K, A, lda, Strided{B, ldb}, C, ldc, rowBias, colBias, act, alpha);
}

void gemmHalf(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const float* B,
              int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,
              Act act, float alpha) {
  if (K > 1024) {
    avx2::gemmHalf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
    return;
  }
  gemmOf(M, N, K, A, lda, Strided{B, ldb}, C, ldc, rowBias, colBias, act, alpha);
}

void gemmRowPointers(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda,
                     const float* const* B, float* C, int64_t ldc, const float* rowBias,
                     Act act, float alpha) {
  gemmOf(M, N, K, A, lda, Pointers{B, 0}, C, ldc, rowBias, nullptr, act, alpha);
}

void gemmHalfRowPointers(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda,
                         const float* const* B, float* C, int64_t ldc, const float* rowBias,
                         Act act, float alpha) {
  gemmOf(M, N, K, A, lda, Pointers{B, 0}, C, ldc, rowBias, nullptr, act, alpha);
}

#include "platform/nn/matvec_entries.h"

}  // namespace nn::detail::avx512
