#pragma once
// Test helper: runs a SpectralShifter over whole channels in blocks, as the timbre stage does.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "engine/dsp/formant_shifter.h"

namespace sorvex::dsp::test {

using Channels = std::vector<std::vector<float>>;

// Processes samples [from, to) of `in` (at most 8 channels) into `out` in blocks of `block`
// samples (to - from a multiple of it). Allocates nothing.
inline void runBlocks(SpectralShifter& shifter, const Channels& in, Channels& out, size_t from,
                      size_t to, int block = 128) {
  std::array<const float*, 8> ip{};
  std::array<float*, 8> op{};
  for (size_t t = from; t < to; t += block) {
    for (size_t c = 0; c < in.size(); ++c) {
      ip[c] = in[c].data() + t;
      op[c] = out[c].data() + t;
    }
    shifter.process(ip.data(), block, op.data(), block);
  }
}

// Hands samples [from, to) of `in` to skip in blocks of `block` samples.
inline void skipBlocks(SpectralShifter& shifter, const Channels& in, size_t from, size_t to,
                       int block = 128) {
  std::array<const float*, 8> ip{};
  for (size_t t = from; t < to; t += block) {
    for (size_t c = 0; c < in.size(); ++c) ip[c] = in[c].data() + t;
    shifter.skip(ip.data(), block);
  }
}

// A 200 Hz sawtooth-like harmonic series at 48 kHz with a resonance around 1.2 kHz, and a
// quieter, differently coloured copy on the second channel.
inline Channels voicedPair(size_t n, double fs = 48000.0) {
  Channels x(2, std::vector<float>(n));
  const double f0 = 200.0;
  for (int h = 1; f0 * h < 0.45 * fs; ++h) {
    const double f = f0 * h;
    const double formant = 1.0 / (1.0 + std::pow((f - 1200.0) / 300.0, 2.0));
    const double a = (0.3 / h) * (0.2 + formant);
    for (size_t t = 0; t < n; ++t) {
      const double ph = 6.283185307179586 * f * t / fs;
      x[0][t] += static_cast<float>(a * std::sin(ph));
      x[1][t] += static_cast<float>(0.5 * a * std::sin(ph + 0.3 * h) / (1.0 + 0.01 * h));
    }
  }
  return x;
}

}  // namespace sorvex::dsp::test
