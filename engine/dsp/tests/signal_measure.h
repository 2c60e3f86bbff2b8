#pragma once
// Test signals and measurements shared by the DSP, stage and render tests: sines, peaks, the
// 4x-oversampled peak and the level of one frequency in a stretch of signal.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace sorvex::test {

inline double toDb(double linear) { return 20.0 * std::log10(std::max(linear, 1e-30)); }
inline double fromDb(double db) { return std::pow(10.0, db / 20.0); }

// amplitude x sin(2 pi f n / fs + phase) for n = 0 ... frames - 1.
inline std::vector<float> sine(size_t frames, double fs, double f, double amplitude,
                               double phase = 0.0) {
  std::vector<float> x(frames);
  for (size_t n = 0; n < frames; ++n)
    x[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * f * n / fs + phase));
  return x;
}

// White noise low-passed at cutoff x fs by a 127-tap Blackman-windowed sinc and scaled so that
// its largest sample is 1.0: full-scale noise whose peaks between samples go above 1.0.
inline std::vector<float> bandLimitedNoise(size_t frames, unsigned seed, double cutoff) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  constexpr int half = 63;
  std::vector<double> white(frames + 2 * half);
  for (double& v : white) v = u(rng);
  std::vector<double> taps(2 * half + 1);
  for (int m = -half; m <= half; ++m) {
    const double sinc = m == 0 ? 2.0 * cutoff : std::sin(2 * std::numbers::pi * cutoff * m) / (std::numbers::pi * m);
    const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * m / half) + 0.08 * std::cos(2 * std::numbers::pi * m / half);
    taps[m + half] = sinc * w;
  }
  std::vector<double> y(frames);
  double peak = 0.0;
  for (size_t n = 0; n < frames; ++n) {
    double acc = 0.0;
    for (int k = 0; k <= 2 * half; ++k) acc += taps[k] * white[n + k];
    y[n] = acc;
    peak = std::max(peak, std::fabs(acc));
  }
  std::vector<float> x(frames);
  for (size_t n = 0; n < frames; ++n) x[n] = static_cast<float>(y[n] / peak);
  return x;
}

// The largest magnitude over [from, to).
inline double samplePeak(const std::vector<float>& x, size_t from = 0, size_t to = ~size_t{0}) {
  double p = 0.0;
  for (size_t n = from; n < std::min(to, x.size()); ++n) p = std::max(p, std::fabs(double(x[n])));
  return p;
}

// The peak of the signal oversampled 4x by a 129-tap Blackman-windowed sinc, over [from, to).
inline double truePeak4x(const std::vector<float>& x, size_t from = 0, size_t to = ~size_t{0}) {
  constexpr int half = 64;
  double taps[3][2 * half + 1];
  for (int j = 1; j <= 3; ++j) {
    for (int m = -half; m <= half; ++m) {
      const double t = m - j / 4.0;  // the sample m relative to the point j/4 after sample 0
      const double sinc = std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double u = (m + half) / double(2 * half);
      const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) +
                       0.08 * std::cos(4 * std::numbers::pi * u);
      taps[j - 1][m + half] = sinc * w;
    }
  }
  double p = samplePeak(x, from, to);
  const size_t end = std::min(to, x.size());
  for (size_t n = std::max<size_t>(from, half); n + half < end; ++n) {
    for (int j = 0; j < 3; ++j) {
      double y = 0.0;
      for (int m = -half; m <= half; ++m) y += taps[j][m + half] * x[n + m];
      p = std::max(p, std::fabs(y));
    }
  }
  return p;
}

// The amplitude of frequency f in x over [from, to), by projection on sine and cosine; the
// stretch should hold whole periods.
inline double toneAmplitude(const std::vector<float>& x, double fs, double f, size_t from,
                            size_t to) {
  double s = 0.0, c = 0.0;
  for (size_t n = from; n < to; ++n) {
    const double a = 2.0 * std::numbers::pi * f * n / fs;
    s += x[n] * std::sin(a);
    c += x[n] * std::cos(a);
  }
  const double count = static_cast<double>(to - from);
  return 2.0 * std::sqrt(s * s + c * c) / count;
}

}  // namespace sorvex::test
