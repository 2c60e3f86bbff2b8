#pragma once
// The signal view as one free drawer over a DrawContext: its frame, and inside it the view its
// mode chooses (the effects picture, a control's module visualisation, the tone view, or the
// level history with its grid, traces, De-music lane, left fade, marks and summary pills) with
// the control row. The canvas keeps what the view remembers between frames (the preview
// requests, the chosen history, the summary's glide) and hands this drawer only what it chose,
// so the same values always give the same picture and the same regions.
//
// Threads: UI thread only.

#include "editor/draw_context.h"
#include "editor/fx_picture.h"
#include "editor/signal_routines.h"
#include "editor/tone_view.h"
#include "editor/widgets.h"

namespace sorvex {

// What the level history view shows once the canvas has chosen its history.
struct WaveformViewValues {
  bool hasRate = false;     // without a rate there is no history to place: only the controls
  bool hasTraces = false;   // at least two bins across the plot
  WaveformTraceValues traces;
  bool hasLane = false;     // the De-music lane under the traces
  DemusicLaneValues lane;
  float yc = 0, halfHeight = 0;  // the centre line and half height, for the level marks
  SummaryReadoutValues summary;
};

// What the signal view shows: its rectangle, its mode and the inputs of that mode's view.
struct SignalViewValues {
  float x = 0, y = 0, w = 0, h = 0;
  SignalViewMode mode = SignalViewMode::kWaveform;
  int zoom = -1;                  // the span shown in the control row; none when negative
  FxPictureInputs fx;             // kFx
  int moduleParam = 0;            // kModule: the control and its value
  double moduleValue = 0.0;
  float now = 0.f;                // seconds, drives the module visualisations' movement
  const ToneView* tone = nullptr; // kTone: the tone cache, brought up to date by the caller
  double sampleRate = 0.0;
  WaveformViewValues waveform;    // kWaveform
};

// The view's rounded body with its dark gradient, for the view (x, y, w, h).
void drawSignalViewFrame(const DrawContext& c, float x, float y, float w, float h);
// The fade over the left edge of the level history, under its marks and controls, for the view
// at (x, y), h high.
void drawWaveformLeftFade(const DrawContext& c, float x, float y, float h);
// The level history view in (x, y, w, h) with the control row (zoom as in SignalViewValues),
// over its grid (drawn with the underlay).
void drawWaveformView(const DrawContext& c, float x, float y, float w, float h, int zoom,
                      const WaveformViewValues& v);
// The frame and the view of v's mode: the underlay, then the content over it.
void drawSignalView(const DrawContext& c, const SignalViewValues& v);
// What lies under the view's moving picture and changes only with the view's rectangle, its
// scale and signalViewHasGrid: the frame, and the level history's grid when there is a rate.
// Drawn once, it can be kept and painted again under each new content.
bool signalViewHasGrid(const SignalViewValues& v);
void drawSignalViewUnderlay(const DrawContext& c, const SignalViewValues& v);
// Everything of the view over its underlay.
void drawSignalViewContent(const DrawContext& c, const SignalViewValues& v);

}  // namespace sorvex
