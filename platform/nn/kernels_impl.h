// Kernel bodies, compiled once per instruction set: the including file defines
// SORVEX_NN_KERNEL_NS. Everything here lives in that namespace (or is static), so that no
// symbol compiled for one instruction set is ever shared with another.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/nn/act.h"
#include "platform/nn/conv_segment.h"
#include "platform/nn/half.h"

#if defined(__F16C__) || defined(__FMA__)
#include <immintrin.h>
#endif

// The vector helpers never cross a translation unit boundary, so their ABI is ours to choose.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace nn::detail::SORVEX_NN_KERNEL_NS {


static_assert(sizeof(float) == 4);
typedef float v8 __attribute__((vector_size(32)));

static inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
static inline void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }
static inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }
typedef int32_t v8i __attribute__((vector_size(32)));
static inline v8i splat8i(int32_t x) { return v8i{x, x, x, x, x, x, x, x}; }
// a * b + c, fused where the build has FMA (as -ffp-contract=fast fuses it in GCC), so that every
// compiler rounds a product's sums alike in the block and single-row loops.
static inline v8 mulAdd(v8 a, v8 b, v8 c) {
#ifdef __FMA__
  return reinterpret_cast<v8>(_mm256_fmadd_ps(reinterpret_cast<__m256>(a),
                                              reinterpret_cast<__m256>(b),
                                              reinterpret_cast<__m256>(c)));
#else
  return a * b + c;
#endif
}
static inline float mulAdd(float a, float b, float c) {
#ifdef __FMA__
  return __builtin_fmaf(a, b, c);
#else
  return a * b + c;
#endif
}
static inline float hsum(v8 v) {
  return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// Eight half-precision weights widened to single precision.
static inline v8 loadHalf8(const uint16_t* p) {
#if defined(__F16C__) || defined(__FMA__)
  v8 v;
  const __m256 w = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  std::memcpy(&v, &w, sizeof v);
  return v;
#else
  return v8{floatFromHalf(p[0]), floatFromHalf(p[1]), floatFromHalf(p[2]), floatFromHalf(p[3]),
            floatFromHalf(p[4]), floatFromHalf(p[5]), floatFromHalf(p[6]), floatFromHalf(p[7])};
#endif
}

static inline float loadHalf(const uint16_t* p) {
#if defined(__F16C__) || defined(__FMA__)
  return _cvtsh_ss(*p);
#else
  return floatFromHalf(*p);
#endif
}

static inline float element(const float* p) { return *p; }
static inline float element(const uint16_t* p) { return loadHalf(p); }

// Four rows by sixteen columns. A holds floats or half-precision values.
template <class TA>
static inline void block4x16(int64_t K, const TA* A, int64_t lda, const float* B, int64_t ldb,
                      float* C, int64_t ldc, int rows) {
  v8 c00 = splat(0), c01 = splat(0), c10 = splat(0), c11 = splat(0);
  v8 c20 = splat(0), c21 = splat(0), c30 = splat(0), c31 = splat(0);
  const TA* a0 = A;
  const TA* a1 = A + (rows > 1 ? lda : 0);
  const TA* a2 = A + (rows > 2 ? 2 * lda : 0);
  const TA* a3 = A + (rows > 3 ? 3 * lda : 0);
  for (int64_t k = 0; k < K; ++k) {
    const v8 b0 = load8(B + k * ldb), b1 = load8(B + k * ldb + 8);
    const v8 x0 = splat(element(a0 + k)), x1 = splat(element(a1 + k)), x2 = splat(element(a2 + k)),
             x3 = splat(element(a3 + k));
    c00 += x0 * b0; c01 += x0 * b1;
    c10 += x1 * b0; c11 += x1 * b1;
    c20 += x2 * b0; c21 += x2 * b1;
    c30 += x3 * b0; c31 += x3 * b1;
  }
  store8(C, c00); store8(C + 8, c01);
  if (rows > 1) { store8(C + ldc, c10); store8(C + ldc + 8, c11); }
  if (rows > 2) { store8(C + 2 * ldc, c20); store8(C + 2 * ldc + 8, c21); }
  if (rows > 3) { store8(C + 3 * ldc, c30); store8(C + 3 * ldc + 8, c31); }
}

template <class TA>
static inline void block4x8(int64_t K, const TA* A, int64_t lda, const float* B, int64_t ldb,
                     float* C, int64_t ldc, int rows) {
  v8 c0 = splat(0), c1 = splat(0), c2 = splat(0), c3 = splat(0);
  const TA* a0 = A;
  const TA* a1 = A + (rows > 1 ? lda : 0);
  const TA* a2 = A + (rows > 2 ? 2 * lda : 0);
  const TA* a3 = A + (rows > 3 ? 3 * lda : 0);
  for (int64_t k = 0; k < K; ++k) {
    const v8 b = load8(B + k * ldb);
    c0 += splat(element(a0 + k)) * b;
    c1 += splat(element(a1 + k)) * b;
    c2 += splat(element(a2 + k)) * b;
    c3 += splat(element(a3 + k)) * b;
  }
  store8(C, c0);
  if (rows > 1) store8(C + ldc, c1);
  if (rows > 2) store8(C + 2 * ldc, c2);
  if (rows > 3) store8(C + 3 * ldc, c3);
}

// ---- Gate and activation functions, eight values at a time ----
//
// e^x: x = n ln 2 + r with n the nearest whole number to x / ln 2 (so |r| <= ln 2 / 2, and
// ln 2 split in two parts so that n ln 2 is exact enough), e^r by a degree-6 polynomial
// (relative error below 2e-7 on that range) and 2^n written into the exponent bits. Arguments
// are clamped to [-87.3, 88], where 2^n stays a normal number. NaN stays NaN.

static inline v8 exp8(v8 x) {
  x = x > splat(88.0f) ? splat(88.0f) : x;
  x = x < splat(-87.3f) ? splat(-87.3f) : x;
  // Adding 1.5 * 2^23 rounds to a whole number, which then sits in the low mantissa bits.
  const v8 magic = splat(12582912.0f);
  const v8 t = x * splat(1.44269504088896341f) + magic;
  const v8 n = t - magic;
  const v8i whole = (v8i)t - (v8i)magic;
  const v8 r = (x - n * splat(0.693359375f)) - n * splat(-2.12194440e-4f);
  v8 p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * (r * r) + r + splat(1.0f);
  return p * (v8)((whole + 127) << 23);
}

// The two gates below are compiled once each (never inlined): with fused multiply-adds the
// compiler may fuse differently at each place it inlines them, and then equal inputs would
// not give equal outputs in every caller and array position.

// 1 / (1 + e^-x); absolute error below 3e-7 against the library's expf form.
__attribute__((noinline)) static v8 sigmoid8(v8 x) { return splat(1.0f) / (splat(1.0f) + exp8(-x)); }

// tanh: below |x| = 0.625 an odd polynomial (relative error below 2e-7), above it
// 1 - 2 / (e^{2|x|} + 1) with the sign of x (absolute error below 3e-7). NaN stays NaN.
__attribute__((noinline)) static v8 tanh8(v8 x) {
  const v8i sign = (v8i)x & splat8i(int32_t(0x80000000u));
  const v8 ax = (v8)((v8i)x & splat8i(0x7fffffff));
  const v8 z = x * x;
  v8 p = splat(-5.70498872745e-3f);
  p = p * z + splat(2.06390887954e-2f);
  p = p * z + splat(-5.37397155531e-2f);
  p = p * z + splat(1.33314422036e-1f);
  p = p * z + splat(-3.33332819422e-1f);
  const v8 small = p * z * x + x;
  const v8 large = splat(1.0f) - splat(2.0f) / (exp8(ax + ax) + splat(1.0f));
  const v8 signedLarge = (v8)((v8i)large | sign);
  return ax < splat(0.625f) ? small : signedLarge;
}

// f applied in place to n values: whole groups of eight, then the rest through a padded group.
template <class F>
static inline void applyEight(float* x, int64_t n, F f) {
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) store8(x + k, f(load8(x + k)));
  if (k < n) {
    float tail[8] = {};
    std::memcpy(tail, x + k, size_t(n - k) * sizeof(float));
    const v8 y = f(load8(tail));
    std::memcpy(tail, &y, sizeof y);
    std::memcpy(x + k, tail, size_t(n - k) * sizeof(float));
  }
}

