#pragma once
// Duvav Ezeve: neural speech enhancement on a worker thread of its own.
//
// The audio side (processSample, once per sample) gathers 10 ms frames at the host rate and
// pushes each complete one into a lock-free ring for the worker; eight frames later the cleaned
// frame comes back and is blended with an equally delayed copy of the input. The worker (run)
// resamples each frame to 480 samples at 48 kHz, enhances the left and the right channel with
// one library handle each, both in one pass through the networks on the worker's own thread
// (each weight read once for the two channels), resamples back and returns the frame through a
// second ring. Until the worker is up (or when it has given up) the delayed input is the output.
//
// Nobody polls or spins: the audio side posts `work_` for every frame it hands over (a
// semaphore post, no lock; offline, once for every few frames without the network, and always
// before it waits), and the worker sleeps on it in the kernel while its ring is empty, so that
// one thread wakes per frame. In real time the worker runs the frames that the network runs on
// in pairs, back to back (the second with the weights still in the cache): the first of a pair
// that comes alone waits at most one frame period for the second. The worker posts `done_` for
// every frame handed over offline once it is processed, and when it gives up; offline, the
// audio side waits on it for room in the ring and, at each hand-over, for the result that the
// next frame start takes (kDueFrames - 1 frames stay in flight). The cleanup flag travels with
// each frame, read when the frame is handed over.
//
// Offline, every frame goes through the network however slow the worker is (a model that takes
// long to load on a loaded machine included), so that a render comes out the same every time.
// The audio side stops waiting only for a worker that has failed or that is stuck: one whose
// thread got no CPU time for a stall limit of waiting, or spent that much CPU time without
// taking a frame or finishing its set-up. A stuck worker is not waited for and nothing it
// returns is mixed (stalled): the stage plays the delayed input, as it does after a failure, and
// frames that find the input ring full are dropped as in real time. To tell, a waiting audio
// side wakes every twentieth of the stall limit too and reads the worker thread's CPU clock.
// Once the worker makes progress again (a frame taken, or its set-up finished; it may have been
// starved by a suspended or overloaded machine), the audio side takes it back at the next frame
// start, offline or in real time: the frames dropped meanwhile leave a gap that the worker
// resynchronises over (kResyncFrames), and the wet ramp fades the stage back in. The times the
// worker was given up and the frames that played dry because of it stay counted until the next
// reset or restart, so that a render that was not the same as every other one says so.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/clean/clean_frame.h"
#include "engine/clean/lagrange_resampler.h"
#include "engine/clean/runtime_thread.h"
#include "engine/clean/wake_semaphore.h"

struct SieveState;

namespace port_clean_full {

// Why a worker gave up (failed).
enum class CleanFailure : uint8_t {
  kNone,
  kNoModelFile,       // the model path names no regular file
  kNotCreated,        // the library made no handle of the model file
  kWrongFrameLength,  // a handle works on frames other than kEngineFrame
  kWorkerError,       // something on the worker threw
};

class CleanEngine : public port_runtime::Thread {
 public:
  // Frames of this many samples at 48 kHz go through the library.
  static constexpr int kEngineFrame = 480;
  // A frame pushed at the end of frame k is played when frame k + kDueFrames starts.
  static constexpr uint64_t kDueFrames = 8;
  // The delayed dry pair lags the input by this many frames (plus the resampling margin).
  static constexpr uint64_t kDryDelayFrames = 11;
  // Frames held back after a gap in the sequence: the library's own delay of
  // kDryDelayFrames - kDueFrames frames, and one more for its overlap and the resamplers.
  static constexpr int kResyncFrames = static_cast<int>(kDryDelayFrames - kDueFrames) + 1;
  // Offline, frames that the network does not run on are announced to the worker in batches
  // of this many, fewer than the frames that stay in flight, so that a batch is normally done
  // before its first result is due.
  static constexpr int kQuietBatch = 4;
  // Attenuation limit the library handles are created with, in dB.
  static constexpr float kAttenuationLimitDb = 36.0f;
  // Offline, a worker that gets no CPU time for this long while it is waited for, or that
  // spends this much CPU time without progress, is taken as stuck. Loading the model costs
  // well under a second of CPU time and a frame a few milliseconds.
  static constexpr std::chrono::nanoseconds kStallLimit = std::chrono::seconds(10);

  CleanEngine();
  ~CleanEngine() override;

  // Stops and joins the worker, frees both handles and resets everything for a new rate.
  // With startWorker set the worker is started again at once. Control thread only, never
  // while the audio thread processes.
  void restart(double sampleRate, const std::string& modelPath, bool startWorker);

