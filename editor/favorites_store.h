#pragma once
// The user's favourites: named sets of 76 parameter values kept in one JSON file per user,
// favorites.json in the folder "Sorvex-iPlug2-POC" of the user data folder, so every instance on
// the machine offers the same list. The editor builds one store when its control is made, loads
// the file into it at once, and changes it only through the operations below; each change writes
// the whole file again (a temporary file renamed into place, so a reader never sees half a file)
// and answers with a message text, empty on success.
//
// Threads: UI thread only; nothing here locks.
// Invariants: at most kMaxFavorites entries; every name is trimmed, 1 to 64 bytes, and unique
// ignoring ASCII letter case; every id is non-empty. When a change cannot be saved, the list in
// memory is what it was before the change. A file that loaded nothing or only in part is copied
// aside as it is, at once: favorites.json.bak, or favorites.json.2.bak, .3.bak, ... when that
// name is taken by other bytes (a copy already holding the same bytes is used again), so a copy
// is never overwritten, and a save that would replace the file before it is copied is refused.
// A refused save leaves no temporary file behind.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "params/param_table.h"

namespace iplug {
class IPlugVST3;
}

namespace sorvex {

using FavoriteValues = std::array<double, kFavoriteValueCount>;

inline constexpr int kMaxFavorites = 100;
inline constexpr size_t kMaxFavoriteNameBytes = 64;
inline constexpr std::uintmax_t kMaxFavoritesFileBytes = 2097152;

struct Favorite {
  std::string id;    // 32 lowercase hex digits when made here; any non-empty text when read
  std::string name;  // UTF-8
  FavoriteValues values{};
};

struct FavoritesStore {
  explicit FavoritesStore(std::filesystem::path file) : path(std::move(file)) {}

  std::vector<Favorite> entries;  // file and menu order
  std::filesystem::path path;     // favorites.json, fixed at construction
  // Set by loadFavorites when the file held something it did not take; cleared by the first
  // successful save.
  bool keepUnreadFile = false;
  // Where that file was copied, once it has been; empty before.
  std::filesystem::path rescuedTo;
  // The unread file's size and modification time: a save copies it aside first if it is still
  // there unchanged and has not been copied yet.
  std::uintmax_t unreadSize = 0;
  std::filesystem::file_time_type unreadTime{};
};

// At most this many copies of unread files are kept (favorites.json.bak to favorites.json.99.bak).
inline constexpr int kMaxFavoritesRescues = 99;

// The copy's name for rescue n (1: favorites.json.bak, n: favorites.json.n.bak).
std::filesystem::path rescuePath(const std::filesystem::path& file, int n);

// What the favourites menu tells the user about the store's unread file: empty while nothing was
// copied aside, else that a damaged file was set aside and where.
std::string rescueNotice(const FavoritesStore& store);

// <user data folder>/Sorvex-iPlug2-POC/favorites.json, or an empty path when the user data
// folder cannot be determined.
std::filesystem::path defaultFavoritesPath();

// Reads the file into the (empty) store. Never throws; what cannot be read is left out.
void loadFavorites(FavoritesStore& store);

// Writes the whole store: true when favorites.json was replaced.
bool saveFavorites(FavoritesStore& store);

// Removes the ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string trimName(const std::string& text);

// Trims name in place and checks it as a new name (ignoreIndex: the entry being renamed, or -1).
std::string validateFavoriteName(const FavoritesStore& store, std::string& name, int ignoreIndex);

// Parameters 0-74 and 76 of the plug-in, each rounded to the nearest float and widened back.
FavoriteValues captureFavoriteValues(const iplug::IPlugVST3& plugin);

// The value set a favourite starts from when its file gives fewer values: the parameter
// defaults, De-music 0.
FavoriteValues defaultFavoriteValues();

std::string addFavorite(FavoritesStore& store, const std::string& name,
                        const FavoriteValues& values);
std::string renameFavorite(FavoritesStore& store, int index, const std::string& name);
std::string updateFavorite(FavoritesStore& store, int index, const FavoriteValues& values);
std::string deleteFavorite(FavoritesStore& store, int index);

}  // namespace sorvex
