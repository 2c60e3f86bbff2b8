/*
 * Replays recorded audio history through its own dynamics stage and limiter on a background thread
 * and turns it into binned peaks and powers. post leaves the newest request under the mutex,
 * renderLoop works on it without the lock, and take collects the finished result. A generation
 * number ties history, render and result together, so invalidate can void all three at once.
 * Between requests the same thread manages the memory behind the history ring, populating pages
 * ahead of the writer and giving old ones back after a long idle time.
 */
#include "engine/stages/preview_renderer.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

namespace sorvex {

namespace {

constexpr auto kResidentPeriod = std::chrono::milliseconds(100);

}  // namespace

PreviewRenderer::PreviewRenderer(double idleSeconds) : idleSeconds_(idleSeconds) {
  // Anonymous memory reads as zero and takes no room until a page is first written.
  void* p = mmap(nullptr, kHistoryBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Thrown before the thread exists, so there is nothing to join or unmap.
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Small pages: memory follows the written history closely, and a first write never has a
  // whole huge page cleared.
  (void)madvise(p, kHistoryBytes, MADV_NOHUGEPAGE);
  history_ = static_cast<float*>(p);
  // Started last because renderLoop uses history_ straight away.
  thread_ = std::thread([this] { renderLoop(); });
}

PreviewRenderer::~PreviewRenderer() { stop(); }

// quit_ is set under the mutex so the loop cannot miss it between its check and its wait. The join
// must come before munmap, as a render in progress runs to its end and still reads the history. A
// second call finds nothing to join or unmap.
void PreviewRenderer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (history_ != nullptr) munmap(history_, kHistoryBytes);
  history_ = nullptr;
}

namespace {

// Used as a mask through kPage - 1, so it must be a power of two.
constexpr uintptr_t kPage = 4096;

// The history frames [from, to) of a ring of `frames` frames, as at most two runs of ring
// indices, each handed to f(first index, count).
template <class F>
void ringRuns(uint64_t from, uint64_t to, uint64_t frames, F f) {
  // With 10 frames in the ring, the run from 8 to 13 becomes f(8, 2) and f(0, 3). The run must not
  // be longer than the ring, or the second part would go past its end.
  if (to <= from) return;
  const uint64_t a = from % frames;
  const uint64_t n = to - from;
  if (a + n <= frames) {
    f(a, n);
  } else {
    f(a, frames - a);
    f(0, n - (frames - a));
  }
}

}  // namespace

void PreviewRenderer::residentAhead() {
  const uint64_t published = publishedCount_.load(std::memory_order_acquire);
  ringRuns(published, published + kResidentAhead, kHistoryFrames, [&](uint64_t first, uint64_t n) {
    // Writing the pages in place, without changing a value, is safe beside the audio thread's
    // writes. Where the system lacks it, the audio thread's first writes do it.
    const auto begin = reinterpret_cast<uintptr_t>(history_ + first * kFrameValues) & ~(kPage - 1);
    // begin is rounded down to its page, but end can stay unaligned because madvise rounds the
    // length up to whole pages.
    const auto end = reinterpret_cast<uintptr_t>(history_ + (first + n) * kFrameValues);
#ifdef MADV_POPULATE_WRITE
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)end;
#endif
  });
}

void PreviewRenderer::releaseIdle() {
  const uint64_t g = generation_.load(std::memory_order_acquire);
  const uint64_t published = publishedCount_.load(std::memory_order_acquire);
  if (held_.generation != g) held_ = {g, 0};
  // Only kHistoryFrames - 1 frames count as held, because the next frame to be written shares its
  // slot with the one a full ring earlier. In a ring of 8 with 20 published, frame 20 goes into
  // slot 4, where frame 12 lies, so the oldest is 13.
  const uint64_t oldest = published > kHistoryFrames - 1 ? published - (kHistoryFrames - 1) : 0;
  const uint64_t from = std::max(held_.from, oldest);
  const uint64_t to = published > kIdleKeptFrames ? published - kIdleKeptFrames : 0;
  if (to <= from) return;
  // Whole pages inside the run only: they read as zeros again and take no room.
  ringRuns(from, to, kHistoryFrames, [&](uint64_t first, uint64_t n) {
    // Rounded inwards, the opposite of residentAhead: a page shared with frames outside the run
    // must keep its contents.
    const auto begin = (reinterpret_cast<uintptr_t>(history_ + first * kFrameValues) + kPage - 1) & ~(kPage - 1);
    const auto end = reinterpret_cast<uintptr_t>(history_ + (first + n) * kFrameValues) & ~(kPage - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  });
  // Frames before this point may now read as zeros, so renderLoop uses it as a lower bound for its
  // window and for resuming.
  held_.from = to;
}

void PreviewRenderer::invalidate() {
  // Raised before the mutex is taken, so a render already running finds that its G no longer
  // matches and does not publish.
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
    // Only the latest request is kept, so several posts during one render lead to a single further
    // render. The sequence number makes even an identical request count as new.
    request_ = request;
    ++requestSequence_;
  }
  wake_.notify_one();
}

bool PreviewRenderer::take(PreviewResult& out) {
  // Never waits: if the mutex is busy the caller gets false and can try again later. The
  // generation check also turns down an old result in the moment before invalidate gets the lock.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !resultReady_ || published_.generation != generation()) return false;
  out = published_;
  resultReady_ = false;
  return true;
}