  // Back to the start state at the same rate and model: stops and joins the worker, clears
  // the rings, frames, resamplers and ramps, and brings both library handles back to their
  // start without loading the model again (sieve_reset). After a failure the worker tries
  // again from the beginning when it next starts. Control thread only, never while the audio
  // thread processes.
  void reset();

  // Starts the worker unless it has been started since the last restart. Control thread.
  void start();

  // Audio side, once per sample. l and r are the working pair (in and out); refL and refR
  // receive the reference pair and dryL and dryR the delayed dry pair (the same values).
  // With disabled set the wet part fades out and the output is the delayed dry pair.
  void processSample(float& l, float& r, float& refL, float& refR, bool disabled, float& dryL,
                     float& dryR);

  // The stall limit, kStallLimit unless set (tests shorten it). Control thread, never while
  // the audio thread processes.
  void setStallLimit(std::chrono::nanoseconds limit) { stallLimit_ = limit; }
  // The stall limit that engines made from now on in this process start with, kStallLimit
  // unless set: a test build of the plug-in shortens it for all its instances. Any thread.
  static void setDefaultStallLimit(std::chrono::nanoseconds limit);

  // Values the chain hands over at the start of every block.
  void setOffline(bool offline) { offline_.exchange(offline ? 1 : 0, std::memory_order_acq_rel); }
  void setCleanup(bool cleanup) { cleanup_.exchange(cleanup ? 1 : 0, std::memory_order_acq_rel); }
  void setWetAmount(float amount) { wetAmount_.exchange(amount, std::memory_order_acq_rel); }

  // Samples per frame at the host rate: clamp(round(0.01 × rate), 1, 2048).
  int frameLength() const { return frameLength_; }
  // The sample rate of the last restart (48000 before the first).
  double engineSampleRate() const { return engineSampleRate_; }
  // Samples by which the delayed dry pair lags beyond 11 frames: 0 at a frame of 480,
  // otherwise 2 × frameLength / 480 + 2 (the two resamplers' delay).
  double resamplingMargin() const { return extraDelay_; }
  // Samples by which the dry pair lags beyond 11 frames: the margin rounded up to whole samples.
  double dryMargin() const { return static_cast<double>(extraWhole_); }
  const std::string& modelPath() const { return modelPath_; }

  // Audio side: the processed frame due for the frame now playing arrived in time.
  bool frameMatched() const { return matched_ != 0; }

  // The worker has both handles and runs its loop.
  bool ready() const { return ready_.load(std::memory_order_acquire) != 0; }
  // The worker gave up: no model file, a handle that could not be made, or a frame length
  // other than 480. Cleared by restart and reset. Any thread.
  bool failed() const { return failed_.load(std::memory_order_acquire) != 0; }
  // Why the worker gave up; kNone while it has not. The worker stores the reason before it
  // publishes failed, so that a thread that has seen failed() reads the reason with it. Any
  // thread.
  CleanFailure failure() const {
    if (!failed()) return CleanFailure::kNone;
    return static_cast<CleanFailure>(failure_.load(std::memory_order_relaxed));
  }
  // The worker has been started since the last restart or reset. Any thread.
  bool started() const { return started_.load(std::memory_order_relaxed) != 0; }
  // Offline, the audio side found the worker stuck and plays the delayed input until the worker
  // makes progress again, or until the next reset or restart. Any thread.
  bool stalled() const { return stalled_.load(std::memory_order_acquire) != 0; }
  // Times the worker was found stuck since the last restart or reset. Any thread.
  uint32_t stalls() const { return stalls_.load(std::memory_order_relaxed); }
  // Samples at the host rate that played the delayed input because the worker was found
  // stuck: from each time it was until the first frame that took a result of the worker
  // again, whole frames. Any thread.
  uint64_t stalledSamples() const { return stalledSamples_.load(std::memory_order_relaxed); }
  // Input samples since the last restart or reset whose place in the output went by before the
  // first result of the worker was taken: all of them, counted in whole frames, for as long as
  // none has been. In real time, where nothing waits for the model to load, the stretch at the
  // start that played the delayed input; offline 0 once the first result came. Any thread.
  uint64_t drySamplesAtStart() const {
    return drySamplesAtStart_.load(std::memory_order_relaxed);
  }

 protected:
  void run() override;
  void wake() override { work_.release(); }

