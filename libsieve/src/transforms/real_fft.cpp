#include "libsieve/src/transforms/real_fft.h"

#include <fftw3.h>

#include <mutex>
#include <vector>

namespace sieve {
namespace {

// FFTW's planner and plan destruction are not thread-safe; execution is. Never destroyed: a
// handle may still be loading on a thread of its own while the process runs its exit handlers.
std::mutex& planner_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

Result<RealFft> RealFft::create(size_t n) {
  if (n == 0 || n > (size_t{1} << 30)) return Error{"FFT length out of range"};
  RealFft fft;
  fft.n_ = n;
  // Plans are made on scratch arrays and executed later on the caller's buffers, so they
  // must not assume any alignment.
  std::vector<float> real(n);
  std::vector<std::complex<float>> spec(n / 2 + 1);
  auto* r = real.data();
  auto* c = reinterpret_cast<fftwf_complex*>(spec.data());
  const int len = static_cast<int>(n);
  {
    std::lock_guard<std::mutex> lock(planner_mutex());
    fft.forward_plan_ = fftwf_plan_dft_r2c_1d(len, r, c, FFTW_ESTIMATE | FFTW_UNALIGNED);
    fft.inverse_plan_ = fftwf_plan_dft_c2r_1d(len, c, r, FFTW_ESTIMATE | FFTW_UNALIGNED);
  }
  if (fft.forward_plan_ == nullptr || fft.inverse_plan_ == nullptr) {
    return Error{"FFT planning failed"};
  }
  return fft;
}

RealFft::RealFft(RealFft&& other) noexcept
    : n_(other.n_), forward_plan_(other.forward_plan_), inverse_plan_(other.inverse_plan_) {
  other.forward_plan_ = nullptr;
  other.inverse_plan_ = nullptr;
}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
  if (this != &other) {
    release();
    n_ = other.n_;
    forward_plan_ = other.forward_plan_;
    inverse_plan_ = other.inverse_plan_;
    other.forward_plan_ = nullptr;
    other.inverse_plan_ = nullptr;
  }
  return *this;
}

RealFft::~RealFft() { release(); }

void RealFft::release() {
  if (forward_plan_ == nullptr && inverse_plan_ == nullptr) return;
  std::lock_guard<std::mutex> lock(planner_mutex());
  if (forward_plan_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  if (inverse_plan_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
  forward_plan_ = nullptr;
  inverse_plan_ = nullptr;
}

Status RealFft::forward(std::span<const float> input,
                        std::span<std::complex<float>> output) const {
  if (input.size() != n_ || output.size() != bins()) return Error{"FFT forward failed"};
  // r2c plans leave their input untouched.
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_plan_), const_cast<float*>(input.data()),
                        reinterpret_cast<fftwf_complex*>(output.data()));
  return {};
}

Status RealFft::inverse(std::span<std::complex<float>> input, std::span<float> output) const {
  if (input.size() != bins()) {
    return Error{"Error during fft_inverse: input has " + std::to_string(input.size()) +
                 " bins, expected " + std::to_string(bins())};
  }
  if (output.size() != n_) {
    return Error{"Error during fft_inverse: output has " + std::to_string(output.size()) +
                 " samples, expected " + std::to_string(n_)};
  }
  input[0].imag(0.0f);
  if (n_ % 2 == 0) input[n_ / 2].imag(0.0f);
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_plan_),
                        reinterpret_cast<fftwf_complex*>(input.data()), output.data());
  return {};
}

}  // namespace sieve
