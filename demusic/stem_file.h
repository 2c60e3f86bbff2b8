#pragma once
// The stem file "SVDM0001": a separated music file as two stereo planes of 32-bit floats, the
// music file as decoded (A) and its music part alone (B). Little-endian, no padding:
//   0  8 bytes  magic "SVDM0001"
//   8  u32      sample rate R, 8000 to 192000
//   12 u64      frame count F, 128 to R x 1200 (at most 20 minutes)
//   20 8F bytes plane A, left/right per frame
//   20 + 8F     plane B, same layout
// Bytes after plane B are ignored. Every sample must be finite.
//
// The separator writes these files and the bridge's worker reads them; neither runs on the
// audio thread. Reading refuses a file as a whole (short, wrong magic, rate or frame count out
// of range, a non-finite sample) and never allocates more than the file can hold.

#include <cstdint>
#include <memory>
#include <string>

#include "demusic/music_stem.h"

namespace sorvex {

inline constexpr char kStemMagic[8] = {'S', 'V', 'D', 'M', '0', '0', '0', '1'};
inline constexpr uint64_t kStemHeaderBytes = 20;
inline constexpr uint32_t kStemMinRate = 8000;
inline constexpr uint32_t kStemMaxRate = 192000;
inline constexpr uint64_t kStemMinFrames = 128;
inline constexpr uint64_t kStemMaxSeconds = 1200;

// Opens path for reading only when it is a regular file (a symbolic link to one serves): the
// open does not block (a FIFO, a socket or a device at the path is refused, never waited on).
// The descriptor, or -1.
int openRegularFile(const std::string& path);

// Reads a stem file with its overview; null when the file cannot be read or is refused.
std::shared_ptr<MusicStem> readStemFile(const std::string& path);
// Whether path is a stem file whose header is valid and whose size holds both planes, read
// from its header alone (its samples are checked only by readStemFile).
bool stemFileIsWhole(const std::string& path);

// Fills the stem's overview from its planes: frames per bin max(1, R / 180), and per bin the
// largest abs(A), abs(A - B) and abs(B) of either channel.
void buildStemOverview(MusicStem& stem);

// Writes a stem file: first to a unique temporary file beside path, renamed over path only once
// complete, so that a reader never sees a half-written stem and two writers never mix. planeA
// and planeB hold 2 x frames samples each. False when the file could not be written.
bool writeStemFile(const std::string& path, uint32_t sampleRate, uint64_t frames,
                   const float* planeA, const float* planeB);

// A unique, newly created empty file beside path ("path.XXXXXX"), for a writer that renames it
// over path once complete; empty when none could be made.
std::string makeTemporaryBeside(const std::string& path);

}  // namespace sorvex