 private:
  // The input sample `back` samples before sample `index` of frame `frame` (frames counted
  // since the restart), from the dry history; 0 before the first.
  // Inlined into processSample, its one caller.
  inline void drySample(int64_t frame, int64_t index, int64_t back, float& l, float& r) const;
  // Audio side, offline: waits until due() (called again after every sign from the worker)
  // is true; false, without waiting further, once the worker has failed or is stuck (stalled
  // set then). processSample is its one caller.
  template <typename Due>
  bool awaitWorker(Due due);
  // Audio side: the worker's progress so far, the frames it has taken and whether its set-up
  // is done, as one count that only grows between resets.
  uint64_t workerProgress() const {
    return processedSequence_.load(std::memory_order_acquire) +
           ready_.load(std::memory_order_acquire);
  }
  // The worker thread's CPU time in nanoseconds, or -1 when it cannot be read.
  int64_t workerCpuTime();
  void freeHandles();
  // Everything the audio side and the resamplers carry between samples, back to rest.
  void resetAudioSide();
  // Worker: gives up for good (failed, with its reason) and wakes an audio side that waits
  // offline. The first reason stays.
  void fail(CleanFailure why);
  // Worker: creates one handle; false (failed set unless stopping) when it cannot be used.
  bool createHandle(SieveState*& handle);
  // Worker: brings a handle whose state went non-finite back to its start (sieve_reset, or a
  // new handle if that fails); false as for createHandle.
  bool renewHandle(SieveState*& handle);
  // Worker: one channel of one frame from the host rate to 48 kHz (engineIn), and the
  // library's output (engineOut) back to the host rate. Non-finite samples become 0 on the way
  // in and out.
  void toEngine(const float* in, LagrangeResampler& down, float* engineIn) const;
  void fromEngine(const float* engineOut, LagrangeResampler& up, float* out) const;
  // Worker, real time: the first frame of a pair that came alone waits at most a frame period
  // for the second, so that the two run back to back (see run).
  void awaitPartner();

  FrameFifo input_;   // audio side to worker
  FrameFifo output_;  // worker to audio side
  CleanFrame dryHistory_[FrameFifo::kSlots];
  CleanFrame staging_;
  CleanFrame current_;
  int frameLength_ = 480;
  int position_ = 0;
  uint64_t sequence_ = 0;
  uint8_t matched_ = 0;
  int unannounced_ = 0;  // frames handed over offline but not yet announced to the worker
  std::atomic<uint8_t> started_{0};  // read by the audio side for the offline wait
  float wetRamp_ = 0.0f;
  float fadeGain_ = 0.0f;
  double engineSampleRate_ = 48000.0;
  std::string modelPath_;
  SieveState* left_ = nullptr;
  SieveState* right_ = nullptr;
  LagrangeResampler leftIn_, rightIn_, leftOut_, rightOut_;
  float outLeft_[kEngineFrame] = {};
  float outRight_[kEngineFrame] = {};
  std::atomic<uint8_t> offline_{0};
  std::atomic<uint64_t> processedSequence_{0};
  std::atomic<uint8_t> cleanup_{0};
  std::atomic<uint8_t> ready_{0};
  std::atomic<uint8_t> failed_{0};
  std::atomic<uint8_t> failure_{0};  // a CleanFailure, written by the worker before failed_
  std::atomic<uint8_t> stalled_{0};  // written by the audio side only
  std::atomic<uint32_t> stalls_{0};          // written by the audio side only
  std::atomic<uint64_t> stalledSamples_{0};  // written by the audio side only
  uint64_t progressAtStall_ = 0;  // the worker's progress when it was found stuck
  uint8_t stallUnmatched_ = 0;    // found stuck, and no result of the worker taken since
  uint8_t noResultYet_ = 1;       // no result of the worker taken since the restart or reset
  std::atomic<uint64_t> drySamplesAtStart_{0};  // written by the audio side only
  std::chrono::nanoseconds stallLimit_;
  std::atomic<float> wetAmount_{0.75f};
  WakeSemaphore work_;  // posted by the audio side per frame handed over
  WakeSemaphore done_;  // posted by the worker per frame taken, and on failure

  // Derived by restart from the frame length and the rate.
  double extraDelay_ = 0.0;
  int64_t extraWhole_ = 0;  // the margin rounded up: the dry pair's lag beyond 11 frames
  double wetLag_ = 0.0;     // what the rounding added, taken by the wet path's input resamplers
  float rampStep_ = 1.0f / (0.03f * 48000.0f);
};

}  // namespace port_clean_full
