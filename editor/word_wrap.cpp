/*
 * One pass over the bytes gathers words in a pending line, moved to the result when the next word
 * does not fit.
 */
#include "editor/word_wrap.h"

namespace sorvex {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> wrapReleaseNote(std::string_view note) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < note.size() && lines.size() < kReleaseNoteMaxLines) {
    while (i < note.size() && isSpace(note[i])) ++i;
    const size_t start = i;
    while (i < note.size() && !isSpace(note[i])) ++i;
    // Only trailing white space was left; going on would append a stray space.
    if (i == start) break;
    const std::string_view word = note.substr(start, i - start);
    // The joining space is uncounted: 80 + 6 joins and makes 87 bytes, 80 + 7 breaks.
    if (!line.empty() && line.size() + word.size() >= kReleaseNoteLineBytes) {
      // A moved-from string's content is unspecified, hence the clear before reuse.
      lines.push_back(std::move(line));
      line.clear();
      if (lines.size() == kReleaseNoteMaxLines) break;
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty() && lines.size() < kReleaseNoteMaxLines) lines.push_back(std::move(line));
  return lines;
}

}  // namespace sorvex
