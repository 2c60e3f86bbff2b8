// Counts heap allocations while process and skip run: factor 1 and +1 semitone in turn,
// quiet input and loud input, skipped blocks.

#include <gtest/gtest.h>

#include <vector>

#include "engine/dsp/formant_shifter.h"
#include "engine/dsp/tests/shifter_driver.h"
#include "platform/os/alloc_counter.h"

namespace sorvex::dsp {
namespace {

TEST(SpectralShifterAllocations, NoneWhileProcessing) {
  SpectralShifter shifter;
  shifter.configure(2, 5292, 1323, true);
  const size_t n = 128 * 300;
  test::Channels in = test::voicedPair(n, 44100.0);
  for (auto& ch : in) {
    for (size_t t = 128 * 100; t < 128 * 200; ++t) ch[t] = 0.0f;
  }
  test::Channels out(2, std::vector<float>(n));
  sorvex::test::AllocationCounter counter;
  for (size_t t = 0; t < n; t += 128) {
    shifter.frequencyFactor = (t / 128) % 50 < 25 ? 1.0f : 1.0594631f;
    shifter.inverseFactor = 1.0f / shifter.frequencyFactor;
    test::runBlocks(shifter, in, out, t, t + 128);
  }
  shifter.reset();
  test::runBlocks(shifter, in, out, 0, 128 * 20);
  test::skipBlocks(shifter, in, 128 * 20, 128 * 40);
  test::runBlocks(shifter, in, out, 128 * 40, 128 * 60);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace sorvex::dsp
