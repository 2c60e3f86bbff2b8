// The favourites store: names, the file's form read and written, the limits, failed saves that
// leave memory as it was, and the unread file kept aside, never over an earlier copy.

#include "editor/favorites_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "params/param_table.h"
#include "platform/iplug/iplug_vst3.h"

namespace sorvex {
namespace {

// "F7" and the like, built in place (GCC 12 warns falsely on a literal + std::string).
std::string numbered(const char* prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}


namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps every byte as it is on disk, so tests can compare whole files exactly. A path
// that cannot be opened gives an empty string, the same as an empty file, so a test that cares
// about the difference checks fs::exists as well.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held and makes its folder first. The unnamed stream closes at the end
// of the statement, so the text is on disk before a following load opens the file.
void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A value set in the current form.
json settingsJson(const FavoriteValues& v) {
  // The flat value array splits into three parts: 0 to 42 are sliders, 43 to 74 are buttons (43 +
  // 32 = 75) and 75 is demusic.
  json sliders = json::array(), buttons = json::array();
  for (int j = 0; j < 43; ++j) sliders.push_back(v[j]);
  // The comparison turns the stored 0.0 or 1.0 into a JSON boolean. A plain number here would make
  // the loader skip the entry, as the "Button" case below shows.
  for (int k = 0; k < 32; ++k) buttons.push_back(v[43 + k] > 0.5);
  return json{{"version", 1}, {"sliders", sliders}, {"buttons", buttons}, {"demusic", v[75]},
              {"assistantProfile", 0}};
}

json entryJson(const std::string& id, const std::string& name, const json& settings) {
  return json{{"id", id}, {"name", name}, {"settings", settings}};
}

// Gives each test its own temporary folder and a path for favorites.json in a subfolder that SetUp
// does not create, so a test starts with neither the file nor its folder.
class Favorites : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/sorvex-favorites-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    file = root / "Sorvex-iPlug2-POC" / "favorites.json";
  }
  // Recursive, because some tests leave folders standing where files belong.
  void TearDown() override { fs::remove_all(root); }

  // Reads the path into a fresh store, so what it returns comes from disk and not from the store
  // that saved. With a file that is not read whole, the load can also write a copy beside it, so
  // calling this is not free of effects on the folder.
  FavoritesStore loaded() {
    FavoritesStore s(file);
    loadFavorites(s);
    return s;
  }
  // The root is valid here, so a test using this puts any fault in the entries themselves.
  void writeEntries(const json& favorites) {
    writeText(file, json{{"version", 1}, {"favorites", favorites}}.dump());
  }

  fs::path root, file;
  // googletest builds a new fixture for each test, so a test may change these defaults without
  // affecting another.
  FavoriteValues values = defaultFavoriteValues();
};

TEST_F(Favorites, NamesAreTrimmedLimitedInBytesAndUniqueIgnoringAsciiCase) {
  FavoritesStore store(file);
  ASSERT_EQ(addFavorite(store, " \t Warm Voice \r\n", values), "");
  EXPECT_EQ(store.entries[0].name, "Warm Voice");
  // The limit counts bytes of UTF-8: this name has 40 characters, below 64, but its 80 bytes get
  // it refused.
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";  // 40 characters, 80 bytes
  // An empty message means the name is accepted. The rows sit on both sides of the limit: 64 bytes
  // pass and 65 fail, with or without spaces around them.
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"WARM voice", "A favorite already has this name."},
      {"  warm VOICE ", "A favorite already has this name."},
      {"   ", "Enter a name."},
      {"", "Enter a name."},
      {"\v\f", "Enter a name."},
      {std::string(65, 'a'), "Use up to 64 characters."},
      {" " + std::string(65, 'a') + " ", "Use up to 64 characters."},
      {e40, "Use up to 64 characters."},
      {"W\xC3\x81RM VOICE", ""},         // only ASCII letters fold
      {std::string(64, 'b'), ""},
      {"\xC2\xA0Soft\xC2\xA0", ""},      // a non-ASCII space is not white space
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    // Index -1 matches no entry, so the name of entry 0 counts as taken. The rename of entry 0
    // below passes its own index and may use the same letters.
    EXPECT_EQ(validateFavoriteName(store, name, -1), c.message) << c.name;
  }
  EXPECT_EQ(addFavorite(store, "\xC2\xA0Soft\xC2\xA0", values), "");
  EXPECT_EQ(store.entries[1].name, "\xC2\xA0Soft\xC2\xA0");
  // An entry may take another letter case of its own name, not another's name.
  EXPECT_EQ(renameFavorite(store, 0, "WARM VOICE"), "");
  EXPECT_EQ(store.entries[0].name, "WARM VOICE");
  EXPECT_EQ(renameFavorite(store, 1, "warm voice"), "A favorite already has this name.");
  EXPECT_EQ(renameFavorite(store, 1, " "), "Enter a name.");
  // Reads the file again, which shows that the rename was saved and that the two refused ones did
  // not disturb it.
  EXPECT_EQ(loaded().entries[0].name, "WARM VOICE");
}

