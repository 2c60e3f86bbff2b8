#pragma once
// A fixed delay for one frame of the chain: the working pair together with the reference pair.
// Stages that delay audio delay both pairs by the same whole number of samples, so that the
// reference stays aligned with the signal it is compared against.

#include <cstddef>
#include <vector>

namespace sorvex::dsp {

// One sample of the chain: the working pair and the reference pair.
struct ChainFrame {
  float l = 0.0f;
  float r = 0.0f;
  float refL = 0.0f;
  float refR = 0.0f;
};

class FrameDelay {
 public:
  // Sizes the line for `delay` samples (negative counts as 0) and fills it with silence.
  // Allocates when the line grows; control thread only.
  void prepare(int delay) {
    const size_t n = delay > 0 ? static_cast<size_t>(delay) : 0;
    line_.assign(n, ChainFrame{});
    pos_ = 0;
  }

  // Writes the frame and returns the one written `delay` samples ago: silence for the first
  // `delay` samples after prepare. A delay of 0 returns the frame itself. Audio thread: no
  // allocation, only copies, so the values come out bit for bit.
  ChainFrame process(const ChainFrame& in) {
    if (line_.empty()) return in;
    const ChainFrame out = line_[pos_];
    line_[pos_] = in;
    if (++pos_ == line_.size()) pos_ = 0;
    return out;
  }

  // Fills the line with silence again, keeping its size. No allocation.
  void reset() {
    for (ChainFrame& f : line_) f = ChainFrame{};
    pos_ = 0;
  }

  // The delay in samples that prepare set.
  int delay() const { return static_cast<int>(line_.size()); }

 private:
  std::vector<ChainFrame> line_;
  size_t pos_ = 0;
};

}  // namespace sorvex::dsp
