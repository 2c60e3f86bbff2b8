// The array forms of the repair and tone stages against their one-sample forms: two instances
// fed the same signal and the same schedule of controls, one sample by sample, the other in runs
// of 1 to 100 samples, must give the same bits in the working pair, the reference pair and the
// listen pair, and record the same number of calls. The schedule switches the stage on and off
// (so that it comes to rest and wakes within and across runs), moves its amount, listens, and
// meets a non-finite sample, so that every path of the array forms and every hand-over between
// them is crossed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/stages/sample_repair.h"
#include "engine/stages/tests/repair_signals.h"
#include "engine/stages/tone_shaping.h"
#include "platform/os/denormals.h"

namespace sorvex {
namespace {

constexpr double kFs = 48000.0;
constexpr int kRuns[] = {1, 5, 31, 32, 33, 64, 100, 7, 64, 2};

// A stretch of the schedule: its length and the control of every sample in it.
struct Step {
  int length;
  bool enabled;
  float amount;
  bool listen;
};

std::vector<Step> schedule() {
  std::vector<Step> steps;
  const float amounts[] = {0.8f, 0.3f, 1.0f, 0.55f};
  for (int i = 0; i < 24; ++i) {
    // On for a while, off for a short while or long enough for every effect to fade out
    // exactly (de-hum's weights take about 4 s) and the stage to rest, on again.
    const bool enabled = (i % 8) < 5;
    const int length = enabled ? 3000 + 977 * (i % 3) : (i % 8 == 7 ? 240000 : 9000);
    steps.push_back({length, enabled, amounts[(i + i / 8) % 4], i % 6 == 4});
  }
  return steps;
}

// Low noise with tone bursts, a 50 Hz hum, clicks, clipped tops and sibilant bursts; one NaN.
struct Signal {
  std::vector<float> l, r;
};
Signal signal(size_t n) {
  Signal s{test::noise(n, 0.01f, 7), test::noise(n, 0.01f, 8)};
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kFs;
    const double burst = std::fmod(t, 0.4) < 0.2 ? 0.5 : 0.0;
    const double tone = burst * std::sin(2.0 * test::kPi * 220.0 * t) +
                        0.05 * std::sin(2.0 * test::kPi * 50.0 * t) +
                        (std::fmod(t, 0.7) < 0.1 ? 0.2 * std::sin(2.0 * test::kPi * 7000.0 * t) : 0.0);
    s.l[i] += static_cast<float>(std::fmax(-0.45, std::fmin(0.45, tone)));
    s.r[i] += static_cast<float>(0.7 * tone);
    if (i % 5003 == 100) s.l[i] += 0.6f;
  }
  s.r[n / 2] = std::numeric_limits<float>::quiet_NaN();
  return s;
}

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Output of a run through the stage: working pair, then reference or listen pair.
struct Out {
  std::vector<float> l, r, l2, r2;
};

// Drives the stage through the schedule. Call(stage, L, R, second L, second R, n, step) runs n
// samples from the given positions; blockwise cuts every step into runs of kRuns.
template <class Stage>
bool restingOf(const Stage& st) {
  if constexpr (requires { st.lowResting(); }) {
    return st.lowResting() && st.highResting();
  } else {
    return st.resting();
  }
}

template <class Stage, class Call>
Out drive(const Signal& in, bool blockwise, Call call, uint64_t& calls, bool& rested) {
  os::ScopedDenormalFlush denormals;
  Stage stage;
  stage.prepare(kFs);
  Out o{in.l, in.r, std::vector<float>(in.l.size()), std::vector<float>(in.l.size())};
  for (size_t i = 0; i < in.l.size(); ++i) {  // a distinct reference pair
    o.l2[i] = 0.5f * in.r[i];
    o.r2[i] = -0.25f * in.l[i];
  }
  size_t at = 0;
  int run = 0;
  for (const Step& step : schedule()) {
    for (int done = 0; done < step.length && at < in.l.size();) {
      int n = blockwise ? kRuns[run++ % std::size(kRuns)] : 1;
      n = std::min<int>({n, step.length - done, static_cast<int>(in.l.size() - at)});
      call(stage, &o.l[at], &o.r[at], &o.l2[at], &o.r2[at], n, step);
      rested = rested || restingOf(stage);
      at += static_cast<size_t>(n);
      done += n;
    }
  }
  calls = stage.probe().calls;
  return o;
}

template <class Stage, class Call>
void expectArrayFormMatches(Call call) {
  size_t total = 0;
  for (const Step& s : schedule()) total += static_cast<size_t>(s.length);
  const Signal in = signal(total);
  uint64_t oneCalls = 0, blockCalls = 0;
  bool oneRested = false, blockRested = false;
  const Out one = drive<Stage>(in, false, call, oneCalls, oneRested);
  const Out block = drive<Stage>(in, true, call, blockCalls, blockRested);
  EXPECT_TRUE(oneRested);  // the resting path was taken
  EXPECT_TRUE(sameBits(block.l, one.l));
  EXPECT_TRUE(sameBits(block.r, one.r));
  EXPECT_TRUE(sameBits(block.l2, one.l2));
  EXPECT_TRUE(sameBits(block.r2, one.r2));
  EXPECT_EQ(blockCalls, oneCalls);
  EXPECT_EQ(oneCalls, total);
}

StageControl controlOf(const Step& s) { return {s.enabled, s.amount, s.listen}; }

// Repair stages: the reference pair is theirs where they delay it, untouched otherwise.
template <class Stage>
void expectRepairArrayFormMatches() {
  expectArrayFormMatches<Stage>([](Stage& st, float* L, float* R, float* refL, float* refR, int n,
                                   const Step& step) {
    const StageControl c = controlOf(step);
    if constexpr (Stage::kDelaysReference) {
      if (n == 1) {
        st.process(*L, *R, *refL, *refR, c);
      } else {
        st.process(L, R, refL, refR, n, c);
      }
    } else if (n == 1) {
      st.process(*L, *R, c);
    } else {
      st.process(L, R, n, c);
    }
  });
}

TEST(ArrayForms, RepairStagesGiveTheBitsOfTheirOneSampleForms) {
  { SCOPED_TRACE("declick"); expectRepairArrayFormMatches<DeclickStage>(); }
  { SCOPED_TRACE("debreath"); expectRepairArrayFormMatches<DebreathStage>(); }
  { SCOPED_TRACE("deplosive"); expectRepairArrayFormMatches<DeplosiveStage>(); }
  { SCOPED_TRACE("dehum"); expectRepairArrayFormMatches<DehumStage>(); }
  { SCOPED_TRACE("deess"); expectRepairArrayFormMatches<DeessStage>(); }
  { SCOPED_TRACE("declip"); expectRepairArrayFormMatches<DeclipStage>(); }
}

// The tone stages' settings for a step: the amount picks the gains and corners, a listening step
// listens to one band or cut in turn.
EqSettings eqOf(const Step& s) {
  return {s.enabled, 12.0f * s.amount - 4.0f, -6.0f * s.amount, 3.0f,
          s.listen ? static_cast<int>(s.length % 3) : -1};
}
CutSettings cutsOf(const Step& s) {
  return {s.enabled, s.enabled && s.amount > 0.5f, 40.0f + 300.0f * s.amount,
          3000.0f + 9000.0f * s.amount, s.listen ? static_cast<int>(s.length % 2) : -1};
}

template <class Stage>
const StageProbe& probeOf(const Stage& st) {
  if constexpr (requires { st.lowProbe(); }) {
    return st.lowProbe();
  } else {
    return st.probe();
  }
}

// Eq and cuts keep a probe of their own shape; the listen pair takes the reference pair's place.
template <class Stage, class Settings>
void expectToneArrayFormMatches(Settings (*settingsOf)(const Step&)) {
  struct Probed : Stage {
    const StageProbe& probe() const { return probeOf<Stage>(*this); }
  };
  expectArrayFormMatches<Probed>([settingsOf](Probed& st, float* L, float* R, float* listenL,
                                              float* listenR, int n, const Step& step) {
    const Settings s = settingsOf(step);
    if (n == 1) {
      st.process(*L, *R, s, *listenL, *listenR);
    } else {
      st.process(L, R, n, s, listenL, listenR);
    }
  });
}

TEST(ArrayForms, ToneStagesGiveTheBitsOfTheirOneSampleForms) {
  { SCOPED_TRACE("eq"); expectToneArrayFormMatches<EqStage>(eqOf); }
  { SCOPED_TRACE("cuts"); expectToneArrayFormMatches<CutStage>(cutsOf); }
}

}  // namespace
}  // namespace sorvex
