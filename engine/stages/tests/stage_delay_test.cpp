// The fixed delays of the wind, de-reverb, de-click, de-clip and limiter stages: both pairs
// delayed by exactly the stage's amount, enabled or not, bit for bit, and cleared by prepare.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/dsp/frame_delay.h"
#include "engine/stages/sample_repair.h"
#include "engine/stages/wind_dereverb.h"
#include "engine/stages/true_peak_limiter.h"

namespace sorvex {
namespace {

using dsp::ChainFrame;

// Distinct values on all four lanes, with fine mantissa detail so that any arithmetic on the
// way through would show.
ChainFrame frameAt(int k) {
  // At k = 0 the lanes are 0, -0.3, about 0.42 and 1/3. The last lane is above zero for each k
  // from 0 up, so no such frame compares equal to the all-zero frame the tests expect as silence.
  return {0.7f * std::sin(0.013f * k) + 1e-7f * k, -0.3f * std::cos(0.021f * k),
          0.5f * std::sin(0.007f * k + 1.0f), 1.0f / (3.0f + static_cast<float>(k))};
}

// Float equality on four lanes with no tolerance: 0.0 and -0.0 count as equal, and a NaN in either
// frame makes the result false.
bool sameBits(const ChainFrame& a, const ChainFrame& b) {
  return a.l == b.l && a.r == b.r && a.refL == b.refL && a.refR == b.refR;
}

TEST(FrameDelay, DelaysAllFourLanesByExactlyItsLength) {
  for (int delay : {0, 1, 5, 2048}) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    dsp::FrameDelay line;
    line.prepare(delay);
    EXPECT_EQ(line.delay(), delay);
    // The run covers three times the delay, so the line is filled and emptied more than once; the
    // 10 extra frames give delay 0 something to check. With delay 5, samples 0 to 4 are zero and
    // sample 5 returns frameAt(0).
    for (int k = 0; k < 3 * delay + 10; ++k) {
      const ChainFrame out = line.process(frameAt(k));
      const ChainFrame expected = k >= delay ? frameAt(k - delay) : ChainFrame{};
      ASSERT_TRUE(sameBits(out, expected)) << "sample " << k;
    }
  }
  // A negative length acts as 0: the frame comes straight back out.
  dsp::FrameDelay negative;
  negative.prepare(-3);
  EXPECT_EQ(negative.delay(), 0);
  EXPECT_TRUE(sameBits(negative.process(frameAt(4)), frameAt(4)));
}

TEST(FrameDelay, PrepareClearsWhatTheLineHeld) {
  dsp::FrameDelay line;
  line.prepare(16);
  // 40 frames overfill the 16-frame line. Were they still held after the second prepare, the next
  // output would be frameAt(24) instead of zeros.
  for (int k = 0; k < 40; ++k) line.process(frameAt(k));
  line.prepare(16);
  for (int k = 0; k < 16; ++k) ASSERT_TRUE(sameBits(line.process(frameAt(k)), ChainFrame{}));
  // The 17th frame after prepare brings out the first one fed after it, which shows that the line
  // was cleared and still counts from there.
  EXPECT_TRUE(sameBits(line.process(frameAt(99)), frameAt(0)));
}

// One call of a stage on a frame: enabled, amount, listen.
using StageCall = std::function<void(ChainFrame&, bool, float, bool)>;

// Wraps stages of different types in std::function so that one loop can drive them. The callables
// refer to stage objects local to the test and must not outlive them.
struct StageCase {
  const char* name;
  std::function<void(double)> prepare;
  StageCall process;
  std::function<int()> reported;
  int expected;  // at 44100 Hz
};

TEST(StageDelays, EachStageDelaysBothPairsByItsReportedAmountEnabledOrNot) {
  WindStage wind;
  DereverbStage dereverb;
  DeclickStage declick;
  DeclipStage declip;
  TruePeakLimiter limiter;
  // Builds the call for a stage that takes both pairs and a StageControl. The stage is captured by
  // reference, so prepare, process and latency in a row act on the same object.
  const auto pairCall = [](auto& stage) {
    return [&stage](ChainFrame& f, bool enabled, float amount, bool listen) {
      stage.process(f.l, f.r, f.refL, f.refR, StageControl{enabled, amount, listen});
    };
  };
  const StageCase cases[] = {
      {"wind", [&](double fs) { wind.prepare(fs); }, pairCall(wind), [&] { return wind.latency(); },
       2048},
      {"de-reverb", [&](double fs) { dereverb.prepare(fs); }, pairCall(dereverb),
       [&] { return dereverb.latency(); }, 2048},
      {"de-click", [&](double fs) { declick.prepare(fs); }, pairCall(declick),
       [&] { return declick.latency(); }, 32},
      {"de-clip", [&](double fs) { declip.prepare(fs); }, pairCall(declip),
       [&] { return declip.latency(); }, 59},
      {"limiter", [&](double fs) { limiter.prepare(fs); },
       [&](ChainFrame& f, bool enabled, float amount, bool) {
         // The limiter row passes the amount on as the ceiling in dB, and leaves both the amount
         // in StageControl and the listen flag unused.
         limiter.setCeiling(amount);
         limiter.process(f.l, f.r, f.refL, f.refR, StageControl{enabled, 0.0f, false});
       },
       [&] { return limiter.lookAhead(); }, 221},
  };
  for (const StageCase& c : cases) {
    for (bool enabled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (enabled ? " enabled" : " disabled"));
      // The enabled pass reuses the object that the disabled pass has just filled, so the zeros
      // expected at its start also depend on prepare clearing it.
      c.prepare(44100.0);
      const int d = c.reported();
      // Checked before the loop because d sets both the run length and the expected frames; a
      // mismatch ends the whole test.
      ASSERT_EQ(d, c.expected);
      // An amount of 0 (for the limiter a ceiling of 0 dB, above every sample) leaves the
      // pure delay even while enabled.
      for (int k = 0; k < d + 3000; ++k) {
        ChainFrame f = frameAt(k);
        c.process(f, enabled, 0.0f, false);
        const ChainFrame expected = k >= d ? frameAt(k - d) : ChainFrame{};
        ASSERT_TRUE(sameBits(f, expected)) << "sample " << k;
      }
    }
  }
}

