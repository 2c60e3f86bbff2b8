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
#include "plugin/sorvex_plugin.h"
#include "plugin/tests/plugin_host.h"

namespace {
thread_local bool tCounting = false;
std::atomic<int> gLocks{0};
std::atomic<int> gWaits{0};

// The next definition of a function after this binary's own. Resolved on first use, which may
// come from a static initialiser of another unit before this unit's own have run.
template <class F>
F real(std::atomic<F>& slot, const char* name) {
  F f = slot.load(std::memory_order_relaxed);
  if (!f) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_relaxed);
  }
  return f;
}
std::atomic<int (*)(pthread_mutex_t*)> realLock{nullptr};
std::atomic<int (*)(pthread_mutex_t*)> realTryLock{nullptr};
std::atomic<int (*)(pthread_cond_t*, pthread_mutex_t*)> realCondWait{nullptr};
std::atomic<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)> realCondTimedWait{nullptr};
std::atomic<int (*)(const timespec*, timespec*)> realNanosleep{nullptr};
std::atomic<int (*)(clockid_t, int, const timespec*, timespec*)> realClockNanosleep{nullptr};

}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
  if (tCounting) ++gLocks;
  return real(realLock, "pthread_mutex_lock")(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  if (tCounting) ++gLocks;
  return real(realTryLock, "pthread_mutex_trylock")(m);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  if (tCounting) ++gWaits;
  return real(realCondWait, "pthread_cond_wait")(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {
  if (tCounting) ++gWaits;
  return real(realCondTimedWait, "pthread_cond_timedwait")(c, m, t);
}
int nanosleep(const timespec* t, timespec* rem) {
  if (tCounting) ++gWaits;
  return real(realNanosleep, "nanosleep")(t, rem);
}
int clock_nanosleep(clockid_t clock, int flags, const timespec* t, timespec* rem) {
  if (tCounting) ++gWaits;
  return real(realClockNanosleep, "clock_nanosleep")(clock, flags, t, rem);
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

// The analysis assistant captures on the audio thread only while an analysis runs, which only the
// editor starts: an instance made in this process, with an analysis started as the editor does,
// driven through its host interfaces with automation on every block.
TEST(AudioThread, AnalysisCaptureNeitherAllocatesNorLocksNorWaits) {
  SorvexIntegratedPOC* plugin = makePluginInstance();
  auto* component = static_cast<IComponent*>(plugin);
  auto* processor = static_cast<IAudioProcessor*>(plugin);
  Hosting::HostApplication app;
  ASSERT_EQ(kResultOk, component->initialize(&app));
  ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
  ASSERT_EQ(kResultOk, processor->setupProcessing(setup));
  component->setActive(true);
  processor->setProcessing(true);
  plugin->analysisCapture().start(1);

  constexpr int n = 512;
  std::vector<float> inL(n), inR(n), outL(n), outR(n);
  Hosting::BlockRecord block(48000.0);
  Hosting::ParameterChanges changes;
  std::size_t allocations = 0;
  const int before[2] = {gLocks.load(), gWaits.load()};
  int phase = 0;
  for (int b = 0; b < 760; ++b) {  // the capture ends after 750 blocks
    for (int k = 0; k < n; ++k, ++phase) inL[k] = inR[k] = 0.3f * std::sin(phase * 0.02f);
    changes.clear();
    changes.set(kBoost, (b % 50) / 100.0);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    ProcessData& d = block.fill(ins, 2, outs, 2,
                                {.frames = n, .mode = kRealtime, .playing = true,
                                 .position = static_cast<TSamples>(b) * n, .changes = &changes});
    AllocationCounter counter;
    tCounting = true;
    processor->process(d);
    tCounting = false;
    allocations += counter.count();
  }
  EXPECT_EQ(0u, allocations);
  EXPECT_EQ(0, gLocks.load() - before[0]);
  EXPECT_EQ(0, gWaits.load() - before[1]);
  EXPECT_EQ(1.0f, plugin->analysisCapture().progress.load());  // the capture did run

  processor->setProcessing(false);
  component->setActive(false);
  component->terminate();
  component->release();
}

}  // namespace
}  // namespace sorvex::test
