#pragma once
// One-pole smoothing shared by the chain and its stages: v += c * (target - v) once per sample,
// with c = 1 - exp(-1 / (tau * fs)); and the linear glides of the switches.

#include <bit>
#include <cmath>
#include <cstdint>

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

// One smoothing step toward target that arrives: a one-pole stalls short of its target once
// its step rounds away (about 1.4e-5 below 1 at 48 kHz with 10 ms), so a step that leaves the
// value as it was puts it on the target. A crossfade weight then ends exactly at 0 or 1.
inline void smoothTowardArriving(float& value, float target, float coefficient) {
  if (value == target) return;  // most samples: the crossfades rest far more than they move
  const float before = value;
  value += coefficient * (target - value);
  if (value == before) value = target;
}

// n smoothing steps toward target, each as smoothToward takes it. A value that holds the
// target's value is left as it is (each further step would add coefficient x 0 to it), so the
// steps stop there.
inline void smoothTowardTimes(float& value, float target, float coefficient, int n) {
  float v = value;
  for (int k = 0; k < n && v != target; ++k) v += coefficient * (target - v);
  value = v;
}

// A one-pole fade toward 0 stalls a little above the smallest normal float, where its step
// c x v flushes to 0; below 1e-30 (-600 dB) this ends it at exactly 0.
inline void settleToZero(float& v) {
  if (std::fabs(v) < 1e-30f) v = 0.0f;
}

// A linear glide toward target by at most step (> 0), ending exactly on it: the switches' 10 ms
// crossfades. Once the value holds the target's very bits a step would give them again, so the
// two library calls are skipped then (most samples: the glides rest far more than they move).
inline void rampToward(float& value, float target, float step) {
  if (std::bit_cast<uint32_t>(value) == std::bit_cast<uint32_t>(target)) return;
  value = value < target ? std::fmin(target, value + step) : std::fmax(target, value - step);
}

// The step of a linear glide that takes `seconds` from 0 to 1 at sampleRate.
inline float rampStep(double seconds, double sampleRate) {
  const double samples = seconds * sampleRate;
  return samples > 1.0 ? static_cast<float>(1.0 / samples) : 1.0f;
}

// Nearest integer, halves away from zero.
inline long long roundHalfAway(double x) { return static_cast<long long>(std::llround(x)); }

}  // namespace sorvex::dsp