TEST_F(Favorites, IndexesOutsideTheListAskForASelection) {
  FavoritesStore store(file);
  ASSERT_EQ(addFavorite(store, "One", values), "");
  // With one entry, 0 is the sole valid index; 1 is the first one past the end.
  for (int index : {-1, 1, 5}) {
    EXPECT_EQ(renameFavorite(store, index, "Two"), "Select a preset first.");
    EXPECT_EQ(updateFavorite(store, index, values), "Select a preset first.");
    EXPECT_EQ(deleteFavorite(store, index), "Select a preset first.");
  }
  EXPECT_EQ(store.entries.size(), 1u);
}

TEST_F(Favorites, AHundredIsTheLimitAfterTheNameCheck) {
  FavoritesStore store(file);
  // Filled directly and not through addFavorite, so nothing is saved. That is what lets the last
  // check show that a refused add writes no file.
  for (int i = 0; i < kMaxFavorites; ++i) {
    store.entries.push_back({numbered("id", i), numbered("F", i), values});
  }
  EXPECT_EQ(addFavorite(store, "New", values), "The limit is 100 favorites.");
  // "f7" folds to the existing "F7". The list is full as well, so getting the name message proves
  // that the name is checked before the limit.
  EXPECT_EQ(addFavorite(store, "f7", values), "A favorite already has this name.");
  EXPECT_EQ(store.entries.size(), 100u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Favorites, SavedFileHasTheExactForm) {
  FavoritesStore store(file);
  // The float nearest 0.1, widened to double, is 0.10000000149011612. The file must show all those
  // digits for the value to read back equal.
  values[0] = static_cast<double>(0.1f);
  values[8] = 2.5;
  // Index 43 is the first button and 74 the last (43 + 31), so both ends of the array are on.
  // Index 46 is the fourth button, which appears as false in the text below.
  values[43] = 1.0;
  values[46] = 0.0;  // auto_gain, on by default
  values[74] = 1.0;
  values[75] = 33.0;
  // Pushed by hand because the text below needs a known id, while addFavorite makes a new one each
  // time.
  store.entries.push_back({"0123456789abcdef0123456789abcdef", "Voz clara \xE2\x80\xA6", values});
  ASSERT_TRUE(saveFavorites(store));  // the folder did not exist
  // Keys are sorted, the indent is two spaces, whole numbers in sliders keep their ".0", and the
  // name is written as raw UTF-8 without escapes. There is no newline at the end; an editor that
  // adds one inside the literal breaks the test.
  const std::string expected = R"({
  "favorites": [
    {
      "id": "0123456789abcdef0123456789abcdef",
      "name": "Voz clara …",
      "settings": {
        "assistantProfile": 0,
        "buttons": [
          true,
          false,
          false,
          false,
          false,
          false,
          false,
          false,
          false,
          false,
          false,
          true,
          true,
          false,
          false,
          false,
          true,
          true,
          true,
          false,
          false,
          false,
          true,
          false,
          false,
          false,
          false,
          false,
          false,
          false,
          false,
          true
        ],
        "demusic": 33.0,
        "sliders": [
          0.10000000149011612,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          -6.0,
          2.5,
          8.0,
          180.0,
          0.0,
          100.0,
          6.0,
          0.0,
          -55.0,
          2.0,
          100.0,
          0.0,
          15.0,
          80.0,
          12000.0,
          100.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          0.0,
          45.0,
          25.0,
          55.0,
          100.0,
          100.0,
          100.0,
          22.0,
          25.0,
          50.0
        ],
        "version": 1
      }
    }
  ],
  "version": 1
})";
  EXPECT_EQ(readText(file), expected);
  // The temporary file used for saving must be gone once the save succeeds.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // Read back: the same values, switches exactly 0 or 1.
  FavoritesStore again = loaded();
  ASSERT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(again.entries[0].id, store.entries[0].id);
  EXPECT_EQ(again.entries[0].name, store.entries[0].name);
  EXPECT_EQ(again.entries[0].values, values);
  EXPECT_FALSE(again.keepUnreadFile);
}

