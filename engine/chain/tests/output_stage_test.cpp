// The chain's own output steps: shape mix and its taps, bypass crossfade, the post-jump mute,
// and the delays the chain reports.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/chain/chain_taps.h"
#include "engine/chain/tests/chain_fixture.h"
#include "engine/dsp/smoothing.h"

namespace sorvex {
namespace {

using test::defaultSnapshot;
using test::setToggle;

TEST(ShapeMix, MixesAgainstTimbresDelayedInputAndTapsEachShapingStage) {
  const StereoPair d{1, 2}, timbre{3, 5}, cuts{7, 11}, band{13, 17}, cut{19, 23};
  const float s = 0.5f;
  struct Case {
    int listen;
    StereoPair expected;
  };
  const Case cases[] = {
      {kListenOff, {4.0f, 6.5f}},        // d + s (cuts - d)
      {kListenTimbre, {-1.0f, -1.5f}},   // s (d - timbre)
      {kListenTone, {-2.0f, -3.0f}},     // s (timbre - cuts)
      {kListenEqLow, {6.5f, 8.5f}},      // s band
      {kListenEqMid, {6.5f, 8.5f}},
      {kListenEqHigh, {6.5f, 8.5f}},
      {kListenLowCut, {9.5f, 11.5f}},    // s cut
      {kListenHighCut, {9.5f, 11.5f}},
      {kListenShapeMix, {-3.0f, -4.5f}}, // d - mixed
      {kListenDynamics, {4.0f, 6.5f}},   // other listen values pass the mix on
      {kListenDemusic, {4.0f, 6.5f}},
  };
  for (const Case& c : cases) {
    const StereoPair out = shapeMixOutput(d, timbre, cuts, band, cut, s, c.listen);
    EXPECT_FLOAT_EQ(out.l, c.expected.l) << "listen " << c.listen;
    EXPECT_FLOAT_EQ(out.r, c.expected.r) << "listen " << c.listen;
  }
}

TEST(ShapeMix, StartsAtTheInitialAmountAndGlidesWithTheTenMillisecondSmoother) {
  auto chain = std::make_unique<ProcessingChain>();
  chain->prepare(48000.0, "", 40.0f, false);
  EXPECT_FLOAT_EQ(chain->shapeMixLevel(), 0.4f);

  SettingsSnapshot s = defaultSnapshot();
  s.values[kShapeMix] = 90.0f;
  setToggle(s, kShapeMixOn, true);
  test::Stereo in(1000);
  test::run(*chain, in, s, 100);
  float expected = 0.4f;
  const float c = dsp::onePoleCoefficient(0.01, 48000.0);
  for (int i = 0; i < 1000; ++i) dsp::smoothToward(expected, 0.9f, c);
  EXPECT_FLOAT_EQ(chain->shapeMixLevel(), expected);

  setToggle(s, kShapeMixOn, false);  // target 0
  test::run(*chain, in, s, 100);
  for (int i = 0; i < 1000; ++i) dsp::smoothToward(expected, 0.0f, c);
  EXPECT_FLOAT_EQ(chain->shapeMixLevel(), expected);
}

TEST(Bypass, CrossfadesTowardTheReferencePairAndListeningToDynamicsFadesTheChange) {
  const StereoPair pair{1, 2}, ref{5, 10};
  const StereoPair off = bypassOutput(pair, ref, 0.25f, kListenOff);
  EXPECT_FLOAT_EQ(off.l, 2.0f);
  EXPECT_FLOAT_EQ(off.r, 4.0f);
  const StereoPair change = bypassOutput(pair, ref, 0.25f, kListenDynamics);
  EXPECT_FLOAT_EQ(change.l, -4.0f + 0.25f * 9.0f);
  EXPECT_FLOAT_EQ(change.r, -8.0f + 0.25f * 18.0f);
}

SettingsSnapshot removingMusic() {
  SettingsSnapshot s = defaultSnapshot();
  setToggle(s, kCleanupOn, true);
  s.demusic = 100.0f;
  return s;
}

std::shared_ptr<MusicStem> rampStem() {
  return test::makeStem(48000, 4.0, [](double t) { return 0.2 * t; }, [](double t) { return -0.1 * t; });
}

// De-music makes the working pair differ from the reference pair, so the fade is visible.
TEST(Bypass, FadesOverTenMillisecondsWhileDeMusicFadesOut) {
  const double fs = 48000.0, t0 = 3.0, offset = 2.0;
  auto chain = test::preparedChain(fs);
  chain->bridge().publishAlignment(rampStem(), offset, 1.0);
  const auto hostTime = [&](size_t start) { return t0 + start / fs; };

  const size_t settle = 48000, fade = 2400;
  SettingsSnapshot s = removingMusic();
  test::Stereo first(settle);
  test::run(*chain, first, s, 480, hostTime);
  const float settledAmount = chain->demusicLevel();
  ASSERT_NEAR(settledAmount, 1.0f, 1e-4);

  s.bypass = true;
  test::Stereo second(fade);
  const test::Stereo out =
      test::run(*chain, second, s, 480, [&](size_t start) { return hostTime(settle + start); });

  const float c = dsp::onePoleCoefficient(0.01, fs);
  float amount = settledAmount, b = 0.0f;
  for (size_t i = 0; i < fade; ++i) {
    dsp::smoothToward(amount, 0.0f, c);
    dsp::smoothToward(b, 1.0f, c);
    const double stemTime = t0 + (static_cast<double>(settle + i) - 5280.0) / fs - offset;
    const double removedL = -0.2 * stemTime * amount, removedR = 0.1 * stemTime * amount;
    ASSERT_NEAR(out.l[i], (1.0 - b) * removedL, 1e-6) << "sample " << i;
    ASSERT_NEAR(out.r[i], (1.0 - b) * removedR, 1e-6) << "sample " << i;
    if (i + 1 == 480) {
      EXPECT_NEAR(b, 1.0 - std::exp(-1.0), 1e-4);  // one time constant
    }
  }
  EXPECT_FLOAT_EQ(chain->bypassLevel(), b);
}

TEST(Bypass, BypassedOutputIsTheInputDelayedByTheLatencySoNothingCombs) {
  const double fs = 48000.0;
  auto chain = test::preparedChain(fs);
  chain->bridge().publishAlignment(rampStem(), 0.0, 1.0);
  SettingsSnapshot s = removingMusic();
  s.bypass = true;
  const size_t total = 60000;
  test::Stereo in(total);
  for (size_t g = 0; g < total; ++g) {
    in.l[g] = 0.5 * std::sin(0.013 * g);
    in.r[g] = 0.4 * std::cos(0.007 * g);
  }
  const test::Stereo out = test::run(*chain, in, s, 333, [&](size_t start) { return start / fs; });
  for (size_t g = 0; g < 5280; ++g) ASSERT_EQ(out.l[g], 0.0) << "sample " << g;
  for (size_t g = 20000; g < total; ++g) {
    ASSERT_NEAR(out.l[g], in.l[g - 5280], 1e-6) << "sample " << g;
    ASSERT_NEAR(out.r[g], in.r[g - 5280], 1e-6) << "sample " << g;
  }
}

TEST(Bypass, DoesNothingWhileAStageIsListenedTo) {
  auto chain = test::preparedChain(48000.0);
  SettingsSnapshot s = defaultSnapshot();
  s.bypass = true;
  s.listenStage = kListenClearVoice;  // the removed noise: silence with Duvav Ezeve off
  test::Stereo in(12000);
  for (size_t g = 0; g < in.l.size(); ++g) in.l[g] = in.r[g] = std::sin(0.01 * g);
  const test::Stereo out = test::run(*chain, in, s, 512);
  for (size_t g = 0; g < out.l.size(); ++g) ASSERT_EQ(out.l[g], 0.0) << "sample " << g;
  EXPECT_EQ(chain->bypassLevel(), 0.0f);
}

class Mute : public ::testing::Test {
 protected:
  // A constant input that has passed the Duvav Ezeve delay.
  void SetUp() override {
    chain = test::preparedChain(48000.0);
    test::Stereo warm(6000);
    std::fill(warm.l.begin(), warm.l.end(), 0.5);
    std::fill(warm.r.begin(), warm.r.end(), 0.5);
    const test::Stereo out = test::run(*chain, warm, defaultSnapshot(), 500);
    ASSERT_EQ(out.l.back(), 0.5);
  }
  test::Stereo constant(size_t n) {
    test::Stereo in(n);
    std::fill(in.l.begin(), in.l.end(), 0.5);
    std::fill(in.r.begin(), in.r.end(), 0.5);
    return in;
  }
  std::unique_ptr<ProcessingChain> chain;
};

TEST_F(Mute, SilencesExactlyTheCountedSamplesAcrossBlocks) {
  chain->muteCountdown = 1000;
  const test::Stereo out = test::run(*chain, constant(3000), defaultSnapshot(), 256);
  for (size_t g = 0; g < 3000; ++g) {
    const double expected = g < 1000 ? 0.0 : 0.5;
    ASSERT_EQ(out.l[g], expected) << "sample " << g;
    ASSERT_EQ(out.r[g], expected) << "sample " << g;
  }
  EXPECT_EQ(chain->muteCountdown, 0);
}

TEST_F(Mute, OfflineBlocksNeverStartSilent) {
  chain->muteCountdown = 1000;
  const test::Stereo out = test::run(*chain, constant(512), defaultSnapshot(), 512, true);
  EXPECT_EQ(chain->muteCountdown, 0);
  for (size_t g = 0; g < 512; ++g) ASSERT_EQ(out.l[g], 0.5) << "sample " << g;
}

TEST_F(Mute, MutesTheDryReferenceForTheMeters) {
  chain->muteCountdown = 512;
  test::run(*chain, constant(512), defaultSnapshot(), 512);
  EXPECT_EQ(chain->meters().dryBlockPeak(), 0.0f);
  test::run(*chain, constant(512), defaultSnapshot(), 512);
  EXPECT_EQ(chain->meters().dryBlockPeak(), 0.5f);
}

TEST(ChainDelays, HostTimeDelayAndLatencyFollowTheDuvavEzeveFrame) {
  struct Case {
    double fs;
    int frame;
    double delay;
    int cleanAndMargin;  // 11 frames plus the resampling margin, rounded up
  };
  const Case cases[] = {
      {48000.0, 480, 5280.0, 5280},
      {44100.0, 441, 4854.8375, 4851 + 4},
      {96000.0, 960, 10566.0, 10566},
  };
  for (const Case& c : cases) {
    auto chain = test::preparedChain(c.fs);
    EXPECT_EQ(chain->cleanFrameLength(), c.frame);
    EXPECT_EQ(chain->cleanEngineRate(), c.fs);
    EXPECT_NEAR(chain->hostTimeDelay(), c.delay, 1e-9) << c.fs;
    const int limiter = static_cast<int>(std::ceil(0.005 * c.fs));
    EXPECT_EQ(chain->latencySamples(), chain->declipLookAhead() + chain->timbreLatency() + limiter +
                                           c.cleanAndMargin + ProcessingChain::kFixedStageLatency)
        << c.fs;
  }
}

TEST(ChainDelays, PrepareAtANewRateStartsOverFromRest) {
  auto chain = test::preparedChain(48000.0);
  SettingsSnapshot s = defaultSnapshot();
  s.bypass = true;
  chain->muteCountdown = 77;
  test::Stereo in(4800);
  test::run(*chain, in, s, 480);
  ASSERT_GT(chain->bypassLevel(), 0.5f);
  chain->prepare(44100.0, "", 0.0f, false);
  EXPECT_EQ(chain->muteCountdown, 0);
  EXPECT_EQ(chain->bypassLevel(), 0.0f);
  EXPECT_EQ(chain->shapeMixLevel(), 0.0f);
  EXPECT_EQ(chain->demusicLevel(), 0.0f);
  EXPECT_EQ(chain->sampleRate(), 44100.0);
}

TEST(ChainDelays, AnUnpreparedChainOutputsSilence) {
  auto chain = std::make_unique<ProcessingChain>();
  test::Stereo in(256);
  std::fill(in.l.begin(), in.l.end(), 1.0);
  test::Stereo out(256);
  std::fill(out.l.begin(), out.l.end(), 7.0);
  chain->process(in.l.data(), in.r.data(), out.l.data(), out.r.data(), 256, defaultSnapshot(), false);
  for (size_t g = 0; g < 256; ++g) ASSERT_EQ(out.l[g], 0.0);
}

}  // namespace
}  // namespace sorvex
