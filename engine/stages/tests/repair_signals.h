#pragma once
// Generated test signals for the repair stages and their measures, shared by the stage tests
// and the rendering tests through the bundle: tones, noise, wind rumble, voiced syllables, a
// synthetic room, and band power and level over a stretch of samples. Deterministic (fixed
// seeds); plain functions for test code, no real-time concerns.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "engine/dsp/radix_fft.h"

namespace sorvex::test {

inline constexpr double kPi = std::numbers::pi;

inline std::vector<float> sine(size_t n, double hz, double fs, float amplitude, double phase = 0.0) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * kPi * hz * static_cast<double>(i) / fs + phase));
  return x;
}

// Uniform noise in [-level, level].
inline std::vector<float> noise(size_t n, float level, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-level, level);
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  return x;
}

// Gaussian noise through two one-pole low-passes at 150 Hz, scaled to an RMS of `level`: flat
// noise below 150 Hz, the rumble of wind on a microphone.
inline std::vector<float> rumble(size_t n, double fs, float level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const float k = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 150.0 / fs));
  float a = 0.0f, b = 0.0f;
  std::vector<float> x(n);
  double energy = 0.0;
  for (float& v : x) {
    a += k * (g(rng) - a);
    b += k * (a - b);
    v = b;
    energy += static_cast<double>(b) * b;
  }
  const float scale = level / static_cast<float>(std::sqrt(energy / static_cast<double>(n)));
  for (float& v : x) v *= scale;
  return x;
}

// Voiced syllables of 150 ms with 150 ms pauses: twelve harmonics of a pitch gliding from 120
// to 160 Hz under a half-sine envelope.
inline std::vector<float> syllables(double fs, double seconds, float level = 0.2f) {
  const size_t n = static_cast<size_t>(seconds * fs);
  std::vector<float> x(n, 0.0f);
  const size_t period = static_cast<size_t>(0.3 * fs), on = static_cast<size_t>(0.15 * fs);
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const size_t p = i % period;
    const double f0 = 120.0 + 40.0 * static_cast<double>(p) / static_cast<double>(on);
    phase += 2.0 * kPi * f0 / fs;
    if (p >= on) continue;
    const double env = std::sin(kPi * static_cast<double>(p) / static_cast<double>(on));
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    x[i] = static_cast<float>(level * env * v);
  }
  return x;
}

// x in a synthetic room: the direct sound plus a tail of Gaussian noise decaying by 60 dB in
// rt60 seconds, with `wet` times the direct sound's energy; convolved through one transform.
inline std::vector<float> room(const std::vector<float>& x, double fs, double rt60, double wet,
                               unsigned seed = 8) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const size_t taps = static_cast<size_t>(rt60 * fs);
  std::vector<double> h(taps);
  double energy = 0.0;
  for (size_t i = 1; i < taps; ++i) {
    h[i] = g(rng) * std::exp(-6.9 * static_cast<double>(i) / (rt60 * fs));
    energy += h[i] * h[i];
  }
  for (double& v : h) v *= std::sqrt(wet / energy);
  h[0] = 1.0;
  int k = 1;
  while ((size_t{1} << k) < x.size() + taps) ++k;
  dsp::RadixFft a(k), b(k);
  for (size_t i = 0; i < x.size(); ++i) a.data()[i] = x[i];
  for (size_t i = 0; i < taps; ++i) b.data()[i] = h[i];
  a.transform(false);
  b.transform(false);
  for (int i = 0; i < a.size(); ++i) a.data()[i] *= b.data()[i];
  a.transform(true);
  std::vector<float> y(x.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(a.data()[i].real());
  return y;
}

// Energy in the pauses of syllables() (the reverberant tail) over the energy in the syllables,
// from 1.5 s on; y is read `delay` samples late.
inline double tailRatio(const std::vector<float>& y, size_t delay, double fs) {
  const size_t period = static_cast<size_t>(0.3 * fs), on = static_cast<size_t>(0.15 * fs);
  double tail = 0.0, body = 0.0;
  for (size_t i = static_cast<size_t>(1.5 * fs); i + delay < y.size(); ++i) {
    const double v = y[i + delay];
    ((i % period) < on ? body : tail) += v * v;
  }
  return tail / body;
}

inline double rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

