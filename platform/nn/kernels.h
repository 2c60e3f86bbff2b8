#pragma once
// Hot kernels of the execution plan: matrix products, matrix-vector products and the
// activation functions. Row-major everywhere; nothing allocates.

#include <cmath>
#include <cstdint>

#include "platform/nn/act.h"
#include "platform/nn/conv_segment.h"

namespace nn::detail {

// C[M,N] = A[M,K] * B[K,N] (+ rowBias[M] or colBias[N]), then the activation.
void gemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
          float* C, int64_t ldc, const float* rowBias, const float* colBias, Act act, float alpha);

// y[M] = W[M,K] * x[K] (+ bias[M]), then the activation.
void matvec(int64_t M, int64_t K, const float* W, const float* x, float* y, const float* bias,
            Act act, float alpha);

inline float sigmoidf(float x) { return 1.f / (1.f + std::exp(-x)); }

inline float activate(float v, Act act, float alpha) {
  switch (act) {
    case Act::None: return v;
    case Act::Relu: return v < 0.f ? 0.f : v;
    case Act::LeakyRelu: return v < 0.f ? alpha * v : v;
    case Act::Sigmoid: return sigmoidf(v);
    case Act::Tanh: return std::tanh(v);
  }
  return v;
}

void activateAll(float* x, int64_t n, Act act, float alpha);

// In place on n values: 1 / (1 + e^-x) and tanh x, eight at a time with a polynomial e^x
// (absolute error below 3e-7 against the library's functions; NaN stays NaN).
void sigmoidAll(float* x, int64_t n);
void tanhAll(float* x, int64_t n);

// y[M] = W[M,K] * x[K] (+ bias[M]), then the activation, with W in IEEE half precision
// (binary16): each weight is widened to single precision and the sums are single precision.
void matvecHalf(int64_t M, int64_t K, const uint16_t* W, const float* x, float* y,
                const float* bias, Act act, float alpha);

// Two one-row products with the same weights, y0 = W x0 and y1 = W x1 (+ bias, activation):
// each weight is read once for both, and each result has exactly the sums and roundings of
// matvec (matvecHalf) on its vector alone.
void matvec2(int64_t M, int64_t K, const float* W, const float* x0, const float* x1, float* y0,
             float* y1, const float* bias, Act act, float alpha);
void matvecHalf2(int64_t M, int64_t K, const uint16_t* W, const float* x0, const float* x1,
                 float* y0, float* y1, const float* bias, Act act, float alpha);

// Depth-wise convolution (one input and one output channel per group) without a column
// matrix: for channel g, out[g * Ho * Wo + ho * Wo + wo] sums over the taps q the products
// w[g * taps + q] x, where x is what segment q * Ho + ho puts in column wo of channel g's input
// (which starts at g * xStride; step: the column stride). The products, their order and their
// roundings are those of gemm with one row over the column matrix; then the bias (one per
// channel) and the activation.
void depthwise(int64_t channels, int64_t taps, int64_t Ho, int64_t Wo, const float* w,
               const float* x, int64_t xStride, const ConvSegment* segments, int64_t step,
               float* out, const float* bias, Act act, float alpha);

// The same for any geometry through an index table, as transposed convolutions have it: for
// channel g, out[g * P + p] sums over q the products w[g * taps + q] x[table[q * P + p]] (0
// where the entry is negative), in the order and with the roundings of gemm with one row over
// the column matrix that the table describes.
void depthwiseTable(int64_t channels, int64_t taps, int64_t P, const float* w, const float* x,
                    int64_t xStride, const int32_t* table, float* out, const float* bias, Act act,
                    float alpha);

// The same for a transposed convolution by a stride of 2 along the columns only (kernel height
// 1, no row padding): row h of channel g's output (Wo columns) from row h of its input (Win
// columns, channel stride xStride), taps spaced `dilation` apart, `pad` columns of padding in
// front; the products, their order and roundings of depthwiseTable on that convolution's table.
void depthwiseUp2(int64_t channels, int64_t rows, int64_t taps, int64_t dilation, int64_t pad,
                  int64_t Win, int64_t Wo, const float* w, const float* x, int64_t xStride,
                  float* out, const float* bias, Act act, float alpha);

