// The worker's wake-up semaphore: counts kept, timed waits that end at their deadline and not
// before, and no wake-up lost between a releasing and a sleeping thread.

#include "engine/clean/wake_semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace port_clean_full {
namespace {

TEST(WakeSemaphore, CountsReleasesAndTimesOut) {
  WakeSemaphore s;
  EXPECT_FALSE(s.try_acquire());
  s.release();
  s.release();
  EXPECT_TRUE(s.try_acquire());
  s.acquire();  // the second release is still counted
  EXPECT_FALSE(s.try_acquire());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  EXPECT_FALSE(s.try_acquire_until(deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  s.release();
  EXPECT_TRUE(s.try_acquire_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

// A consumer that sleeps whenever it has taken everything and a producer releasing as fast as
// it can, and the other way round: every release is taken, none is lost.
TEST(WakeSemaphore, NoWakeUpIsLostBetweenThreads) {
  constexpr int kCount = 20000;
  WakeSemaphore work, done;
  std::thread consumer([&] {
    for (int i = 0; i < kCount; ++i) {
      if (i % 2 == 0) work.acquire();
      else ASSERT_TRUE(work.try_acquire_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
      if (i % 100 == 0) done.release();
    }
  });
  for (int i = 0; i < kCount; ++i) {
    work.release();
    if (i % 100 == 0) done.acquire();  // now and then the producer sleeps instead
  }
  consumer.join();
  EXPECT_FALSE(work.try_acquire());
}

}  // namespace
}  // namespace port_clean_full
