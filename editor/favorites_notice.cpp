/*
 * Breaks a notice into measured lines and paints them in a box that grows downwards with their
 * number. The text is cut into pieces, the pieces are packed greedily into lines by measured
 * width, and the line count sets the box height before anything is drawn.
 */
#include "editor/favorites_notice.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

constexpr int kNoticeLines = 5;
const IColor kNoticeBox(245, 36, 34, 31);

// The pieces of text, each ending after a space or a slash (the last one wherever text ends).
std::vector<std::string> breakPieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    piece.push_back(c);
    if (c == ' ' || c == '/') {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

}  // namespace

std::vector<std::string> fitTextLines(IGraphics& g, const IText& style, const std::string& text, float width,
                                      int maxLines) {
  std::vector<std::string> lines;
  std::string line;
  auto fits = [&](const std::string& s) { return g.MeasureText(style, s.c_str()) <= width; };
  // Ends the current line without its trailing spaces; a line left empty by that adds nothing, so
  // closing twice is harmless.
  auto close = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
  };
  for (const std::string& piece : breakPieces(text)) {
    if (fits(line + piece)) {
      line += piece;
      continue;
    }
    // A piece that would fit a line of its own comes here too; the loop below then copies it whole
    // onto the fresh line.
    close();
    // A piece wider than a line: as many whole characters as fit on each line.
    for (size_t i = 0; i < piece.size();) {
      // Takes a lead byte and its UTF-8 continuation bytes (10xxxxxx) together, so the two bytes
      // C3 A9 stay on one line.
      size_t n = 1;
      while (i + n < piece.size() && (static_cast<unsigned char>(piece[i + n]) & 0xC0) == 0x80) ++n;
      const std::string ch = piece.substr(i, n);
      if (!line.empty() && !fits(line + ch)) close();
      line += ch;
      i += n;
    }
  }
  close();
  if (static_cast<int>(lines.size()) > maxLines) lines.resize(static_cast<size_t>(maxLines));
  return lines;
}

void drawFavoritesNotice(IGraphics& g, const std::string& notice, float left, float right, float top,
                         float textSize, float pad, const IColor& text, const IColor& outline) {
  if (notice.empty()) return;
  const IText style(textSize, text, "Sorvex", EAlign::Near);
  const std::vector<std::string> lines = fitTextLines(g, style, notice, right - left - 2 * pad, kNoticeLines);
  const float lineHeight = 1.3f * textSize;
  // With textSize 10, pad 8 and two lines, lineHeight is 13 and the box is 16 + 26 = 42 high.
  const IRECT box(left, top, right, top + 2 * pad + lineHeight * static_cast<float>(lines.size()));
  g.FillRoundRect(kNoticeBox, box, pad);
  g.DrawRoundRect(outline, box, pad, nullptr, 0.75f);
  for (size_t i = 0; i < lines.size(); ++i) {
    const float y = box.T + pad + lineHeight * static_cast<float>(i);
    g.DrawText(style, lines[i].c_str(), IRECT(left + pad, y, right - pad, y + lineHeight));
  }
}

}  // namespace sorvex
