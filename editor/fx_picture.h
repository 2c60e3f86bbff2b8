#pragma once
// The effects section's picture in the signal view while an effects control is adjusted: a room
// whose size and reflections follow the reverb, the stereo spread, or the delay's echoes,
// chosen by the focused parameter. No state: the same inputs always give the same picture.
//
// Threads: UI thread only.

#include "editor/draw_context.h"
#include "params/param_table.h"

namespace sorvex {

struct FxPictureInputs {
  int focusedParam = 0;
  double values[kParamCount] = {};  // every parameter's value, by id
  double now = 0.0;                 // seconds; drives the movement
};

// The picture in the design rectangle (x, y, w, h). Records no regions.
void drawFxPicture(const DrawContext& c, const FxPictureInputs& in, float x, float y, float w,
                   float h);

}  // namespace sorvex
