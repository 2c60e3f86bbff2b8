#pragma once
// The note under the favourites menu that tells the user a damaged favourites file was set
// aside, and where: a box the menu's width, the text broken into lines that fit it. Drawers
// with no state: the same inputs always give the same picture.
//
// Threads: UI thread (they draw through the graphics object).

#include <string>
#include <vector>

#include "platform/graphics/igraphics.h"

namespace sorvex {

// text in lines no wider than width when drawn in style: broken after spaces and slashes (so a
// path breaks between its folders), a piece wider than a line cut between characters. At most
// maxLines; what does not fit is left out.
std::vector<std::string> fitTextLines(iplug::igraphics::IGraphics& g, const iplug::igraphics::IText& style,
                                      const std::string& text, float width, int maxLines);

// The note in a box whose top edge spans [left, right] at top (window units), text of the given
// size and colour with padding pad, outlined in outline; nothing for an empty notice.
void drawFavoritesNotice(iplug::igraphics::IGraphics& g, const std::string& notice, float left, float right,
                         float top, float textSize, float pad, const iplug::igraphics::IColor& text,
                         const iplug::igraphics::IColor& outline);

}  // namespace sorvex
