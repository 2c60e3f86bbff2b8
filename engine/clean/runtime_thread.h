#pragma once
// The system's own worker-thread base: a derived class supplies run(), the base owns the
// thread handle and the stop flag, and its destructor stops and joins the thread.

#include <atomic>
#include <cstdint>
#include <thread>

namespace port_runtime {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Sets the stop flag and joins the thread if it is joinable.
  virtual ~Thread();

 protected:
  // The thread's body. It must return soon after stopRequested() becomes true.
  virtual void run() = 0;

  // Clears the stop flag and creates the thread on run(). A thread that has returned but was
  // not yet joined is joined first.
  void launch();

  // Sets the stop flag, wakes the thread (wake) and joins it if it is joinable.
  void stopAndJoin();

  // Wakes a thread that waits for work, so that it sees the stop flag. Nothing by default.
  virtual void wake() {}

  bool stopRequested() const { return stop_.load(std::memory_order_acquire) != 0; }

  std::thread thread_;
  std::atomic<uint8_t> stop_{0};
};

}  // namespace port_runtime