TEST_F(Favorites, AddUpdateRenameDeleteReachTheFile) {
  FavoritesStore store(file);
  ASSERT_EQ(addFavorite(store, "A", values), "");
  ASSERT_EQ(addFavorite(store, "B", values), "");
  ASSERT_EQ(addFavorite(store, "C", values), "");
  // A set drops duplicates, so a size of 3 afterwards means the three ids differ.
  std::set<std::string> ids;
  for (const Favorite& f : store.entries) {
    ASSERT_EQ(f.id.size(), 32u);
    EXPECT_EQ(f.id.find_first_not_of("0123456789abcdef"), std::string::npos) << f.id;
    ids.insert(f.id);
  }
  EXPECT_EQ(ids.size(), 3u);
  FavoriteValues changed = values;
  changed[kRatio] = 12.0;
  changed[75] = 50.0;
  // The order matters because indexes shift on delete: B is at 1 and C at 2 while A is still
  // there. Deleting A last leaves B at 0 and the renamed C at 1.
  ASSERT_EQ(updateFavorite(store, 1, changed), "");
  ASSERT_EQ(renameFavorite(store, 2, "  Last "), "");
  ASSERT_EQ(deleteFavorite(store, 0), "");
  const FavoritesStore back = loaded();
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[0].name, "B");
  EXPECT_EQ(back.entries[0].values, changed);
  // An update changes the values but not the id, and the id also stays with its entry when the
  // list moves up.
  EXPECT_EQ(back.entries[0].id, store.entries[0].id);
  EXPECT_EQ(back.entries[1].name, "Last");
}

TEST_F(Favorites, FailedSavesLeaveMemoryAsItWas) {
  FavoritesStore store(file);
  ASSERT_EQ(addFavorite(store, "A", values), "");
  ASSERT_EQ(addFavorite(store, "B", values), "");
  const std::vector<Favorite> before = store.entries;
  // favorites.json can no longer be replaced: a folder with something in it stands there.
  fs::remove(file);
  // The folder is not empty, so a rename onto it fails. Unlike a read-only mode, this also holds
  // when the tests run as root.
  fs::create_directories(file / "x");
  FavoriteValues other = values;
  other[0] = 50.0;
  // The lambdas hold references and run in the loop below, in this order and on the same store.
  // Each one therefore relies on the previous failure having restored the list.
  const struct {
    const char* what;
    std::function<std::string()> op;
    std::string message;
  } cases[] = {
      {"add", [&] { return addFavorite(store, "C", values); }, "Could not save favorites."},
      {"rename", [&] { return renameFavorite(store, 0, "Z"); }, "Could not rename this favorite."},
      {"update", [&] { return updateFavorite(store, 1, other); }, "Could not update this preset."},
      {"delete", [&] { return deleteFavorite(store, 0); }, "Could not delete this favorite."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(), c.message) << c.what;
    // Fatal, since the loop below indexes store.entries up to the old size.
    ASSERT_EQ(store.entries.size(), before.size()) << c.what;
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(store.entries[i].id, before[i].id) << c.what;
      EXPECT_EQ(store.entries[i].name, before[i].name) << c.what;
      EXPECT_EQ(store.entries[i].values, before[i].values) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));  // each refused save took its own away
  // A name that is not UTF-8 cannot be written.
  EXPECT_EQ(addFavorite(store, "bad \xFF", values), "Could not save favorites.");
  // The folder cannot be made: a file stands where it belongs.
  fs::remove_all(root / "Sorvex-iPlug2-POC");
  // An empty file now has the folder's name, so creating the folder fails before favorites.json
  // can be written.
  writeText(root / "Sorvex-iPlug2-POC", "");
  EXPECT_EQ(addFavorite(store, "C", values), "Could not save favorites.");
  // Still A and B: this covers the name with the invalid byte as well as the add without a folder.
  EXPECT_EQ(store.entries.size(), 2u);
}

