#pragma once
// The music-removal bridge: takes music-file requests on a worker thread of its own, finds each
// file's stem in the cache or has it separated, keeps every stem it has loaded alive for its
// whole life, aligns stems to fingerprints of the live input, and publishes the current stem
// with the offset and gain that align it. No stem's planes are read before De-music is in use
// (the chain calls checkDrift): until then a served request keeps only its stem file's name.
// The chain's De-music stage reads the published values on the audio thread without locks.
//
// Threads: the worker (requests, the cache, alignment); the UI thread (requestMusicFile); a
// host control thread (setMusicFile, currentPath for the state chunk); the audio thread
// (checkDrift and the published atomics). The mutex guards the pending and current paths, the
// request flag, the found stem's name and the loaded stems and is never taken on the audio
// thread. The audio thread hands a fingerprint to the worker through the capture-pending flag:
// it writes the capture fields only while the flag is clear and sets it last (release); the
// worker reads them only while it is set and clears it when done.
//
// The current stem, its offset, gain and alignment are published together: writers (under the
// mutex) make a sequence count odd, store the four and make it even again; readers retry until
// they read the same even count before and after. The audio thread never writes them: drift
// marks the publication it read as dropped (by its count), which clears its alignment only.
//
// Invariants: a published stem never changes and is never freed before the bridge, so the raw
// current-stem pointer that the audio thread reads never dangles; offset and gain are valid
// only while aligned is set, for the current stem.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demusic/music_stem.h"
#include "demusic/stem_alignment.h"
#include "demusic/stem_cache.h"

namespace sorvex {

enum BridgeState : int32_t {
  kBridgeIdle = 0,         // nothing requested since construction
  kBridgeRequested = 1,    // a music file waits for the worker
  kBridgeSeparating = 2,   // the worker is finding, separating or loading the stem
  kBridgeStemLoaded = 3,   // stem found (read once De-music is in use), alignment pending
                           // (also after drift)
  kBridgeAligned = 4,      // offset and gain are valid
  kBridgeNotAligned = 5,   // no loaded stem matches the captured input
  kBridgeFailed = 6,       // no stem came back for the request, or the cache could not be listed
};

// One consistent read of what the bridge publishes for the audio thread.
struct PublishedStem {
  const MusicStem* stem = nullptr;
  double offset = 0.0;  // seconds, host time minus stem time
  double gain = 1.0;
  bool aligned = false;  // offset and gain are valid for stem
};

class MusicRemovalBridge {
 public:
  // Drift: a residual ratio above this over more than kDriftMinPoints points drops alignment.
  static constexpr double kDriftRatio = 0.02;
  static constexpr int kDriftMinPoints = 15;
  // Captures every this many non-silent moving blocks with a current stem, and without one.
  static constexpr uint64_t kCaptureEvery = 8;
  static constexpr uint64_t kCaptureEveryWithoutStem = 128;

  // How long an offline block waits for the worker's result of a capture, and for the stem
  // found for a request to be read once De-music is in use.
  static constexpr std::chrono::milliseconds kOfflineCaptureWait{10000};

  // How long a separation may run before it is ended.
  static constexpr std::chrono::milliseconds kSeparatorLimit{1200 * 1000};
  // The longest failure reason kept.
  static constexpr size_t kReasonBytes = 300;

  // The cache under the user data folder (found by the worker; a failure there is state 6).
  MusicRemovalBridge() = default;
  // The cache in the given folder; the separator in installFolder/DeMusic, ended after limit.
  explicit MusicRemovalBridge(std::string cacheFolder, std::string installFolder = {},
                              std::chrono::milliseconds limit = kSeparatorLimit)
      : cacheFolder_(std::move(cacheFolder)), installFolder_(std::move(installFolder)),
        separatorLimit_(limit) {}
  ~MusicRemovalBridge();
  MusicRemovalBridge(const MusicRemovalBridge&) = delete;
  MusicRemovalBridge& operator=(const MusicRemovalBridge&) = delete;

  // The folder that holds DeMusic/SorvexDeMusic (the bundle's resources); before the worker
  // separates anything.
  void setInstallFolder(const std::string& folder);
  // Starts the worker thread if it is not running (never again after stop).
  void ensureWorker();
  // Asks the worker for the stem of a music file: the current stem is cleared and the path
  // becomes the current one. Dropped while a request is being served (state 2).
  void requestMusicFile(const std::string& path);
  // From a restored state: an empty path only makes sure the worker runs.
  void setMusicFile(const std::string& path);
  // The music file of the current stem; what the state chunk saves.
  std::string currentPath() const;
  // Stops and joins the worker (a separation ends its child, the cache listing and the offset
  // scan stop early). Also done by the destructor.
  void stop();

  // Audio thread, called by the chain once per block while De-music is in use, with the block's
  // host time (seconds) and whether the host moves: marks De-music as in use (the worker then
  // reads the stem found for the request), checks that the input still matches the aligned
  // stem and captures fingerprints for the worker. Allocates, locks and waits for nothing in
  // real time. Offline, it waits (sleeping 1 ms per try, at most kOfflineCaptureWait) for the
  // found stem to be read and for the worker's result of each capture it hands over, so that
  // the stem and its alignment take effect at the same block in every render.
  void checkDrift(const double* left, const double* right, int n, double sampleRate,
                  double hostTime, bool moving, bool offline = false);