// The stage, the working bins and previous outlive each request, which lets a later render
// continue where the last one ended.
void PreviewRenderer::renderLoop() {
  DynamicsStage stage;
  auto working = std::make_unique<PreviewResult>();
  Previous previous;
  auto lastRequest = std::chrono::steady_clock::now();

  for (;;) {
    PreviewRequest request;
    uint64_t sequence = 0, D = 0, G = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // While no request waits, the pages ahead of the writer are made resident now and then.
      while (!quit_ && requestSequence_ == lastDone_) {
        // The memory calls run unlocked so that they do not hold up post or take.
        lock.unlock();
        residentAhead();
        if (std::chrono::steady_clock::now() - lastRequest > std::chrono::duration<double>(idleSeconds_)) {
          releaseIdle();
        }
        lock.lock();
        // A post or stop may have sent its notification while the lock was released. Without this
        // second check that wake-up would go unnoticed until the wait timed out.
        if (quit_ || requestSequence_ != lastDone_) break;
        wake_.wait_for(lock, kResidentPeriod);
      }
      if (quit_) return;
      request = request_;
      sequence = requestSequence_;
      D = publishedCount_.load(std::memory_order_acquire);
      G = generation_.load(std::memory_order_acquire);
    }
    lastRequest = std::chrono::steady_clock::now();

    // The window: whole bins only, at most 4096 of them, and no frame older than the history
    // still holds.
    const uint64_t h = static_cast<uint64_t>(std::max<int32_t>(request.framesPerBin, 1));
    // With h = 512 and D = 1,000,000 there are 1953 bins and end is 999,936; the last 64 frames
    // wait for a later render. Ten seconds at 48 kHz ask for 937 bins, so start is 520,192.
    const uint64_t bins = D / h;
    const uint64_t end = bins * h;
    const double wanted = std::trunc(request.seconds * request.sampleRate / static_cast<double>(h));
    const uint64_t shown = static_cast<uint64_t>(std::clamp(wanted, 1.0, double(PreviewResult::kBins)));
    uint64_t start = end > shown * h ? end - shown * h : 0;
    const uint64_t oldest = std::max(D > kHistoryFrames - 1 ? D - (kHistoryFrames - 1) : 0, heldFrom(G));
    // Rounds up to a bin boundary: with h = 512, an oldest frame of 1000 moves start to 1024. The
    // loop below relies on starting at a multiple of h, since a bin is cleared only at its first
    // frame.
    if (start < oldest) start = (oldest + h - 1) / h * h;

    // Continuing is valid only if the stage's state and the bins came from the same history and
    // request values, and the frames since previous.end are still in the ring and not released.
    // Otherwise everything is rendered anew from start.
    const bool resume = previous.valid && G == previous.generation &&
                        request.sampleRate == previous.sampleRate &&
                        request.seconds == previous.seconds &&
                        static_cast<int32_t>(h) == previous.framesPerBin &&
                        equalDynamicsSettings(request.settings, previous.settings) &&
                        end >= previous.end && end - previous.end <= kHistoryFrames - 1 &&
                        previous.end >= heldFrom(G);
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
      // The bins form a ring too: bin 5000 lands in slot 904, and the newest one is at (binCount -
      // 1) mod kBins.
      const size_t k = static_cast<size_t>((i / h) % PreviewResult::kBins);
      // In a resumed render the slot may still hold the bin from kBins earlier.
      if (i % h == 0) {
        working->dryPeak[k] = working->processedPeak[k] = 0.0f;
        working->dryPower[k] = working->processedPower[k] = 0.0f;
      }
      float* f = history_ + (i % kHistoryFrames) * kFrameValues;
      // The audio thread may overwrite this slot during the read; relaxed atomic access keeps each
      // value whole.
      float L = std::atomic_ref<float>(f[0]).load(std::memory_order_relaxed);
      float R = std::atomic_ref<float>(f[1]).load(std::memory_order_relaxed);
      float refL = std::atomic_ref<float>(f[2]).load(std::memory_order_relaxed);
      float refR = std::atomic_ref<float>(f[3]).load(std::memory_order_relaxed);
      stage.process(L, R, refL, refR, s);
      limiter.process(L, R, refL, refR, StageControl{limiterOn, 0.0f, false});
      working->dryPeak[k] = std::max({working->dryPeak[k], std::fabs(refL), std::fabs(refR)});
      working->processedPeak[k] = std::max({working->processedPeak[k], std::fabs(L), std::fabs(R)});
      // Each frame adds its share of the mean, so a full bin with both channels at a constant 0.5
      // ends at 0.25.
      working->dryPower[k] += (refL * refL + refR * refR) * 0.5f / frames;
      working->processedPower[k] += (L * L + R * R) * 0.5f / frames;
    }
    // begin can equal end when a resumed request finds no new full bin; the loop then does nothing
    // and the bins are published as they stand.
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
      // Takes the sequence copied at the start, not the current one, so a request posted during
      // the render is still seen as waiting.
      lastDone_ = sequence;
      // Checked under the mutex: either the raised generation is seen here, or invalidate gets the
      // lock afterwards and clears resultReady_ itself.
      if (generation_.load(std::memory_order_acquire) == G) {
        // Copied rather than moved, because the next resumed render goes on adding to working.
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
    // Renders whose result was dropped count as well.
    rendersDone_.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace sorvex
