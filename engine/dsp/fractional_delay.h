#pragma once
// A fixed fractional delay read from samples already held in a history: a Kaiser-windowed sinc
// of 64 taps, flat within 0.005 dB up to 0.4535 of the sample rate (20 kHz at 44.1 kHz) for any
// fraction, with no delay beyond the one it reads. Linear interpolation between two neighbours
// would be a low-pass (-3 dB at 20 kHz for a fraction near 0.16 at 44.1 kHz).
//
// Threads: design() allocates nothing but is meant for the control thread (it evaluates Bessel
// functions); apply() is real-time safe and a pure function of the taps and the samples.
// Invariant: the taps sum to 1 (DC passes at unity); a zero fraction is a whole delay, which the
// caller reads as it is (bit for bit).

#include <algorithm>
#include <array>
#include <cmath>

namespace sorvex::dsp {

class FractionalDelay {
 public:
  static constexpr int kHalf = 32;  // taps on each side of the fractional position
  static constexpr int kTaps = 2 * kHalf;

  // The delay is `whole + fraction` samples back, fraction in [0, 1).
  void design(double fraction) {
    fraction_ = fraction > 0.0 && fraction < 1.0 ? fraction : 0.0;
    if (fraction_ == 0.0) return;
    constexpr double kBeta = 8.0;
    std::array<double, kTaps> taps{};
    double sum = 0.0;
    for (int i = 0; i < kTaps; ++i) {
      const double t = static_cast<double>(firstBack() + i) - fraction_;  // from the position
      const double x = t / kHalf;
      const double window =
          besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - x * x))) / besselI0(kBeta);
      const double sinc = std::sin(kPi * t) / (kPi * t);  // t is never 0: the fraction is not
      taps[i] = sinc * window;
      sum += taps[i];
    }
    for (int i = 0; i < kTaps; ++i) taps_[i] = static_cast<float>(taps[i] / sum);
  }

  bool whole() const { return fraction_ == 0.0; }

  // Offset, from the whole part of the delay, of the newest sample the taps read (negative: it
  // is newer than the whole delay). The oldest lies kTaps - 1 further back.
  static constexpr int firstBack() { return -(kHalf - 1); }

  // The delayed sample from the kTaps samples x[i] that lie `whole + firstBack() + i` samples
  // behind the current one (newest first). Not for a whole delay, which is read as it is.
  float apply(const float* x) const {
    float acc[8] = {};  // eight running sums, so that the loop vectorises
    for (int i = 0; i < kTaps; i += 8) {
      for (int j = 0; j < 8; ++j) acc[j] += taps_[i + j] * x[i + j];
    }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  }

 private:
  static constexpr double kPi = 3.14159265358979323846;

  // The modified Bessel function of the first kind, order 0, by its power series.
  static double besselI0(double x) {
    double term = 1.0, sum = 1.0;
    const double q = 0.25 * x * x;
    for (int k = 1; k < 64 && term > 1e-17 * sum; ++k) {
      term *= q / (static_cast<double>(k) * k);
      sum += term;
    }
    return sum;
  }

  double fraction_ = 0.0;
  std::array<float, kTaps> taps_{};
};

}  // namespace sorvex::dsp
