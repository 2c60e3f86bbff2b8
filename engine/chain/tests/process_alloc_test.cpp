// ProcessingChain::process allocates nothing: every allocation in this binary is counted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/chain/tests/chain_fixture.h"

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that the deletes below only
// receive pointers from these news.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace sorvex {
namespace {

TEST(ProcessAllocations, NoneInAnyListenModeWithEverythingOn) {
  auto chain = test::preparedChain(44100.0);
  chain->bridge().publishAlignment(
      test::makeStem(44100, 2.0, [](double t) { return t; }, [](double t) { return -t; }), 0.5, 0.7);

  SettingsSnapshot s = test::defaultSnapshot();
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = true;
  s.demusic = 60.0f;
  for (int v = 0; v < kContinuousCount; ++v) s.values[v] = static_cast<float>(kParamTable[v].maximum * 0.5);

  test::Stereo in(1024);
  for (size_t g = 0; g < in.l.size(); ++g) in.l[g] = in.r[g] = 0.1 * std::sin(0.05 * g);
  test::Stereo out(1024);

  const long before = gAllocations.load();
  double hostTime = 1.0;
  for (int round = 0; round < 3; ++round) {
    for (int listen : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20}) {
      s.listenStage = listen;
      s.fxListen = listen % 4;
      s.bypass = (listen % 3) == 0;
      chain->bridge().hostTime = hostTime;
      chain->muteCountdown = listen == 7 ? 100 : 0;
      chain->process(in.l.data(), in.r.data(), out.l.data(), out.r.data(), 1024, s, round == 2);
      hostTime += 1024 / 44100.0;
    }
  }
  EXPECT_EQ(gAllocations.load() - before, 0);
}

}  // namespace
}  // namespace sorvex
