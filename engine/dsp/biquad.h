#pragma once
// Second-order filter sections for the tone stages: one biquad record in transposed direct
// form II with double-precision coefficients and states, and the designs of the shelves, the
// peak and the cuts. These designs are the single source of the tone curves, for the chain and
// for the editor's private instances alike.
//
// Threads: plain values; each instance belongs to one thread. Invariant: a0 is normalised to 1,
// and a reset biquad (b0 = 1, everything else 0) passes its input through unchanged.

#include <cmath>
#include <numbers>

namespace sorvex::dsp {

// The five normalised coefficients of one section.
struct BiquadCoefficients {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct Biquad {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double s1 = 0.0, s2 = 0.0;

  // Back to the pass-through section with empty memory.
  void reset() { *this = Biquad{}; }
  void clearState() { s1 = s2 = 0.0; }
  // Takes a new design and keeps the memory, so a redesign does not click.
  void setCoefficients(const BiquadCoefficients& c) {
    b0 = c.b0;
    b1 = c.b1;
    b2 = c.b2;
    a1 = c.a1;
    a2 = c.a2;
  }
  BiquadCoefficients coefficients() const { return {b0, b1, b2, a1, a2}; }

  double process(double x) {
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

// The angular frequency of f0 at fs with f0 limited to at most 0.4 fs.
inline double limitedOmega(double f0, double fs) {
  const double f = f0 < 0.4 * fs ? f0 : 0.4 * fs;
  return 2.0 * std::numbers::pi * f / fs;
}

// Low shelf of gainDb at f0, shelf slope 1.
inline BiquadCoefficients lowShelf(double f0, double gainDb, double fs) {
  const double A = std::pow(10.0, gainDb / 40.0);
  const double w = limitedOmega(f0, fs), cw = std::cos(w);
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double k = 2.0 * std::sqrt(A) * alpha;
  const double a0 = (A + 1.0) + (A - 1.0) * cw + k;
  return {A * ((A + 1.0) - (A - 1.0) * cw + k) / a0, 2.0 * A * ((A - 1.0) - (A + 1.0) * cw) / a0,
          A * ((A + 1.0) - (A - 1.0) * cw - k) / a0, -2.0 * ((A - 1.0) + (A + 1.0) * cw) / a0,
          ((A + 1.0) + (A - 1.0) * cw - k) / a0};
}

// Peak of gainDb at f0 with Q = 0.8.
inline BiquadCoefficients peak(double f0, double gainDb, double fs) {
  const double A = std::pow(10.0, gainDb / 40.0);
  const double w = limitedOmega(f0, fs), cw = std::cos(w);
  const double alpha = std::sin(w) / 1.6;
  const double a0 = 1.0 + alpha / A;
  return {(1.0 + alpha * A) / a0, -2.0 * cw / a0, (1.0 - alpha * A) / a0, -2.0 * cw / a0,
          (1.0 - alpha / A) / a0};
}

// High shelf of gainDb at f0, shelf slope 1.
inline BiquadCoefficients highShelf(double f0, double gainDb, double fs) {
  const double A = std::pow(10.0, gainDb / 40.0);
  const double w = limitedOmega(f0, fs), cw = std::cos(w);
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double k = 2.0 * std::sqrt(A) * alpha;
  const double a0 = (A + 1.0) - (A - 1.0) * cw + k;
  return {A * ((A + 1.0) + (A - 1.0) * cw + k) / a0, -2.0 * A * ((A - 1.0) + (A + 1.0) * cw) / a0,
          A * ((A + 1.0) + (A - 1.0) * cw - k) / a0, 2.0 * ((A - 1.0) - (A + 1.0) * cw) / a0,
          ((A + 1.0) - (A - 1.0) * cw - k) / a0};
}

// Second-order Butterworth high-pass (Q = 1/sqrt 2) with its corner at f0.
inline BiquadCoefficients highPass(double f0, double fs) {
  const double w = limitedOmega(f0, fs), cw = std::cos(w);
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  const double b = (1.0 + cw) / 2.0 / a0;
  return {b, -(1.0 + cw) / a0, b, -2.0 * cw / a0, (1.0 - alpha) / a0};
}

// Second-order Butterworth low-pass (Q = 1/sqrt 2) with its corner at f0.
inline BiquadCoefficients lowPass(double f0, double fs) {
  const double w = limitedOmega(f0, fs), cw = std::cos(w);
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  const double b = (1.0 - cw) / 2.0 / a0;
  return {b, (1.0 - cw) / a0, b, -2.0 * cw / a0, (1.0 - alpha) / a0};
}

}  // namespace sorvex::dsp
