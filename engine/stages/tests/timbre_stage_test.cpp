// The timbre stage: its latency and silent start, the exact dry path, the glides of shift and
// wet weight, the wet path lined up with the dry one, reset, recovery from a non-finite sample,
// and idling while switched off.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/dsp/frame_delay.h"
#include "engine/dsp/tests/shifter_driver.h"
#include "engine/stages/timbre_stage.h"
#include "platform/os/alloc_counter.h"
#include "platform/os/denormals.h"

namespace sorvex {
namespace {

using dsp::ChainFrame;

// Distinct values on all four lanes: a voiced left, a different right, and references.
ChainFrame frameAt(size_t k) {
  const float t = static_cast<float>(k);
  return {0.3f * std::sin(0.0262f * t) + 0.1f * std::sin(0.31f * t),
          -0.2f * std::cos(0.0171f * t) + 0.05f * std::sin(0.77f * t),
          0.5f * std::sin(0.007f * t + 1.0f), 1.0f / (3.0f + t)};
}

struct Output {
  std::vector<ChainFrame> pair;  // l, r: the stage's output; refL, refR: the reference pair
  std::vector<ChainFrame> delayed;  // l, r: the delayed input
};

Output run(TimbreStage& stage, size_t n, const StageControl& c, size_t from = 0) {
  Output o;
  for (size_t k = from; k < from + n; ++k) {
    ChainFrame f = frameAt(k);
    stage.process(f.l, f.r, f.refL, f.refR, c);
    o.pair.push_back(f);
    o.delayed.push_back({stage.delayedL(), stage.delayedR(), 0.0f, 0.0f});
  }
  return o;
}

TEST(TimbreStage, DelaysBothPairsByItsLatencyAndStartsSilent) {
  const struct {
    double fs;
    int latency;
  } cases[] = {{44100.0, 6743}, {48000.0, 7328}};
  TimbreStage stage;
  for (const auto& c : cases) {
    for (bool enabled : {false, true}) {
      SCOPED_TRACE(std::to_string(c.fs) + (enabled ? " enabled at 0" : " disabled"));
      stage.prepare(c.fs);
      ASSERT_EQ(stage.latency(), c.latency);
      EXPECT_EQ(stage.smoothedShift(), 0.0f);
      EXPECT_EQ(stage.smoothedMix(), 0.0f);
      const size_t D = static_cast<size_t>(c.latency);
      const Output o = run(stage, D + 6000, {enabled, 0.0f, false});
      for (size_t k = 0; k < o.pair.size(); ++k) {
        // With no shift the wet weight stays 0: the output is the delayed input, bit for bit.
        const ChainFrame expected = k >= D ? frameAt(k - D) : ChainFrame{};
        ASSERT_EQ(o.pair[k].l, expected.l) << k;
        ASSERT_EQ(o.pair[k].r, expected.r) << k;
        ASSERT_EQ(o.pair[k].refL, expected.refL) << k;
        ASSERT_EQ(o.pair[k].refR, expected.refR) << k;
        ASSERT_EQ(o.delayed[k].l, expected.l) << k;
        ASSERT_EQ(o.delayed[k].r, expected.r) << k;
      }
    }
    // Left shifted at the end of the loop, so the next rate's prepare starts over from a glide.
    // Coming out of its idle stretch the stage holds the wet weight at 0 for its latency.
    run(stage, static_cast<size_t>(stage.latency()) + 3000, {true, 1.0f, false});
    EXPECT_GT(stage.smoothedMix(), 0.5f);
  }
}

TEST(TimbreStage, ShiftAndWetWeightGlideOverThirtyMilliseconds) {
  const double fs = 48000.0;
  const float c = static_cast<float>(1.0 - std::exp(-1.0 / (0.03 * fs)));
  const struct {
    float value;
    bool enabled;
    float shift, mix;  // settled targets
  } cases[] = {{1.0f, true, 1.0f, 1.0f},     {-1.0f, true, -1.0f, 1.0f},
               {0.001f, true, 0.001f, 0.0f}, {0.25f, false, 0.0f, 0.0f},
               {20.0f, true, 12.0f, 1.0f},   {-20.0f, true, -12.0f, 1.0f}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    TimbreStage stage;
    stage.prepare(fs);
    const int tau = static_cast<int>(0.03 * fs);
    run(stage, static_cast<size_t>(tau), {k.enabled, k.value, false});
    const float reached = 1.0f - std::pow(1.0f - c, static_cast<float>(tau));  // ~ 1 - 1/e
    EXPECT_NEAR(stage.smoothedShift(), k.shift * reached, 1e-3f * std::fabs(k.shift) + 1e-6f);
    EXPECT_NEAR(stage.smoothedMix(), k.mix * reached, 1e-3f);
    run(stage, static_cast<size_t>(20 * tau), {k.enabled, k.value, false}, tau);
    EXPECT_NEAR(stage.smoothedShift(), k.shift, 1e-4f * std::fabs(k.shift) + 1e-6f);
    // In single precision the glide stalls once a step rounds away, some 4e-5 short.
    EXPECT_NEAR(stage.smoothedMix(), k.mix, 1e-4f);
    // The factor of the last shifter run, taken from the glide once per 128 samples.
    EXPECT_NEAR(stage.frequencyFactor(), std::exp2(k.shift / 12.0f), 1e-4f);
  }
}

// At the smallest shift that turns the wet side on, the shifted signal is almost the input
// itself: it must arrive with the dry side, D samples late.
TEST(TimbreStage, TheWetSideLinesUpWithTheDelayedDrySide) {
  TimbreStage stage;
  stage.prepare(48000.0);
  const size_t D = static_cast<size_t>(stage.latency());
  const size_t n = D + 48000;
  const Output o = run(stage, n, {true, 0.002f, false});
  EXPECT_NEAR(stage.smoothedMix(), 1.0f, 1e-4f);
  double err = 0.0, power = 0.0;
  for (size_t k = D + 12000; k < n; ++k) {
    const ChainFrame x = frameAt(k - D);
    err += std::pow(o.pair[k].l - x.l, 2) + std::pow(o.pair[k].r - x.r, 2);
    power += x.l * x.l + x.r * x.r;
  }
  EXPECT_LT(err / power, 1e-4);  // -40 dB; one sample off would be about -10 dB
}

TEST(TimbreStage, ResetGivesTheSameOutputAsAFreshPrepare) {
  TimbreStage fresh, reused;
  fresh.prepare(44100.0);
  reused.prepare(44100.0);
  run(reused, 20000, {true, -1.0f, false});
  reused.reset();
  const Output a = run(fresh, 30000, {true, 1.0f, false});
  const Output b = run(reused, 30000, {true, 1.0f, false});
  for (size_t k = 0; k < a.pair.size(); ++k) {
    ASSERT_EQ(a.pair[k].l, b.pair[k].l) << k;
    ASSERT_EQ(a.pair[k].r, b.pair[k].r) << k;
    ASSERT_EQ(a.pair[k].refL, b.pair[k].refL) << k;
  }
}

// A NaN or an infinity entering the stage leaves every later hop of the shifter non-finite
// unless the stage starts over; the output must be finite again within its latency plus one
// block, wet or dry.
TEST(TimbreStage, RecoversFromANonFiniteSample) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::infinity()}) {
    for (float value : {1.0f, 0.0f}) {
      SCOPED_TRACE(std::to_string(bad) + " at value " + std::to_string(value));
      TimbreStage stage;
      stage.prepare(48000.0);
      const size_t D = static_cast<size_t>(stage.latency());
      const StageControl c{true, value, false};
      run(stage, 20000, c);
      float l = bad, r = 0.1f, refL = 0.0f, refR = 0.0f;
      stage.process(l, r, refL, refR, c);
      const Output o = run(stage, D + 40000, c, 20001);
      for (size_t k = D + TimbreStage::kBlock; k < o.pair.size(); ++k) {
        ASSERT_TRUE(std::isfinite(o.pair[k].l) && std::isfinite(o.pair[k].r)) << k;
        ASSERT_TRUE(std::isfinite(o.pair[k].refL)) << k;
      }
      // And it carries sound again.
      float peak = 0.0f;
      for (size_t k = o.pair.size() - 5000; k < o.pair.size(); ++k) {
        peak = std::max(peak, std::fabs(o.pair[k].l));
      }
      EXPECT_GT(peak, 0.1f);
    }
  }
}

