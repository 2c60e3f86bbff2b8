// Hostile input and hosts: samples that are not finite or too large, a stream reset, and a
// process that exits while a handle is still loading its model.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "libsieve/include/sieve.h"
#include "libsieve/include/sieve_internal.h"
#include "libsieve/tests/archive_builder.h"

using sieve_test::fixture;

namespace {

constexpr size_t kHop = 480;

std::vector<float> noise(size_t frames, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> v(frames * kHop);
  for (float& x : v) x = d(gen);
  return v;
}

struct Handle {
  SieveState* st;
  Handle() : st(sieve_create(fixture("sievenet_small.tar.gz").c_str(), 36, nullptr)) {}
  ~Handle() { sieve_free(st); }
  std::vector<float> run(const std::vector<float>& x, size_t from = 0) {
    std::vector<float> y(x.size() - from);
    for (size_t f = from; f + kHop <= x.size(); f += kHop) sieve_process_frame(st, x.data() + f, y.data() + f - from);
    return y;
  }
};

bool allFinite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// A frame holding a NaN, an infinity or a value too large to square plays exactly like a
// silent frame in its place, and so does a burst of such frames.
TEST(SieveBadSamples, FramesThatAreNotFiniteAreSilence) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    size_t frames;  // consecutive bad frames from frame 10
    bool whole;     // every sample of them, or one
  } cases[] = {{std::nanf(""), 1, false}, {inf, 1, false}, {-inf, 1, false}, {1e30f, 1, false},
               {inf, 5, true},            {std::nanf(""), 50, true}};
  const std::vector<float> x = noise(90, 3);
  for (const auto& c : cases) {
    std::vector<float> bad = x, silent = x;
    for (size_t f = 10; f < 10 + c.frames; ++f)
      for (size_t i = 0; i < kHop; ++i) {
        if (c.whole || i == 123) bad[f * kHop + i] = c.value;
        silent[f * kHop + i] = 0.0f;
      }
    Handle a, b;
    ASSERT_NE(a.st, nullptr);
    const auto ya = a.run(bad), yb = b.run(silent);
    EXPECT_TRUE(allFinite(ya)) << c.value;
    EXPECT_EQ(ya, yb) << c.value << " x " << c.frames;
  }
}

TEST(SieveReset, GivesWhatANewHandleGives) {
  EXPECT_NE(sieve_reset(nullptr), 0);
  const auto before = noise(30, 8), after = noise(30, 9);
  Handle a, fresh;
  a.run(before);
  EXPECT_EQ(sieve_reset(a.st), 0);
  EXPECT_EQ(a.run(after), fresh.run(after));
}

// The child of SieveExit: a handle loads on a thread of its own while the process exits. An
// exit handler registered first runs after every static of the library has been destroyed
// and keeps the process alive meanwhile, as a slow host exit would.
TEST(SieveExitChild, LoadsWhileTheProcessExits) {
  const char* delay = std::getenv("SIEVE_EXIT_CHILD_DELAY_MS");
  if (delay == nullptr) GTEST_SKIP() << "run by SieveExit.ExitWhileAHandleIsLoading";
  std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  static const std::string* path = new std::string(fixture("sievenet_small.tar.gz"));  // kept
  std::thread([] {
    for (int k = 0; k < 3; ++k) sieve_free(sieve_create(path->c_str(), 36, "info"));
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  std::exit(0);
}

// A host that exits while a handle is loading: the process ends with status 0 whenever it
// exits, before, during or after the loading.
TEST(SieveExit, ExitWhileAHandleIsLoading) {
  for (const char* delayMs : {"0", "2", "10", "30", "100"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("SIEVE_EXIT_CHILD_DELAY_MS", delayMs, 1);
      execl("/proc/self/exe", "robustness_child", "--gtest_filter=SieveExitChild.*", nullptr);
      _exit(127);
    }
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "exit hangs after " << delayMs << " ms";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "after " << delayMs << " ms: " << status;
  }
}

}  // namespace