// With nothing to remove, the listened part (delayed input - output) is silence.
TEST(StageDelays, AListenedStageRemovesNothingAndItsReferenceStaysDelayed) {
  WindStage wind;
  DereverbStage dereverb;
  DeclickStage declick;
  wind.prepare(48000.0);
  dereverb.prepare(48000.0);
  declick.prepare(48000.0);
  // A failed ASSERT inside this lambda returns from the lambda only, so the stages after it are
  // still checked.
  const auto check = [](auto& stage, const char* name) {
    SCOPED_TRACE(name);
    const int d = stage.latency();
    for (int k = 0; k < d + 500; ++k) {
      ChainFrame f = frameAt(k);
      stage.process(f.l, f.r, f.refL, f.refR, StageControl{true, 0.0f, true});
      ASSERT_EQ(f.l, 0.0f) << "sample " << k;  // delayed input - output
      ASSERT_EQ(f.r, 0.0f) << "sample " << k;
      const ChainFrame expected = k >= d ? frameAt(k - d) : ChainFrame{};
      // Listening replaces the main pair only. The reference pair must still come out as the
      // delayed input, not as a difference.
      ASSERT_EQ(f.refL, expected.refL) << "sample " << k;
      ASSERT_EQ(f.refR, expected.refR) << "sample " << k;
    }
    EXPECT_TRUE(stage.probe().lastListen);
  };
  check(wind, "wind");
  check(dereverb, "de-reverb");
  check(declick, "de-click");
}

TEST(StageDelays, PrepareSilencesTheStartAgain) {
  WindStage wind;
  TruePeakLimiter limiter;
  wind.prepare(48000.0);
  limiter.prepare(48000.0);
  // 5000 frames exceed both delays, so each stage is full of non-zero frames when it is prepared
  // again.
  for (int k = 0; k < 5000; ++k) {
    ChainFrame f = frameAt(k);
    wind.process(f.l, f.r, f.refL, f.refR, StageControl{true, 0.0f, false});
    ChainFrame g = frameAt(k);
    limiter.process(g.l, g.r, g.refL, g.refR, StageControl{true, 0.0f, false});
  }
  wind.prepare(48000.0);
  // The new rate doubles the limiter's look-ahead from 240 to 480 samples, so the longer line has
  // to start silent too.
  limiter.prepare(96000.0);
  ASSERT_EQ(limiter.lookAhead(), 480);
  for (int k = 0; k < 2048; ++k) {
    ChainFrame f = frameAt(k);
    wind.process(f.l, f.r, f.refL, f.refR, StageControl{true, 0.0f, false});
    ASSERT_TRUE(sameBits(f, ChainFrame{})) << "wind sample " << k;
    // From sample 480 on the limiter gives frameAt(0) and its successors, so silence is expected
    // only before that. The wind stage stays silent for all 2048 passes.
    if (k < 480) {
      ChainFrame g = frameAt(k);
      limiter.process(g.l, g.r, g.refL, g.refR, StageControl{true, 0.0f, false});
      ASSERT_TRUE(sameBits(g, ChainFrame{})) << "limiter sample " << k;
    }
  }
}

TEST(LimiterLookAhead, IsFiveMillisecondsRoundedUpAndCapped) {
  // 22050 Hz gives 110.25 samples, rounded up to 111. 818800 Hz gives exactly 4094, the cap that 2
  // MHz (10000 samples) also ends at. A rate of zero or below gives 1.
  const struct {
    double fs;
    int expected;
  } cases[] = {
      {48000.0, 240}, {44100.0, 221}, {96000.0, 480}, {22050.0, 111},
      {818800.0, 4094}, {2000000.0, 4094}, {0.0, 1}, {-5.0, 1},
  };
  for (const auto& c : cases) {
    // The static function and a prepared limiter are checked against the same number, so the two
    // cannot drift apart.
    EXPECT_EQ(TruePeakLimiter::lookAheadFor(c.fs), c.expected) << c.fs;
    TruePeakLimiter limiter;
    limiter.prepare(c.fs);
    EXPECT_EQ(limiter.lookAhead(), c.expected) << c.fs;
  }
}

}  // namespace
}  // namespace sorvex
