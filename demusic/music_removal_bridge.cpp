#include "demusic/music_removal_bridge.h"

#include <chrono>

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
}

void MusicRemovalBridge::ensureWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (worker_.joinable() || stop_.load(std::memory_order_acquire)) return;
  worker_ = std::thread([this] { workerLoop(); });
}

void MusicRemovalBridge::requestMusicFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load(std::memory_order_acquire) == kBridgeSeparating) return;
    currentPath_ = path;
    pendingPath_ = path;
    requestPending_ = true;
    currentStem_.store(nullptr, std::memory_order_release);
    aligned_.store(false, std::memory_order_release);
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
                                    double sampleRate, double hostTime, bool moving) {
  (void)left;
  (void)right;
  (void)n;
  (void)sampleRate;
  (void)hostTime;
  (void)moving;
}

void MusicRemovalBridge::publishAlignment(std::shared_ptr<const MusicStem> stem,
                                          double offsetSeconds, double gain) {
  // A stem whose planes do not hold its frames cannot be read safely; it is not published.
  if (stem && (stem->sampleRate == 0 || stem->planeB.size() / 2 < stem->frames)) stem.reset();
  const MusicStem* raw = stem.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (raw) loadedStems_.push_back(std::move(stem));
  }
  // Offset and gain first, then the stem and the aligned flag that make them valid.
  aligned_.store(false, std::memory_order_release);
  offset_.store(offsetSeconds, std::memory_order_release);
  gain_.store(gain, std::memory_order_release);
  currentStem_.store(raw, std::memory_order_release);
  aligned_.store(raw != nullptr, std::memory_order_release);
  state_.store(raw ? kBridgeAligned : kBridgeNotAligned, std::memory_order_release);
}

void MusicRemovalBridge::dropAlignment() {
  aligned_.store(false, std::memory_order_release);
  state_.store(kBridgeStemLoaded, std::memory_order_release);
}

bool MusicRemovalBridge::processRequest(const std::string& musicPath) {
  (void)musicPath;
  return false;  // no stem cache or separator yet
}

void MusicRemovalBridge::workerLoop() {
  while (!stop_.load(std::memory_order_acquire)) {
    std::string path;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requestPending_) {
        path = pendingPath_;
        requestPending_ = false;
        taken = true;
      }
    }
    if (taken) {
      state_.store(kBridgeSeparating, std::memory_order_release);
      bool ok = false;
      try {
        ok = processRequest(path);
      } catch (...) {
        ok = false;
      }
      if (!ok) state_.store(kBridgeFailed, std::memory_order_release);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sorvex
