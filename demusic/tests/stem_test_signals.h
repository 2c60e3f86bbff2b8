#pragma once
// Stems and inputs made for the De-music tests: music-like stereo signals (a few tones over
// noise) from a seed, so that a stretch of the stem is found in one place only.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "demusic/music_stem.h"
#include "demusic/stem_file.h"

namespace sorvex::test {

// Interleaved stereo: tones that drift in level plus coloured noise.
inline std::vector<float> musicLike(uint64_t frames, double rate, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<double> freq(80.0, 3000.0);
  const double f1 = freq(rng), f2 = freq(rng), f3 = freq(rng);
  std::vector<float> out(2 * frames);
  float lowL = 0.0f, lowR = 0.0f;
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = i / rate;
    const double tones = 0.3 * std::sin(2 * M_PI * f1 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t)) +
                         0.2 * std::sin(2 * M_PI * f2 * t + 1.0) + 0.1 * std::sin(2 * M_PI * f3 * t);
    lowL += 0.3f * (noise(rng) - lowL);
    lowR += 0.3f * (noise(rng) - lowR);
    out[2 * i] = static_cast<float>(tones) + 0.2f * lowL;
    out[2 * i + 1] = static_cast<float>(0.8 * tones) + 0.2f * lowR;
  }
  return out;
}

// A stem whose plane A is musicLike and plane B a quieter copy of it, with its overview.
inline std::shared_ptr<MusicStem> makeStem(uint64_t frames, uint32_t rate, uint32_t seed) {
  auto stem = std::make_shared<MusicStem>();
  stem->sampleRate = rate;
  stem->frames = frames;
  stem->planeA = musicLike(frames, rate, seed);
  stem->planeB = stem->planeA;
  for (float& x : stem->planeB) x *= 0.5f;
  buildStemOverview(*stem);
  return stem;
}

}  // namespace sorvex::test
