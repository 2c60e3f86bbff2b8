// Run-time choice between the kernel builds: AVX-512 for the matrix products and AVX2 with
// FMA for the rest where the processor has them, the generic build everywhere else.

#include "platform/nn/kernels.h"

#include <cpuid.h>

namespace nn::detail {

namespace {
// F16C: CPUID leaf 1, ECX bit 29 (clang 14's __builtin_cpu_supports has no name for it). The
// AVX2 test beside it already covers the system's support of the AVX registers.
bool hasF16c() {
  // Zeroed first because __get_cpuid leaves them unwritten when the processor does not offer the
  // leaf; it then returns 0 and the answer is false.
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
}
// The one gate for the whole avx2 build. All three features must be present: a processor with AVX2
// and FMA but no F16C gets the generic build for every kernel, even those that read no
// half-precision weights.
bool useAvx2() {
  // A function-local static: the processor is asked once, at the first call, and C++ makes that
  // initialisation thread-safe. Later calls only read the flag, so the choice cannot change while
  // the program runs.
  static const bool yes = [] {
    // Fills the data that __builtin_cpu_supports reads; needed when a static initialiser calls a
    // kernel before the runtime's own constructor has run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && hasF16c();
  }();
  return yes;
}
bool useAvx512() {
  static const bool yes = [] {
    __builtin_cpu_init();
    // Includes useAvx2(), so true here implies true there. The kernels without an avx512 version
    // rely on this to land in the avx2 build on such a processor.
    return useAvx2() && __builtin_cpu_supports("avx512f");
  }();
  return yes;
}
}  // namespace

// Also true where the matrix products run in the avx512 build, so it does not tell which build
// gemm uses.
bool kernelsUseAvx2() { return useAvx2(); }
// Check this before calling avx512::gemmRowPointers or its half-precision twin directly: their
// instructions fault on a processor without AVX-512.
bool kernelsUseAvx512() { return useAvx512(); }

void gemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
          float* C, int64_t ldc, const float* rowBias, const float* colBias, Act act, float alpha) {
  // The widest build is tested first. With the order reversed avx512 would never be reached, since
  // useAvx2() holds wherever useAvx512() does.
  if (useAvx512()) avx512::gemm(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
  else if (useAvx2()) avx2::gemm(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
  else generic::gemm(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
}

void matvec(int64_t M, int64_t K, const float* W, const float* x, float* y, const float* bias,
            Act act, float alpha) {
  if (useAvx512()) avx512::matvec(M, K, W, x, y, bias, act, alpha);
  else if (useAvx2()) avx2::matvec(M, K, W, x, y, bias, act, alpha);
  else generic::matvec(M, K, W, x, y, bias, act, alpha);
}

void matvecHalf(int64_t M, int64_t K, const uint16_t* W, const float* x, float* y,
                const float* bias, Act act, float alpha) {
  if (useAvx512()) avx512::matvecHalf(M, K, W, x, y, bias, act, alpha);
  else if (useAvx2()) avx2::matvecHalf(M, K, W, x, y, bias, act, alpha);
  else generic::matvecHalf(M, K, W, x, y, bias, act, alpha);
}

void matvec2(int64_t M, int64_t K, const float* W, const float* x0, const float* x1, float* y0,
             float* y1, const float* bias, Act act, float alpha) {
  // Must choose by the same tests as matvec: the promise of identical results for a pair and for
  // single vectors holds when both run in matching builds.
  if (useAvx512()) avx512::matvec2(M, K, W, x0, x1, y0, y1, bias, act, alpha);
  else if (useAvx2()) avx2::matvec2(M, K, W, x0, x1, y0, y1, bias, act, alpha);
  else generic::matvec2(M, K, W, x0, x1, y0, y1, bias, act, alpha);
}

void matvecHalf2(int64_t M, int64_t K, const uint16_t* W, const float* x0, const float* x1,
                 float* y0, float* y1, const float* bias, Act act, float alpha) {
  if (useAvx512()) avx512::matvecHalf2(M, K, W, x0, x1, y0, y1, bias, act, alpha);
  else if (useAvx2()) avx2::matvecHalf2(M, K, W, x0, x1, y0, y1, bias, act, alpha);
  else generic::matvecHalf2(M, K, W, x0, x1, y0, y1, bias, act, alpha);
}

void gemmHalf(int64_t M, int64_t N, int64_t K, const uint16_t* A, int64_t lda, const float* B,
              int64_t ldb, float* C, int64_t ldc, const float* rowBias, const float* colBias,
              Act act, float alpha) {
  if (useAvx512()) avx512::gemmHalf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
  else if (useAvx2()) avx2::gemmHalf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
  else generic::gemmHalf(M, N, K, A, lda, B, ldb, C, ldc, rowBias, colBias, act, alpha);
}

void depthwise(int64_t channels, int64_t taps, int64_t Ho, int64_t Wo, const float* w,
               const float* x, int64_t xStride, const ConvSegment* segments, int64_t step,
               float* out, const float* bias, Act act, float alpha) {
  // With AVX-512 this runs in the avx2 build while gemm runs in avx512. Their results still agree
  // because those two builds share sums and roundings.
  if (useAvx2()) avx2::depthwise(channels, taps, Ho, Wo, w, x, xStride, segments, step, out, bias, act, alpha);
  else generic::depthwise(channels, taps, Ho, Wo, w, x, xStride, segments, step, out, bias, act, alpha);
}

void depthwiseTable(int64_t channels, int64_t taps, int64_t P, const float* w, const float* x,
                    int64_t xStride, const int32_t* table, float* out, const float* bias, Act act,
                    float alpha) {
  // One table of taps * P entries serves all channels. With P = 4, tap 2 at output position 1
  // reads entry 2 * 4 + 1 = 9, an offset from the channel's own start in x.
  if (useAvx2()) avx2::depthwiseTable(channels, taps, P, w, x, xStride, table, out, bias, act, alpha);
  else generic::depthwiseTable(channels, taps, P, w, x, xStride, table, out, bias, act, alpha);
}

void depthwiseUp2(int64_t channels, int64_t rows, int64_t taps, int64_t dilation, int64_t pad,
                  int64_t Win, int64_t Wo, const float* w, const float* x, int64_t xStride,
                  float* out, const float* bias, Act act, float alpha) {
  // Same test as depthwiseTable, so the two stay interchangeable for a geometry both can express.
  if (useAvx2()) avx2::depthwiseUp2(channels, rows, taps, dilation, pad, Win, Wo, w, x, xStride, out, bias, act, alpha);
  else generic::depthwiseUp2(channels, rows, taps, dilation, pad, Win, Wo, w, x, xStride, out, bias, act, alpha);
}

void activateAll(float* x, int64_t n, Act act, float alpha) {
  if (useAvx2()) avx2::activateAll(x, n, act, alpha);
  else generic::activateAll(x, n, act, alpha);
}

void sigmoidAll(float* x, int64_t n) {
  if (useAvx2()) avx2::sigmoidAll(x, n);
  else generic::sigmoidAll(x, n);
}

void tanhAll(float* x, int64_t n) {
  if (useAvx2()) avx2::tanhAll(x, n);
  else generic::tanhAll(x, n);
}

}  // namespace nn::detail
