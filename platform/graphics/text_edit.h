#pragma once
// The editing state of a one-line text entry: its UTF-8 text, the cursor and the selection's
// other end (the anchor), and the edits the keyboard makes to them. A plain value with no
// drawing and no window behind it, so every key sequence can be checked as data.
//
// Threads: none of its own; the graphics object uses it on the UI thread.
// Invariants: the text is well-formed UTF-8 of at most kMaxBytes bytes with no control
// characters; cursor and anchor lie on character boundaries within it. The selection is the
// text between them (empty when they are equal); typing, pasting and deleting replace it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace iplug::igraphics {

enum class TextMotion { Left, Right, Home, End };

// What of a one-line entry's text a field shows. edges are the text's advances at its character
// boundaries, ascending (edges[0] = 0, the last is the text's width); room is the field's width
// for text. A text that fits is not shifted. A longer one is shifted left by the advance of a
// boundary, so the first character shown is whole, and only as far as the caret (at edges[caret],
// drawn one unit wide) needs to stay in view from the shift before; shownEnd is the last boundary
// that fits, so a character the field's far edge would cut is not shown either.
struct EntryView {
  float scroll = 0.f;
  float shownEnd = 0.f;
};
EntryView entryView(const std::vector<float>& edges, size_t caret, float room, float scroll);

struct TextEdit {
  static constexpr size_t kMaxBytes = 1024;

  std::string text;
  size_t cursor = 0;
  size_t anchor = 0;

  // A new state holding str (cleaned as insert cleans it) with all of it selected, or with the
  // cursor at its end and nothing selected.
  static TextEdit make(std::string_view str, bool selectAll);

  bool hasSelection() const { return cursor != anchor; }
  size_t selectionStart() const { return cursor < anchor ? cursor : anchor; }
  size_t selectionEnd() const { return cursor < anchor ? anchor : cursor; }
  std::string selected() const { return text.substr(selectionStart(), selectionEnd() - selectionStart()); }

  void selectAll();
  // Replaces the selection by str: invalid UTF-8 becomes U+FFFD, tabs and line breaks become
  // spaces, other control characters are dropped, and whole characters past kMaxBytes too.
  void insert(std::string_view str);
  void insert(char32_t codePoint);
  // Puts str (cleaned as insert cleans it) at byte offset at, moved back to a character boundary
  // and kept within the text, whatever is selected (a middle-click paste): the selection goes and
  // the cursor ends after what was put in.
  void insertAt(size_t at, std::string_view str);
  // Delete the selection, else the character before (backspace) or after (del) the cursor.
  void backspace();
  void del();
  // Moves the cursor by one character or to an end. With extend the anchor stays (Shift);
  // without, a selection collapses to the side moved towards.
  void move(TextMotion motion, bool extend);
  // Removes the selection and returns it.
  std::string cut();

 private:
  size_t prevBoundary(size_t i) const;
  size_t nextBoundary(size_t i) const;
  void eraseSelection();
};

}  // namespace iplug::igraphics
