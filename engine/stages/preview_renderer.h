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
// published count and at most 4,194,303 behind it. History values are read and written as
// relaxed atomics, so a frame being overwritten is read old or new, never torn. Invariants: the
// history is reserved once, at construction, never on the audio thread, and its memory becomes
// resident only as the history is written: the renderer thread makes the pages just ahead of
// the write position resident (every 100 ms, and before every render) so that the audio thread
// writes to memory that is there. While no editor asks (no request for kIdleSeconds), the
// renderer hands back the pages more than kIdleKeptFrames behind the writer, and a later render
// starts no earlier than the oldest frame still held. A result rendered across an invalidation
// is never published, and one is taken only when its generation is the current one.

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
  static constexpr uint64_t kHistoryFrames = 4194304;  // 64 MiB reserved
  // Frames ahead of the write position that the renderer thread keeps resident (1 MiB).
  static constexpr uint64_t kResidentAhead = 65536;
  // With no request for this long, only the newest kIdleKeptFrames frames (2 MiB) stay held.
  static constexpr double kIdleSeconds = 5.0;
  static constexpr uint64_t kIdleKeptFrames = 131072;

  // Reserves the history (zero, none of it resident yet) and starts the renderer thread;
  // idleSeconds without a request let it hand back the older history (kIdleSeconds unless a
  // test asks for less). Throws std::bad_alloc when the address space cannot be had.
  explicit PreviewRenderer(double idleSeconds = kIdleSeconds);
  ~PreviewRenderer();
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // Control thread: ends the thread and releases the history. Idempotent.
  void stop();
  // Control thread, no block running: raises the generation, restarts the counts and drops a
  // pending request and an untaken result.
  void invalidate();

  // Audio thread: one frame; a non-finite refR should already be replaced by refL.
  void append(float L, float R, float refL, float refR) {
    if (history_ == nullptr) return;
    float* f = history_ + (writeCount_ % kHistoryFrames) * kFrameValues;
    std::atomic_ref<float>(f[0]).store(L, std::memory_order_relaxed);
    std::atomic_ref<float>(f[1]).store(R, std::memory_order_relaxed);
    std::atomic_ref<float>(f[2]).store(refL, std::memory_order_relaxed);
    std::atomic_ref<float>(f[3]).store(refR, std::memory_order_relaxed);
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
  // A history frame: L, R, reference L, reference R.
  static constexpr uint64_t kFrameValues = 4;
  static constexpr size_t kHistoryBytes = kHistoryFrames * kFrameValues * sizeof(float);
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
  // Renderer thread: makes the kResidentAhead frames past the published count resident.
  void residentAhead();
  // Renderer thread, no request for kIdleSeconds: hands back the history pages more than
  // kIdleKeptFrames behind the published count.
  void releaseIdle();
  // Renderer thread: the oldest frame of generation g still held.
  uint64_t heldFrom(uint64_t g) const { return held_.generation == g ? held_.from : 0; }

  const double idleSeconds_;
  float* history_ = nullptr;  // kHistoryFrames frames, reserved with mmap
  // Renderer thread: frames of that generation below `from` may have been handed back.
  struct Held {
    uint64_t generation = 0;
    uint64_t from = 0;
  };
  Held held_;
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
