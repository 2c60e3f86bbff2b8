#pragma once
// The sizes an editor view accepts: the editor is drawn on a fixed design grid scaled to the
// window, so a size keeps the aspect ratio of the editor's default size (width and height are
// not clamped separately, which would stretch round things into ellipses) and stays within the
// limits of both axes.
//
// Threads: any; pure functions.

#include <algorithm>
#include <cmath>

namespace iplug {

struct ViewSizeLimits {
  double aspect = 1.0;  // width / height of the default size
  int minW = 1, minH = 1, maxW = 1, maxH = 1;
};

enum class ViewSizeRule {
  FollowChangedAxis,  // a proposal (a drag, a host's proposal): the axis that changed more leads
  FitInside,          // a size that is given: the largest accepted size that fits inside it
};

struct ViewSize {
  int w = 1, h = 1;
};

// The accepted size nearest to the proposal (w, h), all in the same units (pixels); (curW, curH)
// is the current size, which tells which axis the user moved.
inline ViewSize constrainViewSize(int w, int h, int curW, int curH, const ViewSizeLimits& l,
                                  ViewSizeRule rule) {
  const double a = l.aspect > 0.0 ? l.aspect : 1.0;
  double width = w;
  if (rule == ViewSizeRule::FitInside) {
    // Any width whose height rounds to at most h fits.
    width = std::floor(std::min<double>(w, (h + 0.5) * a - 1e-6));
  } else {
    const double dw = std::fabs(w - curW) / std::max(1, curW);
    const double dh = std::fabs(h - curH) / std::max(1, curH);
    if (dh > dw) width = h * a;
  }
  const double low = std::max<double>(l.minW, std::ceil(l.minH * a - 1e-9));
  const double high = std::max(low, std::min<double>(l.maxW, std::floor(l.maxH * a + 1e-9)));
  const int outW = static_cast<int>(std::lround(std::clamp(width, low, high)));
  const int outH = std::clamp(static_cast<int>(std::lround(outW / a)), l.minH, std::max(l.minH, l.maxH));
  return ViewSize{std::max(1, outW), std::max(1, outH)};
}

}  // namespace iplug