// gemm with A in half precision, widened element by element.
void gemmHalf(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const float* B,
              int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,
              Act act, float alpha);

// Whether the AVX2 and FMA build of the kernels runs on this processor (it also needs F16C).
bool kernelsUseAvx2();

// The two builds, callable directly (tests compare them).
#define SORVEX_NN_KERNEL_DECLS                                                                    \
  void gemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B,          \
            int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,        \
            Act act, float alpha);                                                                 \
  void matvec(int64_t M, int64_t K, const float* W, const float* x, float* y, const float* bias,   \
              Act act, float alpha);                                                               \
  void matvec2(int64_t M, int64_t K, const float* W, const float* x0, const float* x1,        \
               float* y0, float* y1, const float* bias, Act act, float alpha);                   \
  void matvecHalf2(int64_t M, int64_t K, const uint16_t* W, const float* x0, const float* x1, \
                   float* y0, float* y1, const float* bias, Act act, float alpha);               \
  void activateAll(float* x, int64_t n, Act act, float alpha);                                  \
  void sigmoidAll(float* x, int64_t n);                                                          \
  void tanhAll(float* x, int64_t n);                                                             \
  void matvecHalf(int64_t M, int64_t K, const uint16_t* W, const float* x, float* y,            \
                  const float* bias, Act act, float alpha);                                      \
  void gemmHalf(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const float* B,  \
                int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,  \
                Act act, float alpha);                                                           \
  void depthwise(int64_t channels, int64_t taps, int64_t Ho, int64_t Wo, const float* w,        \
                 const float* x, int64_t xStride, const ConvSegment* segments, int64_t step,     \
                 float* out, const float* bias, Act act, float alpha);                           \
  void depthwiseTable(int64_t channels, int64_t taps, int64_t P, const float* w, const float* x, \
                      int64_t xStride, const int32_t* table, float* out, const float* bias,      \
                      Act act, float alpha);                                                     \
  void depthwiseUp2(int64_t channels, int64_t rows, int64_t taps, int64_t dilation, int64_t pad, \
                    int64_t Win, int64_t Wo, const float* w, const float* x, int64_t xStride,    \
                    float* out, const float* bias, Act act, float alpha);
namespace generic {
SORVEX_NN_KERNEL_DECLS
}
namespace avx2 {
SORVEX_NN_KERNEL_DECLS
}
#undef SORVEX_NN_KERNEL_DECLS

// Whether the AVX-512 build of the matrix products runs on this processor (AVX-512 F with the
// AVX2 build's F16C and FMA); the other kernels then stay with the AVX2 build. Its products
// have the AVX2 build's sums and roundings.
bool kernelsUseAvx512();

namespace avx512 {
void gemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
          float* C, int64_t ldc, const float* rowBias, const float* colBias, Act act, float alpha);
void gemmHalf(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const float* B,
              int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,
              Act act, float alpha);
void matvec(int64_t M, int64_t K, const float* W, const float* x, float* y, const float* bias,
            Act act, float alpha);
void matvecHalf(int64_t M, int64_t K, const uint16_t* W, const float* x, float* y,
                const float* bias, Act act, float alpha);
void matvec2(int64_t M, int64_t K, const float* W, const float* x0, const float* x1, float* y0,
             float* y1, const float* bias, Act act, float alpha);
void matvecHalf2(int64_t M, int64_t K, const uint16_t* W, const float* x0, const float* x1,
                 float* y0, float* y1, const float* bias, Act act, float alpha);
// gemm (and gemmHalf, for K up to kRowPointersMaxK) with row k of B at B[k]: a column matrix
// whose rows are runs of the input, read in place. The same sums as over the copied matrix.
constexpr int64_t kRowPointersMaxK = 1024;
void gemmRowPointers(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda,
                     const float* const* B, float* C, int64_t ldc, const float* rowBias,
                     Act act, float alpha);
void gemmHalfRowPointers(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda,
                         const float* const* B, float* C, int64_t ldc, const float* rowBias,
                         Act act, float alpha);
}  // namespace avx512

}  // namespace nn::detail
