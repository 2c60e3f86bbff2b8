// The stem cache's files as the bridge's worker reads them: one input is both a stem file
// (.svdm) and its .source companion. A stem is refused as a whole or read with its rate and
// frame count in range, both planes whole and finite and an overview; the companion's first
// line is taken and, as a music path, either named in the cache or refused as not UTF-8.

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "demusic/stem_cache.h"
#include "demusic/stem_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string stem = sorvex::fuzz::scratchFolder() + "/1234.svdm";
  static const std::string cache = sorvex::fuzz::scratchFolder() + "/cache";
  sorvex::fuzz::writeInput(stem, data, size);
  sorvex::fuzz::writeInput(stem + ".source", data, size);

  if (const auto s = sorvex::readStemFile(stem)) {
    SORVEX_FUZZ_CHECK(s->sampleRate >= sorvex::kStemMinRate && s->sampleRate <= sorvex::kStemMaxRate);
    SORVEX_FUZZ_CHECK(s->frames >= sorvex::kStemMinFrames &&
                      s->frames <= uint64_t{s->sampleRate} * sorvex::kStemMaxSeconds);
    SORVEX_FUZZ_CHECK(s->planeA.size() == 2 * s->frames && s->planeB.size() == 2 * s->frames);
    SORVEX_FUZZ_CHECK(sorvex::kStemHeaderBytes + 16 * s->frames <= size);
    for (size_t i = 0; i < s->planeA.size(); ++i)
      SORVEX_FUZZ_CHECK(std::isfinite(s->planeA[i]) && std::isfinite(s->planeB[i]));
    SORVEX_FUZZ_CHECK(!s->overviewMix.empty());
  }

  const std::string source = sorvex::readSourceCompanion(stem);
  SORVEX_FUZZ_CHECK(source.find('\n') == std::string::npos);
  SORVEX_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(data), size).substr(0, source.size()) == source);
  try {
    (void)sorvex::stemCachePath(source, cache);
  } catch (const std::exception&) {
    // "Invalid UTF-8 path": the worker reports the stem as failed.
  }
  return 0;
}
