// The chain's own output steps: shape mix and its taps, bypass crossfade, the post-jump mute,
// and the delays the chain reports.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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
    ListenStage listen;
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

// De-music makes the working pair differ from the reference pair, so the fade is visible. The
// bypass fades at the output at once; De-music's own fade-out reaches the output only after the
// stages that follow it.
TEST(Bypass, FadesOverTenMillisecondsWhileDeMusicFadesOut) {
  const double fs = 48000.0, t0 = 3.0, offset = 2.0;
  auto chain = test::preparedChain(fs);
  chain->bridge().publishAlignment(rampStem(), offset, 1.0);
  const auto hostTime = [&](size_t start) { return t0 + start / fs; };
  const size_t post = static_cast<size_t>(test::delayAfterDemusic(*chain));

  const size_t settle = 48000, fade = 2400 + post;
  SettingsSnapshot s = removingMusic();
  test::Stereo first(settle);
  test::run(*chain, first, s, 480, hostTime);
  const float settledAmount = chain->demusicLevel();
  ASSERT_NEAR(settledAmount, 1.0f, 1e-4);

  s.bypass = true;
  test::Stereo second(fade);
  const test::Stereo out =
      test::run(*chain, second, s, 480, [&](size_t start) { return hostTime(settle + start); });

  // The smoothed De-music amount of every sample De-music worked on, as the chain smooths it.
  const float c = dsp::onePoleCoefficient(0.01, fs);
  std::vector<float> amounts(settle + fade);
  float amount = 0.0f;
  for (size_t g = 0; g < settle + fade; ++g) {
    dsp::smoothToward(amount, g < settle ? 1.0f : 0.0f, c);
    amounts[g] = amount;
  }
  ASSERT_EQ(amounts[settle - 1], settledAmount);
  float b = 0.0f;
  for (size_t i = 0; i < fade; ++i) {
    dsp::smoothTowardArriving(b, 1.0f, c);  // the bypass fade ends on 1
    const size_t g = settle + i - post;  // the sample De-music worked on
    const double stemTime = t0 + (static_cast<double>(g) - 5280.0) / fs - offset;
    const double removedL = -0.2 * stemTime * amounts[g], removedR = 0.1 * stemTime * amounts[g];
    ASSERT_NEAR(out.l[i], (1.0 - b) * removedL, 1e-6) << "sample " << i;
    ASSERT_NEAR(out.r[i], (1.0 - b) * removedR, 1e-6) << "sample " << i;
    if (i + 1 == 480) {
      EXPECT_NEAR(b, 1.0 - std::exp(-1.0), 1e-4);  // one time constant
    }
  }
  EXPECT_FLOAT_EQ(chain->bypassLevel(), b);
  EXPECT_LT(chain->demusicLevel(), 1e-6f);
}

TEST(Bypass, BypassedOutputIsTheInputDelayedByTheLatencySoNothingCombs) {
  const double fs = 48000.0;
  auto chain = test::preparedChain(fs);
  chain->bridge().publishAlignment(rampStem(), 0.0, 1.0);
  SettingsSnapshot s = removingMusic();
  s.bypass = true;
  const size_t latency = static_cast<size_t>(chain->latencySamples());
  // Every term at 48 kHz: wind, de-reverb, de-click, Duvav Ezeve, the limiter, timbre (7328) and
  // the de-clip look-ahead (64).
  ASSERT_EQ(latency, 9648u + 7328u + 64u);
  const size_t total = latency + 40000;
  test::Stereo in(total);
  for (size_t g = 0; g < total; ++g) {
    in.l[g] = 0.5 * std::sin(0.013 * g);
    in.r[g] = 0.4 * std::cos(0.007 * g);
  }
  const test::Stereo out = test::run(*chain, in, s, 333, [&](size_t start) { return start / fs; });
  for (size_t g = 0; g < latency; ++g) ASSERT_EQ(out.l[g], 0.0) << "sample " << g;
  for (size_t g = latency + 15000; g < total; ++g) {
    ASSERT_NEAR(out.l[g], in.l[g - latency], 1e-6) << "sample " << g;
    ASSERT_NEAR(out.r[g], in.r[g - latency], 1e-6) << "sample " << g;
  }
}

