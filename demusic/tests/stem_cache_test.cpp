// The stem cache: names, companions and the newest stems offered as candidates.

#include "demusic/stem_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "demusic/stem_file.h"
#include "demusic/tests/temp_folder.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// Replaces the old content and closes the file within the statement. Writing also moves the
// modification time, so setModified has to come after it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets access and modification time alike. A failed ASSERT in this helper returns from the helper
// only; the test is marked failed but runs on.
void setModified(const std::string& path, int64_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Pins exact values, because a change to the hash or key would rename the stems and orphan those
// already cached. The key joins its parts without separators: path, size 1234, time -5, then the
// tag; the minus belongs to the number.
TEST(StemCache, KeyAndHashAreThisSystemsOwn) {
  EXPECT_EQ(stemKeyHash("abc"), 16242233503745875709ull);
  EXPECT_EQ(stemKeyHash(""), 1469598103934665603ull);
  EXPECT_EQ(stemCacheKey("/m/a.wav", 1234, -5), "/m/a.wav1234-5bandit-speech-v1");
}

TEST(StemCache, NameFollowsPathSizeAndTime) {
  test::TempFolder dir;
  const std::string music = dir.path() + "/song.wav";
  const std::string cache = dir.path() + "/data/Sorvex Voice/cache";
  writeText(music, "0123456789");
  setModified(music, 1700000000, 123456789);

  const std::string p = stemCachePath(music, cache);
  // The size is 10 bytes and the time is in whole nanoseconds: 1700000000 s and 123456789 ns join
  // to 1700000000123456789.
  const std::string expected =
      cache + "/" +
      std::to_string(stemKeyHash(music + "10" + "1700000000123456789" + "bandit-speech-v1")) +
      ".svdm";
  EXPECT_EQ(p, expected);
  EXPECT_TRUE(fs::is_directory(cache));  // made with its parents
  EXPECT_EQ(stemCachePath(music, cache), p);

  // Touching the file or changing its size gives a new name.
  setModified(music, 1700000001, 123456789);
  const std::string touched = stemCachePath(music, cache);
  EXPECT_NE(touched, p);
  writeText(music, "01234567890");
  // The write changed the time too, so it is put back to that of the touched file; only the size,
  // 11 instead of 10, is left to change the name.
  setModified(music, 1700000001, 123456789);
  EXPECT_NE(stemCachePath(music, cache), touched);

  // A file that does not exist has no stem; a path that is not UTF-8 is refused.
  EXPECT_EQ(stemCachePath(dir.path() + "/missing.wav", cache), "");
  EXPECT_EQ(stemCachePath("", cache), "");
  // The byte C3 opens a two-byte UTF-8 sequence, but a '.' follows instead of a continuation byte.
  EXPECT_THROW(stemCachePath(dir.path() + "/bad\xC3.wav", cache), std::runtime_error);
}

TEST(StemCache, SourceCompanionRoundTripsEveryPath) {
  test::TempFolder dir;
  const std::string stem = dir.path() + "/1.svdm";
  EXPECT_EQ(readSourceCompanion(stem), "");
  ASSERT_TRUE(writeSourceCompanion(stem, "/music/first take.wav"));
  ASSERT_TRUE(writeSourceCompanion(stem, "/music/b.wav"));  // replaced, not appended
  // A path without a line end is written alone, as older versions read it.
  EXPECT_EQ(fs::file_size(stem + ".source"), 12u);
  EXPECT_EQ(readSourceCompanion(stem), "/music/b.wav");
  for (const std::string path : {"/music/line1\nline2.wav", "/m/\n", "\n/m/a.wav\r\n",
                                 "/m/\xC3\xA7\xE2\x82\xAC \"q\"\t.wav"}) {
    ASSERT_TRUE(writeSourceCompanion(stem, path));
    EXPECT_EQ(readSourceCompanion(stem), path);
  }
  // Companions as older versions wrote them, and damaged ones.
  const std::pair<std::string, std::string> stored[] = {
      {"/music/c.wav\nsecond line", "/music/c.wav"},
      {std::string("\0\5\0\0\0/m/a", 9), ""},  // cut short
      {std::string("\0\2", 2), ""},
  };
  for (const auto& [text, path] : stored) {
    writeText(stem + ".source", text);
    EXPECT_EQ(readSourceCompanion(stem), path);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StemCache, FailureReasonsAreOneLineFromTheEndOfTheLog) {
  test::TempFolder dir;
  const std::string log = dir.path() + "/1.svdm.log";
  EXPECT_EQ(lastLogLine(log), "");
  const std::pair<std::string, std::string> logs[] = {
      {"", ""},
      {"working\nSorvexDeMusic: the interpreter could not be started (exit code 5)\n\n",
       "SorvexDeMusic: the interpreter could not be started (exit code 5)"},
      {"Traceback:\n  File x\nValueError: bad\tvalue\r\n"
       "SorvexDeMusic: the separation script ended with exit code 1 (exit code 1)\n",
       "ValueError: bad value"},
      {"SorvexDeMusic: the separation script ended with exit code 1 (exit code 1)",
       "SorvexDeMusic: the separation script ended with exit code 1 (exit code 1)"},
      {std::string(20000, 'x') + "\nlast", "last"},
  };
  for (const auto& [text, reason] : logs) {
    writeText(log, text);
    EXPECT_EQ(lastLogLine(log), reason) << text.substr(0, 40);
  }
  EXPECT_EQ(oneLine("  a\n\n b\t ", 10), "a b");
  EXPECT_EQ(oneLine("abcdefghij", 8), "abcde...");
  // Never inside a character: "\xC3\xA7" is one.
  EXPECT_EQ(oneLine("abcd\xC3\xA7" "efgh", 8), "abcd...");
}

TEST(StemCache, TheEightNewestLoadableStemsBecomeCandidates) {
  test::TempFolder dir;
  const std::string cache = dir.path();
  std::vector<float> planes(2 * 128, 0.1f);
  // Stems 0..9, stem i modified at 1000 + i; stem 9 (the newest) is corrupt; stem 3 has no
  // .source companion.
  for (int i = 0; i < 10; ++i) {
    const std::string p = cache + "/" + std::to_string(i) + ".svdm";
    if (i == 9) {
      // The magic is right but the header is cut short, so this stem is picked by its time and
      // fails only on loading.
      writeText(p, "SVDM0001 but nothing more");
    } else {
      ASSERT_TRUE(writeStemFile(p, 8000, 128, planes.data(), planes.data()));
    }
    if (i != 3) writeSourceCompanion(p, "/music/" + std::to_string(i) + ".wav");
    // Has to follow the writing of the stem, which would set the current time and spoil the order.
    setModified(p, 1000 + i);
  }
  writeText(cache + "/notes.txt", "not a stem");
  // The name contains .svdm without ending in it, and it is a folder; neither may show up among
  // the candidates.
  fs::create_directory(cache + "/sub.svdm.d");

  std::atomic<bool> stop{false};
  std::vector<std::string> tried;
  const auto candidates = loadStemCandidates(cache, stop, [&](const std::string& p) {
    tried.push_back(fs::path(p).filename().string());
    return std::shared_ptr<const MusicStem>(readStemFile(p));
  });
  ASSERT_EQ(candidates.size(), 8u);
  // Newest first. Stem 3 has no known source but is still offered, with an empty path.
  const std::vector<std::string> paths = {"/music/8.wav", "/music/7.wav", "/music/6.wav",
                                          "/music/5.wav", "/music/4.wav", "",
                                          "/music/2.wav", "/music/1.wav"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(candidates[i].musicPath, paths[i]) << i;
    EXPECT_TRUE(candidates[i].stem);
  }
  EXPECT_EQ(tried.front(), "9.svdm");
  // The corrupt stem 9 uses up a try but no place: 9 fails, 8 down to 1 fill the eight places, and
  // loading stops there.
  EXPECT_EQ(tried.size(), 9u);  // stem 0 is never loaded

  // A stop before the listing loads nothing; a missing folder lists nothing.
  stop = true;
  // The folder still holds loadable stems, so the empty result comes from the stop flag alone.
  EXPECT_TRUE(loadStemCandidates(cache, stop, [](const std::string& p) {
                return std::shared_ptr<const MusicStem>(readStemFile(p));
              }).empty());
  EXPECT_TRUE(listCachedStems(cache + "/missing").empty());
}

}  // namespace
}  // namespace sorvex
