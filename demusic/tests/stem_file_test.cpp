// The stem file: what loads, every refusal, the overview, and the writer's temporary file.

#include "demusic/stem_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "demusic/tests/temp_folder.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// The bytes of a stem file with a given header and planes A = 0.25 and B = -0.5.
std::string stemBytes(const char* magic, uint32_t rate, uint64_t frames, uint64_t framesWritten) {
  // The header is 20 bytes without padding: 8 of magic, 4 of rate, 8 of frame count. The frame
  // count and the frames really written are separate, so that a header can claim more than the
  // file holds.
  std::string bytes(magic, 8);
  bytes.append(reinterpret_cast<const char*>(&rate), 4);
  bytes.append(reinterpret_cast<const char*>(&frames), 8);
  const float a = 0.25f, b = -0.5f;
  // Two floats per frame make 8 bytes a frame in each plane, 16 in both; plane A is written whole
  // before plane B.
  for (uint64_t i = 0; i < 2 * framesWritten; ++i) bytes.append(reinterpret_cast<const char*>(&a), 4);
  for (uint64_t i = 0; i < 2 * framesWritten; ++i) bytes.append(reinterpret_cast<const char*>(&b), 4);
  return bytes;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct FileCase {
  const char* name;
  std::string bytes;
  bool loads;
};

TEST(StemFile, LoadsOnlyWellFormedFiles) {
  test::TempFolder dir;
  const std::string nanB = [] {
    std::string b = stemBytes("SVDM0001", 8000, 128, 128);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Plane B starts at 20 + 8 * 128 = 1044. Float 77 is the right sample of frame 38, so a check
    // of only the first or last samples would miss it.
    std::memcpy(b.data() + 20 + 8 * 128 + 4 * 77, &nan, 4);
    return b;
  }();
  const std::string infA = [] {
    std::string b = stemBytes("SVDM0001", 8000, 128, 128);
    const float inf = std::numeric_limits<float>::infinity();
    std::memcpy(b.data() + 20, &inf, 4);
    return b;
  }();
  // Most refusals change one thing in the smallest valid file, which has 20 + 16 * 128 = 2068
  // bytes; one byte short is 2067. Rates from 8000 to 192000 and 128 frames or more are in range.
  // The all-ones frame count times 16 would wrap around in 64 bits, so a size check has to bound
  // the count first.
  const FileCase cases[] = {
      {"smallest valid", stemBytes("SVDM0001", 8000, 128, 128), true},
      {"trailing bytes ignored", stemBytes("SVDM0001", 8000, 128, 128) + "tail", true},
      {"largest rate", stemBytes("SVDM0001", 192000, 128, 128), true},
      {"one byte short", stemBytes("SVDM0001", 8000, 128, 128).substr(0, 20 + 16 * 128 - 1), false},
      {"header only", stemBytes("SVDM0001", 8000, 128, 0), false},
      {"cut inside the header", std::string("SVDM0001\x40\x1f", 10), false},
      {"empty", std::string(), false},
      {"other magic", stemBytes("SVDM0002", 8000, 128, 128), false},
      {"rate 7999", stemBytes("SVDM0001", 7999, 128, 128), false},
      {"rate 192001", stemBytes("SVDM0001", 192001, 128, 128), false},
      {"127 frames", stemBytes("SVDM0001", 8000, 127, 127), false},
      {"more than 20 minutes", stemBytes("SVDM0001", 8000, 8000ull * 1200 + 1, 128), false},
      {"20 minutes claimed, 128 frames there", stemBytes("SVDM0001", 192000, 192000ull * 1200, 128), false},
      {"huge frame count", stemBytes("SVDM0001", 8000, ~0ull, 128), false},
      {"NaN in plane B", nanB, false},
      {"infinity in plane A", infA, false},
  };
  for (const FileCase& c : cases) {
    const std::string path = dir.path() + "/stem.svdm";
    // Each case overwrites the same path, so nothing of the case before may remain in the file.
    writeBytes(path, c.bytes);
    const auto stem = readStemFile(path);
    EXPECT_EQ(stem != nullptr, c.loads) << c.name;
    if (stem) {
      EXPECT_EQ(stem->frames, 128u);
      // The last float of plane A, 2 * 128 - 1, next to the first of plane B: together they show
      // that the planes are split at the right place.
      EXPECT_EQ(stem->planeA[255], 0.25f);
      EXPECT_EQ(stem->planeB[0], -0.5f);
    }
  }
  EXPECT_EQ(readStemFile(dir.path() + "/missing.svdm"), nullptr);
  EXPECT_EQ(readStemFile(dir.path()), nullptr);  // a folder
}

TEST(StemFile, OverviewHasAboutOneHundredEightyBinsPerSecond) {
  struct Case {
    uint32_t rate;
    uint64_t frames;
    uint32_t perBin;
    size_t bins;
  };
  // Frames per bin are the rate / 180 rounded down, and bins are rounded up: 44100 / 180 = 245,
  // and 1000 frames fill four bins and part of a fifth. At 192000 a bin takes 1066 frames, so 128
  // frames give a single partial bin.
  for (const Case& c : {Case{44100, 1000, 245, 5}, Case{8000, 128, 44, 3}, Case{48000, 48000, 266, 181},
                        Case{192000, 128, 1066, 1}}) {
    MusicStem stem;
    stem.sampleRate = c.rate;
    stem.frames = c.frames;
    stem.planeA.assign(2 * c.frames, 0.0f);
    stem.planeB.assign(2 * c.frames, 0.0f);
    // The last frame: mix 0.75 left, music -0.25 right.
    stem.planeA[2 * c.frames - 2] = 0.75f;
    // Only the last frame has sound, so the last bins are right only if the partial bin is counted
    // too; the negative value shows that peaks are taken as magnitudes.
    stem.planeB[2 * c.frames - 1] = -0.25f;
    buildStemOverview(stem);
    EXPECT_EQ(stem.framesPerBin, c.perBin) << c.rate;
    ASSERT_EQ(stem.overviewMix.size(), c.bins) << c.rate;
    EXPECT_EQ(stem.overviewVoice.size(), c.bins);
    EXPECT_EQ(stem.overviewMusic.size(), c.bins);
    EXPECT_EQ(stem.overviewMix.back(), 0.75f);
    EXPECT_EQ(stem.overviewVoice.back(), 0.75f);  // max(|0.75 - 0|, |0 - (-0.25)|)
    EXPECT_EQ(stem.overviewMusic.back(), 0.25f);
    // With a single bin the front is also the back and holds the peak.
    if (c.bins > 1) {
      EXPECT_EQ(stem.overviewMix.front(), 0.0f);
    }
  }
}

TEST(StemFile, WriterRoundTripsAndLeavesNoTemporaryFile) {
  test::TempFolder dir;
  const std::string path = dir.path() + "/123.svdm";
  std::vector<float> a(2 * 300), b(2 * 300);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = 0.001f * i;
    b[i] = -0.002f * i;
  }
  // The writer must replace a file that is already there, whatever its content.
  writeBytes(path, "an older, broken stem");
  ASSERT_TRUE(writeStemFile(path, 22050, 300, a.data(), b.data()));
  const auto stem = readStemFile(path);
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->sampleRate, 22050u);
  // Exact equality is meant: the floats are stored as their bytes, so nothing is rounded on the
  // way.
  EXPECT_EQ(stem->planeA, a);
  EXPECT_EQ(stem->planeB, b);
  EXPECT_EQ(fs::file_size(path), 20u + 16u * 300u);
  // The stem is the only entry, so the temporary file is gone after a successful write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A folder that cannot be written: no file and no temporary file.
  EXPECT_FALSE(writeStemFile(dir.path() + "/missing/1.svdm", 22050, 300, a.data(), b.data()));
  // Two temporary names beside one path differ.
  const std::string t1 = makeTemporaryBeside(path), t2 = makeTemporaryBeside(path);
  EXPECT_NE(t1, t2);
  // The temporary name extends the full target path, so it lies in the same folder and a rename
  // stays within one file system.
  EXPECT_EQ(t1.rfind(path + ".", 0), 0u);
  // With another extension, a half-written file is not taken for a stem by a search for .svdm.
  EXPECT_NE(fs::path(t1).extension(), ".svdm");
}

}  // namespace
}  // namespace sorvex
