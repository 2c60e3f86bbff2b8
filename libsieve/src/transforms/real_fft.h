#pragma once
// Real-input FFT of any length on caller-supplied buffers, unnormalised in both directions:
// forward X_k = sum x_n e^(-2 pi i k n / N) for k = 0 .. N/2; inverse x_n = sum over the
// Hermitian spectrum X_k e^(+2 pi i k n / N) without a 1/N factor. Planned once; executing a
// plan allocates nothing and is safe from any thread.

#include <complex>
#include <cstddef>
#include <span>

#include "libsieve/src/lib/result.h"

namespace sieve {

class RealFft {
 public:
  // Plans both directions for length n (n >= 1).
  static Result<RealFft> create(size_t n);

  RealFft() = default;  // no plans until assigned from create()

  RealFft(RealFft&& other) noexcept;
  RealFft& operator=(RealFft&& other) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft();

  size_t size() const { return n_; }
  size_t bins() const { return n_ / 2 + 1; }

  // input: n samples (left unchanged); output: n/2 + 1 bins.
  Status forward(std::span<const float> input, std::span<std::complex<float>> output) const;
  // input: n/2 + 1 bins, used as working space (its values are lost); output: n samples.
  // The imaginary parts of bin 0 and, for even n, bin n/2 are disregarded.
  Status inverse(std::span<std::complex<float>> input, std::span<float> output) const;

 private:
  void release();
  size_t n_ = 0;
  void* forward_plan_ = nullptr;
  void* inverse_plan_ = nullptr;
};

}  // namespace sieve
