#pragma once
// The preview renderer: a long history of the signal entering the dynamics stage with its dry
// reference, and a thread that re-runs a private dynamics stage and limiter over a window of it
// whenever the editor posts a request, so that the signal view shows at once what new leveling
// settings would have done to the last seconds of audio. The result is at most 4096 level
// bins. A request with the same settings as the last one only renders the audio that came in
// since, carrying on from where that render stopped.
//
// Threads: the audio thread appends frames and publishes the count at each block end; the
// control thread invalidates (every ProcessingChain::prepare) and stops (destruction); the
// editor posts requests under the mutex and takes results with a try-lock, never waiting for a
// render; the renderer thread reads the history without a lock, only frames below the
// published count and at most 4,194,303 behind it. History frames are relaxed atomics, so a
// frame being overwritten is read whole, old or new. Invariants: the history is allocated once,
// at construction, never on the audio thread; a result rendered across an invalidation is never
// published, and one is taken only when its generation is the current one.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/stages/dynamics_stage.h"

namespace sorvex {

struct PreviewRequest {
  DynamicsSettings settings;  // neutral at construction; never rendered before a post
  double sampleRate = 48000.0;
  double seconds = 8.0;
  int32_t framesPerBin = 266;
};

struct PreviewResult {
  static constexpr int kBins = 4096;
  // Bin b (the frame index div frames per bin) is at index b mod kBins.
  std::array<float, kBins> dryPeak{};
  std::array<float, kBins> processedPeak{};
  std::array<float, kBins> dryPower{};
  std::array<float, kBins> processedPower{};
  uint64_t binCount = 0;    // complete bins in the history when the request was taken
  uint64_t generation = 0;  // the history generation it was rendered from
  DynamicsSettings settings;
};

class PreviewRenderer {
 public:
  static constexpr uint64_t kHistoryFrames = 4194304;  // 64 MiB

  // Allocates and zeroes the history and starts the renderer thread.
  PreviewRenderer();
  ~PreviewRenderer();
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // Control thread: ends the thread and frees the history. Idempotent.
  void stop();
  // Control thread, no block running: raises the generation, restarts the counts and drops a
  // pending request and an untaken result.
  void invalidate();

  // Audio thread: one frame; a non-finite refR should already be replaced by refL.
  void append(float L, float R, float refL, float refR) {
    if (!history_) return;
    Frame& f = history_[writeCount_ % kHistoryFrames];
    f.l.store(L, std::memory_order_relaxed);
    f.r.store(R, std::memory_order_relaxed);
    f.refL.store(refL, std::memory_order_relaxed);
    f.refR.store(refR, std::memory_order_relaxed);
    ++writeCount_;
  }
  // Audio thread, block end: frames below the published count may be read.
  void publishBlock() { publishedCount_.store(writeCount_, std::memory_order_release); }

  // Editor: posts a request with a short lock and wakes the renderer.
  void post(const PreviewRequest& request);
  // Editor: takes the result if the lock is free, one is ready and it belongs to the current
  // generation. Returns whether it was copied.
  bool take(PreviewResult& out);

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  uint64_t publishedCount() const { return publishedCount_.load(std::memory_order_acquire); }
  // Frames run through the private stage since construction, and renders finished.
  uint64_t framesRendered() const { return framesRendered_.load(std::memory_order_acquire); }
  uint64_t rendersDone() const { return rendersDone_.load(std::memory_order_acquire); }

 private:
  struct Frame {
    std::atomic<float> l{0.0f}, r{0.0f}, refL{0.0f}, refR{0.0f};
  };
  // The renderer's own state between renders.
  struct Previous {
    bool valid = false;
    uint64_t generation = 0;
    double sampleRate = 0.0;
    double seconds = 0.0;
    int32_t framesPerBin = 0;
    DynamicsSettings settings;
    uint64_t end = 0;
  };

  void renderLoop();

  std::unique_ptr<Frame[]> history_;
  uint64_t writeCount_ = 0;
  std::atomic<uint64_t> publishedCount_{0};
  std::atomic<uint64_t> generation_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool resultReady_ = false;
  uint64_t requestSequence_ = 0;
  uint64_t lastDone_ = 0;
  PreviewRequest request_;
  PreviewResult published_;

  std::atomic<uint64_t> framesRendered_{0};
  std::atomic<uint64_t> rendersDone_{0};
  std::thread thread_;
};

}  // namespace sorvex
