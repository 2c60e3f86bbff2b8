// Plan::run allocates nothing: every operator new while a run is under way is counted.

#include <gtest/gtest.h>

#include "platform/nn/tests/golden.h"
#include "platform/os/alloc_counter.h"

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
        {
          sorvex::test::AllocationCounter counter;
          plan->run();
          during += static_cast<long>(counter.count());
        }
        if (n == 10) {
          sorvex::test::AllocationCounter counter;
          plan->reset();
          during += static_cast<long>(counter.count());
        }
      }
      EXPECT_EQ(during, 0) << net.file;
    }
  }
  // The counter itself works (a direct call: a new-expression whose result is unused may be
  // left out by the compiler, as clang does).
  std::size_t made = 0;
  {
    sorvex::test::AllocationCounter counter;
    void* p = ::operator new(sizeof(int));
    made = counter.count();
    ::operator delete(p);
  }
  EXPECT_EQ(made, 1u);
}

}  // namespace
}  // namespace nn::test
