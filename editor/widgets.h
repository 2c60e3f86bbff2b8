#pragma once
// The editor's small widgets as free drawers over a DrawContext: labels, the panel frame, the
// reset and settings buttons and the line glyphs. No state: the same inputs always give the
// same picture and the same regions. Lengths are design units of the 1748 x 955 grid; text
// sizes are design units too (times sy).
//
// Threads: UI thread only.

#include <string>

#include "editor/draw_context.h"
#include "editor/knob_glyph.h"
#include "editor/signal_routines.h"

namespace sorvex {

// A button (region w x h with the value and action): a rounded body, or a round one for the
// scoop and the wind and upward switches, none for "\u00d7"; its contents by action: the
// favourites button shows label (a favourite's name, cut to fit, or "Favorites") and a chevron,
// the view-mode, zoom, scoop and assistant buttons their icons, others the label or its glyph.
void drawButton(const DrawContext& c, const char* label, float x, float y, float w, float h,
                int value, int action, bool selected);
// What a parameter knob shows; the canvas fills it from the parameter and the meters.
struct KnobFace {
  int param = 0;              // for the regions and the layout rules of its kind
  double normalised = 0.0;    // 0..1, the value arc
  std::string valueText;      // under the knob
  KnobGlyph glyph;            // at the centre of a full-size knob
  const iplug::igraphics::IBitmap* repairBitmaps = nullptr;  // three, for the bitmap glyphs
  float ceilingX = -1.f;      // the boost-ceiling mark's position 0..1, none when negative
};
// The knob with its label and value text in (x, y, w, h), and its drag, label and value regions.
void drawKnob(const DrawContext& c, const KnobFace& face, const char* label, float x, float y,
              float w, float h, bool compact);
// The home panel's boost fader beside the boost knob: its scale and a cap at the level
// indicator (dB, 0 at the top, -24 at the bottom) or, while dragging, at the dragged normalised
// value; region (1576, 644, 38 x 144), action kHitBoostFader.
void drawBoostFaderStrip(const DrawContext& c, float levelDb, bool dragging, double dragValue);
// "AUTO LIMIT  <reduction> dB" under the home panel's boost fader: the limiter's gain
// reduction in dB, a tenth at a time.
void drawAutoLimitReadout(const DrawContext& c, double reductionDb);
// Text in the design rectangle, in the editor font.
void drawLabel(const DrawContext& c, const char* text, float x, float y, float w, float h,
               float size, const iplug::igraphics::IColor& colour, iplug::igraphics::EAlign align);
// A lower panel's frame with its shadow and the line under its title row.
void drawPanelFrame(const DrawContext& c, float x, float y, float w, float h);
// The circular arrow that resets a section (region 34 x 34, action kHitResetSection).
void drawResetButton(const DrawContext& c, int section, float x, float y);
// The gear (region 30 x 30 with the given action and value).
void drawIconButton(const DrawContext& c, int value, float x, float y, int action);
// Line glyph n (a parameter's picture, 2 to 30; nothing for another n) centred on (cx, cy), s
// design units per glyph unit.
void drawGlyph(const DrawContext& c, int n, float cx, float cy, float s);
// The switch of parameter p, on or off, with an optional label to its right (region w x h,
// action kHitToggle); its margins are fixed window lengths.
void drawToggleSwitch(const DrawContext& c, int p, bool on, float x, float y, const char* label,
                      float w, float h);
// A headphone button for listen value v of the main (selector 0) or the effects (1) selector,
// lit while active (region 36 x 36).
void drawListenButton(const DrawContext& c, int v, bool active, float x, float y, int selector);

// The signal view's level marks (0, -6 and -12 dB above and below the centre line yc, and
// minus infinity on it) at its left edge x.
void drawSignalScaleLabels(const DrawContext& c, float x, float yc, float halfHeight);
// The signal view's control row: the wave and fft buttons, zoom out and in, and the span shown
// ("2 s" at zoom 0 to "16 s" at 3) when zoom is not negative.
void drawSignalViewControls(const DrawContext& c, float x, float y, float w, float h,
                            bool fftSelected, int zoom);
// Where the control row lies in the view (x, y, w, h), design units: the four buttons and, when
// zoom is not negative, the span's label; what a picture under it keeps its labels clear of.
struct ControlRowBoxes {
  int count = 0;
  iplug::igraphics::IRECT boxes[5];
};
ControlRowBoxes signalViewControlBoxes(float x, float y, float w, float h, int zoom);

// A vertical gradient from top to bottom (window units) with stops at 0, 0.5 and 1.
iplug::igraphics::IPattern verticalGradient(float top, float bottom, const iplug::igraphics::IColor& a,
                                            const iplug::igraphics::IColor& b,
                                            const iplug::igraphics::IColor& c);

// A level series of the source as columns one window pixel wide, each the loudest bin under it,
// mirrored about the centre line: added as boxes for the caller to fill (FillBoxes; none when
// nothing is shown).
void drawLevelTrace(const DrawContext& c, const LevelGeometry& geo, const LevelSource& source,
                    int series);
// The outline of the same series above and below the centre line, stroked in colour.
void drawLevelEnvelope(const DrawContext& c, const LevelGeometry& geo, const LevelSource& source,
                       int series, const iplug::igraphics::IColor& colour);

// The waveform view's grid of 29 fading lines, its 0, -6 and -12 dB lines about the centre and
// their marks, for the view (x, y, w, h).
void drawWaveformGrid(const DrawContext& c, float x, float y, float w, float h);

// What the waveform view's traces show.
struct WaveformTraceValues {
  LevelGeometry geo;
  LevelSource source;
  int series = 1;              // the processed series drawn in colour
  bool withDry = true;         // the dry series in grey under it, and the hot caps
  iplug::igraphics::IColor colour;  // the processed envelope's colour
  float dim = 1;               // 0.62 while bypassed
  float top = 0, bottom = 0;   // the plot's top and bottom, for the processed fill's gradient
};
// The dry and processed traces with their envelopes, and the hot caps: the bins above -6 dBFS
// in eight shades by how hot they are.
void drawWaveformTraces(const DrawContext& c, const WaveformTraceValues& v);

// What the De-music lane shows under the signal view's traces.
struct DemusicLaneValues {
  float x0 = 0, plotWidth = 0;  // the plot's left edge and width
  float yc = 0, halfHeight = 0; // the traces' centre line and half height
  int nBins = 0;                // bins across the plot (at least 2)
  const float* binLevels = nullptr;  // per bin shown, from the left: how much music goes, 0 to 32
  int shown = 0;                // bins shown (entries in binLevels)
  float viewWidth = 0, viewHeight = 0;
  float fade = 0;               // the mode's fade, 0 to 1
  uint64_t binCount = 0;        // bins seen so far: the notes drift with it
};
// The lane of removed music (columns one window pixel wide) and the notes drifting through it.
void drawDemusicLane(const DrawContext& c, const DemusicLaneValues& v);

// What the signal view's summary pills show: the quiet and loud levels before and after, dB, in
// the order quiet before, quiet after, loud before, loud after.
struct SummaryReadoutValues {
  bool valid = false;       // false: "--" pills on the floor
  float smoothed[4] = {};   // where each pill sits
  float shown[4] = {};      // the whole-dB number each pill reads
  bool hover = false;       // the explanation line across the top
};
// The four summary pills in the view at (x, y), w wide, whose centre line is yc and whose half
// height is halfHeight, each pair joined by a line when they are apart.
void drawSummaryReadouts(const DrawContext& c, float x, float y, float w, float yc,
                         float halfHeight, const SummaryReadoutValues& v);

}  // namespace sorvex
