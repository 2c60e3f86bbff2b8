#pragma once
// The tone view as a free drawer over a DrawContext: the frame, and with a sample rate the
// frequency and level grid, the spectra before and after the chain and the equaliser's response
// from the tone cache (tone_view.h), which the caller brings up to date first. No state of its
// own: the same cache and inputs always give the same picture.
//
// Threads: UI thread only.

#include "editor/draw_context.h"
#include "editor/tone_view.h"

namespace sorvex {

// The tone view in the design rectangle (x, y, w, h); only its frame without a rate (fs <= 0).
void drawTonePanel(const DrawContext& c, const ToneView& tone, double fs, float x, float y, float w,
                   float h);

}  // namespace sorvex
