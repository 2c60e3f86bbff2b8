#pragma once
// The music-removal bridge: takes music-file requests on a worker thread of its own, keeps
// every stem it has loaded alive for its whole life, and publishes the current stem with the
// offset and gain that align it to the live input. The chain's De-music stage reads the
// published values on the audio thread without locks.
//
// Placeholder state: no stem cache, separator or alignment yet. A request therefore ends in
// the failed state, the drift watch does nothing, and De-music subtracts nothing until a stem
// is published through publishAlignment.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demusic/music_stem.h"

namespace sorvex {

enum BridgeState : int32_t {
  kBridgeIdle = 0,
  kBridgeRequested = 1,
  kBridgeSeparating = 2,
  kBridgeStemLoaded = 3,
  kBridgeAligned = 4,
  kBridgeNotAligned = 5,
  kBridgeFailed = 6,
};

class MusicRemovalBridge {
 public:
  MusicRemovalBridge() = default;
  ~MusicRemovalBridge();
  MusicRemovalBridge(const MusicRemovalBridge&) = delete;
  MusicRemovalBridge& operator=(const MusicRemovalBridge&) = delete;

  // Starts the worker thread if it is not running.
  void ensureWorker();
  // Asks the worker for the stem of a music file. Dropped while a request is being served.
  void requestMusicFile(const std::string& path);
  // From a restored state: an empty path only makes sure the worker runs.
  void setMusicFile(const std::string& path);
  // The music file of the current stem; what the state chunk saves.
  std::string currentPath() const;
  // Stops and joins the worker. Also done by the destructor.
  void stop();

  // Audio thread, called by the chain once per block while De-music is in use, with the block's
  // host time (seconds) and whether the host moves: checks that the input still matches the
  // aligned stem and captures fingerprints for the worker.
  void checkDrift(const double* left, const double* right, int n, double sampleRate,
                  double hostTime, bool moving);

  // Makes stem current and aligned with the given offset (seconds, host time minus stem time)
  // and gain. The bridge keeps the stem alive for the rest of its life.
  void publishAlignment(std::shared_ptr<const MusicStem> stem, double offsetSeconds, double gain);

  // The input no longer matches the aligned stem: the stem stays current, its offset and
  // gain are no longer valid, and a new alignment is due.
  void dropAlignment();

  // Read by the audio thread and the editor without locks.
  const MusicStem* currentStem() const { return currentStem_.load(std::memory_order_acquire); }
  double offset() const { return offset_.load(std::memory_order_acquire); }
  double gain() const { return gain_.load(std::memory_order_acquire); }
  bool aligned() const { return aligned_.load(std::memory_order_acquire); }
  BridgeState state() const { return static_cast<BridgeState>(state_.load(std::memory_order_acquire)); }
  double alignmentResidual() const { return residual_.load(std::memory_order_relaxed); }
  double driftRatio() const { return driftRatio_.load(std::memory_order_relaxed); }

 private:
  void workerLoop();
  bool processRequest(const std::string& musicPath);

  std::atomic<int32_t> state_{kBridgeIdle};
  std::atomic<double> residual_{1.0};
  std::atomic<double> driftRatio_{0.0};
  std::atomic<bool> stop_{false};
  std::thread worker_;
  mutable std::mutex mutex_;
  std::string pendingPath_;
  std::string currentPath_;
  bool requestPending_ = false;
  std::vector<std::shared_ptr<const MusicStem>> loadedStems_;
  std::atomic<const MusicStem*> currentStem_{nullptr};
  std::atomic<double> offset_{0.0};
  std::atomic<double> gain_{1.0};
  std::atomic<bool> aligned_{false};
};

}  // namespace sorvex
