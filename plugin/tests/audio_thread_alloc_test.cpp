// The host's audio thread through the plug-in: no allocation, lock or wait in process. The test
// binary replaces operator new (the shared allocation counter) and the pthread lock and wait
// calls; the module, loaded with dlopen, binds to them because the binary exports its symbols.

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "platform/os/alloc_counter.h"
#include "params/param_table.h"
#include "plugin/tests/plugin_host.h"

namespace {
thread_local bool tCounting = false;
std::atomic<int> gLocks{0};
std::atomic<int> gWaits{0};

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
// Resolved before main, while the process has one thread.
const auto realLock = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
const auto realTryLock = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
const auto realCondWait = next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
const auto realCondTimedWait =
    next<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>("pthread_cond_timedwait");
const auto realNanosleep = next<int (*)(const timespec*, timespec*)>("nanosleep");
const auto realClockNanosleep =
    next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");

}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
  if (tCounting) ++gLocks;
  return realLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  if (tCounting) ++gLocks;
  return realTryLock(m);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  if (tCounting) ++gWaits;
  return realCondWait(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {
  if (tCounting) ++gWaits;
  return realCondTimedWait(c, m, t);
}
int nanosleep(const timespec* t, timespec* rem) {
  if (tCounting) ++gWaits;
  return realNanosleep(t, rem);
}
int clock_nanosleep(clockid_t clock, int flags, const timespec* t, timespec* rem) {
  if (tCounting) ++gWaits;
  return realClockNanosleep(clock, flags, t, rem);
}
}

namespace sorvex::test {
namespace {

struct Counts {
  int allocations, locks, waits;
};

// Processes blocks with host automation on every block, counting on the calling thread only
// while the plug-in's process runs.
Counts processCounted(PluginHost& host, int blocks, int n) {
  std::vector<float> in(n), outL(n), outR(n);
  host.position = 0;
  std::size_t allocations = 0;
  const int before[2] = {gLocks.load(), gWaits.load()};
  int phase = 0;
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < n; ++k, ++phase) in[k] = 0.2f * std::sin(phase * 0.01f);
    host.changes.clear();
    host.changes.set(kBoost, (b % 50) / 100.0);
    host.changes.set(kTone, (b % 7) / 7.0);
    if (b % 40 == 20) host.position += 100000;  // a seek: the mute after a jump
    ProcessData& d = host.nextBlock(in.data(), outL.data(), outR.data(), n);
    {
      AllocationCounter counter;
      tCounting = true;
      host.processor->process(d);
      tCounting = false;
      allocations += counter.count();
    }
    host.blockDone(n);
  }
  return {static_cast<int>(allocations), gLocks.load() - before[0], gWaits.load() - before[1]};
}

TEST(AudioThread, ProcessNeitherAllocatesNorLocksNorWaits) {
  // With the host-call trace on, so that its writers on the audio thread are counted too.
  const auto dir = std::filesystem::temp_directory_path() / ("sorvex-alloc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("SORVEX_HOST_TRACE", "1", 1);

  // The counters see this thread's own calls.
  std::size_t probed = 0;
  {
    AllocationCounter counter;
    void* probe = ::operator new(16);
    probed = counter.count();
    ::operator delete(probe);
  }
  ASSERT_EQ(1u, probed);

  for (int channels : {2, 1}) {
    PluginHost host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.setChannels(channels));
    // The module binds to the counters: its prepare allocates and its activation locks.
    const int locksBefore = gLocks.load();
    std::size_t setupAllocations = 0;
    tresult setupResult = kResultFalse;
    {
      AllocationCounter counter;
      tCounting = true;
      setupResult = host.setup(48000, 512);
      host.component->setActive(true);
      tCounting = false;
      setupAllocations = counter.count();
    }
    ASSERT_EQ(kResultOk, setupResult);
    EXPECT_GT(setupAllocations, 0u);
    EXPECT_GT(gLocks.load(), locksBefore);
    host.controller->setParamNormalized(kClearVoice, 0.6);
    host.start();
    processCounted(host, 4, 512);  // first blocks after the prepare
    const Counts c = processCounted(host, 400, 512);
    EXPECT_EQ(0, c.allocations) << channels << " channels";
    EXPECT_EQ(0, c.locks) << channels << " channels";
    EXPECT_EQ(0, c.waits) << channels << " channels";
    host.stop();
  }
  unsetenv("SORVEX_HOST_TRACE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sorvex::test
