// The chain against bad input samples and a reset: no non-finite value ever leaves it, whatever
// the settings, and a reset gives the state that prepare gave.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/chain/tests/chain_fixture.h"

namespace sorvex {
namespace {

SettingsSnapshot everythingOn() {
  SettingsSnapshot s = test::defaultSnapshot();
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = true;
  for (int v = 0; v < kContinuousCount; ++v) {
    s.values[v] = static_cast<float>(kParamTable[v].maximum * 0.5);
  }
  s.demusic = 60.0f;
  return s;
}

test::Stereo voice(size_t n, double fs) {
  test::Stereo in(n);
  for (size_t g = 0; g < n; ++g) {
    const double t = static_cast<double>(g) / fs;
    in.l[g] = 0.4 * std::sin(2 * M_PI * 190.0 * t) + 0.1 * std::sin(2 * M_PI * 2100.0 * t);
    in.r[g] = -0.7 * in.l[g];
  }
  return in;
}

TEST(BadInput, NoNonFiniteValueLeavesTheChainInAnyListenMode) {
  const double fs = 48000.0;
  // 1e300 is finite in double precision but not in the chain's single precision.
  const double bads[] = {std::numeric_limits<double>::quiet_NaN(),
                         -std::numeric_limits<double>::infinity(), 1e300};
  const int listens[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20};
  for (double bad : bads) {
    auto chain = test::preparedChain(fs);
    chain->bridge().publishAlignment(
        test::makeStem(48000, 4.0, [](double t) { return 0.1 * std::sin(t); },
                       [](double t) { return 0.1 * std::cos(t); }),
        0.0, 1.0);
    const size_t latency = static_cast<size_t>(chain->latencySamples());
    test::Stereo in = voice(2 * latency + 4800, fs);
    for (size_t g = 1000; g < 1300; ++g) in.l[g] = in.r[g] = bad;
    in.r[2000] = bad;
    for (int listen : listens) {
      SCOPED_TRACE("value " + std::to_string(bad) + " listen " + std::to_string(listen));
      SettingsSnapshot s = everythingOn();
      s.listenStage = listen;
      s.bypass = listen % 3 == 0;
      const test::Stereo out =
          test::run(*chain, in, s, 512, [&](size_t start) { return start / fs; });
      for (size_t g = 0; g < out.l.size(); ++g) {
        ASSERT_TRUE(std::isfinite(out.l[g]) && std::isfinite(out.r[g])) << "sample " << g;
      }
    }
  }
}

// With the stages off the output is the input delayed by the latency: the bad samples become
// silence, and the signal around them comes through untouched, except where a stage that met
// them started again from rest (timbre drops what its delay line held and starts its next block
// afresh).
TEST(BadInput, TheSignalAroundABadSampleComesThroughUnchanged) {
  const double fs = 44100.0;
  auto chain = test::preparedChain(fs);
  const size_t latency = static_cast<size_t>(chain->latencySamples());
  const size_t timbre = static_cast<size_t>(chain->timbreLatency());
  const size_t at = 5000;
  test::Stereo clean = voice(latency + 20000, fs);
  test::Stereo bad = clean;
  bad.l[at] = std::numeric_limits<double>::quiet_NaN();
  bad.r[at] = std::numeric_limits<double>::infinity();
  const test::Stereo a = test::run(*chain, clean, test::defaultSnapshot(), 441);
  auto second = test::preparedChain(fs);
  const test::Stereo b = test::run(*second, bad, test::defaultSnapshot(), 441);
  // The Duvav Ezeve dry pair interpolates between two neighbours at 44.1 kHz.
  const size_t first = at + latency - 1 - (timbre > 0 ? timbre + 1 : 0);
  const size_t last = at + latency + (timbre > 0 ? timbre + 128 : 0);
  for (size_t g = 0; g < a.l.size(); ++g) {
    if (g >= first && g <= last) {
      ASSERT_TRUE(std::isfinite(b.l[g]) && std::isfinite(b.r[g])) << g;
      if (g + 1 >= at + latency && g <= at + latency) {
        ASSERT_EQ(b.l[g], 0.0) << g;
        ASSERT_EQ(b.r[g], 0.0) << g;
      }
      continue;
    }
    ASSERT_EQ(a.l[g], b.l[g]) << g;
    ASSERT_EQ(a.r[g], b.r[g]) << g;
  }
}

TEST(ChainReset, GivesTheStateThatPrepareGave) {
  for (double fs : {44100.0, 48000.0}) {
    SCOPED_TRACE(fs);
    SettingsSnapshot s = everythingOn();
    s.bypass = false;
    const test::Stereo in = voice(30000, fs);

    auto used = test::preparedChain(fs);
    test::Stereo messy = in;
    messy.l[700] = std::numeric_limits<double>::quiet_NaN();
    SettingsSnapshot bypassed = s;
    bypassed.bypass = true;
    test::run(*used, messy, bypassed, 512);
    BlockContext jump;
    jump.jumped = true;
    used->process(in.l.data(), in.r.data(), messy.l.data(), messy.r.data(), 512, s, jump);
    ASSERT_GT(used->muteRemaining(), 0);
    used->reset(50.0f);
    EXPECT_EQ(used->muteRemaining(), 0);
    EXPECT_EQ(used->bypassLevel(), 0.0f);
    EXPECT_EQ(used->demusicLevel(), 0.0f);
    EXPECT_FLOAT_EQ(used->shapeMixLevel(), 0.5f);

    auto fresh = std::make_unique<ProcessingChain>();
    fresh->prepare(fs, "/nonexistent/model.tar.gz", 50.0f, false);
    const test::Stereo a = test::run(*used, in, s, 512);
    const test::Stereo b = test::run(*fresh, in, s, 512);
    for (size_t g = 0; g < a.l.size(); ++g) {
      ASSERT_EQ(a.l[g], b.l[g]) << g;
      ASSERT_EQ(a.r[g], b.r[g]) << g;
    }
  }
}

}  // namespace
}  // namespace sorvex
