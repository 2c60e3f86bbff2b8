#pragma once
// Optional diagnostic trace of the host's calls into the plug-in: records go from any thread
// into a fixed lock-free ring and the UI thread writes them to a CSV file in the temporary
// folder. On only when SORVEX_HOST_TRACE is exactly "1" when the trace is opened.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace sorvex {

enum class HostTraceEvent : int32_t {
  kOpen = 1,
  kClose = 2,
  kSetupProcessingBegin = 3,  // process mode, maximum block size, sample rate, sample size
  kSetupProcessingEnd = 4,    // result
  kSetActiveBegin = 5,        // state
  kSetActiveEnd = 6,          // state, result
  kSetProcessing = 7,         // state
  kResetBegin = 8,            // sample rate
  kResetEnd = 9,              // sample rate (done or skipped)
  kProcessBegin = 10,         // block length, offline, host project time in samples or -1
  kProcessEnd = 11,           // block length, offline, elapsed milliseconds, result
  kLatencyReportBegin = 12,   // latency
  kLatencyReportEnd = 13,     // latency
  kModelReady = 14,           // new state; at a failure 0, the ICleanStatus state and failure
  kWaveformFrame = 15,        // meter history entry count, preview shown
  kBlockDemusic = 16,         // De-music amount, bridge state, host sample position, sample rate
  kBlockAlignment = 17,       // capture pending, alignment residual, drift ratio, stem offset (s)
  kBlockTransport = 18,       // transport running, moving, audio present, host sample position
  kBlockTimeline = 20,        // continuous time, stem offset (s), bridge state, host position
};

// One ring slot. The fields are atomics so that a reader racing a writer that laps it
// stays well defined; the commit word tells whether the copy is valid.
struct alignas(64) HostTraceRecord {
  std::atomic<uint64_t> commit{0};  // 0 while being written; sequence + 1 once complete
  std::atomic<uint64_t> time{0};    // steady-clock nanoseconds
  std::atomic<uint64_t> thread{0};  // id of the writing thread
  std::atomic<int32_t> event{0};
  std::atomic<double> a{0.0}, b{0.0}, c{0.0}, d{0.0};
};

class HostTrace {
 public:
  static constexpr uint64_t kCapacity = 16384;

  HostTrace() = default;
  ~HostTrace();
  HostTrace(const HostTrace&) = delete;
  HostTrace& operator=(const HostTrace&) = delete;

  // Starts a trace when SORVEX_HOST_TRACE is exactly "1": a new file
  // "sorvex-poc-host-<pid>-<n>.csv" in the temporary folder, n counting the traces of this
  // process from 0, with its header line and event 1. Closes a trace that is already open.
  void open();

  // Any thread, never blocks or allocates; does nothing while no trace is open.
  void log(HostTraceEvent event, double a = 0.0, double b = 0.0, double c = 0.0,
           double d = 0.0) noexcept;

  // UI thread: writes the complete records since the last flush to the file.
  void flush();

  // Logs event 2, flushes and closes the file; nothing when no trace is open.
  void close();

  bool isOpen() const noexcept { return open_.load(std::memory_order_acquire); }
  const std::string& filePath() const noexcept { return path_; }

  // The temporary folder (TMPDIR, else /tmp) joined with name; empty when that folder does not
  // exist.
  static std::string traceFilePath(const std::string& name);

 private:
  friend class HostTraceTestAccess;

  // Writes the complete records since the last flush; the final pass (at close) also steps
  // over slots that no longer hold their record, reporting them as dropped.
  void writeRecords(bool final);

  std::unique_ptr<HostTraceRecord[]> ring_;  // kCapacity slots, made when a trace opens
  alignas(64) std::atomic<uint64_t> writeCounter_{0};
  alignas(64) std::atomic<bool> open_{false};
  uint64_t flushPosition_ = 0;
  std::FILE* file_ = nullptr;
  std::string path_;
};

}  // namespace sorvex
