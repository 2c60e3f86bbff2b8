// The time-domain repair stages on small generated signals: what each repairs, what each must
// leave alone, the listen output of every stage being exactly the part it removed, and the rest
// of a stage switched off.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/stages/sample_repair.h"
#include "engine/stages/tests/repair_signals.h"
#include "engine/stages/wind_dereverb.h"
#include "platform/os/denormals.h"

namespace sorvex {
namespace {

using test::noise;
using test::rms;
using test::sine;

// One way to call any stage: the reference pair goes to the stages that delay it and is left
// alone by the others.
using StageCall = std::function<void(float&, float&, float&, float&, const StageControl&)>;
template <typename Stage>
StageCall callOf(Stage& stage) {
  return [&stage](float& L, float& R, float& refL, float& refR, const StageControl& c) {
    if constexpr (requires { stage.process(L, R, refL, refR, c); }) {
      stage.process(L, R, refL, refR, c);
    } else {
      stage.process(L, R, c);
    }
  };
}

// Runs a stage over a stereo pair given as one signal on both channels; returns the left output.
template <typename Stage>
std::vector<float> runPair(Stage& stage, const std::vector<float>& x, const StageControl& c) {
  const StageCall call = callOf(stage);
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    float L = x[i], R = x[i], refL = 0.0f, refR = 0.0f;
    call(L, R, refL, refR, c);
    out[i] = L;
  }
  return out;
}

// Two of each sample repair stage, prepared at one rate, to run side by side.
struct SampleStagePairs {
  DeclickStage declick[2];
  DebreathStage debreath[2];
  DeplosiveStage deplosive[2];
  DehumStage dehum[2];
  DeessStage deess[2];
  DeclipStage declip[2];
  explicit SampleStagePairs(double fs) {
    for (int k = 0; k < 2; ++k) {
      declick[k].prepare(fs);
      debreath[k].prepare(fs);
      deplosive[k].prepare(fs);
      dehum[k].prepare(fs);
      deess[k].prepare(fs);
      declip[k].prepare(fs);
    }
  }
};

const StageControl kFull{true, 1.0f, false};

TEST(Declick, ASpikeInLowNoiseBecomesTheMeanOfItsNeighbours) {
  DeclickStage stage;
  stage.prepare(48000.0);
  std::vector<float> x = noise(24000, 0.001f, 1);
  const size_t at = 20000;
  x[at] = 1.0f;
  const std::vector<float> y = runPair(stage, x, kFull);
  // The single-precision mix settles a few 1e-5 short of 1.
  EXPECT_NEAR(y[at + 32], 0.5f * (x[at - 1] + x[at + 1]), 1e-4f);
  for (size_t i = 12000; i + 32 < y.size(); ++i) {
    if (i == at) continue;
    ASSERT_NEAR(y[i + 32], x[i], 1e-6f) << i;  // good samples pass unchanged
  }
}

TEST(Declick, RepairsRunsUpToEightSamplesAndLeavesLongerOnesAlone) {
  for (int run : {1, 4, 8, 9, 12}) {
    SCOPED_TRACE("run " + std::to_string(run));
    DeclickStage stage;
    stage.prepare(48000.0);
    std::vector<float> x = noise(6000, 0.001f, 2);
    const size_t at = 4000;
    for (int k = 0; k < run; ++k) x[at + static_cast<size_t>(k)] = 0.8f;
    const std::vector<float> y = runPair(stage, x, kFull);
    float peak = 0.0f;
    for (size_t i = at; i < at + static_cast<size_t>(run); ++i) peak = std::max(peak, std::fabs(y[i + 32]));
    if (run <= 8) {
      EXPECT_LT(peak, 0.01f);
    } else {
      EXPECT_EQ(peak, 0.8f);
    }
  }
}

// The two channels are judged apart, each sample against its own window, whatever its
// parity: a left channel of low noise and a right one of noise on a 0.5 offset, with clicks
// of one to three samples starting at even and odd positions, in one channel or both.
TEST(Declick, EachChannelAndEverySampleIsJudgedByItsOwnWindow) {
  DeclickStage stage;
  stage.prepare(48000.0);
  std::vector<float> inL = noise(12000, 0.001f, 3), inR = noise(12000, 0.001f, 4);
  for (float& v : inR) v += 0.5f;
  std::vector<bool> clicked(inL.size(), false);
  size_t at = 6001;
  for (int k = 0; k < 12; ++k, at += 301 + static_cast<size_t>(k % 2)) {
    const size_t len = 1 + static_cast<size_t>(k % 3);
    for (size_t j = at; j < at + len; ++j) {
      clicked[j] = true;
      if (k % 4 != 1) inL[j] = 0.7f;
      if (k % 4 != 2) inR[j] = -0.3f;
    }
  }
  for (size_t i = 0; i < inL.size(); ++i) {
    float L = inL[i], R = inR[i], refL = 0.0f, refR = 0.0f;
    stage.process(L, R, refL, refR, kFull);
    if (i < 6000 + 32) continue;
    const size_t a = i - 32;
    // A bridged sample lies on the line between its good neighbours, within the noise; any
    // other passes (the mix settles a few 1e-5 short of 1, which moves no good sample).
    if (clicked[a]) {
      ASSERT_NEAR(L, 0.0f, 0.005f) << a;
      ASSERT_NEAR(R, 0.5f, 0.005f) << a;
    } else {
      ASSERT_NEAR(L, inL[a], 1e-6f) << a;
      ASSERT_NEAR(R, inR[a], 1e-6f) << a;
    }
  }
}

// The median network: a network of compare-exchanges that picks the middle of every input of
// 0s and 1s picks it for every input; then values with ties and signs, against a partial sort.
TEST(Declick, MedianOf17IsTheMiddleOfEveryInput) {
  std::array<float, 17> v;
  for (uint32_t bits = 0; bits < (1u << 17); ++bits) {
    int ones = 0;
    for (size_t k = 0; k < 17; ++k) {
      v[k] = static_cast<float>((bits >> k) & 1u);
      ones += static_cast<int>((bits >> k) & 1u);
    }
    ASSERT_EQ(DeclickStage::medianOf17(v), ones >= 9 ? 1.0f : 0.0f) << "bits " << bits;
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> level(-4, 4);
  for (int trial = 0; trial < 2000; ++trial) {
    for (float& x : v) x = 0.25f * static_cast<float>(level(rng));
    std::array<float, 17> sorted = v;
    std::nth_element(sorted.begin(), sorted.begin() + 8, sorted.end());
    ASSERT_EQ(DeclickStage::medianOf17(v), sorted[8]) << "trial " << trial;
    // Both channels' windows at once, in vector lanes: each lane as the scalar network.
    std::array<float, 17> other;
    for (size_t k = 0; k < 17; ++k) other[k] = v[16 - k] * -0.5f;
    float ml = 0.0f, mr = 0.0f;
    DeclickStage::medianOf17Pair(v, other, ml, mr);
    ASSERT_EQ(std::bit_cast<uint32_t>(ml), std::bit_cast<uint32_t>(DeclickStage::medianOf17(v)));
    ASSERT_EQ(std::bit_cast<uint32_t>(mr), std::bit_cast<uint32_t>(DeclickStage::medianOf17(other)));
  }
}

TEST(Declip, PlateausOfAClippedSineBecomeArcs) {
  const double fs = 48000.0;
  DeclipStage stage;
  stage.prepare(fs);
  ASSERT_EQ(stage.latency(), 64);
  std::vector<float> x = sine(9600, 500.0, fs, 1.0f);
  for (float& v : x) v = std::clamp(v, -0.6f, 0.6f);
  const std::vector<float> y = runPair(stage, x, kFull);
  // Against the unclipped sine, after the mix has settled.
  const std::vector<float> clean = sine(9600, 500.0, fs, 1.0f);
  double errIn = 0.0, errOut = 0.0;
  float peak = 0.0f;
  for (size_t i = 4800; i + 64 < y.size(); ++i) {
    errIn += std::pow(x[i] - clean[i], 2.0);
    errOut += std::pow(y[i + 64] - clean[i], 2.0);
    peak = std::max(peak, std::fabs(y[i + 64]));
  }
  EXPECT_GT(peak, 0.9f);
  EXPECT_LT(errOut, 0.25 * errIn);
}

TEST(Declip, LeavesTwoSamplePlateausAndLongPlateausAlone) {
  for (int length : {2, 48, 60}) {
    SCOPED_TRACE("plateau " + std::to_string(length));
    DeclipStage stage;
    stage.prepare(48000.0);
    // A rise into a plateau at 0.7 and a fall out of it, repeated.
    std::vector<float> x(8000, 0.0f);
    for (size_t start = 1000; start + 200 < x.size(); start += 400) {
      for (int k = 0; k < 20; ++k) x[start + static_cast<size_t>(k)] = 0.035f * static_cast<float>(k);
      for (int k = 0; k < length; ++k) x[start + 20 + static_cast<size_t>(k)] = 0.7f;
      for (int k = 0; k < 20; ++k)
        x[start + 20 + static_cast<size_t>(length + k)] = 0.7f - 0.035f * static_cast<float>(k + 1);
    }
    const std::vector<float> y = runPair(stage, x, kFull);
    for (size_t i = 0; i + 64 < y.size(); ++i) ASSERT_EQ(y[i + 64], x[i]) << i;
  }
}

TEST(Declip, LookAheadFollowsTheRateWithinItsBounds) {
  const struct {
    double fs;
    int lookAhead, plateau;
  } cases[] = {{48000.0, 64, 48}, {44100.0, 59, 44}, {96000.0, 128, 96}, {8000.0, 32, 24},
               {384000.0, 256, 192}, {22050.0, 32, 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(DeclipStage::lookAheadFor(c.fs), c.lookAhead) << c.fs;
    EXPECT_EQ(DeclipStage::longestPlateauFor(c.fs), c.plateau) << c.fs;
  }
}

TEST(Dehum, DetectsTheStrongerMainsAndNotchesItsHarmonics) {
  const double fs = 48000.0;
  for (double mains : {50.0, 60.0}) {
    SCOPED_TRACE(mains);
    DehumStage stage;
    stage.prepare(fs);
    const size_t n = 48000;
    std::vector<float> hum(n, 0.0f), tone = sine(n, 1000.0, fs, 0.5f);
    for (int h = 1; h <= 4; ++h) {
      const std::vector<float> part = sine(n, h * mains, fs, 0.25f / h, 0.3 * h);
      for (size_t i = 0; i < n; ++i) hum[i] += part[i];
    }
    // The other mains, weaker, is not used.
    const std::vector<float> other = sine(n, mains == 50.0 ? 60.0 : 50.0, fs, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = tone[i] + hum[i] + other[i];
    const std::vector<float> y = runPair(stage, x, kFull);
    EXPECT_EQ(stage.detection(mains == 50.0 ? 0 : 1), 1.0f);
    EXPECT_EQ(stage.detection(mains == 50.0 ? 1 : 0), 0.0f);
    // Over the last 0.3 s every harmonic is far down and the tone is as it was.
    const size_t from = n - 14400;
    for (int h = 1; h <= 4; ++h) {
      const double cut = test::toneLevelDb(x, from, n, fs, h * mains) - test::toneLevelDb(y, from, n, fs, h * mains);
      EXPECT_GT(cut, 20.0) << "harmonic " << h;
    }
    EXPECT_NEAR(test::toneLevelDb(y, from, n, fs, 1000.0), test::toneLevelDb(x, from, n, fs, 1000.0), 0.01);
  }
}

TEST(Dehum, NothingIsDetectedInATone) {
  DehumStage stage;
  stage.prepare(44100.0);
  const std::vector<float> x = sine(44100, 440.0, 44100.0, 0.5f);
  const std::vector<float> y = runPair(stage, x, kFull);
  EXPECT_EQ(stage.detection(0), 0.0f);
  EXPECT_EQ(stage.detection(1), 0.0f);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]);
}

TEST(Deess, NeverCutsMoreThanEighteenDecibelsTimesTheAmount) {
  const double fs = 48000.0;
  for (float amount : {1.0f, 0.5f}) {
    DeessStage stage;
    stage.prepare(fs);
    std::vector<float> x = noise(48000, 0.9f, 3);  // loud, broadband: far over the threshold
    float lowest = 1.0f;
    for (float v : x) {
      float L = v, R = v;
      stage.process(L, R, StageControl{true, amount, false});
      lowest = std::min(lowest, stage.gain());
    }
    EXPECT_GE(20.0f * std::log10(lowest), -18.0f * amount - 1e-3f) << amount;
    EXPECT_LT(20.0f * std::log10(lowest), -18.0f * amount + 0.5f) << amount;
  }
}

TEST(Deess, LeavesALowToneWithinATenthOfADecibel) {
  DeessStage stage;
  stage.prepare(48000.0);
  const std::vector<float> x = sine(24000, 300.0, 48000.0, 0.3f);
  const std::vector<float> y = runPair(stage, x, kFull);
  EXPECT_NEAR(20.0 * std::log10(rms(y, 12000, 24000) / rms(x, 12000, 24000)), 0.0, 0.1);
}

// A hiss at a speaking level (peaks at -20 dBFS) is turned down at a quarter and at half of the
// amount too, not only at full amount.
TEST(Deess, TurnsDownAModerateHissAtLowAmounts) {
  for (float amount : {0.25f, 0.5f}) {
    DeessStage stage;
    stage.prepare(48000.0);
    const std::vector<float> x = noise(24000, 0.1f, 4);
    float lowest = 1.0f;
    for (float v : x) {
      float L = v, R = v;
      stage.process(L, R, StageControl{true, amount, false});
      lowest = std::min(lowest, stage.gain());
    }
    EXPECT_LT(20.0f * std::log10(lowest), -1.5f) << amount;
  }
}

// A loud voiced sound (a 150 Hz harmonic series falling 6 dB an octave, to 4.5 kHz) leaks into
// the detector band through its gentle filters, far over the threshold at full amount, yet the
// band stays well under the whole signal: no sibilant, so the shelf hardly moves.
TEST(Deess, SparesAVoicedSoundWhoseHarmonicsLeakIntoTheBand) {
  const double fs = 48000.0;
  DeessStage stage;
  stage.prepare(fs);
  std::vector<float> x(24000, 0.0f);
  for (int h = 1; h <= 30; ++h) {
    const std::vector<float> part = sine(x.size(), 150.0 * h, fs, 0.3f / static_cast<float>(h));
    for (size_t i = 0; i < x.size(); ++i) x[i] += part[i];
  }
  float lowest = 1.0f;
  for (float v : x) {
    float L = v, R = v;
    stage.process(L, R, kFull);
    lowest = std::min(lowest, stage.gain());
  }
  EXPECT_GT(20.0f * std::log10(lowest), -3.0f);
}

// The periodicity measure against the plain lag-by-lag sums, to the bit: on noise, on a
// periodic wave and on a burst that fills only the history's end (the lags' own last terms).
TEST(Debreath, CorrelationPeakIsThePlainLagByLagMaximum) {
  constexpr int n = DebreathStage::kHistory;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int shape = 0; shape < 3; ++shape) {
    SCOPED_TRACE(shape);
    std::array<double, n> v;
    std::array<double, n + 1> prefix;
    prefix[0] = 0.0;
    for (int k = 0; k < n; ++k) {
      const double x = shape == 0 ? u(rng) : shape == 1 ? std::sin(0.07 * k) + 0.3 * u(rng) : (k > 420 ? u(rng) : 0.0);
      v[static_cast<size_t>(k)] = static_cast<float>(x);
      prefix[static_cast<size_t>(k + 1)] = prefix[static_cast<size_t>(k)] + v[static_cast<size_t>(k)] * v[static_cast<size_t>(k)];
    }
    double best = 0.0;
    for (int lag = DebreathStage::kFirstLag; lag <= DebreathStage::kLastLag; lag += 2) {
      double r = 0.0;
      for (int k = 0; k + lag < n; ++k) r += v[static_cast<size_t>(k)] * v[static_cast<size_t>(k + lag)];
      const double tail = prefix[n] - prefix[static_cast<size_t>(lag)];
      best = std::max(best, r / std::sqrt(prefix[static_cast<size_t>(n - lag)] * tail + 1e-20));
    }
    EXPECT_EQ(DebreathStage::correlationPeak(v, prefix), best);
    if (shape == 1) {
      EXPECT_GT(best, 0.8);  // the wave's period is among the lags
    }
  }
}

TEST(Debreath, ASteadySineNeverTriggers) {
  for (double hz : {100.0, 250.0, 600.0, 1000.0}) {
    for (double fs : {44100.0, 48000.0}) {
      DebreathStage stage;
      stage.prepare(fs);
      const std::vector<float> x = sine(static_cast<size_t>(fs), hz, fs, 0.2f);
      std::vector<float> y = runPair(stage, x, kFull);
      EXPECT_EQ(stage.targetGain(), 1.0f) << hz;
      for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]) << hz << " " << i;
    }
  }
}