void sigmoidAll(float* x, int64_t n) { applyEight(x, n, sigmoid8); }
void tanhAll(float* x, int64_t n) { applyEight(x, n, tanh8); }

// Kept out of the kernels that end in it, so that their own code (and with it the fusing of
// their multiply-adds) does not depend on the activation.
__attribute__((noinline)) void activateAll(float* x, int64_t n, Act act, float alpha) {
  switch (act) {
    case Act::None: return;
    case Act::Relu:
      for (int64_t k = 0; k < n; ++k) x[k] = x[k] < 0.f ? 0.f : x[k];
      return;
    case Act::LeakyRelu:
      for (int64_t k = 0; k < n; ++k) x[k] = x[k] < 0.f ? alpha * x[k] : x[k];
      return;
    case Act::Sigmoid:
      sigmoidAll(x, n);
      return;
    case Act::Tanh:
      tanhAll(x, n);
      return;
  }
}

template <class TA>
static void gemmOf(int64_t M, int64_t N, int64_t K, const TA* A, int64_t lda, const float* B,
                   int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,
                   Act act, float alpha) {
  for (int64_t i = 0; i < M; i += 4) {
    const int rows = int(M - i < 4 ? M - i : 4);
    int64_t j = 0;
    for (; j + 16 <= N; j += 16) block4x16(K, A + i * lda, lda, B + j, ldb, C + i * ldc + j, ldc, rows);
    for (; j + 8 <= N; j += 8) block4x8(K, A + i * lda, lda, B + j, ldb, C + i * ldc + j, ldc, rows);
    for (; j < N; ++j)
      for (int r = 0; r < rows; ++r) {
        const TA* a = A + (i + r) * lda;
        float s = 0.f;
        for (int64_t k = 0; k < K; ++k) s += element(a + k) * B[k * ldb + j];
        C[(i + r) * ldc + j] = s;
      }
  }
  for (int64_t i = 0; i < M; ++i) {
    float* c = C + i * ldc;
    if (rowBias) {
      const float b = rowBias[i];
      for (int64_t j = 0; j < N; ++j) c[j] += b;
    }
    if (colBias)
      for (int64_t j = 0; j < N; ++j) c[j] += colBias[j];
    activateAll(c, N, act, alpha);
  }
}

void gemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
          float* C, int64_t ldc, const float* rowBias, const float* colBias, Act act, float alpha) {
  gemmOf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
}

void gemmHalf(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const float* B,
              int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,
              Act act, float alpha) {
  // Four rows of A at a time are widened once into a panel and multiplied from there: the
  // products and their order are those of gemm on the widened values.
  constexpr int64_t kPanel = 1024;
  if (K > kPanel || N < 8) {
    gemmOf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
    return;
  }
  float panel[4 * kPanel];
  const int64_t K8 = K & ~int64_t(7);
  for (int64_t i = 0; i < M; i += 4) {
    const int64_t rows = M - i < 4 ? M - i : 4;
    for (int64_t r = 0; r < rows; ++r) {
      const uint16_t* a = A + (i + r) * lda;
      float* p = panel + r * K;
      int64_t k = 0;
      for (; k < K8; k += 8) store8(p + k, loadHalf8(a + k));
      for (; k < K; ++k) p[k] = loadHalf(a + k);
    }
    gemmOf(rows, N, K, static_cast<const float*>(panel), K, B, ldb, C + i * ldc, ldc,
           rowBias ? rowBias + i : nullptr, colBias, act, alpha);
  }
}

// Eight output columns of one tap from src (the column of lane 0): src[0], src[step], ...
__attribute__((always_inline)) static inline v8 columnsAt(const float* src, int64_t step) {
  if (step == 1) return load8(src);
  if (step == 2) {
    // Even lanes of src[0..7] and src[7..14]: nothing past the last column is read.
    const v8 a = load8(src), b = load8(src + 7);
    return __builtin_shufflevector(a, b, 0, 2, 4, 6, 9, 11, 13, 15);
  }
  return v8{src[0], src[step], src[2 * step], src[3 * step],
            src[4 * step], src[5 * step], src[6 * step], src[7 * step]};
}

// The same where some lanes are padding (outside [lo, hi), or past the row's n columns): 0.
__attribute__((always_inline)) static inline v8 columnsPadded(const float* src, int64_t step, int64_t wo0, int64_t lo,
                               int64_t hi) {
  v8 v = splat(0.f);
  for (int64_t l = 0; l < 8; ++l) {
    const int64_t wo = wo0 + l;
    if (wo >= lo && wo < hi) v[l] = src[l * step];
  }
  return v;
}

static inline void storeColumns(float* o, int64_t n, v8 v) {
  if (n >= 8) {
    store8(o, v);
    return;
  }
  float tail[8];
  store8(tail, v);
  std::memcpy(o, tail, size_t(n) * sizeof(float));
}

