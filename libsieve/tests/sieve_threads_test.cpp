// Different handles may be created, used and freed on different threads at once.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "libsieve/include/sieve.h"
#include "libsieve/tests/archive_builder.h"

namespace {

TEST(SieveThreads, HandlesOnSeparateThreadsDoNotInterfere) {
  const std::string path = sieve_test::fixture("identity.tar.gz");
  std::vector<float> x(480 * 12);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  for (float& v : x) v = d(gen);

  constexpr int kThreads = 3;
  std::vector<std::vector<float>> outputs(kThreads, std::vector<float>(x.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SieveState* st = sieve_create(path.c_str(), 36.0f, t == 0 ? "warn" : nullptr);
      ASSERT_NE(st, nullptr);
      for (size_t f = 0; f + 480 <= x.size(); f += 480) {
        sieve_process_frame(st, x.data() + f, outputs[t].data() + f);
        if (char* m = sieve_next_log_msg(st)) sieve_free_log_msg(m);
      }
      sieve_free(st);
    });
  }
  for (auto& th : threads) th.join();
  // Every stream gets the same result: with the identity model, the input delayed.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(outputs[t], outputs[0]);
  for (size_t i = 1440; i < x.size(); ++i) ASSERT_NEAR(outputs[0][i], x[i - 1440], 1e-4f);
}

}  // namespace
