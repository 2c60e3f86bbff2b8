// The leveling section: the leveler's static curve, ratio 1, gate and expander depths, upward
// mode under the ceiling, the bit-exact pass with the leveler off, warmth, settings equality
// and non-finite input.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine/dsp/tests/signal_measure.h"
#include "engine/stages/dynamics_stage.h"
#include "engine/stages/tests/block_form_check.h"

namespace sorvex {
namespace {

DynamicsSettings leveling(float threshold, float ratio, float knee) {
  DynamicsSettings s;
  s.threshold = threshold;
  s.ratio = ratio;
  s.knee = knee;
  s.attack = 10.0f;
  s.release = 120.0f;
  s.makeup = 0.0f;
  s.mix = 100.0f;
  return s;
}

// Runs x on both channels; returns the left output.
std::vector<float> run(DynamicsStage& d, const std::vector<float>& x, const DynamicsSettings& s) {
  std::vector<float> out;
  out.reserve(x.size());
  for (float v : x) {
    float L = v, R = v, refL = 0.0f, refR = 0.0f;
    d.process(L, R, refL, refR, s);
    out.push_back(L);
  }
  return out;
}

// A 1 kHz tone at the given peak level, after a stretch at -40 dBFS.
std::vector<float> steppedTone(double fs, double db) {
  std::vector<float> x = test::sine(static_cast<size_t>(3 * fs), fs, 1000.0, test::fromDb(-40));
  const std::vector<float> loud = test::sine(x.size(), fs, 1000.0, test::fromDb(db));
  for (size_t n = static_cast<size_t>(fs / 2); n < x.size(); ++n) x[n] = loud[n];
  return x;
}

// A square wave of the same level: its magnitude is constant, so the peak detector reads it
// exactly.
std::vector<float> steppedSquare(double fs, double db) {
  std::vector<float> x = steppedTone(fs, db);
  for (size_t n = 0; n < x.size(); ++n) {
    const double level = test::fromDb(n < static_cast<size_t>(fs / 2) ? -40.0 : db);
    x[n] = static_cast<float>(x[n] >= 0.0f ? level : -level);
  }
  return x;
}

// The feedback leveler settles on the compressor curve: thr + (in - thr) / ratio above the
// hard corner, unchanged below it. On a constant magnitude the curve is met exactly; on a tone
// the peak detector droops between the peaks and reads it a little low.
TEST(Leveler, SettlesOnTheStaticCurveAtKneeZero) {
  for (double fs : {44100.0, 48000.0}) {
    for (double in : {-40.0, -33.0, -24.0, -12.0, -6.0}) {
      SCOPED_TRACE(std::to_string(fs) + " Hz, " + std::to_string(in) + " dB");
      const double expected = in <= -30.0 ? in : -30.0 + (in + 30.0) / 4.0;
      const size_t last = static_cast<size_t>(2.9 * fs);
      DynamicsStage square, tone;
      square.prepare(fs);
      tone.prepare(fs);
      const DynamicsSettings s = leveling(-30.0f, 4.0f, 0.0f);
      EXPECT_NEAR(test::toDb(test::samplePeak(run(square, steppedSquare(fs, in), s), last)), expected, 0.02);
      const double toneDb = test::toDb(test::samplePeak(run(tone, steppedTone(fs, in), s), last));
      EXPECT_GE(toneDb, expected - 0.02);
      EXPECT_LE(toneDb, expected + 0.6);
    }
  }
}

TEST(Leveler, RatioOneChangesNothing) {
  DynamicsStage d;
  d.prepare(48000.0);
  const std::vector<float> x = steppedTone(48000.0, -3.0);
  const std::vector<float> out = run(d, x, leveling(-40.0f, 1.0f, 0.0f));
  for (size_t n = 0; n < x.size(); ++n) ASSERT_NEAR(out[n], x[n], 1e-6f * std::fabs(x[n])) << n;
  EXPECT_EQ(d.gainDb(), 0.0f);
}

// A constant level settles the gate envelope on it exactly; ratio 1 keeps the leveler out.
TEST(GateAndExpander, ReduceByTheirRules) {
  struct Case {
    const char* name;
    bool gate, expand;
    float gateThreshold, expandRatio;
    double envelopeDb, reductionDb;
  };
  const Case cases[] = {
      {"gate far below: the 80 dB cap", true, false, -40.0f, 2.0f, -50.0, 80.0},
      {"gate 1 dB below: 8 dB", true, false, -40.0f, 2.0f, -41.0, 8.0},
      {"gate above its threshold", true, false, -40.0f, 2.0f, -39.0, 0.0},
      {"gate 0.02 dB below: 0.16 dB", true, false, -40.0f, 2.0f, -40.02, 0.16},
      {"gate 0.02 dB above", true, false, -40.0f, 2.0f, -39.98, 0.0},
      {"expander 2:1 at -55 dB: 10 dB", false, true, -40.0f, 2.0f, -55.0, 10.0},
      {"expander above -45 dB", false, true, -40.0f, 4.0f, -44.0, 0.0},
      {"expander capped at 60 dB", false, true, -40.0f, 8.0f, -60.0, 60.0},
      {"the deeper of both", true, true, -50.0f, 2.0f, -55.0, 40.0},
      {"expander 0.02 dB under -45 dB, gate lower", true, true, -60.0f, 4.0f, -45.02, 0.06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DynamicsStage d;
    d.prepare(48000.0);
    DynamicsSettings s = leveling(-20.0f, 1.0f, 0.0f);
    s.gateOn = c.gate;
    s.expandOn = c.expand;
    s.gateThreshold = c.gateThreshold;
    s.expandRatio = c.expandRatio;
    const std::vector<float> x(96000, static_cast<float>(test::fromDb(c.envelopeDb)));
    const std::vector<float> out = run(d, x, s);
    EXPECT_NEAR(test::toDb(out.back()) - c.envelopeDb, -c.reductionDb, 0.01);
  }
}

// Upward mode lifts a quiet passage, but never takes the input peak above the ceiling and
// never turns the signal down.
TEST(UpwardMode, LiftsQuietPassagesButNeverPastTheCeiling) {
  const double fs = 48000.0;
  DynamicsSettings s = leveling(-10.0f, 20.0f, 0.0f);
  s.upward = true;
  s.limitCeiling = -1.0f;
  s.attack = 1.0f;
  for (double db : {-30.0, -3.0}) {
    SCOPED_TRACE(db);
    DynamicsStage d;
    d.prepare(fs);
    const std::vector<float> x = test::sine(static_cast<size_t>(fs), fs, 440.0, test::fromDb(db));
    const std::vector<float> out = run(d, x, s);
    for (size_t n = 0; n < x.size(); ++n) {
      ASSERT_LE(std::fabs(out[n]), test::fromDb(-1.0) * (1 + 1e-6)) << n;
      ASSERT_GE(std::fabs(out[n]), std::fabs(x[n]) * (1 - 1e-6)) << n;
    }
    const double lift = test::toDb(test::samplePeak(out, x.size() / 2)) - db;
    if (db == -3.0) {
      EXPECT_LE(lift, 2.0 + 1e-4);  // at most up to the ceiling
    } else {
      EXPECT_GT(lift, 10.0);
    }
  }
}

// With the defaults' threshold and ratio the lift would take a quiet tone far past the
// ceiling: the guard holds the peak at the ceiling without cutting the waveform there, on sines
// (no harmonic above -60 dB) and on bursts of noise (no run of samples pinned at the ceiling).
TEST(UpwardMode, TheCeilingGuardPinsNoSample) {
  const double fs = 48000.0;
  DynamicsSettings s = leveling(-6.0f, 6.0f, 6.0f);
  s.upward = true;
  s.attack = 8.0f;
  s.release = 180.0f;
  for (const float ceilingDb : {0.0f, -6.0f}) {
    s.limitCeiling = ceilingDb;
    const double ceiling = test::fromDb(ceilingDb);
    for (const double hz : {1000.0, 110.0}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz, ceiling " << ceilingDb);
      DynamicsStage d;
      d.prepare(fs);
      const std::vector<float> x = test::sine(static_cast<size_t>(fs), fs, hz, test::fromDb(-12));
      const std::vector<float> out = run(d, x, s);
      const size_t from = out.size() / 2;  // settled
      EXPECT_LE(test::samplePeak(out, from), ceiling * (1 + 1e-6));
      EXPECT_GT(test::samplePeak(out, from), ceiling * 0.9);  // lifted up to the ceiling
      // Harmonics against the fundamental, over whole periods of the settled half.
      auto amplitude = [&](double f) {
        double re = 0.0, im = 0.0;
        for (size_t n = from; n < out.size(); ++n) {
          re += out[n] * std::cos(2.0 * M_PI * f * static_cast<double>(n) / fs);
          im += out[n] * std::sin(2.0 * M_PI * f * static_cast<double>(n) / fs);
        }
        return std::hypot(re, im);
      };
      const double fundamental = amplitude(hz);
      for (int k : {2, 3, 5}) EXPECT_LT(test::toDb(amplitude(k * hz) / fundamental), -60.0) << k;
    }
    // Syllables of noise at -6 dBFS: no three samples in a row stand at the ceiling.
    SCOPED_TRACE(testing::Message() << "noise bursts, ceiling " << ceilingDb);
    DynamicsStage d;
    d.prepare(fs);
    std::vector<float> x = test::bandLimitedNoise(static_cast<size_t>(fs), 5, 0.2);
    for (size_t n = 0; n < x.size(); ++n) {
      x[n] *= static_cast<float>(std::pow(std::sin(M_PI * static_cast<double>(n % 9600) / 9600.0), 2));
    }
    const double scale = test::fromDb(-6) / test::samplePeak(x);  // peaks at -6 dBFS
    for (float& v : x) v = static_cast<float>(v * scale);
    const std::vector<float> out = run(d, x, s);
    int run = 0, longest = 0;
    for (float v : out) {
      ASSERT_LE(std::fabs(v), ceiling * (1 + 1e-6));
      run = std::fabs(v) >= ceiling * 0.999 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 3);
  }
}

// A constant level settles the lift on the curve, right at its edges too: just under the
// threshold (knee 0), just inside a soft knee, and just above -65 dB, where the lift fades in.
TEST(UpwardMode, LiftsByTheCurveRightAtItsEdges) {
  const struct {
    float threshold, ratio, knee;
    double levelDb, liftDb;
  } cases[] = {
      {-10.0f, 20.0f, 0.0f, -10.05, 0.05 * 0.95},
      {-10.0f, 20.0f, 0.0f, -9.95, 0.0},
      {-10.0f, 3.0f, 6.0f, -7.1, 0.1 * 0.1 / 12.0 * (2.0 / 3.0)},  // 0.1 dB inside the knee
      {-10.0f, 8.0f, 0.0f, -64.9, 18.0 * 0.1 / 15.0},
      {-10.0f, 8.0f, 0.0f, -65.1, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levelDb);
    DynamicsStage d;
    d.prepare(48000.0);
    DynamicsSettings s = leveling(c.threshold, c.ratio, c.knee);
    s.upward = true;
    s.attack = 1.0f;
    run(d, std::vector<float>(48000, static_cast<float>(test::fromDb(c.levelDb))), s);
    EXPECT_NEAR(d.gainDb(), c.liftDb, 1e-3 * c.liftDb + 1e-9);
  }
}

TEST(UpwardMode, NoLiftAtRatioOneOrBelowMinus65Decibels) {
  for (const auto& [ratio, db] : {std::pair{1.0f, -30.0}, std::pair{8.0f, -70.0}}) {
    DynamicsStage d;
    d.prepare(48000.0);
    DynamicsSettings s = leveling(-10.0f, ratio, 0.0f);
    s.upward = true;
    run(d, std::vector<float>(20000, static_cast<float>(test::fromDb(db))), s);
    EXPECT_EQ(d.gainDb(), 0.0f) << ratio << " " << db;
  }
}

TEST(Leveler, OffPassesThePairBitForBitWhateverElseIsOn) {
  DynamicsStage d;
  d.prepare(44100.0);
  DynamicsSettings s = leveling(-40.0f, 10.0f, 0.0f);
  s.levelerOff = true;
  s.makeup = 12.0f;
  s.gateOn = s.expandOn = s.sidechainOn = s.warmthOn = true;
  s.warmth = 100.0f;
  s.gateThreshold = 0.0f;
  const std::vector<float> x = steppedTone(44100.0, -2.0);
  const std::vector<float> out = run(d, x, s);
  for (size_t n = 0; n < x.size(); ++n) ASSERT_EQ(out[n], x[n]) << n;
  EXPECT_EQ(d.gateGain(), 1.0f);  // nothing runs: the detectors wait at rest
  EXPECT_EQ(d.gainDb(), 0.0f);
}

// Switched on after an off stretch, the stage starts from rest: its output is that of a stage
// prepared at that moment, bit for bit, whatever ran before the off stretch. From rest the gain
// starts at unity and the makeup glides in, so the switch does not click.
TEST(Leveler, OnAfterAnOffStretchStartsLikeAFreshStage) {
  const double fs = 48000.0;
  DynamicsSettings leveler = leveling(-30.0f, 4.0f, 6.0f);
  leveler.makeup = 6.0f;
  leveler.gateOn = leveler.sidechainOn = true;
  leveler.gateThreshold = -60.0f;
  DynamicsSettings upward = leveling(-20.0f, 4.0f, 6.0f);
  upward.upward = true;
  upward.hold = 50.0f;
  upward.expandOn = true;
  const struct {
    const char* name;
    DynamicsSettings on;
  } cases[] = {{"leveler", leveler}, {"upward", upward}};
  const std::vector<float> x = steppedTone(fs, -6.0);
  const size_t offFrom = x.size() / 3, onFrom = 2 * x.size() / 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DynamicsSettings off = c.on;
    off.levelerOff = true;
    DynamicsStage d, fresh;
    d.prepare(fs);
    fresh.prepare(fs);
    std::vector<float> out;
    // Each switch glides for 10 ms: off, the pair then passes bit for bit; on, the output then
    // is that of a fresh stage started at the switch.
    const size_t glide = static_cast<size_t>(0.01 * fs);
    for (size_t n = 0; n < x.size(); ++n) {
      const bool on = n < offFrom || n >= onFrom;
      float L = x[n], R = x[n], refL = 0.0f, refR = 0.0f;
      d.process(L, R, refL, refR, on ? c.on : off);
      if (n >= offFrom + glide && n < onFrom) {
        ASSERT_EQ(L, x[n]) << n;
      }
      if (n < onFrom) continue;
      float Lf = x[n], Rf = x[n];
      fresh.process(Lf, Rf, refL, refR, c.on);
      if (n >= onFrom + glide) {
        ASSERT_EQ(L, Lf) << n;
        ASSERT_EQ(R, Rf) << n;
      }
      out.push_back(L);
    }
    // The gain starts at unity; from there the leveler attacks as a fresh one does.
    size_t first = 0;
    while (std::fabs(x[onFrom + first]) < 0.1f) ++first;
    ASSERT_LT(first, 48u);
    EXPECT_NEAR(out[first] / x[onFrom + first], 1.0f, 0.01f);
  }
}

TEST(Warmth, SaturatesByTheTanhBlend) {
  DynamicsStage d;
  d.prepare(48000.0);
  DynamicsSettings s = leveling(0.0f, 1.0f, 0.0f);
  s.warmthOn = true;
  s.warmth = 50.0f;  // w = 0.5, k = 2
  float L = 0.5f, R = -0.25f, refL = 0.0f, refR = 0.0f;
  d.process(L, R, refL, refR, s);
  EXPECT_NEAR(L, 0.5f + 0.5f * (std::tanh(1.0f) / 2.0f - 0.5f), 1e-6f);
  EXPECT_NEAR(R, -0.25f + 0.5f * (std::tanh(-0.5f) / 2.0f + 0.25f), 1e-6f);
}

// The side-chain high-pass keeps a low tone out of the detector, so it is leveled less.
TEST(Sidechain, RemovesLowsFromTheDetector) {
  const double fs = 48000.0;
  const std::vector<float> x = test::sine(static_cast<size_t>(fs), fs, 40.0, 0.5);
  DynamicsSettings s = leveling(-30.0f, 8.0f, 0.0f);
  DynamicsStage plain, filtered;
  plain.prepare(fs);
  filtered.prepare(fs);
  run(plain, x, s);
  s.sidechainOn = true;
  s.sidechainHz = 400.0f;
  run(filtered, x, s);
  EXPECT_LT(plain.gainDb(), -15.0f);
  EXPECT_GT(filtered.gainDb(), plain.gainDb() + 10.0f);
}

TEST(DynamicsSettingsEquality, EveryFieldCounts) {
  using Change = std::function<void(DynamicsSettings&)>;
  const Change changes[] = {
      [](auto& s) { s.threshold += 1; },    [](auto& s) { s.ratio += 1; },
      [](auto& s) { s.attack += 1; },       [](auto& s) { s.release += 1; },
      [](auto& s) { s.knee += 1; },         [](auto& s) { s.makeup += 1; },
      [](auto& s) { s.mix -= 1; },          [](auto& s) { s.levelerOff ^= true; },
      [](auto& s) { s.upward ^= true; },    [](auto& s) { s.dynamicsListen ^= true; },
      [](auto& s) { s.hold += 1; },         [](auto& s) { s.gateThreshold += 1; },
      [](auto& s) { s.expandRatio += 1; },  [](auto& s) { s.sidechainHz += 1; },
      [](auto& s) { s.limitCeiling -= 1; }, [](auto& s) { s.warmth += 1; },
      [](auto& s) { s.gateOn ^= true; },    [](auto& s) { s.expandOn ^= true; },
      [](auto& s) { s.sidechainOn ^= true; }, [](auto& s) { s.limitOn ^= true; },
      [](auto& s) { s.warmthOn ^= true; },  [](auto& s) { s.declipActive ^= true; },
      [](auto& s) { s.limiterRun ^= true; },
  };
  const DynamicsSettings base;
  EXPECT_TRUE(equalDynamicsSettings(base, base));
  int field = 0;
  for (const Change& change : changes) {
    DynamicsSettings other = base;
    change(other);
    EXPECT_FALSE(equalDynamicsSettings(base, other)) << "field " << field;
    EXPECT_FALSE(equalDynamicsSettings(other, base)) << "field " << field;
    ++field;
  }
  DynamicsSettings nan = base;
  nan.threshold = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(equalDynamicsSettings(nan, nan));
}

TEST(Leveler, ANonFiniteSamplePutsTheStageBackAtRest) {
  DynamicsStage d;
  d.prepare(48000.0);
  const DynamicsSettings s = leveling(-30.0f, 4.0f, 6.0f);
  run(d, test::sine(24000, 48000.0, 500.0, 0.9), s);
  ASSERT_LT(d.gainDb(), -10.0f);
  float L = std::numeric_limits<float>::infinity(), R = 0.5f, refL = 0.0f, refR = 0.0f;
  d.process(L, R, refL, refR, s);
  EXPECT_EQ(d.gainDb(), 0.0f);
  L = 0.25f;
  R = 0.25f;
  d.process(L, R, refL, refR, s);
  EXPECT_TRUE(std::isfinite(L));
  EXPECT_NEAR(L, 0.25f, 0.01f);
}

// The block form runs upward mode in passes over the samples and everything else one at a time;
// each case must give the one-sample form's bits through the programme's levels (gate, expander,
// lift, guard and warmth all act), the leveler switched off and on between blocks (glides and
// rests), settings changed between blocks, and non-finite samples inside blocks.
TEST(DynamicsBlocks, EveryBlockGivesTheOneSampleFormsBits) {
  DynamicsSettings upward = leveling(-24.0f, 3.0f, 6.0f);
  upward.upward = upward.gateOn = upward.expandOn = upward.sidechainOn = upward.warmthOn = true;
  upward.warmth = 60.0f;
  upward.limitCeiling = -1.0f;
  DynamicsSettings held = upward;
  held.hold = 40.0f;
  held.mix = 70.0f;
  held.makeup = 6.0f;
  held.sidechainOn = held.expandOn = false;
  DynamicsSettings leveler = leveling(-30.0f, 4.0f, 6.0f);
  leveler.gateOn = leveler.warmthOn = true;
  leveler.makeup = 12.0f;
  const struct {
    const char* name;
    DynamicsSettings first, second;  // the second from block 40 to 80
    bool offBetween;                 // the leveler off from block 120 to 160
    double fs;
  } cases[] = {
      {"upward", upward, upward, false, 48000.0},
      {"upward, then held with makeup", upward, held, false, 44100.0},
      {"upward switched off and on", upward, upward, true, 96000.0},
      {"leveler, then upward", leveler, upward, true, 48000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FourLanes x = test::programme(static_cast<size_t>(1.5 * c.fs), c.fs, 3);
    x.lane[0][5000] = std::numeric_limits<float>::infinity();
    x.lane[1][20011] = std::numeric_limits<float>::quiet_NaN();
    const auto settings = [&](int block) {
      DynamicsSettings s = block >= 40 && block < 80 ? c.second : c.first;
      s.levelerOff = c.offBetween && block >= 120 && block < 160;
      return s;
    };
    DynamicsStage one, many;
    one.prepare(c.fs);
    many.prepare(c.fs);
    float lowestGate = 1.0f, highestLift = 0.0f;
    test::expectBlocksGiveTheSampleBits(
        x,
        [&](int b, float& L, float& R, float& rL, float& rR) {
          one.process(L, R, rL, rR, settings(b));
          lowestGate = std::min(lowestGate, one.gateGain());
          highestLift = std::max(highestLift, one.gainDb());
        },
        [&](int b, float* L, float* R, float* rL, float* rR, int n) {
          many.process(L, R, rL, rR, n, settings(b));
        });
    EXPECT_EQ(std::bit_cast<uint32_t>(one.gainDb()), std::bit_cast<uint32_t>(many.gainDb()));
    EXPECT_EQ(one.probe().enabledCalls, many.probe().enabledCalls);
    EXPECT_LT(lowestGate, 0.7f);  // the gate closed on the quiet steps
    EXPECT_GT(highestLift, 3.0f);  // and upward mode lifted
  }
}

}  // namespace
}  // namespace sorvex
