#pragma once
// The preview renderer keeps a history of the signal entering the dynamics stage with its dry
// reference, so that the editor can see what new leveling settings would have done to the
// last seconds of audio.
//
// Placeholder state: no history is stored and no render thread runs yet; the counts and the
// generation that prepare invalidates are kept.

#include <atomic>
#include <cstdint>

namespace sorvex {

class PreviewRenderer {
 public:
  // Raises the generation and restarts the counts.
  void invalidate() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    writeCount_ = 0;
    publishedCount_.store(0, std::memory_order_release);
  }

  // One history frame from the audio thread.
  void append(float L, float R, float refL, float refR) {
    (void)L;
    (void)R;
    (void)refL;
    (void)refR;
    ++writeCount_;
  }

  // End of a block: frames below the published count may be read.
  void publishBlock() { publishedCount_.store(writeCount_, std::memory_order_release); }

  // Stops the render thread; the chain's destructor calls it.
  void stop() {}

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  uint64_t publishedCount() const { return publishedCount_.load(std::memory_order_acquire); }

 private:
  uint64_t writeCount_ = 0;
  std::atomic<uint64_t> publishedCount_{0};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace sorvex
