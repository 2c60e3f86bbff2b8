#pragma once
// The lower panels as free drawers over a DrawContext: the home panel with the most used
// controls of every section, the three section panels and the effects panel (the boost fader
// over the home panel is drawn on its own, widgets.h). The canvas gathers what they show into a
// PanelValues record; no state: the same record always gives the same picture and regions.
//
// Threads: UI thread only.

#include <array>
#include <string>

#include "editor/draw_context.h"
#include "params/param_table.h"
#include "platform/graphics/igraphics.h"

namespace sorvex {

// What the lower panels show.
struct PanelValues {
  int section = 0;                                  // the open section (editor_style.h)
  std::array<double, kParamCount> value{};          // plain values
  std::array<double, kParamCount> normalised{};     // 0..1, the knobs' arcs
  int listenStage = 0;                              // the main listen selector
  int fxListen = 0;                                 // the effects' listen selector
  float boostCeilingX = -1.f;                       // the boost knob's ceiling mark, none if < 0
  const iplug::igraphics::IBitmap* repairBitmaps = nullptr;  // three, for the bitmap glyphs
  bool showMusicFailure = false;                    // a line under "Analisar" ...
  std::string musicFailure;                         // ... with why the music file has no stem
  std::string musicDialogMessage;                   // when no file dialog could be opened
};

// The panel of values.section: home, a section or the effects.
void drawLowerPanel(const DrawContext& c, const PanelValues& v);

}  // namespace sorvex