TEST_F(Favorites, EntriesThatBreakARuleAreSkipped) {
  const FavoriteValues v = values;
  // Each call starts from a fresh valid settings object and applies one change, so an entry built
  // with it is skipped for that change alone.
  auto with = [&](auto change) {
    json s = settingsJson(v);
    change(s);
    return s;
  };
  // Order counts for names: "Good" is read first, so "GOOD" is the duplicate. The last entry has
  // no demusic, which is allowed, and its position shows that reading goes on past all the skipped
  // ones.
  json list = json::array({
      entryJson("a", "Good", settingsJson(v)),
      entryJson("b", "Short", with([](json& s) { s["sliders"].erase(0); })),  // 42 sliders
      entryJson("c", "Text", with([](json& s) { s["sliders"][3] = "0.5"; })),
      entryJson("d", "Ratio", with([](json& s) { s["sliders"][kRatio] = 0.5; })),
      entryJson("e", "Music", with([](json& s) { s["demusic"] = 100.5; })),
      entryJson("f", "Negative", with([](json& s) { s["demusic"] = -1; })),
      entryJson("g", "Button", with([](json& s) { s["buttons"][0] = 1; })),
      entryJson("h", "Buttons", with([](json& s) { s["buttons"].erase(0); })),
      entryJson("i", "Version", with([](json& s) { s["version"] = 2; })),
      entryJson("", "No id", settingsJson(v)),
      json{{"name", "Missing id"}, {"settings", settingsJson(v)}},
      entryJson("j", "  ", settingsJson(v)),
      entryJson("k", "GOOD", settingsJson(v)),  // taken already
      entryJson("l", std::string(65, 'x'), settingsJson(v)),
      json{{"id", "m"}, {"name", "No settings"}},
      entryJson("n", "No sliders", with([](json& s) { s.erase("sliders"); })),
      entryJson("o", "Sliders object", with([](json& s) { s["sliders"] = json::object(); })),
      entryJson("p", " Last ", with([](json& s) { s.erase("demusic"); })),
  });
  writeEntries(list);
  const FavoritesStore store = loaded();
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries[0].id, "a");
  EXPECT_EQ(store.entries[0].values, v);
  EXPECT_EQ(store.entries[1].id, "p");
  EXPECT_EQ(store.entries[1].name, "Last");
  // A missing demusic reads as 0.0.
  EXPECT_EQ(store.entries[1].values[75], 0.0);
  // Skipped entries are not in memory, so the next save would drop them from favorites.json. The
  // flag marks that the file holds more than was read.
  EXPECT_TRUE(store.keepUnreadFile);
}

TEST_F(Favorites, TheOlderFormKeepsDefaultsForWhatItLacks) {
  json sliders = json::array(), buttons = json::array();
  // 31 sliders fill indexes 0 to 30 and 28 buttons fill 43 to 70. Indexes 31 to 42 and 71 to 74
  // are left for the defaults.
  for (int j = 0; j < 31; ++j) sliders.push_back(kParamTable[j].maximum);
  for (int k = 0; k < 28; ++k) buttons.push_back(true);
  // The second entry joins a full slider list to the short button list, so the two lengths are
  // accepted independently. Its demusic is the integer 100, which must read as 100.0.
  writeEntries(json::array(
      {entryJson("old", "Old", json{{"version", 1}, {"sliders", sliders}, {"buttons", buttons}}),
       entryJson("mixed", "Mixed",
                 json{{"version", 1}, {"sliders", settingsJson(values)["sliders"]},
                      {"buttons", buttons}, {"demusic", 100}})}));
  const FavoritesStore store = loaded();
  ASSERT_EQ(store.entries.size(), 2u);
  const FavoriteValues& old = store.entries[0].values;
  for (int i = 0; i < 75; ++i) {
    const bool given = i <= 30 || (i >= 43 && i <= 70);
    const double expected = i <= 30 ? kParamTable[i].maximum
                            : given ? 1.0
                                    : kParamTable[i].defaultValue;
    EXPECT_EQ(old[i], expected) << i;
  }
  EXPECT_EQ(old[75], 0.0);
  EXPECT_EQ(store.entries[1].values[75], 100.0);
  EXPECT_EQ(store.entries[1].values[71], kParamTable[71].defaultValue);
  // Short lists of the older lengths count as read whole, so no copy of the file is needed.
  EXPECT_FALSE(store.keepUnreadFile);
}

