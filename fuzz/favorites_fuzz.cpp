// favorites.json as the editor reads it when it opens. Whatever the file holds, the store ends
// with at most 100 entries, each with an id, a trimmed name of 1 to 64 bytes unique ignoring
// ASCII case, sliders within their parameters' ranges, switches of exactly 0 or 1 and a
// De-music value from 0 to 100.

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "editor/favorites_store.h"
#include "fuzz/fuzz_support.h"
#include "params/param_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = [] {
    const auto folder = std::filesystem::path(sorvex::fuzz::scratchFolder()) / "Sorvex-iPlug2-POC";
    std::filesystem::create_directories(folder);
    return folder / "favorites.json";
  }();
  sorvex::fuzz::writeInput(file, data, size);
  sorvex::FavoritesStore store(file);
  sorvex::loadFavorites(store);
  SORVEX_FUZZ_CHECK(store.entries.size() <= static_cast<size_t>(sorvex::kMaxFavorites));
  for (size_t i = 0; i < store.entries.size(); ++i) {
    const sorvex::Favorite& f = store.entries[i];
    SORVEX_FUZZ_CHECK(!f.id.empty());
    std::string name = f.name;
    SORVEX_FUZZ_CHECK(sorvex::validateFavoriteName(store, name, static_cast<int>(i)).empty());
    SORVEX_FUZZ_CHECK(name == f.name);
    for (int j = 0; j < sorvex::kFavoriteValueCount; ++j) {
      const double v = f.values[j];
      SORVEX_FUZZ_CHECK(std::isfinite(v));
      if (j < sorvex::kFirstToggle) {
        SORVEX_FUZZ_CHECK(v >= sorvex::kParamTable[j].minimum && v <= sorvex::kParamTable[j].maximum);
      } else if (j < sorvex::kFavoriteValueCount - 1) {
        SORVEX_FUZZ_CHECK(v == 0.0 || v == 1.0);
      } else {
        SORVEX_FUZZ_CHECK(v >= 0.0 && v <= 100.0);
      }
    }
  }
  return 0;
}
