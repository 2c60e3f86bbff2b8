#pragma once
// The release note's lines in the update panel: the note split into words at white space and
// laid out greedily, at most three lines. Before a word joins a line that already holds text,
// the line is closed when its length plus the word's length (bytes) reaches 87; a word longer
// than that stands on a line of its own. Text past the third line is not shown.
//
// Threads: a pure function, callable from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

inline constexpr size_t kReleaseNoteLineBytes = 87;
inline constexpr size_t kReleaseNoteMaxLines = 3;

std::vector<std::string> wrapReleaseNote(std::string_view note);

}  // namespace sorvex
