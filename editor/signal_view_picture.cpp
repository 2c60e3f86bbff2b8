// The signal view's frame and its choice of view (signal_view_picture.h).

#include "editor/signal_view_picture.h"

#include "editor/editor_style.h"
#include "editor/module_visuals.h"
#include "editor/tone_panel.h"

namespace sorvex {

using namespace iplug::igraphics;

void drawSignalViewFrame(const DrawContext& c, float x, float y, float w, float h) {
  const IRECT body = c.rect(x, y, w, h);
  c.g.PathRoundRect(body, 6.f * c.minScale() / c.sy);
  c.g.PathFill(IPattern::CreateLinearGradient(body, IColor(255, 33, 32, 30), IColor(255, 23, 22, 21)));
  c.g.DrawRoundRect(IColor(255, 69, 65, 59), body, 6.f, nullptr, 1.f);
}

void drawWaveformLeftFade(const DrawContext& c, float x, float y, float h) {
  const IRECT fade = c.rect(x + 1, y + 2, 229, h - 4);
  c.g.PathRect(fade);
  // Both ends share one y, so the gradient runs purely left to right. The middle stop falls about
  // 110 units in, and the last keeps the same colour at zero alpha so that the fade ends without
  // an edge.
  c.g.PathFill(IPattern::CreateLinearGradient(fade.L, 0.f, fade.R, 0.f,
                                              {{withAlpha(175, 23, 22, 21), 0.f},
                                               {withAlpha(100, 23, 22, 21), 0.48f},
                                               {withAlpha(0, 23, 22, 21), 1.f}}));
}

void drawWaveformView(const DrawContext& c, float x, float y, float w, float h, int zoom,
                      const WaveformViewValues& v) {
  if (v.hasRate) {
    // The order sets what covers what: the fade dims the traces and the lane, while the scale
    // labels, controls and readouts come later and stay at full strength.
    if (v.hasTraces) drawWaveformTraces(c, v.traces);
    if (v.hasTraces && v.hasLane) drawDemusicLane(c, v.lane);
    drawWaveformLeftFade(c, x, y, h);
    drawSignalScaleLabels(c, x, v.yc, v.halfHeight);
  }
  // The controls stay outside the rate check, so the view can still be operated before a sample
  // rate is known.
  drawSignalViewControls(c, x, y, w, h, false, zoom);
  if (v.hasRate) drawSummaryReadouts(c, x, y, w, v.yc, v.halfHeight, v.summary);
}

bool signalViewHasGrid(const SignalViewValues& v) {
  // Callers need waveform.hasRate filled in before asking. The canvas also puts this answer in its
  // layer key, so anything new that alters the underlay has to be reflected there too.
  return v.mode == SignalViewMode::kWaveform && v.waveform.hasRate;
}

void drawSignalViewUnderlay(const DrawContext& c, const SignalViewValues& v) {
  drawSignalViewFrame(c, v.x, v.y, v.w, v.h);
  if (signalViewHasGrid(v)) drawWaveformGrid(c, v.x, v.y, v.w, v.h);
}

void drawSignalView(const DrawContext& c, const SignalViewValues& v) {
  // The canvas calls the two halves itself so that it can keep the first in a layer; here both are
  // drawn afresh, underlay first because it fills the whole body.
  drawSignalViewUnderlay(c, v);
  drawSignalViewContent(c, v);
}

void drawSignalViewContent(const DrawContext& c, const SignalViewValues& v) {
  switch (v.mode) {
    case SignalViewMode::kFx:
      drawFxPicture(c, v.fx, v.x, v.y, v.w, v.h);
      // In each mode the control row follows the picture, so that the picture cannot paint over
      // it.
      drawSignalViewControls(c, v.x, v.y, v.w, v.h, false, v.zoom);
      return;
    case SignalViewMode::kModule:
      drawModuleVisualization(VisualCanvas{c.g, c.sx, c.sy}, v.moduleParam, v.moduleValue, v.now,
                              v.x, v.y, v.w, v.h);
      drawSignalViewControls(c, v.x, v.y, v.w, v.h, false, v.zoom);
      return;
    case SignalViewMode::kTone: {
      // The frequency axis runs under the control row: its labels keep clear of it.
      const ControlRowBoxes controls = signalViewControlBoxes(v.x, v.y, v.w, v.h, v.zoom);
      // Without a tone cache only the control row appears.
      if (v.tone) {
        drawTonePanel(c, *v.tone, v.sampleRate, v.x, v.y, v.w, v.h,
                      std::span(controls.boxes, static_cast<size_t>(controls.count)));
      }
      drawSignalViewControls(c, v.x, v.y, v.w, v.h, true, v.zoom);
      return;
    }
    case SignalViewMode::kWaveform:
      drawWaveformView(c, v.x, v.y, v.w, v.h, v.zoom, v.waveform);
      return;
  }
}

}  // namespace sorvex
