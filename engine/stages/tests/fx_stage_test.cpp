// The effects: the pass with everything off, the reverb's tuning and pre-delay, its smooth
// tail, the room ramps, the widener's listen, the delay's echo time and loop gain, the
// fractional read at the end of a line, and non-finite input.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "engine/dsp/fractional_read.h"
#include "engine/stages/fx_stage.h"
#include "engine/stages/tests/block_form_check.h"
#include "platform/os/denormals.h"

namespace sorvex {
namespace {

// The parameter defaults (each x 0.01) with the given amounts and switches.
FxValues fxValues(float reverb, float stereo, float delay, bool on = true) {
  return {.reverb = reverb, .stereo = stereo, .delay = delay,
          .decay = 0.45f, .size = 0.25f, .reverbTone = 0.55f,
          .width = 1.0f, .center = 1.0f, .stereoMix = 1.0f,
          .time = 0.22f, .feedback = 0.25f, .delayTone = 0.5f,
          .fxOn = on, .reverbOn = true, .stereoOn = true, .delayOn = true};
}

struct Pair {
  std::vector<float> l, r;
};

Pair run(FxStage& fx, const std::vector<float>& inL, const std::vector<float>& inR,
         const FxValues& v, FxListen listen = kFxListenOff) {
  Pair out;
  for (size_t n = 0; n < inL.size(); ++n) {
    if (n % 256 == 0) fx.setupBlock(v);
    float L = inL[n], R = inR[n];
    fx.process(L, R, v, listen);
    out.l.push_back(L);
    out.r.push_back(R);
  }
  return out;
}

std::vector<float> impulse(size_t n, size_t at = 0) {
  std::vector<float> x(n, 0.0f);
  x[at] = 1.0f;
  return x;
}

size_t firstNonZero(const std::vector<float>& x) {
  for (size_t n = 0; n < x.size(); ++n) {
    if (x[n] != 0.0f) return n;
  }
  return x.size();
}

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// With fx_on off the pair passes unchanged, a -0 sample coming out as +0 (the reverb's +0 is
// added to it), and neither the reverb nor the delay runs. Some stretches of zeros and of -0
// go through the widener's full path, which a zero sample takes.
TEST(FxStage, WithFxOffThePairPassesBitForBit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> l(20000), r(20000);
  for (size_t n = 0; n < l.size(); ++n) l[n] = u(rng), r[n] = u(rng);
  for (size_t n = 5000; n < 5100; ++n) l[n] = n % 2 ? -0.0f : 0.0f;
  for (size_t n = 9000; n < 9100; ++n) r[n] = -0.0f;
  FxStage fx;
  fx.prepare(44100.0);
  const Pair out = run(fx, l, r, fxValues(1.0f, 1.0f, 1.0f, false));
  for (size_t n = 0; n < l.size(); ++n) {
    ASSERT_EQ(bits(out.l[n]), bits(l[n] + 0.0f)) << n;
    ASSERT_EQ(bits(out.r[n]), bits(r[n] + 0.0f)) << n;
  }
  EXPECT_TRUE(fx.reverbResting());
  EXPECT_TRUE(fx.delayResting());
}

// Reverb and delay ring on after fx_on goes off, unheard, until their lines hold only zeros;
// then they rest. Switched on again they start from exactly the state they would have reached
// by running, which is that of a stage driven alike that never had a tail (it got silence
// while fx_on was on): the two outputs agree from the switch on, for every listen selector, up
// to the residue that the tailed delay's loop filter keeps (a one-pole glide toward 0 stops
// just short of it, near the smallest normal float, running or resting alike).
TEST(FxStage, RestsOnceItsTailsHaveDiedAndWakesAsIfItHadRun) {
  const os::ScopedDenormalFlush flush;  // as on the audio thread: the tails die away to zero
  const double fs = 16000.0;
  FxValues on = fxValues(1.0f, 1.0f, 1.0f);
  on.decay = 0.0f;   // shortest reverb decay
  on.time = 0.0f;    // 40 ms delay
  on.feedback = 0.5f;
  FxValues off = on;
  off.fxOn = false;
  const size_t tailFrom = 2000, wakeAt = static_cast<size_t>(14 * fs);
  std::vector<float> l(wakeAt + 8000, 0.0f), r(l.size(), 0.0f);
  for (size_t n = 0; n < tailFrom; ++n) l[n] = std::sin(0.05f * n), r[n] = std::cos(0.031f * n);
  for (size_t n = wakeAt; n < l.size(); ++n) l[n] = std::sin(0.07f * n), r[n] = -0.5f * l[n];
  for (FxListen listen : {kFxListenOff, kFxListenReverb, kFxListenStereo, kFxListenDelay}) {
    SCOPED_TRACE(static_cast<int>(listen));
    FxStage tailed, clean;
    tailed.prepare(fs);
    clean.prepare(fs);
    for (size_t n = 0; n < l.size(); ++n) {
      const FxValues& v = n < tailFrom || n >= wakeAt ? on : off;
      if (n % 256 == 0) tailed.setupBlock(v), clean.setupBlock(v);
      float L = l[n], R = r[n];
      tailed.process(L, R, v, listen);
      if (n == wakeAt - 1) {
        ASSERT_TRUE(tailed.reverbResting());
        ASSERT_TRUE(tailed.delayResting());
      }
      float Lc = n < tailFrom ? 0.0f : l[n], Rc = n < tailFrom ? 0.0f : r[n];
      clean.process(Lc, Rc, v, listen);
      if (n < wakeAt) continue;
      ASSERT_NEAR(L, Lc, 1e-30f) << n;
      ASSERT_NEAR(R, Rc, 1e-30f) << n;
    }
    EXPECT_FALSE(tailed.reverbResting());
    EXPECT_FALSE(tailed.delayResting());
  }
}

TEST(FxReverb, CombAndAllpassLengthsFollowTheTuningAndTheRate) {
  FxReverb at44, at48;
  at44.setSampleRate(44100.0);
  at48.setSampleRate(48000.0);
  for (int i = 0; i < FxReverb::kCombs; ++i) {
    EXPECT_EQ(at44.combLength(0, i), FxReverb::kCombTuning[i]);
    EXPECT_EQ(at44.combLength(1, i), FxReverb::kCombTuning[i] + 23);
    EXPECT_EQ(at48.combLength(1, i),
              static_cast<int>((FxReverb::kCombTuning[i] + 23) * 48000.0 / 44100.0));
  }
  EXPECT_EQ(at48.combLength(0, 0), 1214);
  for (int i = 0; i < FxReverb::kAllpasses; ++i) {
    EXPECT_EQ(at44.allpassLength(0, i), FxReverb::kAllpassTuning[i]);
    EXPECT_EQ(at44.allpassLength(1, i), FxReverb::kAllpassTuning[i] + 23);
  }
  FxReverb tiny;
  tiny.setSampleRate(10.0);
  EXPECT_EQ(tiny.allpassLength(0, 3), 1);  // never shorter than one sample
}

// The textbook network, each line with its own index: eight combs with a damped store into
// four series all-passes per channel, mixed at the default gains.
struct PlainReverb {
  std::vector<float> line[2][12];
  size_t at[2][12] = {};
  float store[2][8] = {};
  float room = 0.84f, damp = 0.2f;

