#pragma once
// The small context every free drawer of the editor draws through: the graphics object, the
// design grid's scale (window units per design unit) and the frame's hit-region list. Drawers
// take design units and record their regions here, so that the same inputs always give the same
// picture and the same regions.
//
// Threads: UI thread only.

#include <vector>

#include "editor/hit_regions.h"
#include "platform/graphics/igraphics.h"

namespace sorvex {

struct DrawContext {
  iplug::igraphics::IGraphics& g;
  float sx, sy;
  std::vector<HitRegion>& hits;

  float minScale() const { return sx < sy ? sx : sy; }
  // The design rectangle (x, y, w, h) in window units.
  iplug::igraphics::IRECT rect(float x, float y, float w, float h) const {
    return iplug::igraphics::IRECT(x * sx, y * sy, (x + w) * sx, (y + h) * sy);
  }
  // Records the design rectangle as a region.
  void addHit(float x, float y, float w, float h, int value, int action) const {
    hits.push_back(HitRegion{x * sx, y * sy, (x + w) * sx, (y + h) * sy, value, action});
  }
};

}  // namespace sorvex
