#pragma once
// Plain single-precision complex products for the spectral hot loops. std::complex<float>'s
// operator* checks for infinities through a library call on every product; these are the
// textbook formulas, inlined. Any thread; no state.

#include <complex>

namespace sorvex::dsp {

inline std::complex<float> cmul(std::complex<float> a, std::complex<float> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a x conj(b)
inline std::complex<float> cmulConj(std::complex<float> a, std::complex<float> b) {
  return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

// |a|^2
inline float cnorm(std::complex<float> a) { return a.real() * a.real() + a.imag() * a.imag(); }

}  // namespace sorvex::dsp
