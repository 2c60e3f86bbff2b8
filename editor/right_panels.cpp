// The canvas's right-hand display area and the views it shares with the signal view: the
// tone view, the leveling section's transfer curve and the module visualisation.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editor/editor_style.h"
#include "editor/dynamics_panel.h"
#include "editor/integrated_canvas.h"
#include "editor/module_visuals.h"
#include "editor/tone_panel.h"
#include "editor/tone_view.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

// The right-hand display area of sections 1 to 3.
void IntegratedCanvas::drawRightPanel(IGraphics& g) {
  switch (mOpenSection) {
    case kSectionLeveling: drawBoostCurve(g); break;
    case kSectionVoiceShape:
      if (mFocusedParam == kTimbre) {
        drawControlVisualization(g, kTimbre, 844, 104, 756, 388);
      } else {
        drawToneView(g, 844, 104, 756, 388);
      }
      break;
    case kSectionCleanUp:
      drawControlVisualization(g, mFocusedParam == kDemusic ? kClearVoice : mFocusedParam, 844, 104, 756, 388);
      break;
    default: break;
  }
}

double IntegratedCanvas::updateToneView() {
  const double fs = mPlugin ? mPlugin->GetSampleRate() : 0.0;
  if (fs > 0.0) {
    double values[kParamCount];
    for (int p = 0; p < kParamCount; ++p) values[p] = paramValue(p);
    const ToneKey key = makeToneKey(values, mPlugin->listenStage().load(), fs);
    mTone.update(key, mPlugin->chain().meters().history());
  }
  return fs;
}

void IntegratedCanvas::drawToneView(IGraphics& g, float x, float y, float w, float h) {
  const double fs = updateToneView();
  drawTonePanel(context(g), mTone, fs, x, y, w, h);
}

void IntegratedCanvas::drawBoostCurve(IGraphics& g) {
  double values[kParamCount];
  for (int p = 0; p < kParamCount; ++p) values[p] = paramValue(p);
  drawBoostCurvePanel(context(g), boostCurveSettings(values),
                      mPlugin ? mPlugin->chain().meters().dryBlockPeak() : 0.0f);
}

void IntegratedCanvas::drawControlVisualization(IGraphics& g, int id, float x, float y, float w,
                                                float h) {
  drawModuleVisualization(VisualCanvas{g, mSx, mSy}, id, paramValue(id), static_cast<float>(mNow),
                          x, y, w, h);
}

}  // namespace sorvex
