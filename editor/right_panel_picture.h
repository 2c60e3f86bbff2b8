#pragma once
// The right-hand display area of the leveling, voice shape and clean-up sections as one free
// drawer over a DrawContext: the view the section chooses (the leveling's transfer curve, a
// control's module visualisation or the tone view) from the inputs of that view alone, so the
// same values always give the same picture.
//
// Threads: UI thread only.

#include "editor/draw_context.h"
#include "editor/tone_view.h"
#include "engine/stages/dynamics_stage.h"

namespace sorvex {

// The views the right-hand area can show.
enum class RightPanelView { kNone, kBoostCurve, kModule, kTone };

// What the right-hand area shows: its view and that view's inputs.
struct RightPanelValues {
  RightPanelView view = RightPanelView::kNone;
  DynamicsSettings curve{};        // kBoostCurve: the settings and the dry block peak (linear)
  float dryPeak = 0.f;
  int moduleParam = 0;             // kModule: the control and its value
  double moduleValue = 0.0;
  float now = 0.f;                 // seconds, drives the module visualisations' movement
  const ToneView* tone = nullptr;  // kTone: the tone cache, brought up to date by the caller
  double sampleRate = 0.0;
};

// The view chosen by the open section and the focused control (the timbre control shows its
// own picture in the voice shape section; De-music stands for the clean-up voice control).
RightPanelView rightPanelView(int openSection, int focusedParam);
// The parameter whose module visualisation the clean-up or voice shape section shows.
int rightPanelModule(int openSection, int focusedParam);

// The view in the right-hand area (844, 104, 756 x 388). Records no regions.
void drawRightPanel(const DrawContext& c, const RightPanelValues& v);

}  // namespace sorvex
