#include <gtest/gtest.h>

#include "plugin/plugin_latency.h"

namespace sorvex {
namespace {

TEST(PluginLatency, SumsTheTermsOfEveryDelayingStage) {
  const struct {
    double fs;
    int declip, timbre, frame;
    double engineRate;
    int expected;
  } cases[] = {
      // 64 de-clip + 240 limiter + 11 x 480 + no resampling margin + 4128
      {48000, 64, 0, 480, 48000, 64 + 240 + 5280 + 0 + 4128},
      // 221 (ceil 220.5) + 11 x 441 + ceil(2 x 441 / 480 + 2) = 4 + 4128
      {44100, 0, 0, 441, 44100, 221 + 4851 + 4 + 4128},
      {44100, 64, 1024, 441, 44100, 64 + 1024 + 221 + 4851 + 4 + 4128},
      {96000, 128, 0, 960, 96000, 128 + 480 + 10560 + 6 + 4128},
      // Worker prepared at another rate: round(11 x 441 x 22050 / 44100) = round(2425.5) = 2426
      {22050, 0, 0, 441, 44100, 111 + 2426 + 3 + 4128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, pluginLatency(c.fs, c.declip, c.timbre, c.frame, c.engineRate)) << c.fs;
  }
}

}  // namespace
}  // namespace sorvex
