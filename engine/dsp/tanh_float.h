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

// exp(y) - 1 for y in [-40, 0]: y = m ln 2 + r with |r| <= ln 2 / 2, exp(r) - 1 = r + r^2 P(r)
// with P the Taylor polynomial of degree 10 (truncation below 2e-16 relative), then
// 2^m (exp(r) - 1) + (2^m - 1), with 2^m built in the exponent bits. Near 0 (m = 0) this is
// r + r^2 P(r) itself, so it keeps its relative accuracy down to the smallest arguments.
//
// V is double, or two doubles in the lanes of one register (with Bits the matching unsigned
// integers): each lane takes the scalar's very steps.
template <typename V, typename Bits>
inline V expm1NonPositiveLanes(V y) {
  constexpr double kInvLn2 = 1.4426950408889634;
  constexpr double kLn2High = 0.6931471803691238;  // ln 2 to 32 bits: m * kLn2High is exact
  constexpr double kLn2Low = 1.9082149292705877e-10;
  constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds to an integer
  const V rounded = y * kInvLn2 + kRound;  // its low mantissa bits hold m (two's complement)
  const V m = rounded - kRound;
  const V r = (y - m * kLn2High) - m * kLn2Low;
  // P by Estrin's scheme (pairs, then pairs of pairs): the same terms with a third of Horner's
  // chain of dependent steps, since the saturator's sample waits on it.
  const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const V p01 = 1.0 / 2.0 + r * (1.0 / 6.0), p23 = 1.0 / 24.0 + r * (1.0 / 120.0);
  const V p45 = 1.0 / 720.0 + r * (1.0 / 5040.0), p67 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const V p89 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
  constexpr double p10 = 1.0 / 479001600.0;
  const V p0to3 = p01 + r2 * p23, p4to7 = p45 + r2 * p67, p8to10 = p89 + r2 * p10;
  const V q = r + r2 * ((p0to3 + r4 * p4to7) + r8 * p8to10);
  // 2^m from m's bits (m >= -58: a normal power of two): the exponent field m + 1023.
  const V scale = std::bit_cast<V>((std::bit_cast<Bits>(rounded) + 1023u) << 52);
  return scale * q + (scale - 1.0);
}

inline double expm1NonPositive(double y) { return expm1NonPositiveLanes<double, uint64_t>(y); }

inline float tanhFloat(float x) {
  const double a = std::fabs(static_cast<double>(x));
  if (!(a < 20.0)) return std::isnan(x) ? x : std::copysign(1.0f, x);
  // tanh a = (1 - e^-2a) / (1 + e^-2a), with e^-2a - 1 worked out as it is, not from e^-2a.
  const double em1 = expm1NonPositive(-2.0 * a);
  return std::copysign(static_cast<float>(-em1 / (2.0 + em1)), x);
}

// tanhFloat of both values of a pair, in place: the two in the lanes of one register, for the
// saturators that run the left and right channels side by side. The same results to the bit.
inline void tanhFloatPair(float& x0, float& x1) {
  typedef double Lanes __attribute__((vector_size(16)));
  typedef uint64_t Bits __attribute__((vector_size(16)));
  const double a0 = std::fabs(static_cast<double>(x0)), a1 = std::fabs(static_cast<double>(x1));
  if (!(a0 < 20.0) || !(a1 < 20.0)) {  // an end value or NaN: one at a time
    x0 = tanhFloat(x0);
    x1 = tanhFloat(x1);
    return;
  }
  const Lanes em1 = expm1NonPositiveLanes<Lanes, Bits>(Lanes{-2.0 * a0, -2.0 * a1});
  const Lanes t = -em1 / (2.0 + em1);
  x0 = std::copysign(static_cast<float>(t[0]), x0);
  x1 = std::copysign(static_cast<float>(t[1]), x1);
}

}  // namespace sorvex::dsp