// kStep: the column stride when it is 1 or 2, else 0 (then `step`).
template <int kStep>
static void depthwiseOf(int64_t channels, int64_t taps, int64_t Ho, int64_t Wo, const float* w,
                        const float* x, int64_t xStride, const ConvSegment* segments,
                        int64_t step, float* out, const float* bias) {
  if (kStep) step = kStep;
  const int64_t P = Ho * Wo;
  // Per group of eight output columns, each tap's input offset and whether all eight lanes
  // read input (kept for up to kTaps taps, else found again per channel); then every channel
  // through the same taps.
  constexpr int64_t kTaps = 32;
  int64_t offsets[kTaps];
  bool wholes[kTaps];
  for (int64_t ho = 0; ho < Ho; ++ho)
    for (int64_t wo0 = 0; wo0 < Wo; wo0 += 8) {
      const int64_t n = Wo - wo0 < 8 ? Wo - wo0 : 8;
      const ConvSegment* sgs = segments + ho;  // tap q: sgs[q * Ho]
      auto offset = [&](int64_t q) { return sgs[q * Ho].start + (wo0 - sgs[q * Ho].lo) * step; };
      auto whole = [&](int64_t q) { return wo0 >= sgs[q * Ho].lo && wo0 + 8 <= sgs[q * Ho].hi; };
      const bool kept = taps <= kTaps;
      bool allWhole = kept;
      if (kept)
        for (int64_t q = 0; q < taps; ++q) {
          offsets[q] = offset(q);
          wholes[q] = whole(q);
          allWhole = allWhole && wholes[q];
        }
      for (int64_t g = 0; g < channels; ++g) {
        const float* xg = x + g * xStride;
        const float* wg = w + g * taps;
        // Tap by tap from zero, padding included: the sums of gemm over the column matrix.
        v8 acc = splat(0.f);
        if (allWhole) {
          for (int64_t q = 0; q < taps; ++q) acc += splat(wg[q]) * columnsAt(xg + offsets[q], step);
        } else {
          for (int64_t q = 0; q < taps; ++q) {
            const int64_t off = kept ? offsets[q] : offset(q);
            const bool all = kept ? wholes[q] : whole(q);
            const v8 v = all ? columnsAt(xg + off, step)
                             : columnsPadded(xg + off, step, wo0, sgs[q * Ho].lo,
                                             sgs[q * Ho].hi < wo0 + n ? sgs[q * Ho].hi : wo0 + n);
            acc += splat(wg[q]) * v;
          }
        }
        if (bias) acc += splat(bias[g]);
        storeColumns(out + g * P + ho * Wo + wo0, n, acc);
      }
    }
}

void depthwise(int64_t channels, int64_t taps, int64_t Ho, int64_t Wo, const float* w,
               const float* x, int64_t xStride, const ConvSegment* segments, int64_t step,
               float* out, const float* bias, Act act, float alpha) {
  if (step == 1) depthwiseOf<1>(channels, taps, Ho, Wo, w, x, xStride, segments, step, out, bias);
  else if (step == 2) depthwiseOf<2>(channels, taps, Ho, Wo, w, x, xStride, segments, step, out, bias);
  else depthwiseOf<0>(channels, taps, Ho, Wo, w, x, xStride, segments, step, out, bias);
  activateAll(out, channels * Ho * Wo, act, alpha);
}

// Eight input columns from `start` on, 0 for the columns outside [0, width).
__attribute__((always_inline)) static inline v8 runOf(const float* row, int64_t start, int64_t width) {
  if (start >= 0 && start + 8 <= width) return load8(row + start);
  v8 v = splat(0.f);
  for (int64_t l = 0; l < 8; ++l)
    if (start + l >= 0 && start + l < width) v[l] = row[start + l];
  return v;
}

void depthwiseUp2(int64_t channels, int64_t rows, int64_t taps, int64_t dilation, int64_t pad,
                  int64_t Win, int64_t Wo, const float* w, const float* x, int64_t xStride,
                  float* out, const float* bias, Act act, float alpha) {
  // Output column 2m + f (phase f) takes tap b from input column m + (f + pad - b dilation) / 2
  // when that numerator is even, else the tap meets padding.
  const int64_t half = (Wo + 1) / 2;
  for (int64_t g = 0; g < channels; ++g) {
    const float* wg = w + g * taps;
    for (int64_t h = 0; h < rows; ++h) {
      const float* row = x + g * xStride + h * Win;
      float* o = out + (g * rows + h) * Wo;
      for (int64_t m0 = 0; m0 < half; m0 += 8) {
        v8 even = splat(0.f), odd = splat(0.f);
        for (int64_t b = 0; b < taps; ++b) {
          const v8 wb = splat(wg[b]);
          const int64_t n0 = pad - b * dilation, n1 = n0 + 1;
          // Tap by tap from zero, padding included: the sums of gemm over the column matrix.
          even += wb * ((n0 & 1) == 0 ? runOf(row, m0 + n0 / 2, Win) : splat(0.f));
          odd += wb * ((n1 & 1) == 0 ? runOf(row, m0 + n1 / 2, Win) : splat(0.f));
        }
        if (bias) {
          even += splat(bias[g]);
          odd += splat(bias[g]);
        }
        const v8 lo = __builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11);
        const v8 hi = __builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15);
        const int64_t n = Wo - 2 * m0;
        storeColumns(o + 2 * m0, n, lo);
        if (n > 8) storeColumns(o + 2 * m0 + 8, n - 8, hi);
      }
    }
  }
  activateAll(out, channels * rows * Wo, act, alpha);
}

