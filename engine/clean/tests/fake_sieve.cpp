/*
 * Implements the library's C interface over one process-wide Config that the test thread writes
 * and the engine's threads read through atomics. Delay and frame length are copied into a handle
 * when it is created, whereas gain, non-finite output and the waits are read again for each frame,
 * so they can change under a live handle. Counters move around the waits so that a test can catch
 * a call in progress.
 */
#include "engine/clean/tests/fake_sieve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "libsieve/include/sieve.h"
#include "libsieve/include/sieve_internal.h"

struct SieveState {
  std::vector<float> line;  // delay line of delaySamples
  size_t head = 0;
  uint64_t frameLength = 480;
};

namespace fake_sieve {

Config& config() {
  static Config c;
  return c;
}

// Call with no frame in progress: a frame that finishes afterwards would take inside to -1 and
// count itself in frames. Existing handles keep their delay line and frame length.
void reset() {
  Config& c = config();
  c.failCreate = false;
  c.frameLength = 480;
  c.delaySamples = 1440;
  c.gain = 1.0f;
  c.nonFinite = false;
  c.createSleepMs = 0;
  c.frameSleepUs = 0;
  c.hold = false;
  release();
  c.createCalls = 0;
  c.created = 0;
  c.freed = 0;
  c.resets = 0;
  c.frames = 0;
  c.inside = 0;
  c.lastAttenuation = 0.0f;
  c.lastHadLogLevel = false;
}

// Leaves hold as it is. block must be false before the notify, because a waiter that still reads
// true goes back to sleep.
void release() {
  Config& c = config();
  c.spin = false;
  c.block = false;
  c.block.notify_all();
}

namespace {

// Sleeps in naps of at most a millisecond.
void nap(std::chrono::microseconds total) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + total;
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(end - now, std::chrono::milliseconds(1)));
  }
}

}  // namespace

}  // namespace fake_sieve

using fake_sieve::config;

extern "C" {

SieveState* sieve_create(const char*, float atten_lim_db, const char* log_level) {
  // Counted before the sleep and the failure check, so a slow or failed create shows here but not
  // yet, or never, in created.
  ++config().createCalls;
  config().lastAttenuation = atten_lim_db;
  config().lastHadLogLevel = log_level != nullptr;
  if (int ms = config().createSleepMs.load(); ms > 0) {
    fake_sieve::nap(std::chrono::milliseconds(ms));
  }
  if (config().failCreate) return nullptr;
  auto* st = new SieveState;
  st->line.assign(static_cast<size_t>(config().delaySamples.load()), 0.0f);
  st->frameLength = config().frameLength;
  ++config().created;
  return st;
}

void sieve_free(SieveState* st) {
  if (st == nullptr) return;
  ++config().freed;
  delete st;
}

int sieve_reset(SieveState* st) {
  if (st == nullptr) return 1;
  ++config().resets;
  std::fill(st->line.begin(), st->line.end(), 0.0f);
  st->head = 0;
  return 0;
}

uint64_t sieve_get_frame_length(SieveState* st) { return st ? st->frameLength : 0; }

float sieve_process_frame(SieveState* st, const float* input, float* output) {
  if (st == nullptr) return std::numeric_limits<float>::quiet_NaN();
  ++config().inside;
  while (config().hold) std::this_thread::sleep_for(std::chrono::microseconds(200));
  while (config().block) config().block.wait(true);
  while (config().spin) {
  }
  if (int us = config().frameSleepUs.load(); us > 0) {
    fake_sieve::nap(std::chrono::microseconds(us));
  }
  const float gain = config().gain;
  const bool bad = config().nonFinite;
  for (uint64_t i = 0; i < st->frameLength; ++i) {
    float y = input[i];
    if (!st->line.empty()) {
      // The slot yields the sample stored one full turn ago and takes the new one. With 1440 slots
      // and 480-sample frames, head is back at 0 after three frames.
      std::swap(y, st->line[st->head]);
      st->head = (st->head + 1) % st->line.size();
    }
    output[i] = bad ? (i % 2 ? std::numeric_limits<float>::infinity()
                             : std::numeric_limits<float>::quiet_NaN())
                    : gain * y;
  }
  --config().inside;
  ++config().frames;
  return 40.0f;
}

int sieve_process_frame_pair(SieveState* a, SieveState* b, const float* input_a,
                             const float* input_b, float* output_a, float* output_b,
                             float* result_a, float* result_b) {
  // One handle passed twice would push both inputs through a single delay line.
  if (a == nullptr || b == nullptr || a == b) return 1;
  // The frames run one after the other, so a frameSleepUs of 500 costs a pair at least 1000
  // microseconds.
  const float ra = sieve_process_frame(a, input_a, output_a);
  const float rb = sieve_process_frame(b, input_b, output_b);
  if (result_a != nullptr) *result_a = ra;
  if (result_b != nullptr) *result_b = rb;
  return 0;
}

}  // extern "C"
