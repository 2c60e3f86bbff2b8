// The release note's word wrap: its cases as a table, and a long note cut to three lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/word_wrap.h"

namespace sorvex {
namespace {

const std::string a80(80, 'a'), w100(100, 'w');

// A word joins while line and word together have at most 86 bytes, the space making it 87. A
// longer word is never split. In the last row the line has 64 bytes and the word 24, 88 together,
// so it wraps; counted in characters, 64 and 12 would have fitted.
TEST(WordWrap, LaysOutWordsGreedilyOnAtMostThreeLines) {
  const struct {
    const char* what;
    std::string note;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\n ", {}},
      {"one line", "Fixes and a new meter.", {"Fixes and a new meter."}},
      {"any white space separates words, once", "  a\tb\r\n\n c  ", {"a b c"}},
      {"line + word = 86 bytes: joins (the line becomes 87)", a80 + " bbbbbb", {a80 + " bbbbbb"}},
      {"line + word = 87 bytes: wraps", a80 + " bbbbbbb", {a80, "bbbbbbb"}},
      {"a long word stands alone", w100 + " b c", {w100, "b c"}},
      {"a long word after a short one", "b " + w100 + " c", {"b", w100, "c"}},
      {"a fourth line is not shown", a80 + " " + a80 + " " + a80 + " " + a80, {a80, a80, a80}},
      {"multi-byte characters count in bytes",
       std::string(40, 'x') + " " + std::string(23, 'y') + " \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       {std::string(40, 'x') + " " + std::string(23, 'y'),
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapReleaseNote(c.note), c.lines) << c.what;
}

TEST(WordWrap, ANoteOf500CharactersShowsThreeFullLines) {
  std::string note;
  // The words have 10 and 2 letters, so the breaks fall at varied places. The final resize may cut
  // a word, but three lines reach at most 264 bytes into the note, well before its end.
  for (int i = 0; note.size() < 500; ++i) note += (i % 3 == 0 ? "correction " : "of ");
  note.resize(500);
  const std::vector<std::string> lines = wrapReleaseNote(note);
  ASSERT_EQ(lines.size(), 3u);
  size_t shown = 0;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), kReleaseNoteLineBytes);
    EXPECT_GE(line.size(), kReleaseNoteLineBytes - 11);  // nothing shorter than a word's room
    EXPECT_EQ(line.front() != ' ' && line.back() != ' ', true);
    // The extra byte stands for the space lost at each line break.
    shown += line.size() + 1;
  }
  EXPECT_LT(shown, note.size());
  // The note has single spaces and none in front, so the first line must repeat its beginning byte
  // for byte.
  EXPECT_EQ(note.compare(0, lines[0].size(), lines[0]), 0);
}

// One unit per code point (continuation bytes are free), so widths are easy to read.
float codePoints(const std::string& s) {
  float n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1.f : 0.f;
  return n;
}

TEST(Ellipsize, CutsBetweenCodePointsToFitTheWidth) {
  const struct {
    std::string text;
    float width;
    std::string want;
  } cases[] = {
      {"Podcast", 7, "Podcast"},                       // fits as it is
      {"Podcast voice", 8, "Podcast\xE2\x80\xA6"},      // the space before the cut goes
      {"Podcast voice", 10, "Podcast v\xE2\x80\xA6"},
      {"a\xC3\xA7\xC3\xA3o final", 4, "a\xC3\xA7\xC3\xA3\xE2\x80\xA6"},  // never inside a character
      {"\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xA4", 2, "\xF0\x9F\x8E\xA4\xE2\x80\xA6"},
      {"Podcast", 1, "\xE2\x80\xA6"},                  // only the ellipsis fits
      {"Podcast", 0.5f, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string got = ellipsize(c.text, c.width, codePoints);
    EXPECT_EQ(got, c.want) << c.text << " in " << c.width;
    EXPECT_LE(codePoints(got), c.width) << c.text;
  }
}

}  // namespace
}  // namespace sorvex
