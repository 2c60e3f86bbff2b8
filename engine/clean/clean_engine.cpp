#include "engine/clean/clean_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

namespace port_clean_full {

namespace {

int frameLengthFor(double sampleRate) {
  const double n = std::round(0.01 * sampleRate);  // halves away from zero
  if (!(n >= 1.0)) return 1;
  if (n > kMaxFrameLength) return kMaxFrameLength;
  return static_cast<int>(n);
}

}  // namespace

CleanEngine::CleanEngine() = default;

CleanEngine::~CleanEngine() {
  stopAndJoin();
  freeHandles();
  modelPath_.clear();
  modelPath_.shrink_to_fit();
}

void CleanEngine::freeHandles() {
  left_ = nullptr;
  right_ = nullptr;
}

void CleanEngine::restart(double sampleRate, const std::string& modelPath, bool startWorker) {
  stopAndJoin();
  started_ = 0;
  freeHandles();
  ready_.exchange(0, std::memory_order_acq_rel);
  failed_.exchange(0, std::memory_order_acq_rel);

  engineSampleRate_ = sampleRate;
  modelPath_ = modelPath;
  frameLength_ = frameLengthFor(sampleRate);
  extraDelay_ = frameLength_ == kEngineFrame ? 0.0 : 2.0 * frameLength_ / kEngineFrame + 2.0;
  extraWhole_ = static_cast<int64_t>(std::floor(extraDelay_));
  extraFrac_ = static_cast<float>(extraDelay_ - static_cast<double>(extraWhole_));
  rampStep_ = static_cast<float>(1.0 / (0.03 * sampleRate));
  if (!(rampStep_ > 0.0f) || !std::isfinite(rampStep_)) rampStep_ = 1.0f;

  position_ = 0;
  sequence_ = 0;
  processedSequence_.store(0, std::memory_order_release);
  wetRamp_ = 0.0f;
  fadeGain_ = 0.0f;
  matched_ = 0;

  staging_.reset();
  current_.reset();
  for (CleanFrame& frame : dryHistory_) frame.reset();

  leftIn_.reset();
  rightIn_.reset();
  leftOut_.reset();
  rightOut_.reset();

  input_.reset();
  output_.reset();

  if (startWorker) start();
}

void CleanEngine::start() {
  if (started_) return;
  started_ = 1;
  launch();
}

float CleanEngine::drySample(int64_t k, int channel) const {
  if (k < 0) return 0.0f;
  const int64_t n = frameLength_;
  const CleanFrame& frame = dryHistory_[(k / n) % FrameFifo::kSlots];
  const int64_t index = k % n;
  return channel == 0 ? frame.left[index] : frame.right[index];
}

void CleanEngine::processSample(float& l, float& r, float& refL, float& refR, bool disabled,
                                float& dryL, float& dryR) {
  const uint64_t e = sequence_;

  // 1. At a frame start, take the processed frame that is due now, dropping stale ones.
  if (position_ == 0) {
    matched_ = 0;
    if (e >= kDueFrames) {
      const uint64_t want = e - kDueFrames;
      uint64_t seq = 0;
      while (output_.peekSequence(seq) && seq < want) output_.pop(current_);
      if (output_.peekSequence(seq) && seq == want) {
        output_.pop(current_);
        matched_ = 1;
      }
    }
  }

  // 2. Record the input.
  CleanFrame& history = dryHistory_[e % FrameFifo::kSlots];
  history.left[position_] = l;
  history.right[position_] = r;
  staging_.left[position_] = l;
  staging_.right[position_] = r;

  // 3. The dry pair, 11 frames plus the resampling margin behind the input.
  float dl = 0.0f, dr = 0.0f;
  if (e >= kDryDelayFrames) {
    const int64_t base =
        static_cast<int64_t>(frameLength_) * static_cast<int64_t>(e - kDryDelayFrames) + position_;
    if (extraFrac_ > 0.0f) {
      // m = base - extra lies between j and j + 1 with weight extraFrac on sample j.
      const int64_t j = base - extraWhole_ - 1;
      const float f = 1.0f - extraFrac_;
      dl = drySample(j, 0) * (1.0f - f) + drySample(j + 1, 0) * f;
      dr = drySample(j, 1) * (1.0f - f) + drySample(j + 1, 1) * f;
    } else {
      const int64_t j = base - extraWhole_;
      dl = drySample(j, 0);
      dr = drySample(j, 1);
    }
  }
  dryL = dl;
  dryR = dr;

  // 5.-6. The wet ramp follows its target by at most a 30 ms full swing.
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

  // 7.-9. Mix.
  const float sl = matched_ ? current_.left[position_] : dl;
  const float sr = matched_ ? current_.right[position_] : dr;
  l = dl + wetRamp_ * (sl - dl);
  r = dr + wetRamp_ * (sr - dr);
  refL = dl;
  refR = dr;

  // 10. Hand a finished frame to the worker.
  if (++position_ >= frameLength_) {
    staging_.sequence = e;
    input_.push(staging_);
    position_ = 0;
    sequence_ = e + 1;
    if (offline_.load(std::memory_order_relaxed) && started_ &&
        !failed_.load(std::memory_order_acquire)) {
      const auto first = std::chrono::steady_clock::now();
      while (processedSequence_.load(std::memory_order_acquire) < e + 1) {
        if (failed_.load(std::memory_order_acquire)) break;
        if (std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(10000)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
}

void CleanEngine::run() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(modelPath_), ec)) {
    failed_.exchange(1, std::memory_order_acq_rel);
    return;
  }
  // The enhancement library is not linked yet: the stage stays dry.
  failed_.exchange(1, std::memory_order_acq_rel);
}

}  // namespace port_clean_full
