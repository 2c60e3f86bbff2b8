#pragma once
// Continuous sample time that follows the host's playback position, whatever the host reports:
// a frozen position, no position, loops and seeks, or a position that advances at another rate
// than the sample rate.

#include <atomic>
#include <cstdint>

namespace sorvex {

class HostTimeline {
 public:
  // Audio thread, once per block: the host's sample position of the block (-1 or not finite when
  // the host gives none), the block length and whether the block counts as moving. Returns the
  // continuous time in samples at the start of the block.
  double advance(double hostPosition, int32_t blockLength, bool moving) noexcept;

  // Whether the last advance started a new stretch (a seek, a loop or a restart).
  bool jump() const noexcept { return jump_; }

  // Any thread: the next moving block restarts the timeline at the host position.
  void requestReset() noexcept { resetRequested_.store(true, std::memory_order_release); }

  double time() const noexcept { return time_; }
  double ratio() const noexcept { return ratio_; }

 private:
  std::atomic<bool> resetRequested_{true};
  bool hadPrevious_ = false;
  bool jump_ = false;
  double lastHostPosition_ = 0.0;
  double time_ = 0.0;
  double ratio_ = 1.0;
  int32_t lastBlockLength_ = 0;
};

}  // namespace sorvex
