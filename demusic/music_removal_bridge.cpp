#include "demusic/music_removal_bridge.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "demusic/stem_file.h"
#include "platform/os/child_process.h"

namespace sorvex {

MusicRemovalBridge::~MusicRemovalBridge() { stop(); }

void MusicRemovalBridge::stop() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true, std::memory_order_release);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  workerRunning_.store(false, std::memory_order_release);
}

void MusicRemovalBridge::ensureWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (worker_.joinable() || stop_.load(std::memory_order_acquire)) return;
  workerRunning_.store(true, std::memory_order_release);
  worker_ = std::thread([this] { workerLoop(); });
}

void MusicRemovalBridge::requestMusicFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load(std::memory_order_acquire) == kBridgeSeparating) return;
    currentPath_ = path;
    pendingPath_ = path;
    requestPending_ = true;
    failureReason_.clear();
    foundStemPath_.clear();
    foundStemWaiting_.store(false, std::memory_order_release);
    publishLocked(nullptr, offset_.load(std::memory_order_relaxed),
                  gain_.load(std::memory_order_relaxed), false);
    state_.store(kBridgeRequested, std::memory_order_release);
  }
  ensureWorker();
}

void MusicRemovalBridge::setMusicFile(const std::string& path) {
  if (path.empty()) {
    ensureWorker();
  } else {
    requestMusicFile(path);
  }
}

std::string MusicRemovalBridge::currentPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentPath_;
}

void MusicRemovalBridge::checkDrift(const double* left, const double* right, int n,
                                    double sampleRate, double hostTime, bool moving,
                                    bool offline) {
  if (!inUse_.load(std::memory_order_relaxed)) inUse_.store(true, std::memory_order_release);
  if (offline && foundStemWaiting_.load(std::memory_order_acquire)) awaitFoundStem();
  if (!moving || n <= 15) return;
  uint64_t sequence = 0;
  const PublishedStem published = readView(sequence);
  const MusicStem* stem = published.stem;
  float points[kFingerprintPoints];
  blockPoints(left, right, n, points);

  if (stem != nullptr && published.aligned) {
    const DriftMeasure m = measureDrift(points, n, sampleRate, hostTime, *stem, published.offset,
                                        published.gain);
    const double ratio = m.energy > kSilentEnergy ? m.residual / m.energy : 0.0;
    driftRatio_.store(ratio, std::memory_order_relaxed);
    if (m.points <= kDriftMinPoints || m.energy <= kSilentEnergy || ratio <= kDriftRatio) return;
    // Drops this publication's alignment; a newer one that came meanwhile stays valid.
    dropped_.store(sequence, std::memory_order_release);
    state_.store(kBridgeStemLoaded, std::memory_order_release);
    blocksSinceCapture_ = 0;
  }

  // A capture: there is no stem, it is not aligned, or it just drifted.
  if (capturePending_.load(std::memory_order_acquire)) return;
  double energy = 0.0;
  for (float x : points) energy += static_cast<double>(x) * x;
  if (energy < kSilentEnergy) {
    blocksSinceCapture_ = 0;
    return;
  }
  const uint64_t c = blocksSinceCapture_++;
  if (c % (stem != nullptr ? kCaptureEvery : kCaptureEveryWithoutStem) != 0) return;
  std::copy(points, points + kFingerprintPoints, capture_.points);
  capture_.hostTime = hostTime;
  capture_.pointRate = sampleRate * kFingerprintPoints / std::min(n, kFingerprintPoints);
  captureStem_ = stem;
  capturePending_.store(true, std::memory_order_release);
  if (offline) awaitCapture();
}

