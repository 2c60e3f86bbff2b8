#pragma once
// In-place radix-2 complex FFT in double precision for power-of-two sizes. Used by the spectral
// repair stages (2048 points) and the editor's spectrum views; each user owns its instance, and
// an instance is used by one thread at a time.
//
// Invariants: size() == 2^k with 0 <= k <= 30; data() holds size() values; the twiddles and
// the reordering's swaps are computed once at construction, so transform() allocates nothing.
// Forward is unnormalised, the inverse divides by the size.

#include <complex>
#include <utility>
#include <vector>

namespace sorvex::dsp {

class RadixFft {
 public:
  // A transform of 2^log2Size points with zeroed data. Throws std::length_error when log2Size is
  // outside 0..30 (2^31 does not fit the size, and a negative shift is meaningless).
  explicit RadixFft(int log2Size);

  int size() const { return n_; }
  std::complex<double>* data() { return data_.data(); }
  const std::complex<double>* data() const { return data_.data(); }

  // The builds of the butterflies: SSE2 throughout; AVX2; AVX-512 where a block's half holds
  // four values (AVX2 before). Each gives the same results to the bit. runs() tells whether
  // the processor runs a build, widestBuild() the widest one it runs.
  enum class Build { kSse2, kAvx2, kAvx512 };
  static bool runs(Build build);
  static Build widestBuild();

  // Forward: X[f] = sum_t x[t] exp(-2 pi i f t / n). Inverse: x[t] = (1/n) sum_f X[f]
  // exp(+2 pi i f t / n). In place on data(), in the widest build the processor runs, or in
  // the given one (which it must run).
  void transform(bool inverse) { transform(inverse, widest_); }
  void transform(bool inverse, Build build);

 private:
  int n_ = 1;
  Build widest_ = widestBuild();
  std::vector<std::complex<double>> data_;
  std::vector<std::complex<double>> twiddles_;  // exp(-2 pi i m / n), m < n / 2
  // The bit-reversal reordering as the pairs (i, j), i < j, to swap, in the order the running
  // reversal used to find them: a plain loop instead of one unpredictable branch per index.
  std::vector<std::pair<int, int>> swaps_;
  // The twiddles of the stages from d = 4 on, each stage's d / 2 of them side by side (copies of
  // twiddles_[k n / d]), so that the wide butterflies load two with one read.
  std::vector<std::complex<double>> stageTwiddles_;
};

}  // namespace sorvex::dsp