// On for a quarter of a second, off for 2.75 s, on again for two, against the same stage left
// on throughout, with denormals flushed as on the audio thread. Once its wet weight has come to
// rest the switched-off stage idles and gives the delayed input bit for bit; switched on again
// it gives the delayed input until the restarted shifter's output holds nothing from before the
// restart, then fades in from 0. At the smallest shift that turns the wet side on, the shifted
// signal is almost the input, so a part frame or a left-over from before the idle stretch in
// the fade would show as a difference from the delayed input; at a semitone the restarted
// shifter comes to give what the one that ran on gives.
TEST(TimbreStage, SwitchedOffItIdlesAndComesBackWithoutAPartFrame) {
  const struct {
    float value;
    double fadeDb;     // bound on (output - delayed input) over the fade (0: none)
    double settledDb;  // bound on (output - stage left on) over the last 0.5 s
  } cases[] = {{0.002f, -50.0, -100.0}, {1.0f, 0.0, -100.0}};
  const double fs = 48000.0;
  const float c = static_cast<float>(1.0 - std::exp(-1.0 / (0.03 * fs)));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value);
    TimbreStage stage, steady;
    stage.prepare(fs);
    steady.prepare(fs);
    const size_t D = static_cast<size_t>(stage.latency());
    const size_t on1 = static_cast<size_t>(0.25 * fs), back = on1 + static_cast<size_t>(2.75 * fs);
    const size_t n = back + static_cast<size_t>(2.0 * fs);
    const StageControl enabled{true, row.value, false}, disabled{false, row.value, false};
    size_t idleFrom = 0, holdEnd = 0;
    double fadeErr = 0.0, fadePower = 0.0, diff = 0.0, power = 0.0;
    os::ScopedDenormalFlush flush;
    test::AllocationCounter allocations;
    for (size_t k = 0; k < n; ++k) {
      const bool isOn = k < on1 || k >= back;
      ChainFrame f = frameAt(k), g = frameAt(k);
      stage.process(f.l, f.r, f.refL, f.refR, isOn ? enabled : disabled);
      steady.process(g.l, g.r, g.refL, g.refR, enabled);
      const ChainFrame x = k >= D ? frameAt(k - D) : ChainFrame{};
      ASSERT_EQ(f.refL, x.refL) << k;
      ASSERT_EQ(stage.delayedL(), x.l) << k;
      if (!isOn) {
        if (idleFrom == 0 && stage.idle()) idleFrom = k;
        if (idleFrom != 0) {
          ASSERT_TRUE(stage.idle()) << k;
          ASSERT_EQ(f.l, x.l) << k;
          ASSERT_EQ(f.r, x.r) << k;
        }
        continue;
      }
      if (k < on1) continue;
      if (holdEnd == 0 && stage.smoothedMix() > 0.0f) {
        holdEnd = k;
        EXPECT_EQ(stage.smoothedMix(), c) << k;  // the first step of the fade from 0
      }
      if (holdEnd == 0) {
        ASSERT_EQ(f.l, x.l) << k;
        ASSERT_EQ(f.r, x.r) << k;
      } else if (k < holdEnd + static_cast<size_t>(0.2 * fs)) {
        fadeErr += std::pow(f.l - x.l, 2) + std::pow(f.r - x.r, 2);
        fadePower += x.l * x.l + x.r * x.r;
      }
      if (k >= n - static_cast<size_t>(0.5 * fs)) {
        diff += std::pow(f.l - g.l, 2) + std::pow(f.r - g.r, 2);
        power += g.l * g.l + g.r * g.r;
      }
    }
    EXPECT_EQ(allocations.count(), 0u);
    ASSERT_NE(idleFrom, 0u) << "never idled";
    EXPECT_LT(idleFrom - on1, static_cast<size_t>(2.6 * fs));
    // The shifter restarts at the end of the 128-sample block in which the stage was switched
    // on; its output is whole once the shifter's latency has passed after that.
    const size_t blockEnd = back + TimbreStage::kBlock - 1 - back % TimbreStage::kBlock;
    EXPECT_EQ(holdEnd, blockEnd + 1 + (D - TimbreStage::kBlock));
    if (row.fadeDb < 0.0) {
      EXPECT_LT(10.0 * std::log10(fadeErr / fadePower), row.fadeDb);
    }
    EXPECT_LT(10.0 * std::log10(diff / power + 1e-30), row.settledDb);
  }
}