// Bypassed after a stretch of heavy processing, the crossfade ends exactly on the reference:
// the output is the input delayed by the latency to the bit, with none of the processed pair
// left in it (the one-pole used to stall about 1.4e-5 short of 1, leaving that much of a pair
// 24 dB louder than the input).
TEST(Bypass, OnceGlidedTheOutputIsTheInputToTheBit) {
  for (double fs : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(fs);
    auto chain = test::preparedChain(fs);
    SettingsSnapshot s = defaultSnapshot();
    setToggle(s, kLevelerOn, true);
    setToggle(s, kShapeOn, true);
    setToggle(s, kLimitOn, false);
    s.values[kMakeup] = 24.0f;
    s.values[kEqHigh] = 12.0f;
    const size_t latency = static_cast<size_t>(chain->latencySamples());
    const size_t on = latency + static_cast<size_t>(0.2 * fs);
    const size_t total = on + static_cast<size_t>(0.5 * fs);
    test::Stereo in(total);
    for (size_t g = 0; g < total; ++g) {
      in.l[g] = 0.05 * std::sin(0.013 * static_cast<double>(g));
      in.r[g] = 0.04 * std::cos(0.007 * static_cast<double>(g));
    }
    test::Stereo out(total);
    for (size_t g = 0; g < total; g += 512) {
      const int n = static_cast<int>(std::min<size_t>(512, total - g));
      s.bypass = g >= on;
      chain->process(in.l.data() + g, in.r.data() + g, out.l.data() + g, out.r.data() + g, n, s,
                     BlockContext{});
    }
    EXPECT_EQ(chain->bypassLevel(), 1.0f);
    for (size_t g = on + static_cast<size_t>(0.3 * fs); g < total; ++g) {
      ASSERT_EQ(out.l[g], static_cast<float>(in.l[g - latency])) << "sample " << g;
      ASSERT_EQ(out.r[g], static_cast<float>(in.r[g - latency])) << "sample " << g;
    }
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
  // A constant input that has passed the whole latency.
  void SetUp() override {
    chain = test::preparedChain(48000.0);
    test::Stereo warm(static_cast<size_t>(chain->latencySamples()) + 1000);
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

// A real-time block that starts after a timeline jump.
BlockContext jumpedBlock() {
  BlockContext b;
  b.moving = true;
  b.jumped = true;
  return b;
}

TEST_F(Mute, SilencesExactlyTheCountedSamplesAcrossBlocks) {
  const size_t latency = static_cast<size_t>(chain->latencySamples());
  const size_t total = latency + 3000;
  const test::Stereo in = constant(total);
  test::Stereo out(total);
  for (size_t start = 0; start < total; start += 256) {
    const int n = static_cast<int>(std::min<size_t>(256, total - start));
    BlockContext b;
    b.moving = true;
    if (start == 0) b = jumpedBlock();
    chain->process(in.l.data() + start, in.r.data() + start, out.l.data() + start,
                   out.r.data() + start, n, defaultSnapshot(), b);
    if (start == 0) {
      EXPECT_EQ(chain->muteRemaining(), static_cast<int32_t>(latency) - n);
    }
  }
  for (size_t g = 0; g < total; ++g) {
    const double expected = g < latency ? 0.0 : 0.5;
    ASSERT_EQ(out.l[g], expected) << "sample " << g;
    ASSERT_EQ(out.r[g], expected) << "sample " << g;
  }
  EXPECT_EQ(chain->muteRemaining(), 0);
}

TEST_F(Mute, OfflineBlocksNeverStartSilent) {
  const test::Stereo in = constant(512);
  test::Stereo out(512);
  chain->process(in.l.data(), in.r.data(), out.l.data(), out.r.data(), 512, defaultSnapshot(),
                 jumpedBlock());
  ASSERT_GT(chain->muteRemaining(), 0);
  const test::Stereo offline = test::run(*chain, constant(512), defaultSnapshot(), 512, true);
  EXPECT_EQ(chain->muteRemaining(), 0);
  for (size_t g = 0; g < 512; ++g) ASSERT_EQ(offline.l[g], 0.5) << "sample " << g;
  // A jump reported with an offline block mutes nothing either.
  BlockContext b = jumpedBlock();
  b.offline = true;
  chain->process(in.l.data(), in.r.data(), out.l.data(), out.r.data(), 512, defaultSnapshot(), b);
  EXPECT_EQ(chain->muteRemaining(), 0);
  for (size_t g = 0; g < 512; ++g) ASSERT_EQ(out.l[g], 0.5) << "sample " << g;
}

TEST_F(Mute, MutesTheDryReferenceForTheMeters) {
  const test::Stereo in = constant(512);
  test::Stereo out(512);
  chain->process(in.l.data(), in.r.data(), out.l.data(), out.r.data(), 512, defaultSnapshot(),
                 jumpedBlock());
  EXPECT_EQ(chain->meters().dryBlockPeak(), 0.0f);
  test::run(*chain, constant(static_cast<size_t>(chain->muteRemaining())), defaultSnapshot(), 512);
  ASSERT_EQ(chain->muteRemaining(), 0);
  test::run(*chain, constant(512), defaultSnapshot(), 512);
  EXPECT_EQ(chain->meters().dryBlockPeak(), 0.5f);
}

TEST(ChainDelays, HostTimeDelayAndLatencyFollowTheDuvavEzeveFrameAndTheStages) {
  struct Case {
    double fs;
    int frame;
    double delay;
    int cleanAndMargin;  // 11 frames plus the resampling margin, rounded up
    int limiter;
    int timbre;  // block + hop of the shifter, plus one gathering block of 128
    int declip;  // round(64 fs / 48000)
  };
  const Case cases[] = {
      {48000.0, 480, 5280.0, 5280, 240, 5760 + 1440 + 128, 64},
      {44100.0, 441, 4855.0, 4851 + 4, 221, 5292 + 1323 + 128, 59},
      {96000.0, 960, 10566.0, 10566, 480, 11520 + 2880 + 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs);
    auto chain = test::preparedChain(c.fs);
    EXPECT_EQ(chain->cleanFrameLength(), c.frame);
    EXPECT_EQ(chain->cleanEngineRate(), c.fs);
    EXPECT_NEAR(chain->hostTimeDelay(), c.delay, 1e-9);
    EXPECT_EQ(chain->limiterLookAhead(), c.limiter);
    EXPECT_EQ(chain->fixedStageLatency(), 2048 + 2048 + 32);
    EXPECT_EQ(chain->timbreLatency(), c.timbre);
    EXPECT_EQ(chain->declipLookAhead(), c.declip);
    EXPECT_EQ(chain->latencySamples(), c.declip + c.timbre + c.limiter + c.cleanAndMargin + 4128);
  }
}

TEST(ChainDelays, LatencyFormulaRoundsEachTermBeforeTheSum) {
  const struct {
    double fs;
    int declip, timbre, limiter, frame;
    double engineRate;
    int expected;
  } cases[] = {
      {48000.0, 0, 0, 240, 480, 48000.0, 240 + 5280 + 0 + 4128},
      {44100.0, 64, 1024, 221, 441, 44100.0, 64 + 1024 + 221 + 4851 + 4 + 4128},
      // The worker prepared at another rate: round(11 x 441 x 22050 / 44100) = round(2425.5).
      {22050.0, 0, 0, 111, 441, 44100.0, 111 + 2426 + 3 + 4128},
      // No worker rate: the host rate stands in for it.
      {44100.0, 0, 0, 221, 441, 0.0, 221 + 4851 + 4 + 4128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessingChain::latencyFor(c.fs, c.declip, c.timbre, c.limiter, c.frame,
                                          c.engineRate, ProcessingChain::kFixedStageLatency),
              c.expected)
        << c.fs;
  }
}

// An impulse through the chain with Duvav Ezeve off (its path is the delayed dry pair) comes out
// exactly the reported latency later, at the rates where the Duvav Ezeve delay is a whole number
// of samples and where it is not, with the stages at their defaults, with the repair, shape
// and leveler sections on, and with every repair switch on as well.
TEST(ChainDelays, AnImpulseArrivesExactlyTheReportedLatencyLater) {
  const size_t at = 1000;
  for (double fs : {44100.0, 48000.0}) {
    for (int setup : {0, 1, 2}) {
      const bool sections = setup >= 1;
      SCOPED_TRACE(std::to_string(fs) + (setup == 2 ? " repairs on" : sections ? " sections on" : " defaults"));
      auto chain = test::preparedChain(fs);
      SettingsSnapshot s = defaultSnapshot();
      ASSERT_FALSE(s.toggle(kClearVoiceOn));
      if (sections) {
        for (int p : {kCleanupOn, kShapeOn, kLevelerOn}) setToggle(s, p, true);
      }
      if (setup == 2) {
        for (int p : {kWindOn, kDeclickOn, kDebreathOn, kDeplosiveOn, kDehumOn, kDereverbOn,
                      kDeessOn, kDeclipOn})
          setToggle(s, p, true);
      }
      const size_t latency = static_cast<size_t>(chain->latencySamples());
      test::Stereo in(at + latency + 2000);
      in.l[at] = 0.5;
      in.r[at] = -0.25;
      const test::Stereo out = test::run(*chain, in, s, 256);
      for (const auto* channel : {&out.l, &out.r}) {
        size_t peak = 0;
        for (size_t g = 0; g < channel->size(); ++g) {
          if (std::fabs((*channel)[g]) > std::fabs((*channel)[peak])) peak = g;
        }
        EXPECT_EQ(peak, at + latency);
        // Nothing arrives before the peak: the Duvav Ezeve dry pair lags by whole samples at
        // every rate.
        for (size_t g = 0; g < at + latency; ++g) ASSERT_EQ((*channel)[g], 0.0) << "sample " << g;
      }
      if (!sections) {
        // Nothing shapes the level: the impulse itself, at 48 kHz and at 44.1 kHz alike.
        EXPECT_EQ(out.l[at + latency], 0.5);
        EXPECT_EQ(out.l[at + latency + 1], 0.0);
      }
    }
  }
}

TEST(ChainDelays, PrepareAtANewRateStartsOverFromRest) {
  auto chain = test::preparedChain(48000.0);
  SettingsSnapshot s = defaultSnapshot();
  s.bypass = true;
  test::Stereo in(4800);
  chain->process(in.l.data(), in.r.data(), in.l.data(), in.r.data(), 480, s, jumpedBlock());
  test::run(*chain, in, s, 480);
  ASSERT_GT(chain->muteRemaining(), 0);
  ASSERT_GT(chain->bypassLevel(), 0.5f);
  chain->prepare(44100.0, "", 0.0f, false);
  EXPECT_EQ(chain->muteRemaining(), 0);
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
  chain->process(in.l.data(), in.r.data(), out.l.data(), out.r.data(), 256, defaultSnapshot(),
                 BlockContext{});
  for (size_t g = 0; g < 256; ++g) ASSERT_EQ(out.l[g], 0.0);
}

}  // namespace
}  // namespace sorvex