void MusicRemovalBridge::awaitCapture() {
  // Nothing to wait for without a worker, or while it serves a request (which may take
  // minutes: the capture is then searched afterwards, as in real time).
  if (!workerRunning_.load(std::memory_order_acquire)) return;
  const int32_t state = state_.load(std::memory_order_acquire);
  if (state == kBridgeRequested || state == kBridgeSeparating) return;
  const auto deadline = std::chrono::steady_clock::now() + kOfflineCaptureWait;
  while (capturePending_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MusicRemovalBridge::awaitFoundStem() {
  if (!workerRunning_.load(std::memory_order_acquire)) return;
  const auto deadline = std::chrono::steady_clock::now() + kOfflineCaptureWait;
  while (foundStemWaiting_.load(std::memory_order_acquire) &&
         !stop_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MusicRemovalBridge::publishLocked(const MusicStem* stem, double offset, double gain,
                                       bool aligned) {
  const uint64_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // Release stores: a reader that sees any new field also sees the odd count and retries.
  currentStem_.store(stem, std::memory_order_release);
  offset_.store(offset, std::memory_order_release);
  gain_.store(gain, std::memory_order_release);
  aligned_.store(aligned, std::memory_order_release);
  sequence_.store(s + 2, std::memory_order_release);
}

bool MusicRemovalBridge::tryReadView(PublishedStem& view, uint64_t& sequence) const {
  const uint64_t s = sequence_.load(std::memory_order_acquire);
  if (s & 1) return false;
  // Acquire loads keep the second read of the count after the fields.
  view.stem = currentStem_.load(std::memory_order_acquire);
  view.offset = offset_.load(std::memory_order_acquire);
  view.gain = gain_.load(std::memory_order_acquire);
  view.aligned = aligned_.load(std::memory_order_acquire);
  if (sequence_.load(std::memory_order_relaxed) != s) return false;
  view.aligned = view.aligned && dropped_.load(std::memory_order_acquire) != s;
  sequence = s;
  return true;
}

PublishedStem MusicRemovalBridge::readView(uint64_t& sequence) {
  // A writer holds the count odd for four stores; should it be preempted there, the audio
  // thread does not wait for it but keeps the last view it read.
  for (int tries = 0; tries < kViewTries; ++tries) {
    PublishedStem view;
    if (tryReadView(view, sequence)) {
      lastAudioView_ = view;
      lastAudioSequence_ = sequence;
      return view;
    }
  }
  sequence = lastAudioSequence_;
  return lastAudioView_;
}

PublishedStem MusicRemovalBridge::audioView() {
  uint64_t sequence = 0;
  return readView(sequence);
}

PublishedStem MusicRemovalBridge::view() const {
  PublishedStem view;
  uint64_t sequence = 0;
  while (!tryReadView(view, sequence)) std::this_thread::yield();
  return view;
}

void MusicRemovalBridge::publishAlignment(std::shared_ptr<const MusicStem> stem,
                                          double offsetSeconds, double gain) {
  // A stem whose planes do not hold its frames cannot be read safely; it is not published.
  if (stem && (stem->sampleRate == 0 || stem->planeB.size() / 2 < stem->frames ||
               stem->planeA.size() / 2 < stem->frames)) {
    stem.reset();
  }
  const MusicStem* raw = stem.get();
  std::lock_guard<std::mutex> lock(mutex_);
  if (raw) loadedStems_.push_back(std::move(stem));
  publishLocked(raw, offsetSeconds, gain, raw != nullptr);
  state_.store(raw ? kBridgeAligned : kBridgeNotAligned, std::memory_order_release);
}

void MusicRemovalBridge::dropAlignment() {
  dropped_.store(sequence_.load(std::memory_order_acquire), std::memory_order_release);
  state_.store(kBridgeStemLoaded, std::memory_order_release);
}

std::string MusicRemovalBridge::cacheFolder() {
  if (cacheFolder_.empty()) cacheFolder_ = stemCacheFolder();
  return cacheFolder_;
}

void MusicRemovalBridge::keepFoundStem(const std::string& stemPath,
                                       const std::string& musicPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  foundStemPath_ = stemPath;
  currentPath_ = musicPath;
  foundStemWaiting_.store(true, std::memory_order_release);
  state_.store(kBridgeStemLoaded, std::memory_order_release);
}

void MusicRemovalBridge::loadFoundStem() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (foundStemPath_.empty() || requestPending_) return;
    path = foundStemPath_;
  }
  std::shared_ptr<const MusicStem> stem;
  try {
    stem = readStemFile(path);
  } catch (const std::exception&) {
    // Out of memory for its planes: refused like a stem that does not read.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A request that came meanwhile replaces the found stem.
  if (foundStemPath_ != path || requestPending_) return;
  foundStemPath_.clear();
  if (stem) {
    const MusicStem* raw = stem.get();
    loadedStems_.push_back(std::move(stem));
    publishLocked(raw, offset_.load(std::memory_order_relaxed),
                  gain_.load(std::memory_order_relaxed), false);
  } else {
    failureReason_ =
        oneLine("the music file's stem could not be read (" + path + ")", kReasonBytes);
    state_.store(kBridgeFailed, std::memory_order_release);
  }
  foundStemWaiting_.store(false, std::memory_order_release);
}

bool MusicRemovalBridge::noteFailure(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  failureReason_ = oneLine(reason, kReasonBytes);
  return false;
}

std::string MusicRemovalBridge::failureReason(size_t maxBytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load(std::memory_order_acquire) != kBridgeFailed) return {};
  return oneLine(failureReason_, maxBytes);
}

void MusicRemovalBridge::setInstallFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  installFolder_ = folder;
}

bool MusicRemovalBridge::runSeparator(const std::string& musicPath, const std::string& stemPath) {
  std::string install;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    install = installFolder_;
  }
  const std::string folder = install + "/DeMusic";
  const std::string launcher = folder + "/SorvexDeMusic";
  struct stat st{};
  if (install.empty() || stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return noteFailure("the separator is not installed (" + launcher + ")");
  }
  // The child runs in the launcher's folder: a relative music path is made absolute for it
  // (the cache name keeps the path as given).
  std::error_code ec;
  const std::string music = std::filesystem::absolute(musicPath, ec).string();
  if (ec) return noteFailure("the music file's folder cannot be found");
  // The launcher writes a temporary file beside the stem, renamed into place only once
  // complete: another instance separating the same file never mixes its output with ours, and
  // a stem file in the cache is always whole.
  const std::string temporary = makeTemporaryBeside(stemPath);
  if (temporary.empty()) return noteFailure("the stem cache cannot be written");
  // The child's start opens the log for writing: anything but a regular file at its name (a
  // FIFO would block that open) is removed first.
  const std::string log = stemPath + ".log";
  struct stat logStat{};
  if (lstat(log.c_str(), &logStat) == 0 && !S_ISREG(logStat.st_mode) &&
      std::remove(log.c_str()) != 0) {
    std::remove(temporary.c_str());
    return noteFailure("the separator's log cannot be written");
  }
  const os::ChildProcess child{launcher, {music, temporary}, folder, log};
  const auto start = std::chrono::steady_clock::now();
  const std::optional<int> code = os::runChildProcess(child, stop_, separatorLimit_);
  const bool ok = code == 0 && std::rename(temporary.c_str(), stemPath.c_str()) == 0;
  if (ok) return true;
  std::remove(temporary.c_str());
  if (std::chrono::steady_clock::now() - start >= separatorLimit_) {
    return noteFailure("the separation took longer than its limit and was ended");
  }
  // The launcher's last line says why; a launcher that said nothing gives its code.
  std::string reason = lastLogLine(log);
  if (reason.empty()) {
    reason = code ? "the separator ended with exit code " + std::to_string(*code)
                  : std::string("the separator could not be started or was ended");
  }
  return noteFailure(reason);
}