void depthwiseTable(int64_t channels, int64_t taps, int64_t P, const float* w, const float* x,
                    int64_t xStride, const int32_t* table, float* out, const float* bias, Act act,
                    float alpha) {
  for (int64_t g = 0; g < channels; ++g) {
    const float* xg = x + g * xStride;
    const float* wg = w + g * taps;
    float* og = out + g * P;
    const v8 b = splat(bias ? bias[g] : 0.f);
    for (int64_t p0 = 0; p0 < P; p0 += 8) {
      v8 acc = splat(0.f);
      for (int64_t q = 0; q < taps; ++q) {
        const int32_t* t = table + q * P + p0;
        v8 v = splat(0.f);
        for (int64_t l = 0; l < 8 && p0 + l < P; ++l) v[l] = t[l] < 0 ? 0.f : xg[t[l]];
        acc += splat(wg[q]) * v;
      }
      if (bias) acc += b;
      storeColumns(og + p0, P - p0, acc);
    }
  }
  activateAll(out, channels * P, act, alpha);
}

static inline v8 weights8(const float* p) { return load8(p); }
static inline v8 weights8(const uint16_t* p) { return loadHalf8(p); }

// NX one-row products with the same weights: four rows at a time, each weight widened once for
// all NX vectors, and every vector's sums exactly those of the product taken alone.
template <int NX, class T>
static void products(int64_t M, int64_t K, const T* W, const float* const* x, float* const* y,
                     const float* bias, Act act, float alpha) {
  int64_t i = 0;
  const int64_t K8 = K & ~int64_t(7);
  for (; i + 4 <= M; i += 4) {
    const T* w[4] = {W + i * K, W + (i + 1) * K, W + (i + 2) * K, W + (i + 3) * K};
    v8 s[NX][4];
    for (int v = 0; v < NX; ++v)
      for (int r = 0; r < 4; ++r) s[v][r] = splat(0);
    for (int64_t k = 0; k < K8; k += 8) {
      v8 xv[NX];
      for (int v = 0; v < NX; ++v) xv[v] = load8(x[v] + k);
      for (int r = 0; r < 4; ++r) {
        const v8 wv = weights8(w[r] + k);
        for (int v = 0; v < NX; ++v) s[v][r] = mulAdd(wv, xv[v], s[v][r]);
      }
    }
    for (int v = 0; v < NX; ++v) {
      float rs[4] = {hsum(s[v][0]), hsum(s[v][1]), hsum(s[v][2]), hsum(s[v][3])};
      for (int64_t k = K8; k < K; ++k)
        for (int r = 0; r < 4; ++r) rs[r] = mulAdd(element(w[r] + k), x[v][k], rs[r]);
      for (int r = 0; r < 4; ++r) y[v][i + r] = rs[r];
    }
  }
  for (; i < M; ++i) {
    const T* w = W + i * K;
    v8 s[NX];
    for (int v = 0; v < NX; ++v) s[v] = splat(0);
    for (int64_t k = 0; k < K8; k += 8) {
      const v8 wv = weights8(w + k);
      for (int v = 0; v < NX; ++v) s[v] = mulAdd(wv, load8(x[v] + k), s[v]);
    }
    for (int v = 0; v < NX; ++v) {
      float r = hsum(s[v]);
      for (int64_t k = K8; k < K; ++k) r = mulAdd(element(w + k), x[v][k], r);
      y[v][i] = r;
    }
  }
  for (int v = 0; v < NX; ++v) {
    if (bias)
      for (int64_t k = 0; k < M; ++k) y[v][k] += bias[k];
    activateAll(y[v], M, act, alpha);
  }
}

#include "platform/nn/matvec_entries.h"

}  // namespace nn::detail::SORVEX_NN_KERNEL_NS