// A shift of a semitone either way keeps the level (within 0.5 dB, on a voiced signal and on
// noise) and moves the formant with it: the power centroid of a voiced signal's partials rises
// at +1 and falls at -1.
TEST(TimbreStage, AShiftKeepsTheLevelAndMovesTheFormantItsWay) {
  const double fs = 48000.0;
  const size_t n = 32768;
  const dsp::test::Channels voiced = dsp::test::voicedPair(n, fs);
  dsp::test::Channels noise(2, std::vector<float>(n));
  uint32_t seed = 7;
  for (auto& channel : noise) {
    for (float& v : channel) {
      seed = seed * 1664525u + 1013904223u;
      v = 0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
  }
  // The left output from the latency on.
  auto render = [&](const dsp::test::Channels& x, float value) {
    TimbreStage stage;
    stage.prepare(fs);
    std::vector<float> out;
    for (size_t k = 0; k < n; ++k) {
      float L = x[0][k], R = x[1][k], refL = 0.0f, refR = 0.0f;
      stage.process(L, R, refL, refR, StageControl{true, value, false});
      if (k >= static_cast<size_t>(stage.latency()) + 4800) out.push_back(L);
    }
    return out;
  };
  auto levelDb = [](const std::vector<float>& y) {
    double sum = 0.0;
    for (float v : y) sum += static_cast<double>(v) * v;
    return 10.0 * std::log10(sum / static_cast<double>(y.size()));
  };
  auto centroid = [&](const std::vector<float>& y) {
    double weighted = 0.0, total = 0.0;
    for (int h = 1; h <= 40; ++h) {
      double re = 0.0, im = 0.0;
      for (size_t k = 0; k < y.size(); ++k) {
        const double ph = 2.0 * M_PI * 200.0 * h * static_cast<double>(k) / fs;
        re += y[k] * std::cos(ph);
        im += y[k] * std::sin(ph);
      }
      weighted += 200.0 * h * (re * re + im * im);
      total += re * re + im * im;
    }
    return weighted / total;
  };
  const std::vector<float> voicedDry = render(voiced, 0.0f), noiseDry = render(noise, 0.0f);
  const double dryCentroid = centroid(voicedDry);
  for (const float value : {1.0f, -1.0f}) {
    SCOPED_TRACE(value);
    const std::vector<float> shifted = render(voiced, value);
    EXPECT_NEAR(levelDb(shifted), levelDb(voicedDry), 0.5);
    EXPECT_NEAR(levelDb(render(noise, value)), levelDb(noiseDry), 0.5);
    const double ratio = centroid(shifted) / dryCentroid;
    if (value > 0.0f) {
      EXPECT_GT(ratio, 1.002);
    } else {
      EXPECT_LT(ratio, 0.998);
    }
  }
}

// The block form against one call per sample, to the bit, over calls of many lengths (inside
// a block, ending one, spanning several) with the control changing between calls: on, off long
// enough to idle, on again at another value, a NaN that resets the stage, a value that turns
// the wet side off. Also at a rate too low for the shifter.
TEST(TimbreStage, TheBlockFormGivesTheBitsOfOneCallPerSample) {
  const int lengths[] = {1, 37, 128, 1000, 511, 7, 256};
  os::ScopedDenormalFlush flush;
  for (double fs : {20.0, 44100.0, 48000.0}) {
    SCOPED_TRACE(fs);
    TimbreStage block, single;
    block.prepare(fs);
    single.prepare(fs);
    const auto at = [fs](double seconds) { return static_cast<size_t>(seconds * fs); };
    const size_t n = std::max<size_t>(at(3.8), 400), nanAt = at(3.3);
    const auto control = [&](size_t k) -> StageControl {
      if (k < at(0.25)) return {true, 1.0f, false};
      if (k < at(3.0)) return {false, 1.0f, false};
      if (k < at(3.6)) return {true, -0.5f, false};
      return {true, 0.0005f, false};
    };
    const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
    std::vector<float> L, R, refL, refR, dryL, dryR;
    bool idled = false;
    for (size_t k = 0, call = 0; k < n; ++call) {
      const size_t count = std::min<size_t>(lengths[call % std::size(lengths)], n - k);
      const StageControl c = control(k);
      L.clear(), R.clear(), refL.clear(), refR.clear();
      for (size_t i = k; i < k + count; ++i) {
        const ChainFrame f = frameAt(i);
        L.push_back(i == nanAt ? std::numeric_limits<float>::quiet_NaN() : f.l);
        R.push_back(f.r), refL.push_back(f.refL), refR.push_back(f.refR);
      }
      dryL.assign(count, -1.0f);
      dryR.assign(count, -1.0f);
      block.process(L.data(), R.data(), refL.data(), refR.data(), dryL.data(), dryR.data(),
                    static_cast<int>(count), c);
      for (size_t i = 0; i < count; ++i) {
        ChainFrame f = frameAt(k + i);
        if (k + i == nanAt) f.l = std::numeric_limits<float>::quiet_NaN();
        single.process(f.l, f.r, f.refL, f.refR, c);
        ASSERT_EQ(bits(L[i]), bits(f.l)) << k + i;
        ASSERT_EQ(bits(R[i]), bits(f.r)) << k + i;
        ASSERT_EQ(bits(refL[i]), bits(f.refL)) << k + i;
        ASSERT_EQ(bits(refR[i]), bits(f.refR)) << k + i;
        ASSERT_EQ(bits(dryL[i]), bits(single.delayedL())) << k + i;
        ASSERT_EQ(bits(dryR[i]), bits(single.delayedR())) << k + i;
      }
      ASSERT_EQ(block.delayedL(), single.delayedL()) << k;
      ASSERT_EQ(block.smoothedShift(), single.smoothedShift()) << k;
      ASSERT_EQ(block.smoothedMix(), single.smoothedMix()) << k;
      ASSERT_EQ(block.idle(), single.idle()) << k;
      idled = idled || block.idle();
      k += count;
    }
    EXPECT_EQ(block.probe().calls, single.probe().calls);
    EXPECT_EQ(block.probe().enabledCalls, single.probe().enabledCalls);
    if (block.latency() > 0) {
      EXPECT_TRUE(idled);
    }
  }
}

TEST(TimbreStage, ARateTooLowForAHopPassesThrough) {
  TimbreStage stage;
  stage.prepare(20.0);
  EXPECT_EQ(stage.latency(), 0);
  ChainFrame f = frameAt(5);
  const ChainFrame in = f;
  stage.process(f.l, f.r, f.refL, f.refR, {true, 1.0f, false});
  EXPECT_EQ(f.l, in.l);
  EXPECT_EQ(f.refR, in.refR);
  EXPECT_EQ(stage.delayedL(), in.l);
}

}  // namespace
}  // namespace sorvex
