#pragma once
// Non-finite values (NaN, infinities) replaced by 0: at the plug-in's entry, where the library's
// frames come back, and wherever a stage's state must not keep one. Pure functions, any thread;
// one select per sample, no branch.

#include <cmath>
#include <limits>

namespace sorvex::dsp {

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }
inline double finiteOrZero(double x) { return std::isfinite(x) ? x : 0.0; }

// Replaces every non-finite sample of samples[0..n) by 0.
template <typename T>
void zeroNonFinite(T* samples, int n) {
  for (int i = 0; i < n; ++i) samples[i] = finiteOrZero(samples[i]);
}

// True when every sample of samples[0..n) is finite.
template <typename T>
bool allFinite(const T* samples, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

// True when every sample of both a[0..n) and b[0..n) is finite: a reduction with no early
// exit, so that it runs in vector lanes (the check before a run takes a stage's array path).
inline bool allFinitePairs(const float* a, const float* b, int n) {
  constexpr float kMax = std::numeric_limits<float>::max();
  int finite = 1;
  for (int i = 0; i < n; ++i) {
    finite &= static_cast<int>(std::fabs(a[i]) <= kMax) & static_cast<int>(std::fabs(b[i]) <= kMax);
  }
  return finite != 0;
}

}  // namespace sorvex::dsp
