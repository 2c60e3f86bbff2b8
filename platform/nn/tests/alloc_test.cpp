// Plan::run allocates nothing: every operator new while a run is under way is counted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/nn/tests/golden.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace nn::test {
namespace {

TEST(NnAllocations, RunAllocatesNothing) {
  for (const char* dir : {SORVEX_NN_FIXTURES "/sievenet", SORVEX_NN_FIXTURES "/ops"}) {
    const Golden g = loadGolden(dir);
    for (const auto& net : g.networks) {
      Model m = prepare(g, net);
      auto plan = m.plan();
      long during = 0;
      for (int n = 0; n < 20; ++n) {
        for (size_t i = 0; i < plan->inputCount(); ++i)
          for (float& x : plan->input(i)) x = 0.25f * float(n % 5);
        counting = true;
        plan->run();
        counting = false;
        during += allocations.exchange(0);
        if (n == 10) {
          counting = true;
          plan->reset();
          counting = false;
          during += allocations.exchange(0);
        }
      }
      EXPECT_EQ(during, 0) << net.file;
    }
  }
  // The counter itself works.
  counting = true;
  auto* p = new int(3);
  counting = false;
  delete p;
  EXPECT_EQ(allocations.exchange(0), 1);
}

}  // namespace
}  // namespace nn::test