  explicit PlainReverb(const FxReverb& shape) {
    for (int ch = 0; ch < 2; ++ch) {
      for (int i = 0; i < 8; ++i) line[ch][i].assign(shape.combLength(ch, i), 0.0f);
      for (int i = 0; i < 4; ++i) line[ch][8 + i].assign(shape.allpassLength(ch, i), 0.0f);
    }
  }
  float tap(int ch, int i, float value) {  // the oldest sample out, value in
    const float out = line[ch][i][at[ch][i]];
    line[ch][i][at[ch][i]] = value;
    if (++at[ch][i] == line[ch][i].size()) at[ch][i] = 0;
    return out;
  }
  void process(float& L, float& R) {
    const float x = (L + R) * 0.015f;
    float out[2];
    for (int ch = 0; ch < 2; ++ch) {
      float sum = 0.0f;
      for (int i = 0; i < 8; ++i) {
        const float y = line[ch][i][at[ch][i]];
        store[ch][i] = y * (1.0f - damp) + store[ch][i] * damp;
        tap(ch, i, store[ch][i] * room + x);
        sum += y;
      }
      for (int i = 8; i < 12; ++i) {
        const float b = line[ch][i][at[ch][i]];
        tap(ch, i, sum + 0.5f * b);
        sum = b - sum;
      }
      out[ch] = sum;
    }
    L = L * 0.0f + out[0] * 1.05f + out[1] * 0.0f;
    R = R * 0.0f + out[1] * 1.05f + out[0] * 0.0f;
  }
};

// However the lines' lengths fall (a rate that makes some of them a single sample included),
// each moves on and wraps on its own as the plain network's does, bit for bit, and a copy
// taken midway runs on with lines of its own.
TEST(FxReverb, EveryLineWrapsAsAPlainPerLineIndexWould) {
  for (const double fs : {10.0, 3000.0, 44100.0, 96000.0}) {
    FxReverb rv;
    rv.setSampleRate(fs);
    PlainReverb plain(rv);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::optional<FxReverb> copy;
    for (int n = 0; n < 20000; ++n) {
      float l = u(rng), r = u(rng), pl = l, pr = r;
      rv.process(&l, &r, 1);
      plain.process(pl, pr);
      ASSERT_EQ(bits(l), bits(pl)) << fs << " " << n;
      ASSERT_EQ(bits(r), bits(pr)) << fs << " " << n;
      if (n == 7001) copy = rv;
      if (copy) {
        float cl = u(rng), cr = cl;
        copy->process(&cl, &cr, 1);  // fed differently, it must not disturb the original
      }
    }
  }
}

// The reverb's first sound is the pre-delay plus the shortest comb (1214 samples at 48 kHz)
// after the input: 3 ms at size 0, 38 ms at size 1.
TEST(FxStage, PreDelayRunsFrom3To38Milliseconds) {
  for (const auto& [size, ms] : {std::pair{0.0f, 3.0}, std::pair{1.0f, 38.0}}) {
    FxStage fx;
    fx.prepare(48000.0);
    FxValues v = fxValues(1.0f, 0.0f, 0.0f);
    v.size = size;
    const std::vector<float> x = impulse(6000);
    const Pair out = run(fx, x, x, v, kFxListenReverb);
    EXPECT_DOUBLE_EQ(fx.preDelaySamples(size), ms * 48.0);
    EXPECT_EQ(firstNonZero(out.l), static_cast<size_t>(ms * 48.0) + 1214) << size;
  }
}

// Full reverb on an impulse: a tail whose energy falls from one 100 ms stretch to the next
// for more than a second, without running out.
TEST(FxStage, ReverbTailDecaysSmoothlyForOverASecond) {
  const double fs = 48000.0;
  FxStage fx;
  fx.prepare(fs);
  FxValues v = fxValues(1.0f, 0.0f, 0.0f);
  v.decay = 1.0f;  // longest decay
  const std::vector<float> x = impulse(static_cast<size_t>(1.6 * fs), 100);
  const Pair out = run(fx, x, x, v, kFxListenReverb);
  std::vector<double> energy;
  for (size_t start = 4800; start + 4800 <= out.l.size(); start += 4800) {
    double e = 0.0;
    for (size_t n = start; n < start + 4800; ++n) e += double(out.l[n]) * out.l[n];
    energy.push_back(e);
  }
  for (size_t k = 1; k < energy.size(); ++k) {
    EXPECT_LT(energy[k], energy[k - 1]) << k;
    EXPECT_GT(energy[k], energy[k - 1] * 0.3) << k;  // no sudden drop
  }
  EXPECT_GT(energy.back(), 1e-6 * energy.front());
}

TEST(FxReverb, RoomAndDampingGlideLinearlyOver10Milliseconds) {
  FxReverb rv;
  rv.setSampleRate(44100.0);
  rv.setTargets(0.9f, 0.1f);
  ASSERT_EQ(rv.room().left, 441);
  float l = 0.0f, r = 0.0f;
  for (int k = 0; k < 440; ++k) rv.process(&l, &r, 1);
  EXPECT_NEAR(rv.room().current, 0.9f - (0.9f - 0.84f) / 441, 1e-4f);
  rv.process(&l, &r, 1);
  EXPECT_EQ(rv.room().current, 0.9f);  // lands exactly
  EXPECT_EQ(rv.damping().current, 0.1f);
  rv.setTargets(0.9f, 0.1f);  // unchanged targets start no ramp
  EXPECT_EQ(rv.room().left, 0);
}

TEST(FxStage, TheWidenersOwnPartIsSilentAtStereoAmountZero) {
  FxStage fx;
  fx.prepare(48000.0);
  std::vector<float> l(6000), r(6000);
  for (size_t n = 0; n < l.size(); ++n) l[n] = std::sin(0.01f * n), r[n] = std::cos(0.013f * n);
  const Pair silent = run(fx, l, r, fxValues(0.0f, 0.0f, 0.0f), kFxListenStereo);
  for (size_t n = 0; n < l.size(); ++n) ASSERT_EQ(silent.l[n], 0.0f) << n;
  const Pair side = run(fx, l, r, fxValues(0.0f, 1.0f, 0.0f), kFxListenStereo);
  // Widened minus unwidened: the side signal goes to the two channels with opposite signs.
  double peak = 0.0;
  for (size_t n = 2000; n < l.size(); ++n) {
    ASSERT_NEAR(side.l[n], -side.r[n], 1e-6f) << n;
    peak = std::max(peak, double(std::fabs(side.l[n])));
  }
  EXPECT_GT(peak, 0.01);
}

// Delay at full amount, time 0 (40 ms) and the brightest loop: echoes that start at exactly
// 1920-sample steps (the first one peaks there; the loop's low-pass smears the later ones),
// each the last one times feedback x 0.72.
TEST(FxStage, DelayEchoesAtItsTimeWithItsLoopGain) {
  const double fs = 48000.0;
  for (float feedback : {0.5f, 1.0f}) {
    SCOPED_TRACE(feedback);
    FxStage fx;
    fx.prepare(fs);
    FxValues v = fxValues(0.0f, 0.0f, 1.0f);
    v.time = 0.0f;
    v.feedback = feedback;
    v.delayTone = 1.0f;
    const size_t at = 24000;  // the delay time has settled by then
    const std::vector<float> x = impulse(at + 5 * 1920 + 100, at);
    const Pair out = run(fx, x, x, v, kFxListenDelay);
    EXPECT_NEAR(fx.delayTime(), 1920.0f, 0.1f);
    double previous = 0.0;
    for (int echo = 1; echo <= 4; ++echo) {
      const size_t from = at + echo * 1920 - 10, to = from + 1920;
      size_t peak = from;
      double sum = 0.0;
      for (size_t n = from; n < to; ++n) {
        sum += out.l[n];
        if (std::fabs(out.l[n]) > std::fabs(out.l[peak])) peak = n;
      }
      EXPECT_EQ(out.l[at + echo * 1920 - 1], 0.0f) << "echo " << echo;
      EXPECT_NE(out.l[at + echo * 1920], 0.0f) << "echo " << echo;
      if (echo == 1) {
        EXPECT_EQ(peak, at + 1920);
      }
      if (echo == 1) {
        EXPECT_NEAR(sum, 0.7, 1e-3);  // 0.7 x amount, the loop filter's gain at 0 Hz is 1
      } else {
        EXPECT_NEAR(sum / previous, feedback * 0.72, 1e-3) << "echo " << echo;
      }
      previous = sum;
    }
  }
}

TEST(FxStage, FullFeedbackStillDiesAway) {
  FxStage fx;
  fx.prepare(44100.0);
  FxValues v = fxValues(0.0f, 0.0f, 1.0f);
  v.time = 0.0f;
  v.feedback = 1.0f;
  v.delayTone = 1.0f;
  const std::vector<float> x = impulse(3 * 44100, 100);
  const Pair out = run(fx, x, x, v);
  double late = 0.0;
  for (size_t n = out.l.size() - 4410; n < out.l.size(); ++n) late = std::max(late, double(std::fabs(out.l[n])));
  EXPECT_LT(late, 1e-6);
  EXPECT_LT(fx.delayFeedback(), 0.73f);
}

TEST(FractionalRead, InterpolatesAndNeverLeavesTheLine) {
  const std::vector<float> line = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FLOAT_EQ(dsp::readFractional(line, 2.25), 3.25f);
  EXPECT_FLOAT_EQ(dsp::readFractional(line, 7.5), 4.5f);   // wraps to the first entry
  EXPECT_FLOAT_EQ(dsp::readFractional(line, -0.5), 4.5f);  // counts from the end
  // Just under the size: the whole part rounds up to the size and is taken modulo it.
  EXPECT_FLOAT_EQ(dsp::readFractional(line, -1e-18), 1.0f);
  EXPECT_FLOAT_EQ(dsp::readFractional(line, std::nextafter(8.0, 0.0)), 1.0f);
}

TEST(FxStage, ANonFiniteSampleSilencesTheLines) {
  FxStage fx;
  fx.prepare(48000.0);
  const FxValues v = fxValues(1.0f, 1.0f, 1.0f);
  std::vector<float> x(20000);
  for (size_t n = 0; n < x.size(); ++n) x[n] = std::sin(0.02f * n);
  x[10000] = std::numeric_limits<float>::infinity();
  const Pair out = run(fx, x, x, v);
  for (size_t n = 10001; n < x.size(); ++n) ASSERT_TRUE(std::isfinite(out.l[n])) << n;
  EXPECT_NEAR(out.l[10001], x[10001], 1e-3f);  // at rest: the amounts start again from 0
}

// The block form runs the reverb over runs of samples (in stretches cut where a line wraps) and
// the rest sample by sample; each case must give the one-sample form's bits: every effect on,
// at 8 kHz (lines and the pre-delay shorter than a run), each listen selector, non-finite
// samples inside blocks, and effects switched off until the reverb and delay rest and on
// again.
TEST(FxStage, EveryBlockGivesTheOneSampleFormsBits) {
  const os::ScopedDenormalFlush flush;  // as on the audio thread: the tails die away to zero
  FxValues quick = fxValues(0.8f, 0.6f, 0.5f);
  quick.decay = 0.0f;
  quick.time = 0.0f;
  const struct {
    const char* name;
    double fs;
    FxListen listen;
    FxValues on;
    double seconds;
    size_t offFrom, offTo;  // fx_on off for these samples
  } cases[] = {
      {"every effect", 44100.0, kFxListenOff, fxValues(0.8f, 0.6f, 0.5f), 1.0, 0, 0},
      {"at 8 kHz", 8000.0, kFxListenOff, fxValues(1.0f, 1.0f, 1.0f), 2.0, 0, 0},
      {"reverb heard", 48000.0, kFxListenReverb, fxValues(0.8f, 0.6f, 0.5f), 0.5, 0, 0},
      {"widener heard", 48000.0, kFxListenStereo, fxValues(0.8f, 0.6f, 0.5f), 0.5, 0, 0},
      {"resting and waking", 16000.0, kFxListenOff, quick, 15.0, 4000, 14 * 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = static_cast<size_t>(c.seconds * c.fs);
    test::FourLanes x = test::programme(n, c.fs, 21);
    for (size_t i = c.offFrom; i < c.offTo; ++i) x.lane[0][i] = x.lane[1][i] = 0.0f;
    x.lane[0][3001] = std::numeric_limits<float>::infinity();
    x.lane[1][n - 777] = std::numeric_limits<float>::quiet_NaN();
    FxStage one, many;
    one.prepare(c.fs);
    many.prepare(c.fs);
    FxValues off = c.on;
    off.fxOn = false;
    // The values of the block that starts at a sample: the switch moves at block starts only.
    const auto valuesFrom = [&](size_t start) -> const FxValues& {
      return start >= c.offFrom && start < c.offTo ? off : c.on;
    };
    size_t at = 0, oneStart = 0, manyStart = 0;
    int lastBlock = -1;
    bool rested = false;
    test::expectBlocksGiveTheSampleBits(
        x,
        [&](int b, float& L, float& R, float&, float&) {
          if (b != lastBlock) {
            oneStart = at;
            one.setupBlock(valuesFrom(oneStart));
          }
          lastBlock = b;
          one.process(L, R, valuesFrom(oneStart), c.listen);
          rested |= at > c.offFrom && at < c.offTo && one.reverbResting() && one.delayResting();
          ++at;
        },
        [&](int, float* L, float* R, float*, float*, int k) {
          many.setupBlock(valuesFrom(manyStart));
          many.process(L, R, k, valuesFrom(manyStart), c.listen);
          manyStart += static_cast<size_t>(k);
        });
    EXPECT_EQ(rested, c.offTo > 0);
  }
}

}  // namespace
}  // namespace sorvex