inline float peak(const std::vector<float>& x, size_t from, size_t to) {
  float p = 0.0f;
  for (size_t i = from; i < to; ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// Power of x[from, to) in the bins of [lo, hi) Hz, summed over Hann-windowed 2048-point DFTs.
inline double bandPower(const std::vector<float>& x, size_t from, size_t to, double fs, double lo,
                        double hi) {
  const int n = 2048;
  const int k0 = static_cast<int>(std::ceil(lo * n / fs));
  const int k1 = static_cast<int>(std::ceil(hi * n / fs));
  double total = 0.0;
  for (size_t start = from; start + n <= to; start += n) {
    for (int k = k0; k < k1; ++k) {
      std::complex<double> s = 0.0;
      for (int t = 0; t < n; ++t) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * t / n);
        s += w * static_cast<double>(x[start + static_cast<size_t>(t)]) * std::polar(1.0, -2.0 * kPi * k * t / n);
      }
      total += std::norm(s);
    }
  }
  return total;
}

// Power of x[from, to) in the octave bands [lo, 2 lo) for lo = first, 2 first, ... below top,
// with the bins of bandPower (a 2048-point transform, 2^order points), one transform per stretch.
inline std::vector<double> octavePowers(const std::vector<float>& x, size_t from, size_t to,
                                        double fs, double first, double top, int order = 11) {
  const int n = 1 << order;
  std::vector<double> power;
  for (double lo = first; lo < top; lo *= 2.0) power.push_back(0.0);
  dsp::RadixFft fft(order);
  for (size_t start = from; start + n <= to; start += n) {
    for (int t = 0; t < n; ++t) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * t / n);
      fft.data()[t] = w * static_cast<double>(x[start + static_cast<size_t>(t)]);
    }
    fft.transform(false);
    double lo = first;
    for (double& band : power) {
      const int k0 = static_cast<int>(std::ceil(lo * n / fs));
      const int k1 = std::min(static_cast<int>(std::ceil(2.0 * lo * n / fs)), n / 2 + 1);
      for (int k = k0; k < k1; ++k) band += std::norm(fft.data()[k]);
      lo *= 2.0;
    }
  }
  return power;
}

// x, sampled at `from` Hz, read at `to` Hz: band-limited interpolation (a Hann-windowed sinc of
// 64 taps at the lower rate, cut at 0.45 of it), through a table of the ratio's phases.
inline std::vector<float> resampled(const std::vector<float>& x, int from, int to) {
  if (from == to) return x;
  const int g = std::gcd(from, to), up = to / g, down = from / g;  // out m at in m * down / up
  constexpr int kHalf = 32;
  const double scale = std::min(1.0, static_cast<double>(to) / from);  // taps in input samples
  const int half = static_cast<int>(std::ceil(kHalf / scale));
  const double cut = 0.9 * scale;  // of the input's Nyquist
  std::vector<double> table(static_cast<size_t>(up) * 2 * half);
  for (int phase = 0; phase < up; ++phase) {
    const double frac = static_cast<double>(phase) / up;
    for (int t = -half + 1; t <= half; ++t) {
      const double d = t - frac, a = kPi * cut * d;
      const double sinc = d == 0.0 ? 1.0 : std::sin(a) / a;
      const double w = 0.5 + 0.5 * std::cos(kPi * d / half);
      table[static_cast<size_t>(phase * 2 * half + t + half - 1)] = cut * sinc * w;
    }
  }
  const size_t n = static_cast<size_t>(static_cast<double>(x.size()) * up / down);
  std::vector<float> y(n);
  for (size_t m = 0; m < n; ++m) {
    const int64_t pos = static_cast<int64_t>(m) * down;
    const int64_t base = pos / up;
    const double* c = &table[static_cast<size_t>(pos % up) * 2 * half];
    double sum = 0.0;
    for (int t = -half + 1; t <= half; ++t) {
      const int64_t i = base + t;
      if (i >= 0 && i < static_cast<int64_t>(x.size())) sum += c[t + half - 1] * x[static_cast<size_t>(i)];
    }
    y[m] = static_cast<float>(sum);
  }
  return y;
}

// Level in dB of the component at hz in x[from, to), by correlation with a sine and cosine
// over the whole stretch (exact for a steady tone whose cycles fit the stretch).
inline double toneLevelDb(const std::vector<float>& x, size_t from, size_t to, double fs, double hz) {
  double i = 0.0, q = 0.0;
  for (size_t t = from; t < to; ++t) {
    const double a = 2.0 * kPi * hz * static_cast<double>(t) / fs;
    i += x[t] * std::cos(a);
    q += x[t] * std::sin(a);
  }
  const double n = static_cast<double>(to - from);
  return 10.0 * std::log10((i * i + q * q) * 4.0 / (n * n) + 1e-30);
}

}  // namespace sorvex::test
