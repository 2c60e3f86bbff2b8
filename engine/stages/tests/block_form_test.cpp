// The array forms of the repair and tone stages against their one-sample forms: two instances
// fed the same signal and the same schedule of controls, one sample by sample, the other in runs
// of 1 to 100 samples, must give the same bits in the working pair, the reference pair and the
// listen pair, and record the same number of calls. The schedule switches the stage on and off
// (so that it comes to rest and wakes within and across runs), moves its amount, listens, and
// meets a non-finite sample, so that every path of the array forms and every hand-over between
// them is crossed. De-hum and de-breath, whose array forms are cut at their decision counts,
// also go through a table of cases with runs around those counts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/stages/sample_repair.h"
#include "engine/stages/tests/block_form_check.h"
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

// De-hum and de-breath decide at fixed counts: de-hum at the end of every 200 ms window,
// de-breath every 160 samples of its 16 kHz history. Their array forms cut a run at those
// counts, so runs are taken that end just before, on and just after them, as well as the
// chain's chunks and runs longer than a window.
constexpr int kDetectorRuns[] = {1, 64, 479, 480, 481, 13, 160, 3, 1000, 2, 9601, 37, 3199, 64};

// Voiced stretches (six harmonics of 140 Hz) and breath-like hiss in turn, 350 ms each, with no
// hum, a strong 50 Hz hum and a strong 60 Hz hum in turn every 0.9 s, so that de-breath finds
// breaths and de-hum's detections change at many window ends; NaNs at the given seconds, and
// from `overloadFrom` on (if not negative) 0.6 s of a 50 Hz square wave at the largest float,
// whose hum, listened to, and whose steps through de-breath's low-pass overflow.
test::FourLanes humAndBreaths(double fs, double seconds, std::span<const double> nanAt,
                              double overloadFrom) {
  const size_t n = static_cast<size_t>(seconds * fs);
  test::FourLanes x(n);
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 0.01f);
  float hissL = 0.0f, hissR = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const bool voiced = static_cast<int>(t / 0.35) % 2 == 0;
    double voice = 0.0;
    for (int h = 1; voiced && h <= 6; ++h) voice += 0.1 / h * std::sin(2.0 * test::kPi * 140.0 * h * t);
    hissL += 0.3f * (g(rng) - hissL);
    hissR += 0.3f * (g(rng) - hissR);
    const int humKind = static_cast<int>(t / 0.9) % 3;  // none, 50 Hz, 60 Hz
    const double mains = humKind == 1 ? 50.0 : 60.0;
    const double hum = humKind == 0 ? 0.0
                                    : 0.06 * (std::sin(2.0 * test::kPi * mains * t) +
                                              0.5 * std::sin(2.0 * test::kPi * 2.0 * mains * t));
    x.lane[0][i] = static_cast<float>(voice + hum) + (voiced ? 0.0f : hissL);
    x.lane[1][i] = static_cast<float>(0.7 * voice - hum) + (voiced ? 0.0f : hissR);
    if (overloadFrom >= 0.0 && t >= overloadFrom && t < overloadFrom + 0.6) {
      x.lane[0][i] = std::fmod(t, 0.02) < 0.01 ? std::numeric_limits<float>::max()
                                               : -std::numeric_limits<float>::max();
      x.lane[1][i] = -x.lane[0][i];
    }
  }
  for (double at : nanAt) x.lane[static_cast<size_t>(at) % 2][static_cast<size_t>(at * fs)] = std::nanf("");
  return x;
}

// One case: a rate, a length, the control from the time a block starts, NaNs and overloads.
struct DetectorCase {
  const char* name;
  double fs;
  double seconds;
  StageControl (*control)(int block, double t);
  std::vector<double> nanAt;
  double overloadFrom;  // negative: none
  bool rests;           // whether de-hum comes to rest (its weights fade out in about 4 s)
};

