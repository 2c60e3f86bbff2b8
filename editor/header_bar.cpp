/*
 * Lays out the top and bottom strips at fixed design coordinates, leaving labels, buttons and the
 * switch to the shared widget drawers. Values arrive ready from the caller and none are stored, so
 * a change shows only when the strip is drawn again.
 */
#include "editor/header_bar.h"

#include <cstdio>

#include "editor/editor_style.h"
#include "editor/hit_regions.h"
#include "editor/widgets.h"
#include "params/param_table.h"

namespace sorvex {

using namespace iplug::igraphics;

void drawHeader(const DrawContext& c, const HeaderValues& v) {
  const IRECT plate = c.rect(28, 12, 210, 66);
  c.g.PathRoundRect(plate, 4 * c.minScale());
  c.g.PathFill(IPattern::CreateLinearGradient(plate, IColor(255, 41, 40, 37), IColor(255, 37, 36, 33)));
  // Drawn after the fill, which would otherwise cover the inner half of the outline.
  c.g.DrawRoundRect(kLine, plate, 4 * c.sy, nullptr, 1.3f * c.sx);
  if (v.wordmark) c.g.DrawFittedBitmap(*v.wordmark, c.rect(43, 22, 180, 46));
  drawButton(c, "\xE2\x8C\x81   Assistant", 1000, 24, 180, 43, 0, kHitAssistant, false);
  drawButton(c, v.favoritesLabel.c_str(), 1196, 24, 300, 43, 0, kHitFavorites, false);
  drawLabel(c, "Bypass", 1507, 30, 70, 36, 17, kText, EAlign::Near);
  drawToggleSwitch(c, kBypass, v.bypass, 1582, 17, nullptr, 84, 58);
  drawResetButton(c, 0, 1669, 23);
  drawIconButton(c, 0, 1710, 25, kHitSettings);
}

void drawFooter(const DrawContext& c, const FooterValues& v) {
  const std::string product = "Sorvex Voice  V" + v.version;
  drawLabel(c, product.c_str(), 31, 918, 600, 33, 14, kMuted, EAlign::Near);
  // Also guards the division below. At 48000 Hz, 480 samples of latency read "48.0 kHz   latency
  // 10.0 ms".
  if (v.sampleRate > 0.0) {
    char status[64];
    std::snprintf(status, sizeof status, "%.1f kHz   latency %.1f ms", v.sampleRate / 1000.0,
                  1000.0 * v.latencySamples / v.sampleRate);
    drawLabel(c, status, 1017, 918, 700, 33, 14, kMuted, EAlign::Far);
  }
}

}  // namespace sorvex
