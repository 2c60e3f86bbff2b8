// The EQ and cut stages: measured band gains and corners, clamps, the 0.4 fs limit, listening
// to a band or a cut, the fades and the rest when switched off, standalone use and non-finite
// input.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/tests/signal_measure.h"
#include "engine/stages/tone_shaping.h"
#include "platform/os/denormals.h"

namespace sorvex {
namespace {

// The listen pair of the calls that listen to nothing.
float unusedL = 0.0f, unusedR = 0.0f;

struct Gains {
  float low, mid, high;
};

// The gain in dB of the EQ at f after its gains have settled.
double eqGainDb(double fs, Gains g, double f, bool enabled = true) {
  EqStage eq;
  eq.prepare(fs);
  const size_t n = static_cast<size_t>(fs);
  const std::vector<float> x = test::sine(n, fs, f, 0.25);
  std::vector<float> y(n);
  for (size_t k = 0; k < n; ++k) {
    float L = x[k], R = x[k];
    eq.process(L, R, EqSettings{enabled, g.low, g.mid, g.high, -1}, unusedL, unusedR);
    y[k] = R;
  }
  const size_t from = n / 2;
  return test::toDb(test::toneAmplitude(y, fs, f, from, n) / test::toneAmplitude(x, fs, f, from, n));
}

TEST(EqStage, MeasuredBandGainsAndClamps) {
  struct Case {
    const char* name;
    Gains g;
    double f, expectedDb, tolerance;
  };
  const Case cases[] = {
      {"mid +6 at 1200 Hz", {0, 6, 0}, 1200, 6.0, 0.02},
      {"mid -9 at 1200 Hz", {0, -9, 0}, 1200, -9.0, 0.02},
      {"low shelf plateau", {8, 0, 0}, 30, 8.0, 0.1},
      {"high shelf plateau", {0, 0, -6}, 16000, -6.0, 0.1},
      {"+18 dB limited to +12", {0, 18, 0}, 1200, 12.0, 0.02},
      {"-30 dB limited to -12", {-30, 0, 0}, 30, -12.0, 0.15},
      {"all flat", {0, 0, 0}, 3000, 0.0, 1e-4},
  };
  for (double fs : {44100.0, 48000.0}) {
    for (const Case& c : cases) {
      EXPECT_NEAR(eqGainDb(fs, c.g, c.f), c.expectedDb, c.tolerance) << c.name << " at " << fs;
    }
  }
  // Disabled, every band glides to 0 dB.
  EXPECT_NEAR(eqGainDb(48000.0, {12, 12, 12}, 1200, false), 0.0, 1e-4);
}

// The sections follow the gliding gains from the first sample they move (they once waited for
// the 32nd, and stepped every 32 samples while a gain glided).
TEST(EqStage, RedesignsFromTheFirstSampleTheGainsMove) {
  EqStage eq;
  eq.prepare(48000.0);
  EXPECT_EQ(eq.band(1).b0, 1.0);
  float L = 0.5f, R = -0.5f;
  eq.process(L, R, EqSettings{true, 12, 12, 12, -1}, unusedL, unusedR);
  EXPECT_NE(eq.band(1).b0, 1.0);
  EXPECT_NE(L, 0.5f);
  const double b0 = eq.band(1).b0;
  eq.process(L, R, EqSettings{true, 12, 12, 12, -1}, unusedL, unusedR);
  EXPECT_NE(eq.band(1).b0, b0);
}

TEST(EqStage, ListeningToABandGivesWhatItChangedAndSilenceAtZeroDecibels) {
  const double fs = 48000.0;
  const std::vector<float> x = test::sine(24000, fs, 1200.0, 0.5);
  for (const auto& [midDb, silent] : {std::pair{0.0f, true}, std::pair{6.0f, false}}) {
    SCOPED_TRACE(midDb);
    EqStage eq;
    eq.prepare(fs);
    double listened = 0.0;
    for (size_t k = 0; k < x.size(); ++k) {
      float L = x[k], R = x[k], bandL = 1.0f, bandR = 1.0f;
      const float in = x[k];
      eq.process(L, R, EqSettings{true, 0.0f, midDb, 0.0f, 1}, bandL, bandR);
      if (silent) {
        ASSERT_EQ(bandL, 0.0f) << k;
        ASSERT_EQ(bandR, 0.0f) << k;
      }
      // With the other bands flat, what the mid band changed is all that changed.
      if (!silent) {
        ASSERT_NEAR(bandL, in - L, 1e-6f) << k;
      }
      listened = std::max(listened, double(std::fabs(bandL)));
    }
    if (!silent) {
      EXPECT_GT(listened, 0.25);  // a +6 dB peak adds about the tone itself
    }
  }
}

// Standalone use as the editor does it: the smoothed values already at their targets, so the
// stage filters by the design from the first sample.
TEST(EqStage, StandaloneWithTheSmoothedValuesSetHasNoRamp) {
  const double fs = 44100.0;
  EqStage eq;
  eq.setSampleRate(fs);
  eq.setSmoothedGains(-4.0f, 6.0f, 2.0f);
  eq.setSmoothing(0.5f);
  eq.updateCoefficients();
  dsp::Biquad reference[3];
  reference[0].setCoefficients(dsp::lowShelf(180, -4.0f, fs));
  reference[1].setCoefficients(dsp::peak(1200, 6.0f, fs));
  reference[2].setCoefficients(dsp::highShelf(4500, 2.0f, fs));
  for (int k = 0; k < 300; ++k) {
    float L = k == 0 ? 1.0f : 0.0f, R = L;
    double v = L;
    for (dsp::Biquad& q : reference) v = q.process(v);
    eq.process(L, R, EqSettings{true, -4.0f, 6.0f, 2.0f, -1}, unusedL, unusedR);
    ASSERT_EQ(L, static_cast<float>(v)) << k;
  }
}

// The gain in dB of the cut stage at f after its settings have settled.
double cutGainDb(double fs, bool low, bool high, float lowHz, float highHz, double f) {
  CutStage cut;
  cut.prepare(fs);
  const size_t n = static_cast<size_t>(fs);
  const std::vector<float> x = test::sine(n, fs, f, 0.25);
  std::vector<float> y(n);
  for (size_t k = 0; k < n; ++k) {
    float L = x[k], R = x[k];
    cut.process(L, R, CutSettings{low, high, lowHz, highHz, -1}, unusedL, unusedR);
    y[k] = L;
  }
  return test::toDb(test::toneAmplitude(y, fs, f, n / 2, n) / test::toneAmplitude(x, fs, f, n / 2, n));
}

TEST(CutStage, CornersAtMinus3DecibelsAndClamps) {
  struct Case {
    const char* name;
    bool low, high;
    float lowHz, highHz;
    double f, expectedDb;
  };
  const Case cases[] = {
      {"200 Hz low cut at 200 Hz", true, false, 200, 12000, 200, -3.0103},
      {"low cut passband", true, false, 200, 12000, 4000, 0.0},
      {"8 kHz high cut at 8 kHz", false, true, 80, 8000, 8000, -3.0103},
      {"800 Hz low cut limited to 500 Hz", true, false, 800, 12000, 500, -3.0103},
      {"500 Hz high cut raised to 1000 Hz", false, true, 80, 500, 1000, -3.0103},
      {"both off", false, false, 500, 1000, 200, 0.0},
  };
  for (double fs : {44100.0, 48000.0}) {
    for (const Case& c : cases) {
      EXPECT_NEAR(cutGainDb(fs, c.low, c.high, c.lowHz, c.highHz, c.f), c.expectedDb, 0.02)
          << c.name << " at " << fs;
    }
  }
}

TEST(CutStage, AtTheLowestRatesTheCutsAreDesignedAtFourTenthsOfTheRate) {
  CutStage cut;
  cut.prepare(22050.0);
  for (int k = 0; k < 48000; ++k) {
    float L = 0.0f, R = 0.0f;
    cut.process(L, R, CutSettings{true, true, 20.0f, 20000.0f, -1}, unusedL, unusedR);
  }
  EXPECT_NEAR(cut.smoothedHighHz(), 20000.0f, 1.0f);  // single-precision smoothing stalls within 1 Hz
  const dsp::BiquadCoefficients expected = dsp::lowPass(8820.0, 22050.0);
  EXPECT_EQ(cut.lowPass().b0, expected.b0);
  EXPECT_EQ(cut.lowPass().a1, expected.a1);
}

TEST(CutStage, StartsDesignedAndFadesInFromTheUnfilteredSignal) {
  CutStage cut;
  cut.prepare(48000.0);
  EXPECT_EQ(cut.highPass().b0, dsp::highPass(80.0, 48000.0).b0);
  EXPECT_EQ(cut.lowPass().b0, dsp::lowPass(12000.0, 48000.0).b0);
  float L = 0.5f, R = 0.5f;
  cut.process(L, R, CutSettings{true, true, 80, 12000, -1}, unusedL, unusedR);
  EXPECT_NEAR(L, 0.5f, 0.01f);  // enables only just above 0
  EXPECT_GT(cut.smoothedLowEnable(), 0.0f);
}

// A cut switched off fades to the unfiltered signal within its 10 ms smoothing while the
// filter keeps running, so switching it on again does not click.
TEST(CutStage, ADisabledCutFadesWhileItsFilterKeepsRunning) {
  const double fs = 48000.0;
  CutStage cut;
  cut.prepare(fs);
  const std::vector<float> x = test::sine(48000, fs, 60.0, 0.5);
  std::vector<float> y(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    float L = x[k], R = x[k];
    cut.process(L, R, CutSettings{k < 24000, false, 200, 12000, -1}, unusedL, unusedR);
    y[k] = L;
  }
  EXPECT_LT(test::toneAmplitude(y, fs, 60.0, 12000, 24000), 0.1);  // cut
  // 10 ms after the switch, 1/e of the filtered share remains; the filter state moves on.
  EXPECT_NEAR(cut.smoothedLowEnable(), 0.0f, 1e-6f);
  EXPECT_NE(cut.highPass().s1, 0.0);
  EXPECT_NEAR(test::toneAmplitude(y, fs, 60.0, 36000, 48000), 0.5, 1e-3);
}

// With only the listened cut on, what it removed is the input minus the output.
TEST(CutStage, ListeningGivesWhatEachCutRemoved) {
  const double fs = 48000.0;
  const std::vector<float> x = test::sine(9600, fs, 700.0, 0.5);
  for (int which : {0, 1, 5}) {
    SCOPED_TRACE(which);
    CutStage cut;
    cut.prepare(fs);
    double removedPeak = 0.0;
    for (size_t k = 0; k < x.size(); ++k) {
      float L = x[k], R = -x[k], removedL = 7.0f, removedR = 7.0f;
      cut.process(L, R, CutSettings{which != 1, which == 1, 2000, 1000, which}, removedL, removedR);
      if (which == 5) {
        ASSERT_EQ(removedL, 0.0f);
        continue;
      }
      ASSERT_NEAR(removedL, x[k] - L, 1e-6f) << k;
      ASSERT_NEAR(removedR, -x[k] - R, 1e-6f) << k;
      removedPeak = std::max(removedPeak, double(std::fabs(removedL)));
    }
    if (which != 5) {
      EXPECT_GT(removedPeak, 0.1);
    }
  }
}

TEST(ToneStages, ANonFiniteSampleClearsTheFilterMemories) {
  EqStage eq;
  CutStage cut;
  eq.prepare(48000.0);
  cut.prepare(48000.0);
  const std::vector<float> x = test::sine(2000, 48000.0, 300.0, 0.5);
  for (size_t k = 0; k < x.size(); ++k) {
    float L = k == 1000 ? std::numeric_limits<float>::quiet_NaN() : x[k], R = L;
    eq.process(L, R, EqSettings{true, 6, 6, 6, -1}, unusedL, unusedR);
    cut.process(L, R, CutSettings{true, true, 100, 5000, -1}, unusedL, unusedR);
    if (k != 1000) {
      ASSERT_TRUE(std::isfinite(L) && std::isfinite(R)) << k;
    }
  }
}

// Switched off after working, each stage fades out and then rests: from then on its output is
// its input bit for bit (and a listened band gives silence). Switched on again, it gives exactly
// what a stage gives that rested on silence: nothing of the rested stretch remains, and the
// fade-in starts from the unfiltered signal.
TEST(ToneStages, OffAStageRestsAndComesBackAsAfterSilence) {
  os::ScopedDenormalFlush flush;  // as on the audio thread
  struct Row {
    const char* name;
    bool eq;  // else the cuts
    EqSettings eqOn;
    CutSettings cutOn;
  };
  const Row rows[] = {
      {"eq", true, {true, 6.0f, -6.0f, 9.0f, -1}, {}},
      {"eq, mid band listened to", true, {true, 6.0f, -6.0f, 9.0f, 1}, {}},
      {"both cuts", false, {}, {true, true, 200.0f, 5000.0f, -1}},
      {"low cut listened to", false, {}, {true, false, 300.0f, 12000.0f, 0}},
      {"high cut listened to", false, {}, {false, true, 80.0f, 3000.0f, 1}},
  };
  const double fs = 48000.0;
  // On for 0.5 s, off for 2 s, on again for 0.5 s.
  const size_t onEnd = 24000, back = 120000, n = back + 24000;
  std::vector<float> x(n);
  {
    const std::vector<float> a = test::sine(n, fs, 150.0, 0.3), b = test::sine(n, fs, 3000.0, 0.2),
                             c = test::sine(n, fs, 9000.0, 0.1);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.02f, 0.02f);
    for (size_t i = 0; i < n; ++i) x[i] = a[i] + b[i] + c[i] + u(rng);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EqStage eqUsed, eqFresh;
    CutStage cutUsed, cutFresh;
    eqUsed.prepare(fs);
    eqFresh.prepare(fs);
    cutUsed.prepare(fs);
    cutFresh.prepare(fs);
    EqSettings eqOff = row.eqOn;
    eqOff.enabled = false;
    CutSettings cutOff = row.cutOn;
    cutOff.lowEnabled = cutOff.highEnabled = false;
    const auto run = [&](bool used, bool on, float& L, float& R, float& lL, float& lR) {
      if (row.eq) {
        (used ? eqUsed : eqFresh).process(L, R, on ? row.eqOn : eqOff, lL, lR);
      } else {
        (used ? cutUsed : cutFresh).process(L, R, on ? row.cutOn : cutOff, lL, lR);
      }
    };
    const auto resting = [&] {
      return row.eq ? eqUsed.resting() : cutUsed.lowResting() && cutUsed.highResting();
    };
    size_t restFrom = onEnd;
    std::vector<double> gap(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const bool on = i < onEnd || i >= back;
      float L = x[i], R = -x[i], lL = 7.0f, lR = 7.0f;
      run(true, on, L, R, lL, lR);
      const float f = i >= back ? x[i] : 0.0f;
      float fL = f, fR = -f, flL = 7.0f, flR = 7.0f;
      run(false, on, fL, fR, flL, flR);
      if (on) {
        if (i >= back) {
          ASSERT_FALSE(resting()) << i;
          ASSERT_EQ(L, fL) << i;
          ASSERT_EQ(R, fR) << i;
          ASSERT_EQ(lL, flL) << i;
          ASSERT_EQ(lR, flR) << i;
          if (i < back + 8) {
            ASSERT_NEAR(L, x[i], 0.05f) << i;  // fading in from the unfiltered signal
          }
        }
        continue;
      }
      gap[i] = std::fabs(static_cast<double>(L) - x[i]);
      if (!resting()) {
        restFrom = i + 1;
        continue;
      }
      ASSERT_EQ(L, x[i]) << i;
      ASSERT_EQ(R, -x[i]) << i;
      ASSERT_EQ(lL, 0.0f) << i;
      ASSERT_EQ(lR, 0.0f) << i;
    }
    EXPECT_LT(restFrom, back - 24000);
    // It rests only once its fade has settled: the fade's last samples are the input already.
    for (size_t i = std::max(onEnd, restFrom - 64); i < restFrom; ++i) EXPECT_LE(gap[i], 1e-6) << i;
  }
}

}  // namespace
}  // namespace sorvex
