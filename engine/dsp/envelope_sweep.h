#pragma once
// The spectral shifter's envelope sweeps: e = max(e c, x[k]) (a peak hold that decays by c per
// bin) or e = min(e c, x[k]) (a floor that grows by c), written back into x bin by bin, forward
// or backward. One sweep is a chain of dependent multiplies and compares; sweepChunked gives the
// same bits several times faster by running eight stretches of the array at once.
//
// Why the chunks give the same bits: with f(v) = v c rounded, f is monotone, so
// f(max(a, b)) = max(f(a), f(b)) exactly (likewise min). A stretch swept from the identity (0 for
// max, +infinity for min) therefore differs from the true sweep only where the chain carried in
// from before it, f(f(...f(carry))), still wins; once it loses at one bin it loses at every later
// bin of the stretch. The carry is pushed in stretch by stretch until it loses.
//
// Any thread; pure functions on the caller's array, no allocation. Preconditions of
// sweepChunked (checked by sweepsChunkable): every x[k] finite and >= 0, c finite and >= 0, the
// carry finite and >= 0 or (min) +infinity; the caller falls back to sweepSerial otherwise, so
// NaNs travel as they always did.

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvex::dsp {

enum class SweepKind { kDecayingMax, kGrowingMin };

// The bin-by-bin reference. Returns the last value written (the carry of the next sweep).
inline float sweepSerial(float* x, int n, float c, float e, bool forward, SweepKind kind) {
  for (int i = 0; i < n; ++i) {
    const int k = forward ? i : n - 1 - i;
    x[k] = e = kind == SweepKind::kDecayingMax ? std::max(e * c, x[k]) : std::min(e * c, x[k]);
  }
  return e;
}

// True when the arguments meet sweepChunked's preconditions (a growing floor also needs c > 0,
// or infinity times c would be NaN).
inline bool sweepsChunkable(const float* x, int n, float c, SweepKind kind) {
  if (!(c >= 0.0f && std::isfinite(c))) return false;
  if (kind == SweepKind::kGrowingMin && !(c > 0.0f)) return false;
  bool ok = true;
  for (int k = 0; k < n; ++k) ok &= x[k] >= 0.0f && x[k] <= std::numeric_limits<float>::max();
  return ok;
}

// Same results as sweepSerial under the preconditions above.
inline float sweepChunked(float* x, int n, float c, float e, bool forward, SweepKind kind) {
  constexpr int kChunks = 8;
  const int length = n / kChunks;
  if (length < 4) return sweepSerial(x, n, c, e, forward, kind);
  const bool isMax = kind == SweepKind::kDecayingMax;
  const auto pick = [isMax](float carried, float v) {
    return isMax ? std::max(carried, v) : std::min(carried, v);
  };
  float* const base = forward ? x : x + (n - 1);
  const int step = forward ? 1 : -1;
  const auto at = [base, step](int i) -> float& { return base[i * step]; };
  // 1. Every stretch from the identity (the first from the true carry), eight chains at once.
  //    The last stretch also takes the n % 8 bins past the others.
  float chain[kChunks];
  chain[0] = e;
  for (int j = 1; j < kChunks; ++j) chain[j] = isMax ? 0.0f : std::numeric_limits<float>::infinity();
  for (int t = 0; t < length; ++t) {
    for (int j = 0; j < kChunks; ++j) {
      float& v = at(j * length + t);
      v = chain[j] = pick(chain[j] * c, v);
    }
  }
  for (int i = kChunks * length; i < n; ++i) at(i) = chain[kChunks - 1] = pick(chain[kChunks - 1] * c, at(i));
  // 2. The carry of each stretch pushed into the next until the stretch's own value wins.
  float carry = chain[0];
  for (int j = 1; j < kChunks; ++j) {
    const int begin = j * length, end = j == kChunks - 1 ? n : begin + length;
    float g = carry;
    int i = begin;
    for (; i < end; ++i) {
      g *= c;
      float& v = at(i);
      if (isMax ? !(g > v) : !(g < v)) break;  // from here on the stretch's values stand
      v = g;
    }
    carry = at(end - 1);
  }
  return carry;
}

}  // namespace sorvex::dsp
