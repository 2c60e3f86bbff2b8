/*
 * Fits text to limited room in two independent, stateless ways: greedy wrapping counted in bytes,
 * and a binary search for the longest cut that a caller-supplied measure accepts.
 */
#include "editor/word_wrap.h"

namespace sorvex {

namespace {

// Bytes of multi-byte UTF-8 characters match none of these, so wrapping never splits a character.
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
    if (i == start) break;
    const std::string_view word = note.substr(start, i - start);
    // The joining space isn't counted: 40 + 46 = 86 still joins, giving 87 bytes, while 40 + 47
    // closes the line.
    if (!line.empty() && line.size() + word.size() >= kReleaseNoteLineBytes) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified contents, and the tests below rely on it being empty.
      line.clear();
      if (lines.size() == kReleaseNoteMaxLines) break;
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty() && lines.size() < kReleaseNoteMaxLines) lines.push_back(std::move(line));
  return lines;
}

std::string ellipsize(const std::string& text, float width,
                      const std::function<float(const std::string&)>& measure) {
  if (measure(text) <= width) return text;
  static const std::string kEllipsis = "\xE2\x80\xA6";
  if (measure(kEllipsis) > width) return "";
  // Code-point boundaries, then the longest start that fits (widths grow with the length).
  std::vector<size_t> cuts;
  for (size_t i = 1; i < text.size(); ++i) {
    // Continuation bytes look like 10xxxxxx; in C3 A9 the A9 gives no cut.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
  }
  auto candidate = [&](size_t n) {
    std::string s = text.substr(0, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s + kEllipsis;
  };
  // With five cuts of which three fit, mid runs 2, 4, 3 and lo ends at 3, choosing cuts[2].
  size_t lo = 0, hi = cuts.size();  // cuts[0..lo) fit
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (measure(candidate(cuts[mid])) <= width) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? kEllipsis : candidate(cuts[lo - 1]);
}

}  // namespace sorvex
