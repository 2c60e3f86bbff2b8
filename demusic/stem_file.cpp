/*
 * Reads, checks and writes stem files: a fixed header followed by plane A and plane B as raw
 * floats. Both readers go through the same guarded open and header check, so a file that is no
 * regular file, has values out of range or is too short is refused before memory is set aside for
 * its samples. A full read then also checks the samples and builds the editor's overview. Writing
 * fills a temporary file in the same folder and renames it over the target, so a reader finds the
 * old stem or the complete new one.
 */
#include "demusic/stem_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sorvex {

static_assert(std::endian::native == std::endian::little, "stem files are read in place");

namespace {

// Closes on every early return; the result of fclose is lost here, so the writer closes by hand.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool allFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The zero case returns early, so an empty plane may come with a null pointer.
bool writeAll(std::FILE* f, const void* data, size_t bytes) {
  return bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes;
}

}  // namespace

int openRegularFile(const std::string& path) {
  // Looked at before it is opened, so that no device is ever opened; checked again on the open
  // descriptor, which no rename can change.
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Should a FIFO take the name after the check above, O_NONBLOCK keeps this open from hanging.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Reads and checks the header of the open stem file f (descriptor fd): the magic, the rate and
// frame count in range, and both planes within the file's size. False when refused.
bool readStemHeader(std::FILE* f, int fd, uint32_t& rate, uint64_t& frames) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  unsigned char header[kStemHeaderBytes];
  if (std::fread(header, 1, sizeof(header), f) != sizeof(header)) return false;
  if (std::memcmp(header, kStemMagic, sizeof(kStemMagic)) != 0) return false;
  std::memcpy(&rate, header + 8, sizeof(rate));
  std::memcpy(&frames, header + 12, sizeof(frames));
  if (rate < kStemMinRate || rate > kStemMaxRate) return false;
  // The rate is widened first so that the product is formed in 64 bits. The limit must precede the
  // byte count below: 2^61 frames would wrap it to 0 and pass the size test.
  if (frames < kStemMinFrames || frames > static_cast<uint64_t>(rate) * kStemMaxSeconds) {
    return false;
  }
  // Both planes must be in the file before they are allocated: a short file with a large frame
  // count would otherwise ask for gigabytes.
  const uint64_t planeBytes = frames * 2 * sizeof(float);
  // Bytes after plane B are tolerated.
  return static_cast<uint64_t>(st.st_size) >= kStemHeaderBytes + 2 * planeBytes;
}

// On success the returned File owns fd, which callers only borrow for fstat and must not close.
File openStemFile(const std::string& path, int& fd) {
  fd = openRegularFile(path);
  if (fd < 0) return nullptr;
  File f(fdopen(fd, "rb"));
  if (!f) close(fd);
  return f;
}

}  // namespace

// Looks at no samples: a file with a NaN in a plane passes here, yet readStemFile refuses it.
bool stemFileIsWhole(const std::string& path) {
  int fd = -1;
  const File f = openStemFile(path, fd);
  uint32_t rate = 0;
  uint64_t frames = 0;
  return f && readStemHeader(f.get(), fd, rate, frames);
}

std::shared_ptr<MusicStem> readStemFile(const std::string& path) {
  int fd = -1;
  const File f = openStemFile(path, fd);
  uint32_t rate = 0;
  uint64_t frames = 0;
  if (!f || !readStemHeader(f.get(), fd, rate, frames)) return nullptr;
  const uint64_t planeBytes = frames * 2 * sizeof(float);

  auto stem = std::make_shared<MusicStem>();
  stem->sampleRate = rate;
  stem->frames = frames;
  stem->planeA.resize(frames * 2);
  stem->planeB.resize(frames * 2);
  if (std::fread(stem->planeA.data(), 1, planeBytes, f.get()) != planeBytes) return nullptr;
  if (std::fread(stem->planeB.data(), 1, planeBytes, f.get()) != planeBytes) return nullptr;
  if (!allFinite(stem->planeA) || !allFinite(stem->planeB)) return nullptr;
  buildStemOverview(*stem);
  return stem;
}

void buildStemOverview(MusicStem& stem) {
  // At 48000 Hz a bin spans 266 frames; 1000 frames round up to 4 bins, the last covering 202.
  const uint32_t perBin = std::max<uint32_t>(1, stem.sampleRate / 180);
  const uint64_t bins = (stem.frames + perBin - 1) / perBin;
  stem.framesPerBin = perBin;
  stem.overviewMix.assign(bins, 0.0f);
  stem.overviewVoice.assign(bins, 0.0f);
  stem.overviewMusic.assign(bins, 0.0f);
  for (uint64_t i = 0; i < stem.frames; ++i) {
    const uint64_t bin = i / perBin;
    for (int c = 0; c < 2; ++c) {
      const float a = stem.planeA[2 * i + c];
      const float b = stem.planeB[2 * i + c];
      stem.overviewMix[bin] = std::max(stem.overviewMix[bin], std::fabs(a));
      // Voice is what remains of the mix once the music plane is subtracted.
      stem.overviewVoice[bin] = std::max(stem.overviewVoice[bin], std::fabs(a - b));
      stem.overviewMusic[bin] = std::max(stem.overviewMusic[bin], std::fabs(b));
    }
  }
}

std::string makeTemporaryBeside(const std::string& path) {
  std::string name = path + ".XXXXXX";
  // mkstemp creates the file, which reserves the name; the caller must rename or remove it.
  const int fd = mkstemp(name.data());
  if (fd < 0) return {};
  close(fd);
  return name;
}

bool writeStemFile(const std::string& path, uint32_t sampleRate, uint64_t frames,
                   const float* planeA, const float* planeB) {
  const std::string temporary = makeTemporaryBeside(path);
  if (temporary.empty()) return false;
  bool ok = false;
  {
    File f(std::fopen(temporary.c_str(), "wb"));
    if (f) {
      unsigned char header[kStemHeaderBytes];
      std::memcpy(header, kStemMagic, sizeof(kStemMagic));
      std::memcpy(header + 8, &sampleRate, sizeof(sampleRate));
      std::memcpy(header + 12, &frames, sizeof(frames));
      const size_t planeBytes = frames * 2 * sizeof(float);
      ok = writeAll(f.get(), header, sizeof(header)) && writeAll(f.get(), planeA, planeBytes) &&
           writeAll(f.get(), planeB, planeBytes) && std::fflush(f.get()) == 0;
      // fclose comes first so that it runs even after a failed write, and release() prevents a
      // second close. Its result counts because buffered data may fail only now.
      ok = (std::fclose(f.release()) == 0) && ok;
    }
  }
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

}  // namespace sorvex
