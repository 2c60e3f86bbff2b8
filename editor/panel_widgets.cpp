// The boost-ceiling mark's cache: the boost at which the running peak reaches full scale.

#include <algorithm>
#include <cmath>

#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"
#include "editor/widgets.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

// The boost gain in dB at knob position x (0..1): the makeup that boost x applies.
double boostGain(double x) {
  const double T = std::max(-6.0 - 54.0 * std::sqrt(x), -48.0);
  const double d = -6.0206 - T;
  const double K = std::fabs(d) < 3.0 ? 0.8333333 * (d + 3.0) * (d + 3.0) / 12.0
                                      : 0.8333333 * std::max(d, 0.0);
  return std::clamp(6.0206 * x + K, 0.0, 42.0);
}

}  // namespace

// Finds the lowest knob position, in steps of 0.001, at which the peak times the boost gain
// reaches 1.0; -1 means no position does. A peak of 0.1 needs 20 dB and gives 0.178; a peak below
// about 0.0089 gives -1 because the gain tops out near 41 dB. The result is kept with its peak, so
// the scan of up to 1001 steps runs again only when the peak changes.
float IntegratedCanvas::boostCeiling(float peak) {
  if (peak == mCeilingPeak) return mCeilingX;
  mCeilingPeak = peak;
  mCeilingX = -1.f;
  if (peak > 0.00001f) {
    for (int i = 0; i <= 1000; ++i) {
      const double x = i * 0.001;
      if (peak * std::pow(10.0, boostGain(x) / 20.0) >= 1.0) {
        mCeilingX = static_cast<float>(x);
        break;
      }
    }
  }
  return mCeilingX;
}

}  // namespace sorvex
