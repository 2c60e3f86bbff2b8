#include "editor/header_bar.h"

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
  c.g.DrawRoundRect(kLine, plate, 4 * c.sy, nullptr, 1.3f * c.sx);
  if (v.wordmark) c.g.DrawFittedBitmap(*v.wordmark, c.rect(43, 22, 180, 46));
  drawButton(c, "\xE2\x8C\x81   Assistant", 1000, 24, 180, 43, 0, kHitAssistant, false);
  drawButton(c, v.favoritesLabel.c_str(), 1196, 24, 300, 43, 0, kHitFavorites, false);
  drawLabel(c, "Bypass", 1507, 30, 70, 36, 17, kText, EAlign::Near);
  drawToggleSwitch(c, kBypass, v.bypass, 1582, 17, nullptr, 84, 58);
  drawResetButton(c, 0, 1669, 23);
  drawIconButton(c, 0, 1710, 25, kHitSettings);
}

}  // namespace sorvex