// A version is the integer 1 or another version: numbers that only convert to 1 (cut, rounded or
// wrapped) or overflow an int are not read as 1, at the root or in an entry's settings.
TEST_F(Favorites, OnlyTheInteger1IsVersion1) {
  const std::string good = entryJson("a", "A", settingsJson(values)).dump();
  // The first is too large for 64 bits, 4294967297 is 2^32 + 1 and becomes 1 when cut to 32 bits,
  // 1.75 becomes 1 when truncated, 1.0 equals 1 but is not an integer in JSON, and -1e300 is
  // outside the range of int.
  for (const char* version : {"33333333333333333333", "4294967297", "1.75", "1.0", "-1e300"}) {
    // Assembled as text so that the number reaches the parser exactly as spelled.
    writeText(file, std::string(R"({"version":)") + version + R"(,"favorites":[)" + good + "]}");
    const FavoritesStore root = loaded();
    EXPECT_TRUE(root.entries.empty()) << version;
    EXPECT_TRUE(root.keepUnreadFile) << version;

    std::string entry = entryJson("b", "B", settingsJson(values)).dump();
    const std::string one = R"("version":1)";
    // dump() without an indent writes no spaces, so the search text matches. It occurs once in an
    // entry, inside settings.
    entry.replace(entry.find(one), one.size(), std::string(R"("version":)") + version);
    // The altered entry stands before the good one: a wrong version in settings skips that entry
    // and reading goes on, whereas at the root it stops everything.
    writeText(file, R"({"version":1,"favorites":[)" + entry + "," + good + "]}");
    const FavoritesStore skipped = loaded();
    ASSERT_EQ(skipped.entries.size(), 1u) << version;
    EXPECT_EQ(skipped.entries[0].id, "a");
    EXPECT_TRUE(skipped.keepUnreadFile) << version;
  }
  // Not a number at all: the load ends there.
  writeText(file, R"({"version":true,"favorites":[)" + good + "]}");
  EXPECT_TRUE(loaded().entries.empty());
}

TEST_F(Favorites, FilesThatLoadNothingOrEndEarly) {
  const std::string good = entryJson("a", "A", settingsJson(values)).dump();
  const std::string goodB = entryJson("b", "B", settingsJson(values)).dump();
  // A wrong type ends the reading, unlike a broken rule, which skips one entry: in the first three
  // cases A is kept and B, after the bad element, is not read. The text cut short gives 0 although
  // its first entry is complete, because it does not parse as a whole.
  const struct {
    const char* what;
    std::string text;
    size_t count;
  } cases[] = {
      {"settings a number", R"({"version":1,"favorites":[)" + good +
                                R"(,{"id":"x","name":"X","settings":5},)" + goodB + "]}",
       1},
      {"element not an object", R"({"version":1,"favorites":[)" + good + ",7," + goodB + "]}", 1},
      {"name a number", R"({"version":1,"favorites":[)" + good + R"(,{"id":"x","name":3},)" +
                            goodB + "]}",
       1},
      {"root version 2", R"({"version":2,"favorites":[)" + good + "]}", 0},
      {"root version missing", R"({"favorites":[)" + good + "]}", 0},
      {"favorites not an array", R"({"version":1,"favorites":{}})", 0},
      {"root an array", "[" + good + "]", 0},
      {"not JSON", "favorites", 0},
      {"empty", "", 0},
      {"cut short", R"({"version":1,"favorites":[)" + good, 0},
  };
  for (const auto& c : cases) {
    writeText(file, c.text);
    const FavoritesStore store = loaded();
    EXPECT_EQ(store.entries.size(), c.count) << c.what;
    EXPECT_TRUE(store.keepUnreadFile) << c.what;
  }
  // A byte-order mark before and text after the value are no obstacle.
  writeText(file, "\xEF\xBB\xBF" R"({"version":1,"favorites":[)" + good + "]} trailing");
  EXPECT_EQ(loaded().entries.size(), 1u);
  // No file: nothing to keep.
  fs::remove(file);
  EXPECT_FALSE(loaded().keepUnreadFile);
}

