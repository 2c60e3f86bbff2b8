#pragma once
// A scripted stand-in for the enhancement library, linked into the engine tests in place of
// the real one. Each handle returns its input delayed by `delaySamples` and scaled by `gain`;
// the switches below make it fail, report another frame length, emit non-finite samples, take
// time (in naps of at most a millisecond, the way a loaded machine runs a thread in slices), or
// hold every frame until released: polling, asleep in the kernel, or spinning on the CPU.

#include <atomic>
#include <cstdint>

namespace fake_sieve {

struct Config {
  std::atomic<bool> failCreate{false};
  std::atomic<uint64_t> frameLength{480};
  std::atomic<int> delaySamples{1440};
  std::atomic<float> gain{1.0f};
  std::atomic<bool> nonFinite{false};
  std::atomic<int> createSleepMs{0};
  std::atomic<int> frameSleepUs{0};
  std::atomic<bool> hold{false};  // sieve_process_frame waits while set
  std::atomic<bool> block{false};  // ... asleep without a wake-up until cleared (release())
  std::atomic<bool> spin{false};   // ... burning the CPU until cleared

  std::atomic<int> createCalls{0};  // sieve_create entered
  std::atomic<int> created{0};
  std::atomic<int> freed{0};
  std::atomic<int> resets{0};        // sieve_reset calls on a live handle
  std::atomic<int64_t> frames{0};    // sieve_process_frame calls completed
  std::atomic<int> inside{0};        // calls currently inside sieve_process_frame
  std::atomic<float> lastAttenuation{0.0f};
  std::atomic<bool> lastHadLogLevel{false};
};

Config& config();

// Back to the defaults above, counters at zero.
void reset();

// Clears block and spin, waking a frame that sleeps on block.
void release();

}  // namespace fake_sieve
