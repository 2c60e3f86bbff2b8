// The canvas's right-hand display area, and the tone cache it shares with the signal view.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editor/editor_style.h"
#include "editor/dynamics_panel.h"
#include "editor/integrated_canvas.h"
#include "editor/right_panel_picture.h"
#include "editor/tone_view.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

// The right-hand display area of sections 1 to 3: the canvas gathers what the chosen view shows.
void IntegratedCanvas::drawRightPanel(IGraphics& g) {
  RightPanelValues v;
  v.view = rightPanelView(mOpenSection, mFocusedParam);
  switch (v.view) {
    case RightPanelView::kNone: return;
    case RightPanelView::kBoostCurve: {
      double values[kParamCount];
      for (int p = 0; p < kParamCount; ++p) values[p] = paramValue(p);
      v.curve = boostCurveSettings(values);
      v.dryPeak = mPlugin ? mPlugin->chain().meters().dryBlockPeak() : 0.0f;
      break;
    }
    case RightPanelView::kModule:
      v.moduleParam = rightPanelModule(mOpenSection, mFocusedParam);
      v.moduleValue = paramValue(v.moduleParam);
      v.now = static_cast<float>(mNow);
      break;
    case RightPanelView::kTone:
      v.sampleRate = updateToneView();
      v.tone = &mTone;
      break;
  }
  sorvex::drawRightPanel(context(g), v);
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

}  // namespace sorvex
