#pragma once
// A counting semaphore for waking a worker: release() adds one and wakes a waiter, acquire()
// takes one or sleeps in the kernel until there is one. Unlike std::counting_semaphore in
// GCC 12's library, a wait never spins or yields first: a thread with nothing to do costs
// nothing until it is woken. release() is safe on the audio thread (an atomic add and, only
// when someone sleeps, one wake-up system call; no lock, no allocation).
//
// Threads: any number of releasers and waiters. The count never goes below zero; a release
// that a waiter takes happens before that waiter's return (release and acquire order).

#include <atomic>
#include <chrono>
#include <cstdint>

namespace port_clean_full {

class WakeSemaphore {
 public:
  WakeSemaphore() = default;
  WakeSemaphore(const WakeSemaphore&) = delete;
  WakeSemaphore& operator=(const WakeSemaphore&) = delete;

  void release();
  void acquire();
  bool try_acquire();
  // Takes one, waiting at most until the deadline; false when none came in time.
  bool try_acquire_until(std::chrono::steady_clock::time_point deadline);

 private:
  // Sleeps while the count is 0, at most `timeout` (nullptr: without limit).
  void sleep(const std::chrono::nanoseconds* timeout);

  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
  std::atomic<int32_t> count_{0};    // the word the sleepers wait on
  std::atomic<int32_t> sleepers_{0};  // threads inside sleep()
};

}  // namespace port_clean_full
