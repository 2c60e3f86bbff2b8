#pragma once
// The leveling section's "BOOST / CURVA" panel: the static transfer curve of the dynamics
// settings (output level against a steady input level, in dB) with a dot where the current
// input level sits on it. The curve is a static model of the dynamics stage: downward
// compression or upward boost with a soft knee, makeup and parallel mix, then gate, expander,
// warmth saturation and the output ceiling.
//
// Threads: UI thread. Pure functions of their arguments (the panel's drawer too, over its
// drawing context); nothing is kept between frames.
// Invariants: with the leveler off the curve is the diagonal; with the limit on it never rises
// above the ceiling.

#include "editor/draw_context.h"
#include "engine/stages/dynamics_stage.h"

namespace sorvex {

// The record the curve is computed from, filled from the 77 parameter values (index = parameter
// id). levelerOff, the gate, expander, warmth and limit switches come from the parameters
// directly, not from the listen selector; a switch counts as on above 0.5.
DynamicsSettings boostCurveSettings(const double* values);

// Output level in dB for a steady input level x in dB, all in f32.
float boostCurveGain(const DynamicsSettings& s, float x);

// The panel's plot on the design grid: input -60 ... 0 dB across, output -60 ... 0 dB up
// (outputs below -60 on the bottom edge, above 0 on the top edge).
inline float boostCurveX(float inputDb) { return 904.0f + 636.0f * (inputDb + 60.0f) / 60.0f; }
inline float boostCurveY(float outputDb) {
  const float v = outputDb < 0.0f ? outputDb : 0.0f;
  const float clamped = v < -60.0f ? -60.0f : v;
  return 152.0f + 292.0f * (1.0f - (clamped + 60.0f) / 60.0f);
}

// The whole panel in the right-hand display area (844, 104, 756 x 388) for the settings, with
// the live dot at the dry block peak (linear; none below -60 dB). Records no regions.
void drawBoostCurvePanel(const DrawContext& c, const DynamicsSettings& s, float dryPeak);

}  // namespace sorvex
