#pragma once
// The hyperbolic tangent of a float, worked out in double precision without a library call and
// rounded once: the saturators' per-sample tanh. The library's tanhf spends most of a sample's
// saturation time in its own expm1f call; this form is a handful of multiplies and one divide,
// and two calls side by side (left, right) overlap in the processor.
//
// Any thread; a pure function, no state. Invariants: the double result is within about 1e-12 of
// tanh(x) relatively, so the float returned is the correctly rounded tanh except within a hair of
// a rounding midpoint; the library's tanhf is itself up to two units in the last place off that,
// so the two differ by at most two units (about 1e-7 of the value) on some samples; odd
// (tanh(-x) = -tanh(x), signed zeros kept); exactly +-1 from |x| = 20 on; NaN in, NaN out.

#include <bit>
#include <cmath>
#include <cstdint>

namespace sorvex::dsp {

// exp(y) for y in [-40, 0]: y = m ln 2 + r with |r| <= ln 2 / 2, a Taylor polynomial of degree
// 12 in r (truncation below 1e-16 relative), times 2^m built in the exponent bits.
inline double expNonPositive(double y) {
  constexpr double kInvLn2 = 1.4426950408889634;
  constexpr double kLn2High = 0.6931471803691238;  // ln 2 to 33 bits: m * kLn2High is exact
  constexpr double kLn2Low = 1.9082149292705877e-10;
  constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds to an integer
  const double shifted = y * kInvLn2 + kRound;
  const double m = shifted - kRound;
  const double r = (y - m * kLn2High) - m * kLn2Low;
  double p = 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const int64_t exponent = static_cast<int64_t>(m) + 1023;  // m >= -58: a normal power of two
  return p * std::bit_cast<double>(static_cast<uint64_t>(exponent) << 52);
}

inline float tanhFloat(float x) {
  const double a = std::fabs(static_cast<double>(x));
  if (!(a < 20.0)) return std::isnan(x) ? x : std::copysign(1.0f, x);
  double t;
  if (a < 0x1p-10) {
    // Near 0 the series, so that 1 - e below loses nothing to cancellation; its next term,
    // 17 a^7 / 315, is below 1e-18 of the value.
    const double a2 = a * a;
    t = a + a * a2 * (-1.0 / 3.0 + a2 * (2.0 / 15.0));
  } else {
    const double e = expNonPositive(-2.0 * a);
    t = (1.0 - e) / (1.0 + e);
  }
  return std::copysign(static_cast<float>(t), x);
}

}  // namespace sorvex::dsp