TEST(Debreath, TurnsDownNoiseBetweenVoicedSoundsByTwelveDecibels) {
  const double fs = 48000.0;
  DebreathStage stage;
  stage.prepare(fs);
  // Half a second of a voiced sound (a 150 Hz harmonic series), then a quiet breath-like hiss.
  std::vector<float> x(48000, 0.0f);
  for (int h = 1; h <= 6; ++h) {
    const std::vector<float> part = sine(24000, 150.0 * h, fs, 0.1f / h);
    for (size_t i = 0; i < 24000; ++i) x[i] += part[i];
  }
  std::mt19937 rng(4);
  std::normal_distribution<float> g(0.0f, 0.01f);
  float lp = 0.0f;
  for (size_t i = 24000; i < x.size(); ++i) {
    lp += 0.3f * (g(rng) - lp);
    x[i] = lp;
  }
  const std::vector<float> y = runPair(stage, x, kFull);
  EXPECT_NEAR(20.0 * std::log10(rms(y, 40000, 48000) / rms(x, 40000, 48000)), -12.0, 0.5);
  EXPECT_NEAR(rms(y, 0, 24000), rms(x, 0, 24000), 1e-6);
}

TEST(Deplosive, TakesTheLowBandOutOfABurstAndLeavesSteadyVoiceAlone) {
  const double fs = 48000.0;
  DeplosiveStage stage;
  stage.prepare(fs);
  // A steady 500 Hz tone (its onset counts as a burst), then a 60 Hz thump on top of it.
  std::vector<float> x = sine(60000, 500.0, fs, 0.1f);
  const std::vector<float> thump = sine(2400, 60.0, fs, 0.6f);
  for (size_t i = 0; i < thump.size(); ++i) x[48000 + i] += thump[i];
  const std::vector<float> y = runPair(stage, x, kFull);
  for (size_t i = 24000; i < 48000; ++i) ASSERT_NEAR(y[i], x[i], 1e-7f) << i;
  EXPECT_LT(rms(y, 48600, 50400), 0.5 * rms(x, 48600, 50400));
}

