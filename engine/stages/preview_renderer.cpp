#include "engine/stages/preview_renderer.h"

#include <algorithm>
#include <cmath>

namespace sorvex {

PreviewRenderer::PreviewRenderer() : history_(new Frame[kHistoryFrames]) {
  thread_ = std::thread([this] { renderLoop(); });
}

PreviewRenderer::~PreviewRenderer() { stop(); }

void PreviewRenderer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  history_.reset();
}

void PreviewRenderer::invalidate() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  writeCount_ = 0;
  publishedCount_.store(0, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mutex_);
  resultReady_ = false;
  lastDone_ = requestSequence_;
}

void PreviewRenderer::post(const PreviewRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request_ = request;
    ++requestSequence_;
  }
  wake_.notify_one();
}

bool PreviewRenderer::take(PreviewResult& out) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !resultReady_ || published_.generation != generation()) return false;
  out = published_;
  resultReady_ = false;
  return true;
}

void PreviewRenderer::renderLoop() {
  DynamicsStage stage;
  auto working = std::make_unique<PreviewResult>();
  Previous previous;

  for (;;) {
    PreviewRequest request;
    uint64_t sequence = 0, D = 0, G = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || requestSequence_ != lastDone_; });
      if (quit_) return;
      request = request_;
      sequence = requestSequence_;
      D = publishedCount_.load(std::memory_order_acquire);
      G = generation_.load(std::memory_order_acquire);
    }

    // The window: whole bins only, at most 4096 of them, and no frame older than the history
    // still holds.
    const uint64_t h = static_cast<uint64_t>(std::max<int32_t>(request.framesPerBin, 1));
    const uint64_t bins = D / h;
    const uint64_t end = bins * h;
    const double wanted = std::trunc(request.seconds * request.sampleRate / static_cast<double>(h));
    const uint64_t shown = static_cast<uint64_t>(std::clamp(wanted, 1.0, double(PreviewResult::kBins)));
    uint64_t start = end > shown * h ? end - shown * h : 0;
    const uint64_t oldest = D > kHistoryFrames - 1 ? D - (kHistoryFrames - 1) : 0;
    if (start < oldest) start = (oldest + h - 1) / h * h;

    const bool resume = previous.valid && G == previous.generation &&
                        request.sampleRate == previous.sampleRate &&
                        request.seconds == previous.seconds &&
                        static_cast<int32_t>(h) == previous.framesPerBin &&
                        equalDynamicsSettings(request.settings, previous.settings) &&
                        end >= previous.end && end - previous.end <= kHistoryFrames - 1;
    uint64_t begin = start;
    if (resume) {
      begin = previous.end;
    } else {
      working->dryPeak.fill(0.0f);
      working->processedPeak.fill(0.0f);
      working->dryPower.fill(0.0f);
      working->processedPower.fill(0.0f);
      stage.prepare(std::max(request.sampleRate, 1.0));
    }

    const DynamicsSettings& s = request.settings;
    const bool limiterOn = s.limiterRun && s.limitOn;
    TruePeakLimiter& limiter = stage.limiter();
    limiter.setCeiling(s.limitCeiling);
    const float frames = static_cast<float>(h);
    for (uint64_t i = begin; i < end; ++i) {
      const size_t k = static_cast<size_t>((i / h) % PreviewResult::kBins);
      if (i % h == 0) {
        working->dryPeak[k] = working->processedPeak[k] = 0.0f;
        working->dryPower[k] = working->processedPower[k] = 0.0f;
      }
      const Frame& f = history_[i % kHistoryFrames];
      float L = f.l.load(std::memory_order_relaxed), R = f.r.load(std::memory_order_relaxed);
      float refL = f.refL.load(std::memory_order_relaxed), refR = f.refR.load(std::memory_order_relaxed);
      stage.process(L, R, refL, refR, s);
      limiter.process(L, R, refL, refR, StageControl{limiterOn, 0.0f, false});
      working->dryPeak[k] = std::max({working->dryPeak[k], std::fabs(refL), std::fabs(refR)});
      working->processedPeak[k] = std::max({working->processedPeak[k], std::fabs(L), std::fabs(R)});
      working->dryPower[k] += (refL * refL + refR * refR) * 0.5f / frames;
      working->processedPower[k] += (L * L + R * R) * 0.5f / frames;
    }
    framesRendered_.fetch_add(end > begin ? end - begin : 0, std::memory_order_acq_rel);
    working->binCount = bins;

    previous.valid = true;
    previous.generation = G;
    previous.sampleRate = request.sampleRate;
    previous.seconds = request.seconds;
    previous.framesPerBin = static_cast<int32_t>(h);
    previous.settings = request.settings;
    previous.end = end;

    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastDone_ = sequence;
      if (generation_.load(std::memory_order_acquire) == G) {
        published_.dryPeak = working->dryPeak;
        published_.processedPeak = working->processedPeak;
        published_.dryPower = working->dryPower;
        published_.processedPower = working->processedPower;
        published_.binCount = bins;
        published_.generation = G;
        published_.settings = request.settings;
        resultReady_ = true;
      }
    }
    rendersDone_.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace sorvex
