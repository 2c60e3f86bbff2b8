#include "demusic/stem_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "demusic/stem_file.h"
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
  // Only a regular file is separated (a FIFO would block whoever reads it).
  if (musicPath.empty() || stat(musicPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int64_t modifiedNs =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const uint64_t h = stemKeyHash(stemCacheKey(musicPath, static_cast<uint64_t>(st.st_size),
                                              modifiedNs));
  std::error_code ec;
  fs::create_directories(cacheFolder, ec);
  return cacheFolder + "/" + std::to_string(h) + ".svdm";
}

namespace {

// The longest companion read; a music path is far shorter.
constexpr size_t kMaxSourceBytes = 1 << 16;
// A companion that opens with this byte holds a u32 length (little-endian) and the path's
// bytes: the form for paths with a line end. A path never holds a zero byte, so a companion in
// the plain form (the path alone) never opens with one.
constexpr char kLengthForm = '\0';

}  // namespace

std::string readSourceCompanion(const std::string& stemPath) {
  const int fd = openRegularFile(stemPath + ".source");
  if (fd < 0) return {};
  std::string text(kMaxSourceBytes, '\0');
  size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = read(fd, text.data() + size, text.size() - size);
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(size);
  if (!text.empty() && text[0] == kLengthForm) {
    uint32_t length = 0;
    if (text.size() < 1 + sizeof(length)) return {};
    std::memcpy(&length, text.data() + 1, sizeof(length));
    if (text.size() - 1 - sizeof(length) < length) return {};
    return text.substr(1 + sizeof(length), length);
  }
  return text.substr(0, text.find('\n'));
}

bool writeSourceCompanion(const std::string& stemPath, const std::string& musicPath) {
  // The plain form, which every version reads, unless the path holds a line end.
  std::string text;
  if (musicPath.find('\n') != std::string::npos) {
    const uint32_t length = static_cast<uint32_t>(musicPath.size());
    text.push_back(kLengthForm);
    text.append(reinterpret_cast<const char*>(&length), sizeof(length));
  }
  text += musicPath;
  // Written beside and renamed over: a reader sees the old companion or the new one, and
  // whatever lay at the name (even a FIFO) is replaced rather than opened.
  const std::string path = stemPath + ".source";
  const std::string temporary = makeTemporaryBeside(path);
  if (temporary.empty()) return false;
  bool ok = false;
  if (std::FILE* f = std::fopen(temporary.c_str(), "wb")) {
    ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
  }
  ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

std::string lastLogLine(const std::string& logPath) {
  const int fd = openRegularFile(logPath);
  if (fd < 0) return {};
  // The end of the log is enough: the reasons are its last lines.
  constexpr off_t kTail = 8192;
  const off_t size = lseek(fd, 0, SEEK_END);
  const off_t from = size > kTail ? size - kTail : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  const ssize_t got = size > 0 ? pread(fd, text.data(), text.size(), from) : 0;
  close(fd);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = oneLine(text.substr(at, end - at), text.size());
    if (!line.empty()) lines.push_back(std::move(line));
    at = end + 1;
  }
  if (lines.empty()) return {};
  const std::string& last = lines.back();
  if (lines.size() > 1 && last.rfind("SorvexDeMusic: the separation script ended", 0) == 0) {
    return lines[lines.size() - 2];
  }
  return last;
}

std::string oneLine(const std::string& text, size_t maxBytes) {
  std::string out;
  for (const char c : text) {
    const bool space = static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7F;
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() <= maxBytes) return out;
  const std::string ellipsis = "...";
  size_t cut = maxBytes > ellipsis.size() ? maxBytes - ellipsis.size() : 0;
  // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + ellipsis;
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
    if (p.extension() != ".svdm") continue;
    // Only regular files: a FIFO, socket or device named *.svdm is never opened.
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || typeError) continue;
    std::error_code timeError;
    const auto time = fs::last_write_time(p, timeError);
    if (timeError) continue;
    entries.push_back({p.string(), time});
  }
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
