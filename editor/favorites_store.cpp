#include "editor/favorites_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <system_error>

#include "params/param_table.h"
#include "platform/iplug/iplug_vst3.h"
#include "platform/os/folders.h"

namespace sorvex {

namespace {

using nlohmann::json;

constexpr int kSliderCount = kContinuousCount;   // values 0-42
constexpr int kOldSliderCount = 31;              // parameters 0-30
constexpr int kButtonCount = kToggleCount;       // values 43-74
constexpr int kOldButtonCount = 28;              // parameters 43-70
// De-music is the last value of a set, while its parameter id is one higher, so this index must
// not be used as a parameter id.
constexpr int kDemusicValue = kFavoriteValueCount - 1;

// Tests fixed characters, so the result does not depend on the locale, and no byte of a multi-byte
// UTF-8 character counts as space.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only A to Z change, so names that differ in the case of an accented letter count as different.
std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Appends to the full file name, giving favorites.json.tmp in the same folder, which the later
// rename relies on.
std::filesystem::path withSuffix(const std::filesystem::path& p, const char* suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

// Whether an object's "version" is this format's 1. Only the integer 1 is: 1.75, 1.0, 4294967297
// and 1e20 are other versions (never converted to int, which cuts them or overflows), as is an
// absent key. A "version" that is not a number is a reading error and ends the load.
bool isVersionOne(const json& object) {
  const auto it = object.find("version");
  if (it == object.end()) return false;
  if (!it->is_number()) throw std::runtime_error("version is not a number");
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  return it->is_number_integer() && it->get<std::int64_t>() == 1;
}

// One element of "favorites": the entry, or nothing when it is to be skipped. Reading errors of
// the JSON library (wrong types of name, id, version or settings) propagate and end the load.
bool readEntry(const json& element, const FavoritesStore& accepted, Favorite& out) {
  std::string name = element.value("name", std::string());
  std::string id = element.value("id", std::string());
  if (id.empty()) return false;
  if (!validateFavoriteName(accepted, name, -1).empty()) return false;

  const auto settingsIt = element.find("settings");
  if (settingsIt == element.end()) return false;
  const json& settings = *settingsIt;
  if (!settings.is_object()) throw std::runtime_error("settings is not an object");
  if (!isVersionOne(settings)) return false;
  const auto sliders = settings.find("sliders");
  const auto buttons = settings.find("buttons");
  if (sliders == settings.end() || buttons == settings.end()) return false;
  if (!sliders->is_array() || !buttons->is_array()) return false;
  if (sliders->size() != kSliderCount && sliders->size() != kOldSliderCount) return false;
  if (buttons->size() != kButtonCount && buttons->size() != kOldButtonCount) return false;

  FavoriteValues values = defaultFavoriteValues();
  for (size_t j = 0; j < sliders->size(); ++j) {
    const json& v = (*sliders)[j];
    if (!v.is_number()) return false;
    const double x = v.get<double>();
    const ParamSpec& spec = kParamTable[j];
    if (!std::isfinite(x) || x < spec.minimum || x > spec.maximum) return false;
    values[j] = x;
  }
  for (size_t k = 0; k < buttons->size(); ++k) {
    const json& v = (*buttons)[k];
    if (!v.is_boolean()) return false;
    values[kFirstToggle + k] = v.get<bool>() ? 1.0 : 0.0;
  }
  if (const auto demusic = settings.find("demusic"); demusic != settings.end()) {
    if (!demusic->is_number()) return false;
    const double x = demusic->get<double>();
    if (!std::isfinite(x) || x < 0.0 || x > 100.0) return false;
    values[kDemusicValue] = x;
  }
  out = Favorite{std::move(id), std::move(name), values};
  return true;
}

// Writes the full-length lists whatever length was read, so an entry loaded from a shorter form is
// extended at the next save.
std::string documentText(const FavoritesStore& store) {
  json list = json::array();
  for (const Favorite& f : store.entries) {
    json sliders = json::array();
    for (int j = 0; j < kSliderCount; ++j) sliders.push_back(f.values[j]);
    json buttons = json::array();
    for (int k = 0; k < kButtonCount; ++k) buttons.push_back(f.values[kFirstToggle + k] > 0.5);
    json settings = json::object();
    settings["version"] = 1;
    settings["sliders"] = std::move(sliders);
    settings["buttons"] = std::move(buttons);
    settings["assistantProfile"] = 0;
    settings["demusic"] = f.values[kDemusicValue];
    list.push_back(json{{"id", f.id}, {"name", f.name}, {"settings", std::move(settings)}});
  }
  json root = json::object();
  root["version"] = 1;
  root["favorites"] = std::move(list);
  // Keys come out in ascending byte order (the object type is an ordered map); raw UTF-8; a
  // name that is not valid UTF-8 throws.
  return root.dump(2, ' ', false, json::error_handler_t::strict);
}

// Writes text to path (created or truncated) and flushes it to disk.
bool writeFileDurably(const std::filesystem::path& path, const std::string& text) {
  // Truncating clears what an earlier failed save may have left in the temporary file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // repeated; any other error, or a result of 0, ends the loop as a failure.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the caller renames the file, or a crash could leave the
  // final name on incomplete contents. An error from close counts as a failure too.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Makes the rename itself durable. Errors are ignored because the new file is already in place by
// then.
void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Whether the two files hold the same bytes.
bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec1, ec2;
  if (std::filesystem::file_size(a, ec1) != std::filesystem::file_size(b, ec2) || ec1 || ec2) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  char ba[8192], bb[8192];
  for (;;) {
    fa.read(ba, sizeof(ba));
    fb.read(bb, sizeof(bb));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba, bb, static_cast<size_t>(fa.gcount())) != 0) return false;
    if (!fa || !fb) return fa.eof() && fb.eof();
  }
}

// Copies the store's file to the first rescue name that is free, or finds a copy that already
// holds its bytes; never writes over an existing file.
bool rescueUnreadFile(FavoritesStore& store) noexcept {
  try {
    for (int n = 1; n <= kMaxFavoritesRescues; ++n) {
      const std::filesystem::path copy = rescuePath(store.path, n);
      std::error_code ec;
      if (std::filesystem::exists(copy, ec) || ec) {
        if (!ec && sameBytes(copy, store.path)) {
          store.rescuedTo = copy;
          return true;
        }
        continue;
      }
      // Without overwrite the copy is created exclusively: another editor that takes the same
      // name first makes this one fail, and the next name is tried.
      std::filesystem::copy_file(store.path, copy, std::filesystem::copy_options::none, ec);
      if (!ec) {
        syncFolder(copy.parent_path());
        store.rescuedTo = copy;
        return true;
      }
      if (!std::filesystem::exists(copy)) return false;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Before favorites.json is replaced: true when nothing unread would be lost by replacing it.
bool unreadFileIsSafe(FavoritesStore& store) {
  if (!store.keepUnreadFile || !store.rescuedTo.empty()) return true;
  std::error_code ec1, ec2;
  const std::uintmax_t size = std::filesystem::file_size(store.path, ec1);
  const auto time = std::filesystem::last_write_time(store.path, ec2);
  // Gone, or already replaced by another editor (which copied it aside in its turn).
  if (ec1 || ec2 || size != store.unreadSize || time != store.unreadTime) return true;
  return rescueUnreadFile(store);
}

// Copies the unread file aside when the load that set keepUnreadFile ends, however it ends.
struct RescueWhenLoaded {
  FavoritesStore& store;
  ~RescueWhenLoaded() {
    if (!store.keepUnreadFile) return;
    std::error_code ec1, ec2;
    store.unreadSize = std::filesystem::file_size(store.path, ec1);
    store.unreadTime = std::filesystem::last_write_time(store.path, ec2);
    if (!ec1 && !ec2) rescueUnreadFile(store);
  }
};

}  // namespace

std::filesystem::path rescuePath(const std::filesystem::path& file, int n) {
  if (n <= 1) return withSuffix(file, ".bak");
  std::string suffix(".");  // appended, not inserted: GCC 12 warns falsely on "." + string
  suffix += std::to_string(n);
  suffix += ".bak";
  return withSuffix(file, suffix.c_str());
}

std::string rescueNotice(const FavoritesStore& store) {
  if (store.rescuedTo.empty()) return {};
  return "A damaged favorites file was set aside as " + store.rescuedTo.string();
}

std::filesystem::path defaultFavoritesPath() {
  try {
    return std::filesystem::path(os::knownFolderPath(os::KnownFolder::kUserData)) /
           "Sorvex-iPlug2-POC" / "favorites.json";
  } catch (const std::exception&) {
    // The empty path makes loadFavorites do nothing and saveFavorites return false, so no caller
    // needs a separate check.
    return {};
  }
}

FavoriteValues defaultFavoriteValues() {
  FavoriteValues v{};
  for (int i = 0; i < kDemusicValue; ++i) v[i] = kParamTable[i].defaultValue;
  v[kDemusicValue] = 0.0;
  return v;
}

std::string trimName(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isAsciiSpace(text[begin])) ++begin;
  while (end > begin && isAsciiSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string validateFavoriteName(const FavoritesStore& store, std::string& name, int ignoreIndex) {
  name = trimName(name);
  if (name.empty()) return "Enter a name.";
  // The limit counts UTF-8 bytes: 33 letters of two bytes each make 66 and are refused.
  if (name.size() > kMaxFavoriteNameBytes) return "Use up to 64 characters.";
  const std::string lower = asciiLower(name);
  for (size_t i = 0; i < store.entries.size(); ++i) {
    // Skipping the entry's own index allows a rename that changes only letter case, such as
    // "Voice" to "voice".
    if (static_cast<int>(i) == ignoreIndex) continue;
    if (asciiLower(store.entries[i].name) == lower) return "A favorite already has this name.";
  }
  return {};
}

void loadFavorites(FavoritesStore& store) {
  std::error_code ec;
  if (store.path.empty() || !std::filesystem::exists(store.path, ec) || ec) return;
  // From here on the file exists: whatever of it is not taken is copied aside.
  store.keepUnreadFile = true;
  const RescueWhenLoaded rescue{store};
  const std::uintmax_t size = std::filesystem::file_size(store.path, ec);
  if (ec || size > kMaxFavoritesFileBytes) return;
  std::ifstream in(store.path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return;

  bool complete = false;
  try {
    std::istringstream stream(text.str());
    json root;
    stream >> root;  // a leading byte-order mark is skipped; text after the value is not read
    if (!isVersionOne(root)) return;
    const auto list = root.find("favorites");
    if (list == root.end() || !list->is_array()) return;
    size_t taken = 0;
    for (const json& element : *list) {
      if (store.entries.size() >= kMaxFavorites) break;
      Favorite f;
      if (readEntry(element, store, f)) {
        store.entries.push_back(std::move(f));
        ++taken;
      }
    }
    complete = taken == list->size();
  } catch (const std::exception&) {
    // The entries accepted so far stay.
  }
  if (complete) store.keepUnreadFile = false;
}

bool saveFavorites(FavoritesStore& store) {
  try {
    if (store.path.empty()) return false;
    const std::string text = documentText(store);
    const std::filesystem::path folder = store.path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    const std::filesystem::path tmp = withSuffix(store.path, ".tmp");
    // A refused save takes its temporary file away with it.
    if (!writeFileDurably(tmp, text) || !unreadFileIsSafe(store) ||
        ::rename(tmp.c_str(), store.path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    syncFolder(folder);
    store.keepUnreadFile = false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

FavoriteValues captureFavoriteValues(const iplug::IPlugVST3& plugin) {
  FavoriteValues v{};
  for (int i = 0; i < kFavoriteValueCount; ++i) {
    // Positions match parameter ids except for the last, which maps to the De-music parameter.
    const int param = i < kDemusicValue ? i : kDemusicParam;
    const iplug::IParam* p = plugin.GetParam(param);
    v[i] = p ? static_cast<double>(static_cast<float>(p->Value())) : 0.0;
  }
  return v;
}

std::string addFavorite(FavoritesStore& store, const std::string& name,
                        const FavoriteValues& values) {
  // Validation trims its argument in place, so it works on a copy and the trimmed form is what
  // gets stored.
  std::string trimmed = name;
  if (std::string m = validateFavoriteName(store, trimmed, -1); !m.empty()) return m;
  if (store.entries.size() >= kMaxFavorites) return "The limit is 100 favorites.";
  std::string id;
  try {
    std::random_device source;
    // Each draw gives one hex digit from its low four bits: 0x2b & 15 is 11, which is 'b'. The
    // source may throw, and this happens before the list is touched.
    for (int i = 0; i < 32; ++i) id.push_back("0123456789abcdef"[source() & 15]);
  } catch (const std::exception&) {
    return "Could not save favorites.";
  }
  store.entries.push_back(Favorite{std::move(id), std::move(trimmed), values});
  if (!saveFavorites(store)) {
    store.entries.pop_back();
    return "Could not save favorites.";
  }
  return {};
}

std::string renameFavorite(FavoritesStore& store, int index, const std::string& name) {
  // An index of -1, meaning no selection, ends here with a message and no write.
  if (index < 0 || index >= static_cast<int>(store.entries.size())) return "Select a preset first.";
  std::string trimmed = name;
  if (std::string m = validateFavoriteName(store, trimmed, index); !m.empty()) return m;
  std::string old = std::move(store.entries[index].name);
  store.entries[index].name = std::move(trimmed);
  if (!saveFavorites(store)) {
    store.entries[index].name = std::move(old);
    return "Could not rename this favorite.";
  }
  return {};
}

std::string updateFavorite(FavoritesStore& store, int index, const FavoriteValues& values) {
  if (index < 0 || index >= static_cast<int>(store.entries.size())) return "Select a preset first.";
  const FavoriteValues old = store.entries[index].values;
  // Only the values change; id, name and menu position stay.
  store.entries[index].values = values;
  if (!saveFavorites(store)) {
    store.entries[index].values = old;
    return "Could not update this preset.";
  }
  return {};
}

std::string deleteFavorite(FavoritesStore& store, int index) {
  if (index < 0 || index >= static_cast<int>(store.entries.size())) return "Select a preset first.";
  // The whole list is copied so that a failed save restores the entry at its old position.
  std::vector<Favorite> copy = store.entries;
  store.entries.erase(store.entries.begin() + index);
  if (!saveFavorites(store)) {
    store.entries = std::move(copy);
    return "Could not delete this favorite.";
  }
  return {};
}

}  // namespace sorvex
