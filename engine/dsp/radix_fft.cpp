#include "engine/dsp/radix_fft.h"

#include <cmath>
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
}

void RadixFft::transform(bool inverse) {
  const int n = n_;
  std::complex<double>* x = data_.data();
  if (n > 1) {
    // Bit-reversal reordering, the reversed partner j of i kept up to date step by step.
    int j = 0;
    for (int i = 1; i < n; ++i) {
      int bit = n >> 1;
      while (j & bit) {
        j ^= bit;
        bit >>= 1;
      }
      j |= bit;
      if (i < j) std::swap(x[i], x[j]);
    }
    // Iterative decimation-in-time butterflies.
    for (int d = 2; d <= n; d <<= 1) {
      const int half = d / 2;
      const int stride = n / d;
      for (int s = 0; s < n; s += d) {
        for (int k = 0; k < half; ++k) {
          // Written out in real arithmetic: the library's complex product takes a slow path
          // for infinities that a butterfly does not need.
          const std::complex<double> w = twiddles_[static_cast<size_t>(k * stride)];
          const double wr = w.real(), wi = inverse ? -w.imag() : w.imag();
          const std::complex<double> u = x[s + k];
          const std::complex<double> v = x[s + k + half];
          const double tr = wr * v.real() - wi * v.imag();
          const double ti = wr * v.imag() + wi * v.real();
          x[s + k] = {u.real() + tr, u.imag() + ti};
          x[s + k + half] = {u.real() - tr, u.imag() - ti};
        }
      }
    }
  }
  if (inverse) {
    const double scale = 1.0 / n;
    for (int i = 0; i < n; ++i) x[i] *= scale;
  }
}

}  // namespace sorvex::dsp