bool MusicRemovalBridge::processRequest(const std::string& musicPath) {
  const std::string stemPath = stemCachePath(musicPath, cacheFolder());
  if (stemPath.empty()) return noteFailure("the music file cannot be read (missing, or not a file)");
  // Only the stem file's header is read here: its planes wait until De-music is in use.
  if (!stemFileIsWhole(stemPath)) {
    if (!runSeparator(musicPath, stemPath)) return false;
    if (!stemFileIsWhole(stemPath)) return noteFailure("the separated stem was refused");
  }
  writeSourceCompanion(stemPath, musicPath);
  keepFoundStem(stemPath, musicPath);
  return true;
}

bool MusicRemovalBridge::alignCapture(const MusicStem* stem) {
  if (stem == nullptr || stem != currentStem_.load(std::memory_order_acquire)) return false;
  const auto fit = alignFingerprint(*stem, capture_, offset_.load(std::memory_order_acquire), stop_);
  if (!fit) return false;
  // Published only while the stem is still current and no request came in meanwhile; the
  // check and the publication are one step under the mutex that requests take.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stem != currentStem_.load(std::memory_order_acquire) || requestPending_) return false;
  residual_.store(fit->residual, std::memory_order_relaxed);
  if (fit->residual >= kAlignResidual) {
    state_.store(kBridgeNotAligned, std::memory_order_release);
    return false;
  }
  publishLocked(stem, capture_.hostTime - fit->frame / stem->sampleRate, fit->gain, true);
  state_.store(kBridgeAligned, std::memory_order_release);
  return true;
}

