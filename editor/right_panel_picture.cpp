// The right-hand display area's choice of view (right_panel_picture.h).

#include "editor/right_panel_picture.h"

#include "editor/dynamics_panel.h"
#include "editor/editor_style.h"
#include "editor/module_visuals.h"
#include "editor/tone_panel.h"
#include "params/param_table.h"

namespace sorvex {

// In the voice shape section only the timbre control gets a module picture; any other focus shows
// the tone view.
RightPanelView rightPanelView(int openSection, int focusedParam) {
  switch (openSection) {
    case kSectionLeveling: return RightPanelView::kBoostCurve;
    case kSectionVoiceShape: return focusedParam == kTimbre ? RightPanelView::kModule : RightPanelView::kTone;
    case kSectionCleanUp: return RightPanelView::kModule;
    default: return RightPanelView::kNone;
  }
}

// Voice shape returns kTimbre whatever the focus, which agrees with rightPanelView choosing
// kModule there for that control alone. Elsewhere the focused id passes through, except that
// kDemusic becomes kClearVoice.
int rightPanelModule(int openSection, int focusedParam) {
  if (openSection == kSectionVoiceShape) return kTimbre;
  return focusedParam == kDemusic ? kClearVoice : focusedParam;
}

void drawRightPanel(const DrawContext& c, const RightPanelValues& v) {
  constexpr float x = 844, y = 104, w = 756, h = 388;
  switch (v.view) {
    case RightPanelView::kNone: return;
    case RightPanelView::kBoostCurve: drawBoostCurvePanel(c, v.curve, v.dryPeak); return;
    case RightPanelView::kModule:
      // The temporary canvas only refers to the context's graphics object, so it must not outlive
      // this call.
      drawModuleVisualization(VisualCanvas{c.g, c.sx, c.sy}, v.moduleParam, v.moduleValue, v.now, x, y, w, h);
      return;
    case RightPanelView::kTone:
      // Without a tone cache the area is left undrawn.
      if (v.tone) drawTonePanel(c, *v.tone, v.sampleRate, x, y, w, h);
      return;
  }
}

}  // namespace sorvex
