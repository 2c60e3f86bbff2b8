#pragma once
// A separated music stem in memory: the music file as decoded (plane A) and its music part
// alone (plane B), both interleaved stereo at the stem's own rate, with the overview that the
// editor draws. Immutable once published.

#include <cstdint>
#include <vector>

namespace sorvex {

struct MusicStem {
  uint32_t sampleRate = 0;
  uint64_t frames = 0;
  std::vector<float> planeA;  // 2 x frames, left/right per frame
  std::vector<float> planeB;  // 2 x frames, left/right per frame; what De-music removes
  std::vector<float> overviewMix;
  std::vector<float> overviewVoice;
  std::vector<float> overviewMusic;
  uint32_t framesPerBin = 1;
};

}  // namespace sorvex
