#pragma once
// Texts that must fit their room: the release note's lines in the update panel, and a one-line
// text cut with an ellipsis (a favourite's name in its menu row and on the favourites button).
//
// The release note's lines: the note split into words at white space and
// laid out greedily, at most three lines. Before a word joins a line that already holds text,
// the line is closed when its length plus the word's length (bytes) reaches 87; a word longer
// than that stands on a line of its own. Text past the third line is not shown.
//
// Threads: a pure function, callable from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

inline constexpr size_t kReleaseNoteLineBytes = 87;
inline constexpr size_t kReleaseNoteMaxLines = 3;

std::vector<std::string> wrapReleaseNote(std::string_view note);

// text when measure(text) <= width; else its longest start, cut between code points (valid
// UTF-8 is assumed) with trailing spaces removed, that fits with "\u2026" after it; only the
// ellipsis when nothing does, and "" when not even that fits.
std::string ellipsize(const std::string& text, float width,
                      const std::function<float(const std::string&)>& measure);

}  // namespace sorvex
