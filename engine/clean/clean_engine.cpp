#include "engine/clean/clean_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "engine/dsp/finite.h"
#include "libsieve/include/sieve.h"
#include "libsieve/include/sieve_internal.h"
#include "platform/os/denormals.h"

namespace port_clean_full {

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);

namespace {

// The stall limit new engines start with, in nanoseconds.
std::atomic<int64_t> defaultStallLimit{CleanEngine::kStallLimit.count()};

int frameLengthFor(double sampleRate) {
  const double n = std::round(0.01 * sampleRate);  // halves away from zero
  if (!(n >= 1.0)) return 1;
  if (n > kMaxFrameLength) return kMaxFrameLength;
  return static_cast<int>(n);
}

}  // namespace

CleanEngine::CleanEngine()
    : stallLimit_(defaultStallLimit.load(std::memory_order_relaxed)) {}

void CleanEngine::setDefaultStallLimit(std::chrono::nanoseconds limit) {
  defaultStallLimit.store(limit.count(), std::memory_order_relaxed);
}

CleanEngine::~CleanEngine() {
  stopAndJoin();
  freeHandles();
  modelPath_.clear();
  modelPath_.shrink_to_fit();
}

void CleanEngine::freeHandles() {
  sieve_free(left_);
  sieve_free(right_);
  left_ = nullptr;
  right_ = nullptr;
}

void CleanEngine::restart(double sampleRate, const std::string& modelPath, bool startWorker) {
  stopAndJoin();
  started_.store(0, std::memory_order_relaxed);
  freeHandles();
  ready_.exchange(0, std::memory_order_acq_rel);
  failed_.exchange(0, std::memory_order_acq_rel);
  failure_.store(0, std::memory_order_relaxed);

  engineSampleRate_ = sampleRate;
  modelPath_ = modelPath;
  frameLength_ = frameLengthFor(sampleRate);
  extraDelay_ = frameLength_ == kEngineFrame ? 0.0 : 2.0 * frameLength_ / kEngineFrame + 2.0;
  // The dry pair lags by whole samples; the wet path takes the margin's fraction as a later
  // start of its input resamplers, so that both line up without reading the dry pair between
  // samples (an interpolation there would dull it or ring).
  extraWhole_ = static_cast<int64_t>(std::ceil(extraDelay_));
  wetLag_ = static_cast<double>(extraWhole_) - extraDelay_;
  rampStep_ = static_cast<float>(1.0 / (0.03 * sampleRate));
  if (!(rampStep_ > 0.0f) || !std::isfinite(rampStep_)) rampStep_ = 1.0f;

  resetAudioSide();

  if (startWorker) start();
}

void CleanEngine::resetAudioSide() {
  position_ = 0;
  sequence_ = 0;
  processedSequence_.store(0, std::memory_order_release);
  wetRamp_ = 0.0f;
  fadeGain_ = 0.0f;
  matched_ = 0;
  unannounced_ = 0;
  stalled_.store(0, std::memory_order_relaxed);
  stalls_.store(0, std::memory_order_relaxed);
  stalledSamples_.store(0, std::memory_order_relaxed);
  progressAtStall_ = 0;
  stallUnmatched_ = 0;
  noResultYet_ = 1;
  drySamplesAtStart_.store(0, std::memory_order_relaxed);

  staging_.reset();
  current_.reset();
  for (CleanFrame& frame : dryHistory_) frame.reset();

  leftIn_.reset(1.0 - wetLag_);
  rightIn_.reset(1.0 - wetLag_);
  leftOut_.reset();
  rightOut_.reset();

  input_.reset();
  output_.reset();
  while (work_.try_acquire()) {
  }
  while (done_.try_acquire()) {
  }
}

void CleanEngine::reset() {
  stopAndJoin();
  started_.store(0, std::memory_order_relaxed);
  ready_.exchange(0, std::memory_order_acq_rel);
  if (failed_.exchange(0, std::memory_order_acq_rel)) {
    failure_.store(0, std::memory_order_relaxed);
    freeHandles();  // a failed worker tries again from the start
  } else {
    // Working handles go back to their start without loading the model again; one that
    // cannot is made again by the worker.
    for (SieveState** handle : {&left_, &right_}) {
      if (*handle != nullptr && sieve_reset(*handle) != 0) {
        sieve_free(*handle);
        *handle = nullptr;
      }
    }
  }
  resetAudioSide();
}

void CleanEngine::start() {
  if (started_.load(std::memory_order_relaxed)) return;
  started_.store(1, std::memory_order_relaxed);
  launch();
}

