/*
 * Turns a music file into the name of its cached stem and finds the stems already in the cache
 * folder. A lookup runs from file status to key to hash to name and does not test whether the stem
 * exists. Companions belong to stems by name alone, and nothing is kept in memory, so each call
 * looks at the disk again. Reading a stem itself is left to the load callback.
 */
#include "demusic/stem_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/os/folders.h"

namespace sorvex {

namespace fs = std::filesystem;

uint64_t stemKeyHash(std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    // The byte is mixed in before the multiplication, and as unsigned char, so UTF-8 bytes from
    // 0x80 up do not sign-extend. An empty key returns the start value.
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string stemCacheKey(std::string_view musicPath, uint64_t size, int64_t modifiedNs) {
  std::string key(musicPath);
  key += std::to_string(size);
  key += std::to_string(modifiedNs);
  key += kSeparationModelTag;
  return key;
}

std::string stemCacheFolder() { return os::userDataFolder() + "/cache"; }

std::string stemCachePath(const std::string& musicPath, const std::string& cacheFolder) {
  os::checkUtf8Path(musicPath);
  struct stat st{};
  if (musicPath.empty() || stat(musicPath.c_str(), &st) != 0) return {};
  const int64_t modifiedNs =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const uint64_t h = stemKeyHash(stemCacheKey(musicPath, static_cast<uint64_t>(st.st_size),
                                              modifiedNs));
  std::error_code ec;
  fs::create_directories(cacheFolder, ec);
  return cacheFolder + "/" + std::to_string(h) + ".svdm";
}

std::string readSourceCompanion(const std::string& stemPath) {
  std::ifstream in(stemPath + ".source", std::ios::binary);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

bool writeSourceCompanion(const std::string& stemPath, const std::string& musicPath) {
  std::ofstream out(stemPath + ".source", std::ios::binary | std::ios::trunc);
  out.write(musicPath.data(), static_cast<std::streamsize>(musicPath.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // returned.
  out.close();
  return static_cast<bool>(out);
}

std::vector<std::string> listCachedStems(const std::string& cacheFolder) {
  struct Entry {
    std::string path;
    fs::file_time_type time;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(cacheFolder, ec);
  // A listing error ends the listing with what was found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // Only the last suffix counts: "7.svdm.source" and a temporary "7.svdm.Ab12Cd" are passed
    // over.
    if (p.extension() != ".svdm") continue;
    std::error_code timeError;
    const auto time = fs::last_write_time(p, timeError);
    if (timeError) continue;
    entries.push_back({p.string(), time});
  }
  // Times were read once beforehand, so the order stays consistent even if a file is touched
  // during the sort.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time > b.time; });
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (auto& e : entries) paths.push_back(std::move(e.path));
  return paths;
}

std::vector<StemCandidate> loadStemCandidates(
    const std::string& cacheFolder, const std::atomic<bool>& stop,
    const std::function<std::shared_ptr<const MusicStem>(const std::string&)>& load) {
  std::vector<StemCandidate> candidates;
  for (const std::string& entry : listCachedStems(cacheFolder)) {
    if (stop.load(std::memory_order_acquire) || candidates.size() >= kMaxStemCandidates) break;
    // A missing companion leaves the path empty but does not exclude the stem.
    std::string source = readSourceCompanion(entry);
    if (auto stem = load(entry)) candidates.push_back({std::move(stem), std::move(source)});
  }
  return candidates;
}

}  // namespace sorvex