TEST_F(Favorites, AtMostAHundredEntriesAreRead) {
  json list = json::array();
  // Entries F0 to F99 are taken and the last five are left out, so the file counts as not fully
  // read.
  for (int i = 0; i < 105; ++i) {
    list.push_back(entryJson(numbered("id", i), numbered("F", i),
                             settingsJson(values)));
  }
  writeEntries(list);
  FavoritesStore store = loaded();
  ASSERT_EQ(store.entries.size(), 100u);
  EXPECT_EQ(store.entries[99].name, "F99");
  EXPECT_TRUE(store.keepUnreadFile);
}

TEST_F(Favorites, AnUnreadFileIsKeptAsideBeforeTheFirstOverwrite) {
  // One byte over the limit: nothing is read.
  const std::string head = R"({"version":1,"favorites":[)" +
                           entryJson("a", "Kept", settingsJson(values)).dump() + "]}";
  // The padding brings the length to head.size() + (limit + 1 - head.size()), one byte over.
  // Spaces after the value are harmless in JSON, so the size alone stops the entry "Kept" from
  // being read.
  const std::string big = head + std::string(kMaxFavoritesFileBytes + 1 - head.size(), ' ');
  writeText(file, big);
  FavoritesStore store = loaded();
  EXPECT_TRUE(store.entries.empty());
  ASSERT_EQ(addFavorite(store, "New", values), "");
  const fs::path bak = file.string() + ".bak";
  // The copy holds the whole oversized text, padding included, while favorites.json now lists just
  // the new entry.
  EXPECT_EQ(readText(bak), big);
  FavoritesStore now = loaded();
  ASSERT_EQ(now.entries.size(), 1u);
  EXPECT_EQ(now.entries[0].name, "New");
  // Later saves replace favorites.json only.
  ASSERT_EQ(addFavorite(store, "Newer", values), "");
  EXPECT_EQ(readText(bak), big);

  // A file read whole leaves no copy behind.
  fs::remove(bak);
  FavoritesStore whole = loaded();
  ASSERT_EQ(addFavorite(whole, "Third", values), "");
  EXPECT_FALSE(fs::exists(bak));
  // New, Newer and Third.
  EXPECT_EQ(loaded().entries.size(), 3u);
}

// Two editors open the same damaged file and both save: the file as it was stays in
// favorites.json.bak, which neither overwrites; a later, different damage gets a numbered copy.
TEST_F(Favorites, TwoEditorsSavingOverOneDamagedFileLoseNothing) {
  json bad = settingsJson(values);
  bad["sliders"][kRatio] = 0.5;  // below the ratio's minimum: this entry is not taken
  // The braced list of two entries becomes a JSON array: neither element is a pair starting with a
  // string, which is what would make it an object.
  const std::string damaged = json{{"version", 1}, {"favorites", {entryJson("a", "A", settingsJson(values)),
                                                                 entryJson("b", "B", bad)}}}.dump();
  writeText(file, damaged);
  const fs::path bak = file.string() + ".bak", bak2 = file.string() + ".2.bak";
  // Both loads come before either save, so both stores hold A alone. The first load makes the copy
  // and the second finds equal bytes and reuses it.
  FavoritesStore first = loaded(), second = loaded();
  EXPECT_EQ(first.rescuedTo, bak);
  EXPECT_EQ(second.rescuedTo, bak);  // the copy already there holds these bytes
  EXPECT_EQ(rescueNotice(first), "A damaged favorites file was set aside as " + bak.string());
  ASSERT_EQ(addFavorite(first, "One", values), "");
  ASSERT_EQ(addFavorite(second, "Two", values), "");
  EXPECT_EQ(readText(bak), damaged);
  // When the second store saves, favorites.json already holds the first one's list, which differs
  // from the copy. No further copy is made, since this store's damaged file was set aside at load.
  EXPECT_FALSE(fs::exists(bak2));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  const FavoritesStore now = loaded();
  // The second store wrote its own list of A and Two, so One is no longer in favorites.json.
  ASSERT_EQ(now.entries.size(), 2u);  // the last save decides the list
  EXPECT_EQ(now.entries[1].name, "Two");
  EXPECT_EQ(rescueNotice(now), "");

  const std::string damagedAgain = R"({"version":1,"favorites":[7]})";
  writeText(file, damagedAgain);
  // These bytes differ from those in the first copy, so the next free name is used and the first
  // copy stays as it was.
  EXPECT_EQ(loaded().rescuedTo, bak2);
  EXPECT_EQ(readText(bak), damaged);
  EXPECT_EQ(readText(bak2), damagedAgain);
}