// A plosive alone: a 30 ms, 80 Hz burst in silence loses more than 7 dB, its abrupt start
// included.
TEST(Deplosive, CatchesTheStartOfABurst) {
  const double fs = 48000.0;
  DeplosiveStage stage;
  stage.prepare(fs);
  std::vector<float> x(24000, 0.0f);
  const size_t at = 12000, length = 1440;
  const std::vector<float> burst = sine(length, 80.0, fs, 0.5f);
  for (size_t i = 0; i < length; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / length);
    x[at + i] = static_cast<float>(w) * burst[i];
  }
  const std::vector<float> y = runPair(stage, x, kFull);
  EXPECT_LT(20.0 * std::log10(rms(y, at, at + length) / rms(x, at, at + length)), -7.0);
}

// Every stage's listen output plus its normal output is its delayed input (to the rounding of
// one subtraction), with the stage fully on; the spectral stages included.
TEST(ListenOutput, AddedToTheNormalOutputGivesTheDelayedInput) {
  struct Case {
    const char* name;
    int delay;
    StageCall normal, listen;
  };
  const double fs = 48000.0;
  SampleStagePairs s(fs);
  auto wind = std::make_unique<WindStage[]>(2);
  auto dereverb = std::make_unique<DereverbStage[]>(2);
  for (int k = 0; k < 2; ++k) {
    wind[k].prepare(fs);
    dereverb[k].prepare(fs);
  }
  Case cases[] = {
      {"de-click", 32, callOf(s.declick[0]), callOf(s.declick[1])},
      {"de-breath", 0, callOf(s.debreath[0]), callOf(s.debreath[1])},
      {"de-plosive", 0, callOf(s.deplosive[0]), callOf(s.deplosive[1])},
      {"de-hum", 0, callOf(s.dehum[0]), callOf(s.dehum[1])},
      {"de-ess", 0, callOf(s.deess[0]), callOf(s.deess[1])},
      {"de-clip", 64, callOf(s.declip[0]), callOf(s.declip[1])},
      {"wind", 2048, callOf(wind[0]), callOf(wind[1])},
      {"de-reverb", 2048, callOf(dereverb[0]), callOf(dereverb[1])},
  };
  // Something for every stage to remove: hum, clicks, clipped peaks, hiss, a low thump.
  const size_t n = 24000;
  std::vector<float> x = noise(n, 0.05f, 5);
  const std::vector<float> hum = sine(n, 50.0, fs, 0.3f), voice = sine(n, 220.0, fs, 0.4f);
  for (size_t i = 0; i < n; ++i) x[i] = std::clamp(x[i] + hum[i] + voice[i], -0.6f, 0.6f);
  for (size_t i = 500; i < n; i += 1777) x[i] = 0.9f;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    double worst = 0.0;
    for (size_t i = 0; i < n; ++i) {
      float aL = x[i], aR = -x[i], arL = 0.0f, arR = 0.0f;
      float bL = aL, bR = aR, brL = 0.0f, brR = 0.0f;
      c.normal(aL, aR, arL, arR, StageControl{true, 1.0f, false});
      c.listen(bL, bR, brL, brR, StageControl{true, 1.0f, true});
      const size_t d = static_cast<size_t>(c.delay);
      const double delayed = i >= d ? x[i - d] : 0.0;
      worst = std::max(worst, std::fabs(static_cast<double>(aL) + bL - delayed));
      worst = std::max(worst, std::fabs(static_cast<double>(aR) + bR + delayed));
    }
    EXPECT_LE(worst, 2e-7) << c.name;
  }
}

