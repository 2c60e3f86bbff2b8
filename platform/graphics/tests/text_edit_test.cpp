// The one-line text entry's editing: key sequences played on an entry opened with its text all
// selected, as a table of what the user typed and what the entry then holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/graphics/text_edit.h"

namespace iplug::igraphics {
namespace {

// Plays keys on e. Plain characters are typed; <...> names a key: L R H E (Left, Right, Home,
// End), SL SR SH SE (the same with Shift), BS, DEL, ALL (Ctrl+A), CUT (Ctrl+X, the cut text kept
// in clip), PASTE (Ctrl+V of clip).
void play(TextEdit& e, const std::string& keys, std::string& clip) {
  for (size_t i = 0; i < keys.size();) {
    if (keys[i] != '<') {
      size_t n = 1;
      while (i + n < keys.size() && (static_cast<unsigned char>(keys[i + n]) & 0xC0) == 0x80) ++n;
      e.insert(keys.substr(i, n));
      i += n;
      continue;
    }
    const size_t close = keys.find('>', i);
    const std::string k = keys.substr(i + 1, close - i - 1);
    i = close + 1;
    const bool shift = k.size() == 2 && k[0] == 'S';
    const std::string m = shift ? k.substr(1) : k;
    if (m == "L") e.move(TextMotion::Left, shift);
    else if (m == "R") e.move(TextMotion::Right, shift);
    else if (m == "H") e.move(TextMotion::Home, shift);
    else if (m == "E") e.move(TextMotion::End, shift);
    else if (k == "BS") e.backspace();
    else if (k == "DEL") e.del();
    else if (k == "ALL") e.selectAll();
    else if (k == "CUT") clip = e.cut();
    else if (k == "PASTE") e.insert(clip);
    else FAIL() << "unknown key " << k;
  }
}

// The text with '|' at the cursor and [ ] around the selection, when there is one.
std::string shown(const TextEdit& e) {
  std::string s;
  for (size_t i = 0; i <= e.text.size(); ++i) {
    if (e.hasSelection() && i == e.selectionStart()) s += '[';
    if (i == e.cursor) s += '|';
    if (e.hasSelection() && i == e.selectionEnd()) s += ']';
    if (i < e.text.size()) s += e.text[i];
  }
  return s;
}

TEST(TextEdit, KeySequencesOnAnEntryOpenedWithItsTextSelected) {
  const struct {
    const char* start;
    const char* keys;
    const char* text;  // '|' marks the cursor; [ ] the selection, when there is one
  } cases[] = {
      {"20", "42.5", "42.5|"},                 // typing replaces the opened text
      {"20", "<E>42.5", "2042.5|"},            // End first keeps it
      {"20", "<L>1", "1|20"},                  // Left collapses the selection to its start
      {"20", "<R><BS>5", "25|"},
      {"-6", "<H><DEL>", "|6"},
      {"1234", "<E><L><L><BS>", "1|34"},
      {"1234", "<H><R><DEL>", "1|34"},
      {"1234", "<H><R><SR><SR>9", "19|4"},     // Shift extends, typing replaces the selection
      {"1234", "<E><SL><SL><BS>", "12|"},
      {"1234", "<E><SH>", "[|1234]"},
      {"1234", "<H><SE><SL>", "[123|]4"},      // the anchor stays where Shift began
      {"ab", "<E><ALL>x", "x|"},
      {"coração", "<E><L><L><BS>", "cora|ão"}, // whole characters, never half of one
      {"é", "<E><SL><DEL>", "|"},
      {"12", "<E><SL><CUT><H><PASTE>", "2|1"},
      {"abc", "<H><L><BS><E><R><DEL>", "abc|"}, // nothing beyond either end
  };
  for (const auto& c : cases) {
    TextEdit e = TextEdit::make(c.start, true);
    std::string clip;
    play(e, c.keys, clip);
    EXPECT_EQ(shown(e), c.text) << c.start << " " << c.keys;
  }
}

TEST(TextEdit, PastedTextIsOneCleanLineWithinTheLimit) {
  TextEdit e = TextEdit::make("old", true);
  e.insert(std::string("4\t2\r\n\x01.5\xff", 9));
  EXPECT_EQ(e.text, "4 2  .5\xEF\xBF\xBD");  // breaks become spaces, control bytes go, bad bytes U+FFFD
  e = TextEdit::make(std::string(TextEdit::kMaxBytes - 1, 'a'), false);
  e.insert("éx");  // two bytes do not fit in one: nothing of it goes in
  EXPECT_EQ(e.text.size(), TextEdit::kMaxBytes - 1);
  e.insert("x");
  EXPECT_EQ(e.text.size(), TextEdit::kMaxBytes);
  EXPECT_EQ(e.cursor, TextEdit::kMaxBytes);
  // Opened without a selection, the cursor is at the end.
  e = TextEdit::make("abc", false);
  EXPECT_FALSE(e.hasSelection());
  EXPECT_EQ(e.cursor, 3u);
}

TEST(TextEdit, TextPutAtAPointLeavesTheSelectionsTextAndIsCleaned) {
  const struct {
    const char* start;
    const char* keys;  // played first, as above
    size_t at;
    const char* str;
    const char* text;
  } cases[] = {
      {"5", "<E>", 0, "-2", "-2|5"},                    // before the cursor, not at it
      {"1234", "<H><R><SR><SR>", 4, "x", "1234x|"},     // the selection stays text, not replaced
      {"1234", "<E><SH>", 2, "9", "129|34"},            // its characters are all kept
      {"é", "<E>", 1, "x", "x|é"},                      // inside a character: before it
      {"ab", "<H>", 99, "c", "abc|"},                   // past the end: at the end
      {"a", "<E>", 1, "b\tc\x01\n", "ab c |"},          // as a paste cleans it
  };
  for (const auto& c : cases) {
    TextEdit e = TextEdit::make(c.start, true);
    std::string clip;
    play(e, c.keys, clip);
    e.insertAt(c.at, c.str);
    EXPECT_EQ(shown(e), c.text) << c.start << " " << c.keys << " at " << c.at;
  }
  // Only whole characters that fit in what room is left.
  TextEdit e = TextEdit::make(std::string(TextEdit::kMaxBytes - 2, 'a'), false);
  e.insertAt(0, "xéy");
  EXPECT_EQ(e.text.size(), TextEdit::kMaxBytes - 1);
  EXPECT_EQ(e.text.substr(0, 2), "xa");
  EXPECT_EQ(e.cursor, 1u);
}

// What a field shows: a text that fits never shifts; a longer one shifts by whole characters,
// only as far as the caret needs, and shows no character its far edge would cut.
TEST(EntryView, ShiftsByWholeCharactersOnlyAsFarAsTheCaretNeeds) {
  const std::vector<float> even{0, 10, 20, 30, 40, 50, 60};   // six characters 10 wide
  const std::vector<float> mixed{0, 4, 15, 19, 33, 37, 48};    // narrow and wide ones
  struct Case {
    const char* what;
    const std::vector<float>& edges;
    size_t caret;
    float room, before;
    EntryView shown;
  };
  const Case cases[] = {
      {"fits, caret at the end", even, 6, 60, 0, {0, 60}},
      {"fits, an old shift is dropped", even, 6, 60, 25, {0, 60}},
      {"caret at the end", even, 6, 45, 0, {20, 60}},  // 16 would cut the second character
      {"caret at the end, mixed widths", mixed, 6, 40, 0, {15, 48}},
      {"caret at the start", even, 0, 45, 20, {0, 40}},  // the fifth character would be cut
      {"caret moved left into view: no shift", even, 4, 45, 20, {20, 60}},
      {"caret moved left out of view", even, 1, 45, 20, {10, 50}},
      {"caret moved right out of view", mixed, 5, 25, 0, {15, 37}},
      {"a field narrower than a character", even, 3, 5, 0, {30, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EntryView v = entryView(c.edges, c.caret, c.room, c.before);
    EXPECT_EQ(v.scroll, c.shown.scroll);
    EXPECT_EQ(v.shownEnd, c.shown.shownEnd);
  }
  EXPECT_EQ(entryView({}, 0, 10, 5).scroll, 0.f);
}

}  // namespace
}  // namespace iplug::igraphics