const DetectorCase kDetectorCases[] = {
    {"on, the amount moving every block", 48000.0, 3.0,
     [](int b, double) { return StageControl{true, 0.5f + 0.5f * std::sin(0.1f * b), false}; },
     {},
     -1.0,
     false},
    {"listening, amounts past both ends", 44100.0, 3.0,
     [](int b, double) { return StageControl{true, b % 3 == 0 ? 1.4f : b % 3 == 1 ? -0.3f : 0.6f, true}; },
     {},
     -1.0,
     false},
    {"off until at rest, listening at rest, on again", 16000.0, 8.5,
     [](int, double t) { return StageControl{t < 2.0 || t >= 7.0, 0.8f, t >= 6.0 && t < 7.5}; },
     {},
     -1.0,
     true},
    {"NaNs met on, fading out, at rest and on again", 96000.0, 8.0,
     [](int b, double t) { return StageControl{t < 1.6 || t >= 6.8, b % 2 ? 1.0f : 0.9f, false}; },
     {1.0, 2.3, 6.5, 7.4},
     -1.0,
     true},
    {"overflowing inside a run while listening, then on", 48000.0, 2.0,
     [](int, double t) { return StageControl{true, 1.0f, t < 1.4}; },
     {},
     0.7,
     false},
};

// What the decisions look like from outside, and how many samples lie between two of them.
float decisionOf(const DehumStage& st) { return st.detection(0) + 2.0f * st.detection(1); }
float decisionOf(const DebreathStage& st) { return st.targetGain(); }
int decisionPeriod(const DehumStage&, double fs) { return static_cast<int>(0.2 * fs); }
int decisionPeriod(const DebreathStage&, double fs) { return 160 * static_cast<int>(std::lround(fs / 16000.0)); }

// The row through a stage sample by sample and in kDetectorRuns, bit for bit; along the
// one-sample run, every decision that changes while the stage is on falls on a multiple of the
// period after its start or its last NaN (where nothing overflows: an overflow starts the
// stage over too), the decisions do change, de-hum comes to rest where the case says so, and a
// stage that overflowed gives sound again once the overload is over.
template <class Stage>
void expectDetectorCaseMatches(const DetectorCase& row) {
  os::ScopedDenormalFlush denormals;
  const test::FourLanes in = humAndBreaths(row.fs, row.seconds, row.nanAt, row.overloadFrom);
  std::vector<StageControl> controls;  // of every block, from the time it starts
  for (size_t at = 0, b = 0; at < in.size(); at += static_cast<size_t>(kDetectorRuns[b++ % std::size(kDetectorRuns)]))
    controls.push_back(row.control(static_cast<int>(b), static_cast<double>(at) / row.fs));
  Stage one, many;
  one.prepare(row.fs);
  many.prepare(row.fs);
  const int period = decisionPeriod(one, row.fs);
  size_t sample = 0, start = 0;
  int changes = 0;
  bool rested = false, soundAfterOverload = false;
  test::expectBlocksGiveTheSampleBits(
      in,
      [&](int b, float& L, float& R, float&, float&) {
        const StageControl& c = controls[static_cast<size_t>(b)];
        const bool fromRest = one.resting(), finite = std::isfinite(L) && std::isfinite(R);
        const float before = decisionOf(one);
        one.process(L, R, c);
        if (!finite) start = sample;  // the stage starts over with this sample
        if (c.enabled && !fromRest && finite && decisionOf(one) != before) {
          ++changes;
          if (row.overloadFrom < 0.0) {
            EXPECT_EQ((sample + 1 - start) % static_cast<size_t>(period), 0u) << "sample " << sample;
          }
        }
        rested = rested || one.resting();
        const double t = static_cast<double>(sample) / row.fs;
        if (t > row.overloadFrom + 0.7 && (L != 0.0f || R != 0.0f)) soundAfterOverload = true;
        ++sample;
      },
      [&](int b, float* L, float* R, float*, float*, int n) {
        many.process(L, R, n, controls[static_cast<size_t>(b)]);
      },
      kDetectorRuns);
  EXPECT_GE(changes, 2);
  EXPECT_TRUE(soundAfterOverload);
  if constexpr (std::is_same_v<Stage, DehumStage>) {
    EXPECT_EQ(rested, row.rests);
  }
  EXPECT_EQ(one.probe().calls, many.probe().calls);
}

TEST(ArrayForms, DehumAndDebreathRunsGiveTheBitsOfTheirOneSampleForms) {
  for (const DetectorCase& row : kDetectorCases) {
    SCOPED_TRACE(row.name);
    { SCOPED_TRACE("dehum"); expectDetectorCaseMatches<DehumStage>(row); }
    { SCOPED_TRACE("debreath"); expectDetectorCaseMatches<DebreathStage>(row); }
  }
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
