#pragma once
// A record of how the chain drove a stage: how many samples it processed, how many of them with
// the stage enabled, and the last value and listen flag it received. A few plain stores per
// sample, so it stays on the audio path; tests read it to see which stages ran.

#include <cstdint>

namespace sorvex {

struct StageProbe {
  uint64_t calls = 0;
  uint64_t enabledCalls = 0;
  float lastValue = 0.0f;  // the amount, or the value that drives the stage (limiter: ceiling dB)
  bool lastEnabled = false;
  bool lastListen = false;

  void record(bool enabled, float value, bool listen = false) {
    ++calls;
    enabledCalls += enabled ? 1u : 0u;
    lastEnabled = enabled;
    lastValue = value;
    lastListen = listen;
  }
  void reset() { *this = StageProbe{}; }
};

// What every stage keeps besides its own state: the rate it was prepared for and its probe.
class StageCommon {
 public:
  double sampleRate() const { return sampleRate_; }
  const StageProbe& probe() const { return probe_; }

 protected:
  void prepareCommon(double sampleRate) {
    sampleRate_ = sampleRate;
    probe_.reset();
  }

  double sampleRate_ = 48000.0;
  StageProbe probe_;
};

}  // namespace sorvex