// With every copy's name taken by something else, the unread file cannot be set aside: the save
// that would replace it is refused, the file stays, and no temporary file is left.
TEST_F(Favorites, AnUnreadFileThatCannotBeSetAsideIsNotReplaced) {
  const std::string damaged = "not JSON";
  writeText(file, damaged);
  // A folder at every rescue path leaves no name to copy to.
  for (int n = 1; n <= kMaxFavoritesRescues; ++n) fs::create_directories(rescuePath(file, n));
  FavoritesStore store = loaded();
  // An empty path means that nothing was set aside, and the notice is then empty too.
  EXPECT_TRUE(store.rescuedTo.empty());
  EXPECT_EQ(rescueNotice(store), "");
  EXPECT_EQ(addFavorite(store, "New", values), "Could not save favorites.");
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(readText(file), damaged);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // One name freed: the next save copies the file there first.
  fs::remove(rescuePath(file, 7));
  // The store was not loaded again, so a save retries the copy that failed at load.
  ASSERT_EQ(addFavorite(store, "New", values), "");
  EXPECT_EQ(store.rescuedTo, rescuePath(file, 7));
  EXPECT_EQ(readText(rescuePath(file, 7)), damaged);
}

TEST_F(Favorites, DefaultPathIsInTheUserDataFolder) {
  const char* old = getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer
  // just tells whether the variable was set, so that an unset one is removed again and not left
  // empty.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(defaultFavoritesPath(), fs::path("/tmp/xdg-data/Sorvex-iPlug2-POC/favorites.json"));
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

// A plug-in with the real parameter table and no audio work, enough to capture values from.
class ValuesPlugin final : public iplug::IPlugVST3 {
 public:
  // Static because it is called to build the base class argument, before the object itself exists.
  static iplug::Config config() {
    iplug::Config c;
    c.nParams = kParamCount;
    c.channelIOStr = "1-1 2-2";
    return c;
  }
  ValuesPlugin() : IPlugVST3(config()) {
    for (int i = 0; i < kParamCount; ++i) {
      // Parameter i takes row i of the table, so constants such as kRatio address the same
      // parameter in both.
      const ParamSpec& s = kParamTable[i];
      GetParam(i)->InitDouble(s.label, s.defaultValue, s.minimum, s.maximum, 0.0001);
    }
  }
  void ProcessBlock(iplug::sample**, iplug::sample**, int) override {}
};

TEST(FavoriteCapture, ValuesPassThroughSinglePrecisionWithoutBypass) {
  auto* plugin = new ValuesPlugin();
  plugin->GetParam(kBoost)->Set(0.1);
  plugin->GetParam(kRatio)->Set(3.3);
  plugin->GetParam(kBypass)->Set(1.0);
  plugin->GetParam(kDemusic)->Set(12.3);
  const FavoriteValues v = captureFavoriteValues(*plugin);
  // 0.1 stored as a float and widened again is this number; a comparison with plain 0.1 would
  // fail.
  EXPECT_EQ(v[kBoost], 0.10000000149011612);
  EXPECT_EQ(v[kRatio], static_cast<double>(3.3f));
  // Not set above, so it keeps its default of on, even with bypass switched on.
  EXPECT_EQ(v[kAutoGain], 1.0);
  EXPECT_EQ(v[75], static_cast<double>(12.3f));
  // A VST3 object is reference counted and starts with one reference, so release frees it in place
  // of delete. The cast picks one of the several interfaces it inherits, each of which declares
  // release.
  static_cast<Steinberg::Vst::IComponent*>(plugin)->release();
}

}  // namespace
}  // namespace sorvex
