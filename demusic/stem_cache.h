#pragma once
// The per-user stem cache: a music file is separated once and its stem kept under a name made
// from the music file's path, size and modification time and the separation model's tag, so
// that a touched file is separated again. Beside each stem "<stem>.source" holds the music
// file's path and "<stem>.log" the separator's output. The companion holds the path's bytes
// alone, or, for a path with a line end, a zero byte, a u32 length (little-endian) and the
// bytes; both forms are read. Only regular files in the cache are ever opened.
//
// Used by the bridge's worker only; nothing here runs on the audio thread. Path queries that
// fail return empty paths; a music path that is not valid UTF-8 and a missing data folder throw
// std::runtime_error (from platform/os).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "demusic/music_stem.h"

namespace sorvex {

// The separation model's tag, part of every cache key.
inline constexpr std::string_view kSeparationModelTag = "bandit-speech-v1";
// The number of cached stems offered as alignment candidates.
inline constexpr size_t kMaxStemCandidates = 8;

// FNV-1a 64 with this system's offset basis 1469598103934665603 (not the published
// 14695981039346656037; existing cache names depend on it) and prime 1099511628211.
uint64_t stemKeyHash(std::string_view key);

// The cache key of a music file: its path's bytes, its size in unsigned decimal, its
// modification time in nanoseconds since 1970 in signed decimal and the model tag, joined
// without separators.
std::string stemCacheKey(std::string_view musicPath, uint64_t size, int64_t modifiedNs);

// The cache folder: the user data folder / "cache". Throws as platform/os does.
std::string stemCacheFolder();

// cacheFolder / (hash in decimal) + ".svdm" for a music file, creating the folder with its
// parents (an error there is ignored); empty when the music file is not a regular file or its
// size or time cannot be read.
// Throws "Invalid UTF-8 path" for a path that is not UTF-8.
std::string stemCachePath(const std::string& musicPath, const std::string& cacheFolder);

// The music path in stemPath + ".source" (in the plain form, its first line); empty when the
// file is missing, not a regular file or cut short.
std::string readSourceCompanion(const std::string& stemPath);
// Replaces stemPath + ".source" (written beside, then renamed over it) with the music path, in
// the plain form unless the path holds a line end.
bool writeSourceCompanion(const std::string& stemPath, const std::string& musicPath);

// The separator's reason for failing, from its log: the last line, or, when that only says
// that the script ended with a code, the script's own last line before it. Empty when the log
// is missing, not a regular file or empty.
std::string lastLogLine(const std::string& logPath);

// text as one line of at most maxBytes: control characters become spaces, runs of spaces one,
// and a longer text is cut at a character boundary with "..." at its end.
std::string oneLine(const std::string& text, size_t maxBytes);

// A cached stem offered for alignment, with the music path read from its companion.
struct StemCandidate {
  std::shared_ptr<const MusicStem> stem;
  std::string musicPath;
};

// The regular ".svdm" files of the folder, newest modification first; empty when the folder is
// missing or cannot be listed.
std::vector<std::string> listCachedStems(const std::string& cacheFolder);

// Up to kMaxStemCandidates stems from the folder, newest first, each loaded through load
// (null for a file that does not load, which is skipped and does not count). Stops between
// files once stop is set.
std::vector<StemCandidate> loadStemCandidates(
    const std::string& cacheFolder, const std::atomic<bool>& stop,
    const std::function<std::shared_ptr<const MusicStem>(const std::string&)>& load);

}  // namespace sorvex