bool MusicRemovalBridge::alignCandidate(const StemCandidate& candidate, double& bestResidual) {
  const MusicStem* stem = candidate.stem.get();
  if (stem == nullptr) return false;
  const auto fit = alignFingerprint(*stem, capture_, offset_.load(std::memory_order_acquire), stop_);
  if (!fit) return false;
  bestResidual = std::min(bestResidual, fit->residual);
  if (fit->residual >= kAlignResidual) return false;
  // A candidate becomes current only while there is still no stem and no request waits.
  std::lock_guard<std::mutex> lock(mutex_);
  if (currentStem_.load(std::memory_order_acquire) != nullptr || requestPending_) return false;
  residual_.store(fit->residual, std::memory_order_relaxed);
  publishLocked(stem, capture_.hostTime - fit->frame / stem->sampleRate, fit->gain, true);
  currentPath_ = candidate.musicPath;
  state_.store(kBridgeAligned, std::memory_order_release);
  return true;
}

void MusicRemovalBridge::realign() {
  const MusicStem* current = currentStem_.load(std::memory_order_acquire);
  if (current != nullptr) {
    // The stem and path the user chose stay current whatever the alignment says: a capture
    // that does not match leaves them not aligned (state 5), and the next captures are matched
    // against them again. A capture taken before the current stem was loaded (while its
    // request was served) belongs to no stem or another one and is dropped.
    if (captureStem_ == current) alignCapture(current);
    return;
  }
  // No stem is current: the cached candidates, newest first. Each is searched before it is
  // published, so one that does not match is never current and the path stays as it is. They
  // are loaded at the first capture that needs them: captures come only while De-music is in
  // use, so an instance that does not use it holds no cached stem.
  loadCandidates();
  double best = 1.0;
  for (const StemCandidate& candidate : candidates_) {
    if (stop_.load(std::memory_order_acquire)) return;
    if (alignCandidate(candidate, best)) return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (requestPending_ || currentStem_.load(std::memory_order_acquire) != nullptr) return;
  residual_.store(best, std::memory_order_relaxed);
  // A failed request keeps its state: there is no stem to be aligned, and the failure says why.
  if (state_.load(std::memory_order_acquire) != kBridgeFailed) {
    state_.store(kBridgeNotAligned, std::memory_order_release);
  }
}

void MusicRemovalBridge::loadCandidates() {
  if (candidatesLoaded_) return;
  candidatesLoaded_ = true;
  candidates_ = loadStemCandidates(cacheFolder_, stop_, [this](const std::string& path) {
    std::shared_ptr<const MusicStem> stem = readStemFile(path);
    if (stem) {
      std::lock_guard<std::mutex> lock(mutex_);
      loadedStems_.push_back(stem);
    }
    return stem;
  });
}

size_t MusicRemovalBridge::loadedStemCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadedStems_.size();
}

void MusicRemovalBridge::workerLoop() {
  try {
    cacheFolder();
  } catch (const std::exception& e) {
    // No cache folder: nothing can be found or separated, and there are no candidates.
    candidatesLoaded_ = true;
    noteFailure(std::string("the stem cache is unavailable: ") + e.what());
    state_.store(kBridgeFailed, std::memory_order_release);
  }
  while (!stop_.load(std::memory_order_acquire)) {
    std::string path;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requestPending_) {
        path = pendingPath_;
        requestPending_ = false;
        taken = true;
        // In the same step as taking the request, so that a request arriving now is refused
        // rather than accepted and then overwritten.
        state_.store(kBridgeSeparating, std::memory_order_release);
      }
    }
    if (taken) {
      bool ok = false;
      try {
        ok = processRequest(path);
      } catch (const std::exception& e) {
        ok = noteFailure(e.what());
      } catch (...) {
        ok = noteFailure("the request failed");
      }
      if (!ok) state_.store(kBridgeFailed, std::memory_order_release);
    }
    // A capture means De-music is in use: the found stem is read before the capture is
    // searched, so that it is matched against that stem and never against the candidates.
    const bool capture = capturePending_.load(std::memory_order_acquire);
    if (capture || inUse_.load(std::memory_order_acquire)) loadFoundStem();
    if (capture) {
      try {
        realign();
      } catch (...) {
        // Out of memory in the search: the capture is dropped.
      }
      capturePending_.store(false, std::memory_order_release);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sorvex
