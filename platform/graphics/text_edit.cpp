/*
 * Edits a one-line UTF-8 text held as bytes, and works out which stretch of it a field shows. The
 * selection is the span between anchor and cursor, and equal offsets mean there is none. Typing,
 * deleting and cutting go through eraseSelection, which leaves both offsets at the gap. Inserted
 * text first passes cleanLine, which keeps the total within kMaxBytes. Both offsets must stay on
 * character starts, or an edit would split a character.
 */
#include "platform/graphics/text_edit.h"

#include <algorithm>

#include "platform/os/utf8.h"

namespace iplug::igraphics {

namespace {

// The caller must rule out invalid code points first. U+00E9 takes the two-byte branch and gives
// C3 A9.
void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// str as one line of well-formed text, cut at whole characters so that it fits in room bytes.
std::string cleanLine(std::string_view str, size_t room) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(str.data());
  for (size_t i = 0; i < str.size();) {
    size_t bad = 1;
    const size_t len = sorvex::os::utf8SequenceLength(p + i, str.size() - i, &bad);
    std::string_view piece;
    if (len == 0) {
      piece = kReplacement;
      i += bad;
    } else if (len == 1 && (p[i] == '\t' || p[i] == '\n' || p[i] == '\r')) {
      piece = " ";
      i += 1;
    } else if (len == 1 && (p[i] < 0x20 || p[i] == 0x7F)) {
      i += 1;
      continue;
    } else {
      piece = str.substr(i, len);
      i += len;
    }
    // Stops at the first piece that doesn't fit, so no later, shorter character slips in after a
    // gap.
    if (out.size() + piece.size() > room) break;
    out.append(piece);
  }
  return out;
}

}  // namespace

TextEdit TextEdit::make(std::string_view str, bool selectAll) {
  TextEdit e;
  e.insert(str);
  // insert left both offsets at the end, so moving the anchor alone selects everything.
  if (selectAll) e.anchor = 0;
  return e;
}

void TextEdit::selectAll() {
  anchor = 0;
  cursor = text.size();
}

void TextEdit::eraseSelection() {
  const size_t a = selectionStart();
  text.erase(a, selectionEnd() - a);
  cursor = anchor = a;
}

void TextEdit::insert(std::string_view str) {
  // Erasing first lets the bytes it frees count towards the room below.
  eraseSelection();
  const std::string piece = cleanLine(str, kMaxBytes - text.size());
  text.insert(cursor, piece);
  cursor += piece.size();
  anchor = cursor;
}

void TextEdit::insertAt(size_t at, std::string_view str) {
  at = at < text.size() ? at : text.size();
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  const std::string piece = cleanLine(str, kMaxBytes - text.size());
  text.insert(at, piece);
  cursor = anchor = at + piece.size();
}

void TextEdit::insert(char32_t cp) {
  // Returns before the selection is touched, so a rejected code point changes nothing.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  std::string s;
  appendCodePoint(s, cp);
  insert(s);
}

size_t TextEdit::prevBoundary(size_t i) const {
  if (i == 0) return 0;
  --i;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

size_t TextEdit::nextBoundary(size_t i) const {
  if (i >= text.size()) return text.size();
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

void TextEdit::backspace() {
  // With no selection, the previous character becomes one; at offset 0 the span is empty and
  // nothing is erased.
  if (!hasSelection()) anchor = prevBoundary(cursor);
  eraseSelection();
}

void TextEdit::del() {
  if (!hasSelection()) anchor = nextBoundary(cursor);
  eraseSelection();
}

void TextEdit::move(TextMotion motion, bool extend) {
  size_t to = cursor;
  switch (motion) {
    case TextMotion::Left:
      // A plain Left with a selection only collapses it, without stepping a character further.
      to = hasSelection() && !extend ? selectionStart() : prevBoundary(cursor);
      break;
    case TextMotion::Right:
      to = hasSelection() && !extend ? selectionEnd() : nextBoundary(cursor);
      break;
    case TextMotion::Home: to = 0; break;
    case TextMotion::End: to = text.size(); break;
  }
  cursor = to;
  if (!extend) anchor = cursor;
}

std::string TextEdit::cut() {
  std::string s = selected();
  eraseSelection();
  return s;
}

EntryView entryView(const std::vector<float>& edges, size_t caret, float room, float scroll) {
  if (edges.empty()) return {};
  const float width = edges.back();
  if (width <= room) return {0.f, width};
  // Keeps the clamp's lower bound from exceeding its upper one.
  room = std::max(room, 1.f);
  const float caretAt = edges[std::min(caret, edges.size() - 1)];
  float s = std::clamp(scroll, caretAt - room + 1.f, caretAt);
  // Drops a shift that would leave unused room after the text, beyond one unit for the caret:
  // width 60 in room 45 allows 16, which the next step takes to boundary 20.
  s = std::clamp(s, 0.f, width - room + 1.f);
  // On to the first boundary at or past s: never past the caret's, itself a boundary.
  constexpr float kSlack = 1e-3f;
  // The slack lets a boundary missed by rounding still match. Capping at caretAt guarantees a
  // boundary is found.
  s = *std::lower_bound(edges.begin(), edges.end(), std::min(s, caretAt) - kSlack);
  // The edge at s itself always qualifies, so end - 1 is valid; if no character fits, shownEnd
  // equals scroll.
  const auto end = std::upper_bound(edges.begin(), edges.end(), s + room + kSlack);
  return {s, *(end - 1)};
}

}  // namespace iplug::igraphics
