#pragma once
// The tone view as a free drawer over a DrawContext: the frame, and with a sample rate the
// frequency and level grid, the spectra before and after the chain and the equaliser's response
// from the tone cache (tone_view.h), which the caller brings up to date first. No state of its
// own: the same cache and inputs always give the same picture.
//
// Threads: UI thread only.

#include <span>

#include "editor/draw_context.h"
#include "editor/tone_view.h"

namespace sorvex {

// One of the tone view's axis labels: a frequency under the plot, a level at its left or an
// equaliser gain at its right, with the box it is drawn in and the part of it its text covers
// (the text's width from its alignment, the font's height about the middle), design units.
struct ToneAxisLabel {
  enum class Axis { kFrequency, kLevel, kGain };
  Axis axis = Axis::kFrequency;
  char text[8] = {};
  iplug::igraphics::IRECT box, ink;
};
struct ToneAxisLabels {
  static constexpr int kMax = 22;  // 10 frequencies, 7 levels, 5 gains
  int count = 0;
  ToneAxisLabel labels[kMax];
};
// The axis labels of the tone view in (x, y, w, h) at rate fs (none without one), leaving out
// every label whose text would lie under one of covers (design rectangles drawn over the view).
ToneAxisLabels toneAxisLabels(double fs, float x, float y, float w, float h,
                              std::span<const iplug::igraphics::IRECT> covers);

// The tone view in the design rectangle (x, y, w, h); only its frame without a rate (fs <= 0).
// Its axis labels keep clear of covers.
void drawTonePanel(const DrawContext& c, const ToneView& tone, double fs, float x, float y, float w,
                   float h, std::span<const iplug::igraphics::IRECT> covers = {});

}  // namespace sorvex
