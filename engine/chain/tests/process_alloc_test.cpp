// ProcessingChain::process allocates nothing: every allocation of the calling thread is counted.

#include <gtest/gtest.h>

#include "engine/chain/tests/chain_fixture.h"
#include "platform/os/alloc_counter.h"

namespace sorvex {
namespace {

// Builds the chain, stem, settings and buffers first, then starts the counter, so that only the 60
// process calls (three rounds of 20 listen values) fall inside the counted span.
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

  // Must come after every setup allocation; anything allocated from here on this thread would fail
  // the test.
  test::AllocationCounter counter;
  double hostTime = 1.0;
  for (int round = 0; round < 3; ++round) {
    for (int listen : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20}) {
      s.listenStage = listen;
      // Remainders vary the other flags with the listen value: 6 gives fxListen 2, bypassed and
      // moving; 7 gives fxListen 3, not bypassed, stationary and jumped.
      s.fxListen = listen % 4;
      s.bypass = (listen % 3) == 0;
      BlockContext block;
      block.hostSeconds = hostTime;
      block.moving = listen % 2 == 0;
      block.jumped = listen == 7;
      block.offline = round == 2;
      chain->process(in.l.data(), in.r.data(), out.l.data(), out.r.data(), 1024, s, block);
      // Advances by one block, about 23.2 ms, so host time runs on without gaps.
      hostTime += 1024 / 44100.0;
    }
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace sorvex
