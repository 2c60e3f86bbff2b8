#include "engine/clean/wake_semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace port_clean_full {

namespace {

long futex(std::atomic<int32_t>& word, int op, int32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), op, value, timeout, nullptr, 0);
}

}  // namespace

void WakeSemaphore::release() {
  count_.fetch_add(1, std::memory_order_seq_cst);
  // A sleeper counted itself before it last read the count (both sequentially consistent), so
  // either it sees this release and does not sleep, or it is counted here and woken.
  if (sleepers_.load(std::memory_order_seq_cst) > 0) futex(count_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool WakeSemaphore::try_acquire() {
  int32_t c = count_.load(std::memory_order_relaxed);
  while (c > 0) {
    if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void WakeSemaphore::sleep(const std::chrono::nanoseconds* timeout) {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (count_.load(std::memory_order_seq_cst) == 0) {
    timespec ts{};
    if (timeout != nullptr) {
      ts.tv_sec = static_cast<time_t>(timeout->count() / 1000000000);
      ts.tv_nsec = static_cast<long>(timeout->count() % 1000000000);
    }
    // Returns at once when the count is no longer 0, on a wake-up, a signal or the timeout.
    futex(count_, FUTEX_WAIT_PRIVATE, 0, timeout != nullptr ? &ts : nullptr);
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void WakeSemaphore::acquire() {
  while (!try_acquire()) sleep(nullptr);
}

bool WakeSemaphore::try_acquire_until(std::chrono::steady_clock::time_point deadline) {
  while (!try_acquire()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    sleep(&ns);
  }
  return true;
}

}  // namespace port_clean_full
