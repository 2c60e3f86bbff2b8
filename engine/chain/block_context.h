#pragma once
// The facts about one host block that the shell hands to ProcessingChain::process, built on the
// audio thread for each block.

#include <cmath>

namespace sorvex {

struct BlockContext {
  double hostSeconds = 0.0;  // continuous host time of the block's first sample, in seconds
  bool moving = false;       // the transport plays, the render is offline, or the position moves
  bool jumped = false;       // the host timeline started a new stretch (seek, loop, restart)
  bool offline = false;      // the host renders offline
};

// Whether a block of input carries signal: some sample pair whose summed magnitude exceeds
// 1e-7. For a mono bus both pointers are the same array.
inline bool inputCarriesSignal(const double* left, const double* right, int n) {
  for (int k = 0; k < n; ++k) {
    if (std::fabs(left[k]) + std::fabs(right[k]) > 1e-7) return true;
  }
  return false;
}

}  // namespace sorvex