  // For tests and benchmarks of the chain: makes stem current and aligned with the given
  // offset (seconds, host time minus stem time) and gain, as an alignment would.
  void publishAlignment(std::shared_ptr<const MusicStem> stem, double offsetSeconds, double gain);
  // What drift does: the stem stays current, its offset and gain are no longer valid.
  void dropAlignment();

  // The published stem, offset, gain and alignment as one record. audioView is for the audio
  // thread only and waits for nothing (a read that meets a writer several times in a row gives
  // the last record it read); view is for any other thread.
  PublishedStem audioView();
  PublishedStem view() const;
  // Single fields of the same record, each on its own, for the editor and tests.
  const MusicStem* currentStem() const { return view().stem; }
  double offset() const { return view().offset; }
  double gain() const { return view().gain; }
  bool aligned() const { return view().aligned; }
  BridgeState state() const { return static_cast<BridgeState>(state_.load(std::memory_order_acquire)); }
  double alignmentResidual() const { return residual_.load(std::memory_order_relaxed); }
  double driftRatio() const { return driftRatio_.load(std::memory_order_relaxed); }
  bool capturePending() const { return capturePending_.load(std::memory_order_acquire); }
  // Why the last request failed, in one line of at most maxBytes; empty unless the state is
  // failed. Takes the mutex: not for the audio thread.
  std::string failureReason(size_t maxBytes = kReasonBytes) const;
  // How many stems the bridge holds (requested ones and cached candidates).
  size_t loadedStemCount() const;

 private:
  void workerLoop();
  // Loads the cached candidates, once, on the worker.
  void loadCandidates();
  // Offline: waits for the worker to finish with the capture just handed over.
  void awaitCapture();
  // Offline: waits for the worker to read the stem found for the request.
  void awaitFoundStem();
  // Once De-music is in use: reads the stem found for the request and makes it current (its
  // alignment pending); a stem that does not read fails the request.
  void loadFoundStem();
  // Keeps stemPath as the stem of the request for musicPath, to be read once De-music is in
  // use (state 3).
  void keepFoundStem(const std::string& stemPath, const std::string& musicPath);
  bool processRequest(const std::string& musicPath);
  // Keeps the reason of a failing request (one line); returns false.
  bool noteFailure(const std::string& reason);
  // Separates the music file into the stem file path through the launcher, its output in
  // path + ".log"; true when the launcher ended with 0 and the stem is in place.
  bool runSeparator(const std::string& musicPath, const std::string& stemPath);
  // The pending capture against the current stem; with no stem current, against the cached
  // candidates. Never clears the current stem or path.
  void realign();
  // The pending capture against stem; publishes the result while stem is still current.
  bool alignCapture(const MusicStem* stem);
  // The pending capture against a candidate while no stem is current; a match makes it current
  // with its music path. bestResidual keeps the lowest residual seen.
  bool alignCandidate(const StemCandidate& candidate, double& bestResidual);
  std::string cacheFolder();
  // Publishes the four fields as one record; under the mutex.
  void publishLocked(const MusicStem* stem, double offset, double gain, bool aligned);
  bool tryReadView(PublishedStem& view, uint64_t& sequence) const;
  // audioView with the count of the record read.
  PublishedStem readView(uint64_t& sequence);

  std::atomic<int32_t> state_{kBridgeIdle};
  std::atomic<double> residual_{1.0};
  std::atomic<double> driftRatio_{0.0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> workerRunning_{false};
  std::thread worker_;
  mutable std::mutex mutex_;
  std::string pendingPath_;
  std::string currentPath_;
  bool requestPending_ = false;
  std::string failureReason_;
  std::string foundStemPath_;  // the stem file of the request, not read yet
  std::atomic<bool> foundStemWaiting_{false};  // foundStemPath_ is set
  std::atomic<bool> inUse_{false};  // De-music has been in use (set by the audio thread)
  std::vector<std::shared_ptr<const MusicStem>> loadedStems_;
  std::atomic<const MusicStem*> currentStem_{nullptr};
  std::atomic<double> offset_{0.0};
  std::atomic<double> gain_{1.0};
  std::atomic<bool> aligned_{false};
  std::atomic<uint64_t> sequence_{0};  // odd while a writer stores the four above
  std::atomic<uint64_t> dropped_{~uint64_t{0}};  // the count whose alignment drift dropped
  static constexpr int kViewTries = 64;
  PublishedStem lastAudioView_;  // audio thread only
  uint64_t lastAudioSequence_ = ~uint64_t{0};

  // The capture: written by the audio thread while capturePending_ is clear, owned by the
  // worker while it is set.
  Fingerprint capture_;
  const MusicStem* captureStem_ = nullptr;
  std::atomic<bool> capturePending_{false};
  uint64_t blocksSinceCapture_ = 0;  // audio thread only

  // Worker only.
  std::vector<StemCandidate> candidates_;
  bool candidatesLoaded_ = false;
  std::string cacheFolder_;  // empty until the worker finds the default one
  std::string installFolder_;  // under the mutex
  std::chrono::milliseconds separatorLimit_ = kSeparatorLimit;
};

}  // namespace sorvex