// Switched off after working on a signal, every stage fades out and then rests: from then on its
// output is its delayed input bit for bit. Switched on again, it gives exactly what a stage
// gives that rested on silence and saw only the last stretch of the same input: nothing of the
// rested stretch remains, and the fade-in starts from the delayed input.
TEST(Resting, OffAStageRestsAndComesBackAsAfterSilence) {
  os::ScopedDenormalFlush flush;  // as on the audio thread: the fades reach exactly 0
  struct Row {
    const char* name;
    int delay;
    StageCall used, fresh;
    std::function<bool()> resting;
    float firstAmount;  // of the first stretch on
  };
  const auto restingOf = [](auto& stage) { return [&stage] { return stage.resting(); }; };
  const double fs = 16000.0;  // the fades are set in seconds; fewer samples keep this quick
  SampleStagePairs s(fs);
  // De-ess runs its detector at 0 % at first: once it has cut, the glide of its gain back to 1
  // stalls a hair below 1 in single precision, and a shelf that is not flat never rests.
  const Row rows[] = {
      {"de-click", 32, callOf(s.declick[0]), callOf(s.declick[1]), restingOf(s.declick[0]), 1.0f},
      {"de-breath", 0, callOf(s.debreath[0]), callOf(s.debreath[1]), restingOf(s.debreath[0]),
       1.0f},
      {"de-plosive", 0, callOf(s.deplosive[0]), callOf(s.deplosive[1]),
       restingOf(s.deplosive[0]), 1.0f},
      {"de-hum", 0, callOf(s.dehum[0]), callOf(s.dehum[1]), restingOf(s.dehum[0]), 1.0f},
      {"de-ess", 0, callOf(s.deess[0]), callOf(s.deess[1]), restingOf(s.deess[0]), 0.0f},
      {"de-clip", 32, callOf(s.declip[0]), callOf(s.declip[1]), restingOf(s.declip[0]), 1.0f},
  };
  // On for 0.5 s, off until 7 s (the de-hum weights take over 5 s to fade to exactly 0 from
  // full), on again for 1.5 s. Hum, clicks, clipped peaks and hiss give every stage work.
  const size_t onEnd = 8000, back = 112000, n = back + 24000, history = 1024;
  std::vector<float> x = noise(n, 0.05f, 6);
  const std::vector<float> hum = sine(n, 50.0, fs, 0.3f), voice = sine(n, 220.0, fs, 0.4f);
  for (size_t i = 0; i < n; ++i) x[i] = std::clamp(x[i] + hum[i] + voice[i], -0.6f, 0.6f);
  for (size_t i = 500; i < n; i += 1777) x[i] = 0.9f;
  x[back - 28] = 0.9f;  // a click that de-click mends just after the switch
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t d = static_cast<size_t>(row.delay);
    const auto delayed = [&](size_t i) { return i >= d ? x[i - d] : 0.0f; };
    size_t restFrom = onEnd;  // from here on the used stage rests through the off stretch
    std::vector<double> gap(n, 0.0);  // |output - delayed input| while off
    for (size_t i = 0; i < n; ++i) {
      const bool on = i < onEnd || i >= back;
      const StageControl c{on, i < onEnd ? row.firstAmount : 1.0f, false};
      float L = x[i], R = -x[i], rL = x[i], rR = -x[i];
      row.used(L, R, rL, rR, c);
      // The fresh stage rests on silence, then on the input just before the switch.
      const float f = i + history >= back ? x[i] : 0.0f;
      float fL = f, fR = -f, frL = f, frR = -f;
      row.fresh(fL, fR, frL, frR, c);
      ASSERT_EQ(rL, delayed(i)) << i;  // the reference pair is delayed as ever
      ASSERT_EQ(rR, -delayed(i)) << i;
      if (on) {
        if (i >= back) {
          ASSERT_FALSE(row.resting()) << i;
          ASSERT_EQ(L, fL) << i;
          ASSERT_EQ(R, fR) << i;
          if (i < back + 8) {
            ASSERT_NEAR(L, delayed(i), 0.1f) << i;  // fading in from 0
          }
        }
        continue;
      }
      gap[i] = std::fabs(static_cast<double>(L) - delayed(i));
      if (!row.resting()) {
        restFrom = i + 1;
        continue;
      }
      ASSERT_EQ(L, delayed(i)) << i;
      ASSERT_EQ(R, -delayed(i)) << i;
    }
    EXPECT_LT(restFrom, back - 8000);
    // It rests only once its fade has settled: the fade's last samples are the input already.
    for (size_t i = std::max(onEnd, restFrom - 64); i < restFrom; ++i) EXPECT_LE(gap[i], 1e-6) << i;
  }
}

}  // namespace
}  // namespace sorvex
