#pragma once
// The header and footer strips as free drawers over a DrawContext. The header: the wordmark plate,
// the assistant and favourites buttons, Bypass, the global reset and the settings gear. The
// footer: the product and its version, and the rate and latency the host runs it at. No state:
// the same values always give the same picture and regions.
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

// What the footer shows.
struct FooterValues {
  std::string version;        // as shown after "V"
  double sampleRate = 0.0;    // 0: not running yet, the rate and latency are left out
  double latencySamples = 0.0;
};

void drawFooter(const DrawContext& c, const FooterValues& v);

}  // namespace sorvex
