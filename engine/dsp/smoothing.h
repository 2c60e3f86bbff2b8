#pragma once
// One-pole smoothing shared by the chain and its stages: v += c * (target - v) once per sample,
// with c = 1 - exp(-1 / (tau * fs)).

#include <cmath>

namespace sorvex::dsp {

// The per-sample coefficient of a one-pole smoother with time constant tauSeconds at
// sampleRate, stored in single precision as the stages use it.
inline float onePoleCoefficient(double tauSeconds, double sampleRate) {
  return static_cast<float>(1.0 - std::exp(-1.0 / (tauSeconds * sampleRate)));
}

// One smoothing step toward target.
inline void smoothToward(float& value, float target, float coefficient) {
  value += coefficient * (target - value);
}

// A one-pole fade toward 0 stalls a little above the smallest normal float, where its step
// c x v flushes to 0; below 1e-30 (-600 dB) this ends it at exactly 0.
inline void settleToZero(float& v) {
  if (std::fabs(v) < 1e-30f) v = 0.0f;
}

// Nearest integer, halves away from zero.
inline long long roundHalfAway(double x) { return static_cast<long long>(std::llround(x)); }

}  // namespace sorvex::dsp
