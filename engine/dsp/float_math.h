#pragma once
// Per-sample functions of a float, worked out in double precision without a library call and
// rounded once: tanh for the saturators, 10^x and log10 for the leveler's decibels. The library's
// float forms cost a call each (tanhf most, through its own expm1f); these are a few multiplies
// and one divide, and two calls side by side (left, right) overlap in the processor.
//
// Any thread; pure functions, no state. Invariants: each double result is within about 1e-12
// of the true value relatively, so the float returned is the correctly rounded value except
// within a hair of a rounding midpoint. The library's tanhf and log10f are up to two units in
// the last place off that, its powf up to one, so on some samples the two differ by that much
// (about 1e-7 of the value). tanh is odd (signed zeros kept), exactly +-1 from |x| = 20 on;
// NaN in, NaN out; exp10Float gives +infinity past the float range and +0 below it;
// log10Float hands anything but a positive finite value to the library.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace sorvex::dsp {

// exp(y) = 2^m (1 + q) for y in [-105, 89] (the arguments these functions pass): y = m ln 2 + r
// with |r| <= ln 2 / 2, q = exp(r) - 1 = r + r^2 P(r) with P the Taylor polynomial of degree 10
// (truncation below 2e-16 relative), and 2^m built in the exponent bits.
struct ExpParts {
  double scale;  // 2^m
  double q;      // exp(r) - 1
};

inline ExpParts expParts(double y) {
  constexpr double kInvLn2 = 1.4426950408889634;
  constexpr double kLn2High = 0.6931471803691238;  // ln 2 to 32 bits: m * kLn2High is exact
  constexpr double kLn2Low = 1.9082149292705877e-10;
  constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds to an integer
  const double m = (y * kInvLn2 + kRound) - kRound;
  const double r = (y - m * kLn2High) - m * kLn2Low;
  // P by Estrin's scheme (pairs, then pairs of pairs): the same terms with a third of Horner's
  // chain of dependent steps, since the sample waits on it.
  const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const double p01 = 1.0 / 2.0 + r * (1.0 / 6.0), p23 = 1.0 / 24.0 + r * (1.0 / 120.0);
  const double p45 = 1.0 / 720.0 + r * (1.0 / 5040.0), p67 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const double p89 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0), p10 = 1.0 / 479001600.0;
  const double p0to3 = p01 + r2 * p23, p4to7 = p45 + r2 * p67, p8to10 = p89 + r2 * p10;
  const double q = r + r2 * ((p0to3 + r4 * p4to7) + r8 * p8to10);
  const int64_t exponent = static_cast<int64_t>(m) + 1023;  // |m| <= 152: a normal power of two
  return {std::bit_cast<double>(static_cast<uint64_t>(exponent) << 52), q};
}

// exp(y) - 1 as 2^m q + (2^m - 1): near 0 (m = 0) this is q itself, so it keeps its relative
// accuracy down to the smallest arguments.
inline double expm1Near(double y) {
  const ExpParts e = expParts(y);
  return e.scale * e.q + (e.scale - 1.0);
}

inline double expNear(double y) {
  const ExpParts e = expParts(y);
  return e.scale + e.scale * e.q;
}

inline float tanhFloat(float x) {
  const double a = std::fabs(static_cast<double>(x));
  if (!(a < 20.0)) return std::isnan(x) ? x : std::copysign(1.0f, x);
  // tanh a = (1 - e^-2a) / (1 + e^-2a), with e^-2a - 1 worked out as it is, not from e^-2a.
  const double em1 = expm1Near(-2.0 * a);
  return std::copysign(static_cast<float>(-em1 / (2.0 + em1)), x);
}

// 10^v, as std::pow(10.0f, v).
inline float exp10Float(float v) {
  constexpr double kLn10 = 2.302585092994046;
  const double y = static_cast<double>(v) * kLn10;
  if (y > 89.0) return std::numeric_limits<float>::infinity();  // past FLT_MAX
  if (y < -105.0) return 0.0f;                                    // below the smallest float
  if (std::isnan(y)) return v;
  return static_cast<float>(expNear(y));
}

// log10 x, as std::log10(float): x = 2^e m with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with
// s = (m - 1) / (m + 1), |s| < 0.172, by its series to s^19 (truncation below 1e-15 relative).
inline float log10Float(float x) {
  if (!(x > 0.0f) || !(x <= std::numeric_limits<float>::max())) return std::log10(x);
  constexpr double kLn2 = 0.6931471805599453, kInvLn10 = 0.4342944819032518;
  constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;
  const uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(x));  // normal as a double
  int64_t e = static_cast<int64_t>(bits >> 52) - 1023;
  double m = std::bit_cast<double>((bits & kMantissa) | (uint64_t{1023} << 52));  // [1, 2)
  if (m > 1.4142135623730951) {
    m *= 0.5;
    ++e;
  }
  const double s = (m - 1.0) / (m + 1.0), s2 = s * s, s4 = s2 * s2, s8 = s4 * s4;
  const double q01 = 1.0 / 3.0 + s2 * (1.0 / 5.0), q23 = 1.0 / 7.0 + s2 * (1.0 / 9.0);
  const double q45 = 1.0 / 11.0 + s2 * (1.0 / 13.0), q67 = 1.0 / 15.0 + s2 * (1.0 / 17.0);
  const double q8 = 1.0 / 19.0;
  const double series = (q01 + s4 * q23) + s8 * ((q45 + s4 * q67) + s8 * q8);
  const double lnM = 2.0 * s + 2.0 * s * s2 * series;
  return static_cast<float>((static_cast<double>(e) * kLn2 + lnM) * kInvLn10);
}

}  // namespace sorvex::dsp