[[gnu::always_inline]] inline
void CleanEngine::drySample(int64_t frame, int64_t index, int64_t back, float& l,
                            float& r) const {
  // Sample (frame, index) taken back by `back` samples; a whole frame is rarely crossed.
  const int64_t n = frameLength_;
  index -= back;
  while (index < 0) {
    index += n;
    --frame;
  }
  if (frame < 0) {
    l = r = 0.0f;
    return;
  }
  const CleanFrame& slot = dryHistory_[frame % FrameFifo::kSlots];
  l = slot.left[index];
  r = slot.right[index];
}

int64_t CleanEngine::workerCpuTime() {
  if (!thread_.joinable()) return -1;
  clockid_t clock{};
  timespec t{};
  if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &t) != 0) {
    return -1;
  }
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

template <typename Due>
bool CleanEngine::awaitWorker(Due due) {
  using Clock = std::chrono::steady_clock;
  const int64_t limit = stallLimit_.count();
  // How often a silent worker is looked at, and the most of the time between two looks that
  // counts: a longer gap means that this side did not run either (the process was stopped, or
  // the machine ran neither thread), which says nothing about the worker.
  const auto look = std::chrono::nanoseconds(std::max<int64_t>(limit / 20, 1000000));
  const int64_t longestStep = 2 * look.count();
  // Progress: a frame taken, or the handles made.
  uint64_t progressSeen = workerProgress();
  int64_t cpuAtProgress = workerCpuTime();
  int64_t cpuSeen = cpuAtProgress;
  int64_t idle = 0;  // time looked at in which the worker got no CPU time
  Clock::time_point lookedAt = Clock::now();
  while (!due()) {
    if (failed_.load(std::memory_order_acquire)) return false;
    done_.try_acquire_until(lookedAt + look);  // posted per frame taken and on failure
    const Clock::time_point now = Clock::now();
    const int64_t step = std::min<int64_t>((now - lookedAt).count(), longestStep);
    lookedAt = now;
    const int64_t cpu = workerCpuTime();
    if (const uint64_t p = workerProgress(); p != progressSeen) {
      progressSeen = p;
      cpuAtProgress = cpu;
      idle = 0;
    } else {
      idle = cpu > cpuSeen ? 0 : idle + step;
      if (idle >= limit || cpu - cpuAtProgress >= limit) {
        progressAtStall_ = p;
        stallUnmatched_ = 1;
        stalls_.store(stalls_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        stalled_.store(1, std::memory_order_release);
        return false;
      }
    }
    cpuSeen = cpu;
  }
  return true;
}

void CleanEngine::processSample(float& l, float& r, float& refL, float& refR, bool disabled,
                                float& dryL, float& dryR) {
  const uint64_t e = sequence_;

  // At a frame start, take the processed frame that is due now; older ones are stale.
  if (position_ == 0) {
    matched_ = 0;
    if (stalled_.load(std::memory_order_relaxed) &&
        workerProgress() != progressAtStall_) {
      // The worker runs again. The frames it still holds are stale and are passed over below;
      // the ones dropped while it was stuck leave a gap that it resynchronises over.
      stalled_.store(0, std::memory_order_release);
    }
    // While the worker is found stuck, nothing it returns is mixed.
    if (e >= kDueFrames && !stalled_.load(std::memory_order_relaxed)) {
      const uint64_t want = e - kDueFrames;
      uint64_t seq = 0;
      while (output_.peekSequence(seq) && seq < want) output_.discard();
      if (output_.peekSequence(seq) && seq == want) {
        output_.pop(current_);
        matched_ = 1;
      }
    }
    if (noResultYet_) {
      // The input whose output has gone by: up to the end of this frame's dry pair while no
      // result has come, up to its start once the first one has.
      if (matched_) noResultYet_ = 0;
      const int64_t frames = static_cast<int64_t>(e) + (matched_ ? 0 : 1) -
                             static_cast<int64_t>(kDryDelayFrames);
      const int64_t played = frames * frameLength_ - extraWhole_;
      drySamplesAtStart_.store(static_cast<uint64_t>(std::max<int64_t>(played, 0)),
                               std::memory_order_relaxed);
    }
    if (stallUnmatched_) {
      if (matched_) {
        stallUnmatched_ = 0;
      } else {
        stalledSamples_.store(stalledSamples_.load(std::memory_order_relaxed) +
                                  static_cast<uint64_t>(frameLength_),
                              std::memory_order_relaxed);
      }
    }
  }

  // Record the input.
  CleanFrame& history = dryHistory_[e % FrameFifo::kSlots];
  history.left[position_] = l;
  history.right[position_] = r;
  staging_.left[position_] = l;
  staging_.right[position_] = r;

  // The dry pair, 11 frames plus the resampling margin behind the input.
  float dl = 0.0f, dr = 0.0f;
  if (e >= kDryDelayFrames) {
    // The sample at position_ of frame e - 11, taken back by the margin rounded up.
    const int64_t frame = static_cast<int64_t>(e - kDryDelayFrames);
    drySample(frame, position_, extraWhole_, dl, dr);
  }
  dryL = dl;
  dryR = dr;

  // The wet ramp follows its target by at most a 30 ms full swing.
  float target = 0.0f;
  if (!disabled && matched_ && current_.processed &&
      cleanup_.load(std::memory_order_relaxed) && ready_.load(std::memory_order_relaxed)) {
    target = wetAmount_.load(std::memory_order_relaxed) * current_.gain;
  }
  if (wetRamp_ < target) {
    wetRamp_ = std::min(target, wetRamp_ + rampStep_);
  } else if (wetRamp_ > target) {
    wetRamp_ = std::max(target, wetRamp_ - rampStep_);
  }

  // Mix the returned frame, or the dry pair when none is due, into the dry pair.
  const float sl = matched_ ? current_.left[position_] : dl;
  const float sr = matched_ ? current_.right[position_] : dr;
  l = dl + wetRamp_ * (sl - dl);
  r = dr + wetRamp_ * (sr - dr);
  refL = dl;
  refR = dr;

  // Hand a finished frame to the worker.
  if (++position_ >= frameLength_) {
    staging_.sequence = e;
    staging_.processed = cleanup_.load(std::memory_order_relaxed);
    position_ = 0;
    sequence_ = e + 1;
    // Offline, the frame waits for room in the ring, so that no frame of a render is lost,
    // and then for the result that the next frame start takes, for as long as the worker
    // lives (awaitWorker). There is nothing to wait for when the worker was never started,
    // has failed or was found stuck.
    const bool wait = offline_.load(std::memory_order_relaxed) &&
                      started_.load(std::memory_order_relaxed) &&
                      !failed_.load(std::memory_order_acquire) &&
                      !stalled_.load(std::memory_order_relaxed);
    // A frame that the network does not run on costs the worker next to nothing; offline,
    // such frames are announced in small batches, so that the worker wakes once for several.
    // Every frame is still taken in order, and nothing is waited for before all frames handed
    // over so far have been announced.
    const bool quiet = wait && !staging_.processed;
    auto announce = [&] {
      if (quiet && ++unannounced_ < kQuietBatch) return;
      unannounced_ = 0;
      work_.release();
    };
    auto announceAll = [&] {
      if (unannounced_ == 0) return;
      unannounced_ = 0;
      work_.release();
    };
    bool pushed = input_.push(staging_);
    if (pushed) announce();
    if (!wait) return;  // real time: a full ring has dropped the frame
    if (!pushed) {
      announceAll();
      if (!awaitWorker([&] { return input_.push(staging_); })) return;
      announce();
    }
    // The next frame start takes the result of frame e + 1 - kDueFrames; later frames stay in
    // flight, so that the worker runs while this side goes on with the chain.
    const uint64_t need = e + 2 > kDueFrames ? e + 2 - kDueFrames : 0;
    if (processedSequence_.load(std::memory_order_acquire) >= need) return;
    announceAll();
    awaitWorker([&] { return processedSequence_.load(std::memory_order_acquire) >= need; });
  }
}

void CleanEngine::fail(CleanFailure why) {
  if (failed_.load(std::memory_order_relaxed)) return;
  failure_.store(static_cast<uint8_t>(why), std::memory_order_relaxed);
  failed_.exchange(1, std::memory_order_acq_rel);
  done_.release();
}

bool CleanEngine::createHandle(SieveState*& handle) {
  handle = sieve_create(modelPath_.c_str(), kAttenuationLimitDb, nullptr);
  if (stopRequested()) return false;
  if (handle == nullptr) {
    fail(CleanFailure::kNotCreated);
    return false;
  }
  if (sieve_get_frame_length(handle) != kEngineFrame) {
    fail(CleanFailure::kWrongFrameLength);
    return false;
  }
  return true;
}

void CleanEngine::toEngine(const float* in, LagrangeResampler& down, float* engineIn) const {
  const int n = frameLength_;
  if (n != kEngineFrame) {
    down.process(static_cast<double>(n) / kEngineFrame, in, n, engineIn, kEngineFrame);
  } else {
    std::copy(in, in + kEngineFrame, engineIn);
  }
  // The library never sees a non-finite sample.
  sorvex::dsp::zeroNonFinite(engineIn, kEngineFrame);
}

void CleanEngine::fromEngine(const float* engineOut, LagrangeResampler& up, float* out) const {
  const int n = frameLength_;
  if (n != kEngineFrame) {
    up.process(static_cast<double>(kEngineFrame) / n, engineOut, kEngineFrame, out, n);
  } else {
    std::copy(engineOut, engineOut + kEngineFrame, out);
  }
  sorvex::dsp::zeroNonFinite(out, n);
}

void CleanEngine::awaitPartner() {
  const auto period = std::chrono::duration<double>(frameLength_ / engineSampleRate_);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  // Posts of frames already taken may be counted still; each costs one look at the ring.
  while (input_.empty() && !stopRequested() && work_.try_acquire_until(deadline)) {
  }
}

bool CleanEngine::renewHandle(SieveState*& handle) {
  if (sieve_reset(handle) == 0) return true;
  sieve_free(handle);
  handle = nullptr;
  return createHandle(handle);
}

void CleanEngine::run() {
  try {
    sorvex::os::flushDenormalsOnThisThread();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(modelPath_), ec)) {
      fail(CleanFailure::kNoModelFile);
      return;
    }
    if (stopRequested()) return;
    if (left_ == nullptr && !createHandle(left_)) return;
    if (right_ == nullptr && !createHandle(right_)) return;
#ifdef __GLIBC__
    // Loading the model archive for each handle leaves its unpacked bytes freed in this
    // thread's own heap; hand that memory back instead of holding it for the instance's life.
    malloc_trim(0);
#endif
    ready_.exchange(1, std::memory_order_acq_rel);

    // Worker-local frames and 48 kHz buffers, set up once for the whole loop.
    auto in = std::make_unique<CleanFrame>();
    auto out = std::make_unique<CleanFrame>();
    float engineLeft[kEngineFrame];
    float engineRight[kEngineFrame];
    uint64_t expected = 0;  // the sequence that follows the last frame taken
    int resync = 0;         // frames still to hold back after a gap
    bool partner = false;   // the frame taken next is the second of a pair
    while (!stopRequested()) {
      if (!input_.pop(*in)) {
        work_.acquire();  // posted for every frame handed over, and to stop
        continue;
      }
      // In real time the frames that the network runs on go through it in pairs, back to back:
      // the second finds the weights that the first read still in the cache, which costs far
      // less than reading them afresh every 10 ms. The first of a pair that came alone waits
      // for the second at most a frame period, well inside the kDueFrames - 1 periods it has.
      if (partner) {
        partner = false;
      } else if (in->processed != 0 && !offline_.load(std::memory_order_acquire)) {
        awaitPartner();
        partner = true;
      }
      // A frame the audio side had to drop leaves a gap in the library's stream: until the
      // library's delay has passed it, its output would play audio from before the gap at
      // the wrong time. Those frames still go through the library but are not returned, so
      // they play dry like the dropped one.
      if (in->sequence != expected) resync = kResyncFrames;
      expected = in->sequence + 1;
      // Whether the network runs was decided when the frame was handed over.
      const bool process = in->processed != 0;
      out->sequence = in->sequence;
      out->processed = process ? 1 : 0;
      toEngine(in->left, leftIn_, engineLeft);
      toEngine(in->right, rightIn_, engineRight);
      // Both channels in one pass through the networks; a frame without the network is only
      // resampled.
      bool leftFinite = true, rightFinite = true;
      if (process) {
        float snrLeft = 0.0f, snrRight = 0.0f;
        sieve_process_frame_pair(left_, right_, engineLeft, engineRight, outLeft_, outRight_,
                                 &snrLeft, &snrRight);
        leftFinite = std::isfinite(snrLeft) && sorvex::dsp::allFinite(outLeft_, kEngineFrame);
        rightFinite = std::isfinite(snrRight) && sorvex::dsp::allFinite(outRight_, kEngineFrame);
      } else {
        std::fill(outLeft_, outLeft_ + kEngineFrame, 0.0f);
        std::fill(outRight_, outRight_ + kEngineFrame, 0.0f);
      }
      fromEngine(outLeft_, leftOut_, out->left);
      fromEngine(outRight_, rightOut_, out->right);
      // A handle whose output went non-finite has a poisoned state: it starts again from rest.
      if (!leftFinite && !renewHandle(left_)) return;
      if (!rightFinite && !renewHandle(right_)) return;
      fadeGain_ = std::min(1.0f, fadeGain_ + 0.06666667f);
      out->gain = fadeGain_;
      if (resync > 0) {
        --resync;
      } else {
        output_.push(*out);
      }
      processedSequence_.store(in->sequence + 1, std::memory_order_release);
      // Only an offline audio side waits; a frame handed over offline is seen here as such.
      if (offline_.load(std::memory_order_acquire)) done_.release();
    }
  } catch (...) {
    // Nothing on this thread is expected to throw; if it does, the stage stays dry.
    fail(CleanFailure::kWorkerError);
  }
}

}  // namespace port_clean_full
