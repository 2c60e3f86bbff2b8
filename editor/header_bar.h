#pragma once
// The header strip as a free drawer over a DrawContext: the wordmark plate, the assistant and
// favourites buttons, Bypass, the global reset and the settings gear. No state: the same
// HeaderValues always give the same picture and regions.
//
// Threads: UI thread only.

#include <string>

#include "editor/draw_context.h"
#include "platform/graphics/igraphics.h"

namespace sorvex {

// What the header shows.
struct HeaderValues {
  const iplug::igraphics::IBitmap* wordmark = nullptr;  // none: the plate stays empty
  std::string favoritesLabel = "Favorites";             // the selected favourite's name
  bool bypass = false;
};

void drawHeader(const DrawContext& c, const HeaderValues& v);

}  // namespace sorvex
