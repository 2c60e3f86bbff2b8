// Matrix kernels of both builds against plain loops, over sizes that exercise every block
// remainder, with biases and activations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "platform/nn/half.h"
#include "platform/nn/kernels.h"

namespace nn::detail {
namespace {

// Two kernels that do the same sums: the optimiser may fuse a multiply and an add into one
// rounding in one of them and not in the other (the vector builds are compiled with contraction
// allowed), so results agree within a few float roundings rather than to the bit.
::testing::AssertionResult sameSums(const std::vector<float>& got, const std::vector<float>& want) {
  // The sizes are compared first because the loop indexes want by got's length.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  // The allowance is absolute near zero and relative for large values: a want of 3 allows a
  // difference of 4e-6. The test is written as a negated <= so that a NaN on either side, for
  // which every comparison is false, counts as a mismatch.
  for (size_t i = 0; i < got.size(); ++i)
    if (!(std::fabs(got[i] - want[i]) <= 1e-6f * (1.f + std::fabs(want[i]))))
      return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " vs " << want[i];
  return ::testing::AssertionSuccess();
}


// Scalar definition of the activations that the kernels are measured against. Only LeakyRelu reads
// alpha: with 0.1, an input of -2 gives -0.2. The return after the switch serves a value outside
// the listed cases.
float reference(Act act, float v, float alpha) {
  switch (act) {
    case Act::None: return v;
    case Act::Relu: return v < 0 ? 0 : v;
    case Act::LeakyRelu: return v < 0 ? alpha * v : v;
    case Act::Sigmoid: return 1.f / (1.f + std::exp(-v));
    case Act::Tanh: return std::tanh(v);
  }
  return v;
}

TEST(NnKernels, GemmAndMatvecMatchPlainLoops) {
  // The fixed seed gives the same matrices on every run with the same standard library, so a
  // failing size can be reproduced.
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  const bool avx = kernelsUseAvx2();
  // The matrix products have a third build, for AVX-512.
  const int productBuilds = kernelsUseAvx512() ? 3 : avx ? 2 : 1;
  using Matvec = decltype(&generic::matvec);
  using MatvecHalf = decltype(&generic::matvecHalf);
  using Gemm = decltype(&generic::gemm);
  using GemmHalf = decltype(&generic::gemmHalf);
  // The position in each of these four tables is the build number used by the loops below. The
  // loops stop at productBuilds, so an entry whose instruction set the processor lacks is never
  // called; keep the order generic, AVX2, AVX-512 in all of them.
  const Gemm gemms[] = {generic::gemm, avx2::gemm, avx512::gemm};
  const GemmHalf gemmHalves[] = {generic::gemmHalf, avx2::gemmHalf, avx512::gemmHalf};
  const Matvec matvecs[] = {generic::matvec, avx2::matvec, avx512::matvec};
  const MatvecHalf matvecHalves[] = {generic::matvecHalf, avx2::matvecHalf, avx512::matvecHalf};
  struct Size { int64_t M, N, K; };
  // The sizes mix exact multiples of the vector widths with leftovers. For example 61 columns are
  // 7 vectors of 8 floats and 5 over, or 3 vectors of 16 and 13 over, while 64x96x72 leaves
  // nothing over at 8.
  const Size sizes[] = {{1, 1, 1}, {3, 7, 5}, {4, 16, 9}, {5, 24, 33}, {8, 8, 64}, {13, 40, 17}, {64, 96, 72},
                        {10, 61, 20}, {17, 8, 256}};
  const Act acts[] = {Act::None, Act::Relu, Act::LeakyRelu, Act::Sigmoid, Act::Tanh};
  for (const Size& s : sizes) {
    for (Act act : acts) {
      // Each row stride exceeds the row's width, so a kernel that steps by the width instead of
      // the stride picks up wrong elements. For 3x7x5 the strides are 8, 9 and 8.
      const int64_t lda = s.K + 3, ldb = s.N + 2, ldc = s.N + 1;
      std::vector<float> A(size_t(s.M * lda)), B(size_t(s.K * ldb)), rb(size_t(s.M)), cb(size_t(s.N));
      for (auto* v : {&A, &B, &rb, &cb})
        for (float& x : *v) x = nd(rng);
      // The gap column at the end of each row stays zero here and in the results below. The
      // ASSERT_NEAR loop looks only at the first N columns, whereas sameSums and EXPECT_EQ compare
      // whole buffers, gap included.
      std::vector<float> want(size_t(s.M * ldc), 0.f);
      for (int64_t i = 0; i < s.M; ++i)
        for (int64_t j = 0; j < s.N; ++j) {
          // The sum runs in double, so the reference's own rounding is negligible beside the 1e-4
          // tolerance. Row bias and column bias are both added before the activation is applied.
          double acc = rb[size_t(i)] + cb[size_t(j)];
          for (int64_t k = 0; k < s.K; ++k) acc += double(A[size_t(i * lda + k)]) * B[size_t(k * ldb + j)];
          want[size_t(i * ldc + j)] = reference(act, float(acc), 0.1f);
        }
      std::vector<float> C2;  // the AVX2 build's result
      for (int build = 0; build < productBuilds; ++build) {
        std::vector<float> C(size_t(s.M * ldc), 0.f);
        gemms[build](s.M, s.N, s.K, A.data(), lda, B.data(), ldb, C.data(), ldc, rb.data(), cb.data(), act, 0.1f);
        for (int64_t i = 0; i < s.M; ++i)
          for (int64_t j = 0; j < s.N; ++j)
            ASSERT_NEAR(C[size_t(i * ldc + j)], want[size_t(i * ldc + j)], 1e-4f * (1 + std::fabs(want[size_t(i * ldc + j)])))
                << "gemm build " << build << " " << s.M << "x" << s.N << "x" << s.K;
        // The AVX-512 build sums in the AVX2 build's order (an optimiser may still fuse a
        // tail's multiply-adds differently, hence the few ulps).
        if (build == 1) C2 = C;
        // Builds run in ascending order, so C2 has already been filled by build 1 when this branch
        // is reached.
        if (build == 2) {
          EXPECT_TRUE(sameSums(C, C2)) << "gemm AVX-512 against AVX2, " << s.M << "x" << s.N << "x" << s.K;
          // Rows of B given one by one (stored here in reverse order) give the same sums.
          std::vector<float> reversed(B.size());
          // For K = 5, row 0 of B is stored as row 4 of the reversed copy and rows[0] points
          // there. A kernel that assumed consecutive rows after the first pointer would therefore
          // fail, which pointers into B itself would not reveal.
          std::vector<const float*> rows(size_t(s.K));
          for (int64_t k = 0; k < s.K; ++k) {
            std::copy_n(B.begin() + k * ldb, ldb, reversed.begin() + (s.K - 1 - k) * ldb);
            rows[size_t(k)] = reversed.data() + (s.K - 1 - k) * ldb;
          }
          // The row-pointer form has no column-bias parameter, so C cannot serve as its reference.
          // A second plain gemm with a null column bias is run for it, and as both come from the
          // same build the results must be equal, not just close.
          std::vector<float> Cr(size_t(s.M * ldc), 0.f), Cb(size_t(s.M * ldc), 0.f);
          avx512::gemmRowPointers(s.M, s.N, s.K, A.data(), lda, rows.data(), Cr.data(), ldc, rb.data(), act, 0.1f);
          avx512::gemm(s.M, s.N, s.K, A.data(), lda, B.data(), ldb, Cb.data(), ldc, rb.data(), nullptr, act, 0.1f);
          EXPECT_EQ(Cr, Cb) << "gemm over row pointers, " << s.M << "x" << s.N << "x" << s.K;
        }
      }
      // Matrix-vector product: W [M, K] contiguous.
      std::vector<float> W(size_t(s.M * s.K)), x(size_t(s.K)), y(size_t(s.M));
      for (float& v : W) v = nd(rng);
      for (float& v : x) v = nd(rng);
      for (int build = 0; build < productBuilds; ++build) {
        // y keeps this build's result for the row-by-row check further down, which must run before
        // the next build overwrites it.
        matvecs[build](s.M, s.K, W.data(), x.data(), y.data(), rb.data(), act, 0.1f);
        for (int64_t i = 0; i < s.M; ++i) {
          double acc = rb[size_t(i)];
          for (int64_t k = 0; k < s.K; ++k) acc += double(W[size_t(i * s.K + k)]) * x[size_t(k)];
          const float w = reference(act, float(acc), 0.1f);
          ASSERT_NEAR(y[size_t(i)], w, 1e-4f * (1 + std::fabs(w))) << "matvec build " << build << " " << s.M << "x" << s.K;
        }
        // A row gives the same sum whether it is taken with others in a block or alone.
        for (int64_t i = 0; i < s.M; ++i) {
          // A product with M = 1 starts at row i of W and at that row's bias. It reaches the
          // single-row path even for rows that the full product handled inside a block.
          float alone = 0.f;
          matvecs[build](1, s.K, W.data() + i * s.K, x.data(), &alone, rb.data() + i, act, 0.1f);
          ASSERT_NEAR(alone, y[size_t(i)], 1e-6f * (1.f + std::fabs(y[size_t(i)]))) << "matvec build " << build << " row " << i << " of " << s.M << "x" << s.K;
        }
      }
      // Half-precision weights: the same products of the widened weights.
      std::vector<uint16_t> Wh(W.size()), Ah(A.size());
      // W is replaced by the values its half form widens to, so the single and half kernels
      // multiply identical numbers and the rounding of the weights drops out of the comparison. A
      // weight of 0.1, for instance, becomes 0.09997559 in both.
      for (size_t k = 0; k < W.size(); ++k) {
        Wh[k] = halfFromFloat(W[k]);
        W[k] = floatFromHalf(Wh[k]);
      }
      // The whole buffer is converted, gap elements included, so Ah and Af keep A's layout and the
      // same lda applies to all three.
      for (size_t k = 0; k < A.size(); ++k) Ah[k] = halfFromFloat(A[k]);
      std::vector<float> Af(A.size());
      for (size_t k = 0; k < A.size(); ++k) Af[k] = floatFromHalf(Ah[k]);
      for (int build = 0; build < productBuilds; ++build) {
        std::vector<float> yh(size_t(s.M)), ys(size_t(s.M));
        matvecHalves[build](s.M, s.K, Wh.data(), x.data(), yh.data(), rb.data(), act, 0.1f);
        matvecs[build](s.M, s.K, W.data(), x.data(), ys.data(), rb.data(), act, 0.1f);
        EXPECT_TRUE(sameSums(yh, ys)) << "matvecHalf build " << build << " " << s.M << "x" << s.K;
      }
      for (int build = 0; build < productBuilds; ++build) {
        std::vector<float> Ch(size_t(s.M * ldc), 0.f), Cs(size_t(s.M * ldc), 0.f);
        gemmHalves[build](s.M, s.N, s.K, Ah.data(), lda, B.data(), ldb, Ch.data(), ldc, rb.data(), cb.data(), act, 0.1f);
        gemms[build](s.M, s.N, s.K, Af.data(), lda, B.data(), ldb, Cs.data(), ldc, rb.data(), cb.data(), act, 0.1f);
        EXPECT_TRUE(sameSums(Ch, Cs)) << "gemmHalf build " << build << " " << s.M << "x" << s.N << "x" << s.K;
        if (build == 2) {
          // Here the pointers simply follow B's own rows in order; again the reference passes a
          // null column bias to match the row-pointer form.
          std::vector<const float*> rows(size_t(s.K));
          for (int64_t k = 0; k < s.K; ++k) rows[size_t(k)] = B.data() + k * ldb;
          std::vector<float> Cr(size_t(s.M * ldc), 0.f), Cb(size_t(s.M * ldc), 0.f);
          avx512::gemmHalfRowPointers(s.M, s.N, s.K, Ah.data(), lda, rows.data(), Cr.data(), ldc, rb.data(), act, 0.1f);
          avx512::gemmHalf(s.M, s.N, s.K, Ah.data(), lda, B.data(), ldb, Cb.data(), ldc, rb.data(), nullptr, act, 0.1f);
          EXPECT_EQ(Cr, Cb) << "gemmHalf over row pointers, " << s.M << "x" << s.N << "x" << s.K;
        }
      }
    }
  }
}

// The depth-wise kernels give, channel by channel, what gemm with one row gives over the
// column matrix that the same segments (or index table) describe, padding, strides, partial
// column groups, per-channel weights and biases included.
TEST(NnKernels, DepthwiseEqualsOneRowGemmOverTheColumns) {
  std::mt19937 rng(8);
  std::normal_distribution<float> nd;
  const bool avx = kernelsUseAvx2();
  struct Case { int64_t taps, Ho, Wo, step, width; };
  // With a step of 2, 24 columns reach input positions 0 to 46 and just fit the width of 47, so a
  // tap shifted by one runs off an edge. The cases with 9 and 5 taps are the ones that include the
  // all-padding tap 4.
  const Case cases[] = {{3, 1, 32, 1, 32}, {3, 1, 16, 2, 32}, {9, 3, 7, 1, 9},
                        {4, 2, 24, 2, 47}, {3, 1, 8, 3, 24}, {5, 1, 13, 2, 27}};
  const int64_t channels = 3;
  for (const Case& c : cases) {
    // The 5 spare elements keep the channel stride different from the channel's size, so a kernel
    // that assumes packed channels reads wrong data.
    const int64_t stride = c.Ho * c.width + 5;  // channel stride of the input
    std::vector<float> x(size_t(channels * stride)), w(size_t(channels * c.taps)), bias(static_cast<size_t>(channels));
    for (auto* v : {&x, &w, &bias})
      for (float& e : *v) e = nd(rng);
    std::vector<ConvSegment> segs;
    for (int64_t q = 0; q < c.taps; ++q)
      for (int64_t ho = 0; ho < c.Ho; ++ho) {
        const int64_t off = q % 3 - 1;  // -1, 0, 1: padding on either side
        // [lo, hi) is the range of output columns whose input position lies inside the row. With
        // step 2, width 47 and 24 columns, an offset of -1 gives lo = 1 and hi = 24, and an offset
        // of +1 gives lo = 0 and hi = 23, since 23 * 2 + 1 = 47 is already outside.
        int64_t lo = 0, hi = 0;
        while (lo < c.Wo && lo * c.step + off < 0) ++lo;
        hi = lo;
        while (hi < c.Wo && hi * c.step + off < c.width) ++hi;
        // The start is the input position of column lo, not of column 0: for offset -1 and step 1
        // in the first row it is 1 - 1 = 0. Segments are appended tap by tap and row by row within
        // a tap, the order that the lookup q * Ho + ho relies on.
        segs.push_back({ho * c.width + lo * c.step + off, lo, q == 4 ? lo : hi});  // tap 4: all padding
      }
    // The same columns as an index table (-1: padding).
    const int64_t P = c.Ho * c.Wo;
    // Filling with -1 first means that the columns outside a segment's range need no further work,
    // and an empty segment leaves its whole stretch as padding.
    std::vector<int32_t> table(size_t(c.taps * P), -1);
    for (int64_t q = 0; q < c.taps; ++q)
      for (int64_t ho = 0; ho < c.Ho; ++ho) {
        const ConvSegment& sg = segs[size_t(q * c.Ho + ho)];
        for (int64_t j = 0; j < sg.hi - sg.lo; ++j)
          table[size_t(q * P + ho * c.Wo + sg.lo + j)] = int32_t(sg.start + j * c.step);
      }
    for (Act act : {Act::None, Act::Relu, Act::Tanh})
      for (int build = 0; build < (avx ? 2 : 1); ++build) {
        std::vector<float> want(size_t(channels * P)), got(want.size()), gotTable(want.size());
        for (int64_t g = 0; g < channels; ++g) {
          // The matrix has one row per tap and one column per output position, with zeros where
          // the table says padding. Multiplying the channel's weights by it as a 1 x taps matrix
          // gives that channel's output, with the channel's bias passed as the single row bias.
          std::vector<float> col(size_t(c.taps * P), 0.f);
          for (size_t k = 0; k < table.size(); ++k)
            if (table[k] >= 0) col[k] = x[size_t(g * stride + table[k])];
          (build ? avx2::gemm : generic::gemm)(1, P, c.taps, w.data() + g * c.taps, c.taps, col.data(), P,
                                              want.data() + g * P, P, &bias[size_t(g)], nullptr, act, 0.1f);
        }
        (build ? avx2::depthwise : generic::depthwise)(channels, c.taps, c.Ho, c.Wo, w.data(), x.data(), stride,
                                                      segs.data(), c.step, got.data(), bias.data(), act, 0.1f);
        (build ? avx2::depthwiseTable : generic::depthwiseTable)(channels, c.taps, P, w.data(), x.data(), stride,
                                                                table.data(), gotTable.data(), bias.data(), act, 0.1f);
        // The segment form and the table form are checked separately against the same reference,
        // so a failure shows which of the two descriptions a kernel mishandles.
        EXPECT_TRUE(sameSums(got, want)) << "build " << build << " taps " << c.taps << " Ho " << c.Ho << " Wo " << c.Wo;
        EXPECT_TRUE(sameSums(gotTable, want)) << "table, build " << build << " taps " << c.taps << " Wo " << c.Wo;
      }
  }
}

// Transposed depth-wise convolutions by a stride of 2 along the columns: the two-phase kernel
// gives exactly what the index-table kernel gives on the same convolution.
TEST(NnKernels, UpsamplingByTwoEqualsTheTableKernel) {
  std::mt19937 rng(11);
  std::normal_distribution<float> nd;
  const bool avx = kernelsUseAvx2();
  struct Case { int64_t rows, taps, dilation, pad, Win, Wo; };
  // The output width need not be the natural one. The fourth case stops at 19 columns where the
  // full result has 25, and the last asks for 41 where inputs reach only 40, so its final column
  // is the activated bias alone.
  const Case cases[] = {{1, 4, 1, 1, 16, 32}, {1, 4, 1, 1, 8, 16}, {2, 3, 1, 0, 7, 15},
                        {1, 5, 2, 2, 11, 19}, {1, 2, 1, 0, 20, 41}};
  const int64_t channels = 3;
  for (const Case& c : cases) {
    const int64_t stride = c.rows * c.Win + 3;
    std::vector<float> x(size_t(channels * stride)), w(size_t(channels * c.taps)), bias(static_cast<size_t>(channels));
    for (auto* v : {&x, &w, &bias})
      for (float& e : *v) e = nd(rng);
    const int64_t P = c.rows * c.Wo;
    std::vector<int32_t> table(size_t(c.taps * P), -1);
    for (int64_t b = 0; b < c.taps; ++b)
      for (int64_t h = 0; h < c.rows; ++h)
        for (int64_t wo = 0; wo < c.Wo; ++wo) {
          // Output column wo receives tap b from input wn / 2, but only when wn is even. With
          // padding 1 and dilation 1, column 4 gets input 2 through tap 1 and input 1 through tap
          // 3, while taps 0 and 2 give odd positions. With dilation 2 the parity no longer depends
          // on the tap, so every other column gets no input at all.
          const int64_t wn = wo + c.pad - b * c.dilation;
          // The sign test must stay: -2 is even and -2 / 2 is below Win, so without it the second
          // row's entry would point at the last element of the first row.
          if (wn >= 0 && wn % 2 == 0 && wn / 2 < c.Win) table[size_t(b * P + h * c.Wo + wo)] = int32_t(h * c.Win + wn / 2);
        }
    for (Act act : {Act::None, Act::Relu})
      for (int build = 0; build < (avx ? 2 : 1); ++build) {
        std::vector<float> want(size_t(channels * P)), got(want.size());
        (build ? avx2::depthwiseTable : generic::depthwiseTable)(channels, c.taps, P, w.data(), x.data(), stride,
                                                                table.data(), want.data(), bias.data(), act, 0.1f);
        (build ? avx2::depthwiseUp2 : generic::depthwiseUp2)(channels, c.rows, c.taps, c.dilation, c.pad, c.Win, c.Wo,
                                                            w.data(), x.data(), stride, got.data(), bias.data(), act, 0.1f);
        // Reference and result come from the same build, and equality is exact, so the two kernels
        // must round alike; a change to the order of the sums in one has to be made in the other.
        EXPECT_EQ(got, want) << "build " << build << " taps " << c.taps << " Wo " << c.Wo;
      }
  }
}

// Two vectors through one pass over the weights give each vector's own product to the bit, in
// every build, single and half weights, over sizes with every row and column remainder.
TEST(NnKernels, PairedMatvecEqualsEachVectorAlone) {
  std::mt19937 rng(11);
  std::normal_distribution<float> nd;
  const int builds = kernelsUseAvx512() ? 3 : kernelsUseAvx2() ? 2 : 1;
  using Matvec = decltype(&generic::matvec);
  using MatvecHalf = decltype(&generic::matvecHalf);
  using Matvec2 = decltype(&generic::matvec2);
  using MatvecHalf2 = decltype(&generic::matvecHalf2);
  // As in the first test, the index is the build number and all four tables must keep the same
  // order.
  const Matvec matvecs[] = {generic::matvec, avx2::matvec, avx512::matvec};
  const MatvecHalf halves[] = {generic::matvecHalf, avx2::matvecHalf, avx512::matvecHalf};
  const Matvec2 pairs[] = {generic::matvec2, avx2::matvec2, avx512::matvec2};
  const MatvecHalf2 halfPairs[] = {generic::matvecHalf2, avx2::matvecHalf2, avx512::matvecHalf2};
  struct Size { int64_t M, K; };
  // The larger sizes leave uneven tails too: 250 weights per row are 31 vectors of 8 and 2 over,
  // or 15 vectors of 16 and 10 over.
  for (const Size s : {Size{1, 1}, Size{3, 7}, Size{8, 16}, Size{9, 33}, Size{17, 250}, Size{96, 512}}) {
    std::vector<float> W(size_t(s.M * s.K)), x0(size_t(s.K)), x1(size_t(s.K)), bias(size_t(s.M));
    for (float& v : W) v = nd(rng);
    for (float& v : x0) v = nd(rng);
    for (float& v : x1) v = nd(rng);
    for (float& v : bias) v = nd(rng);
    std::vector<uint16_t> Wh(W.size());
    for (size_t k = 0; k < W.size(); ++k) Wh[k] = halfFromFloat(W[k]);
    for (int b = 0; b < builds; ++b) {
      for (Act act : {Act::None, Act::Tanh}) {
        std::vector<float> a0(size_t(s.M)), a1(size_t(s.M)), p0(size_t(s.M)), p1(size_t(s.M));
        // Both vectors go through the one-vector kernel of the same build first. Another build's
        // result would not do as the reference, since builds may differ by a few roundings and the
        // comparison below allows none.
        matvecs[b](s.M, s.K, W.data(), x0.data(), a0.data(), bias.data(), act, 0.1f);
        matvecs[b](s.M, s.K, W.data(), x1.data(), a1.data(), bias.data(), act, 0.1f);
        pairs[b](s.M, s.K, W.data(), x0.data(), x1.data(), p0.data(), p1.data(), bias.data(), act, 0.1f);
        // Different vectors are used for the two outputs, so swapped results or an input read
        // twice would show here.
        EXPECT_EQ(p0, a0) << "build " << b << " " << s.M << "x" << s.K;
        EXPECT_EQ(p1, a1) << "build " << b << " " << s.M << "x" << s.K;
        // The half-weight round passes a null bias, so the pair covers the path without biases as
        // well; the result buffers are reused once the single-weight comparisons are done.
        halves[b](s.M, s.K, Wh.data(), x0.data(), a0.data(), nullptr, act, 0.1f);
        halves[b](s.M, s.K, Wh.data(), x1.data(), a1.data(), nullptr, act, 0.1f);
        halfPairs[b](s.M, s.K, Wh.data(), x0.data(), x1.data(), p0.data(), p1.data(), nullptr, act, 0.1f);
        EXPECT_EQ(p0, a0) << "half build " << b << " " << s.M << "x" << s.K;
        EXPECT_EQ(p1, a1) << "half build " << b << " " << s.M << "x" << s.K;
      }
    }
  }
}

}  // namespace
}  // namespace nn::detail
