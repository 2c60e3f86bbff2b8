// Every stage of the chain against bad values: after a NaN, an infinity or a huge sample the
// output is finite again once the stage's latency and one of its frames have passed, and
// reset() returns a used stage to the state it had right after prepare. One row per stage.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/dsp/frame_delay.h"
#include "engine/stages/dynamics_stage.h"
#include "engine/stages/fx_stage.h"
#include "engine/stages/sample_repair.h"
#include "engine/stages/timbre_stage.h"
#include "engine/stages/tone_shaping.h"
#include "engine/stages/true_peak_limiter.h"
#include "engine/stages/wind_dereverb.h"

namespace sorvex {
namespace {

using dsp::ChainFrame;

// One stage behind a uniform face: prepared, reset and driven with its settings fully on.
struct StageRow {
  const char* name;
  int frame;  // samples the stage works in at once (1 for a per-sample stage)
  // These callables hold references to stages inside a Stages object, so a row is usable only
  // while that object exists at the same address.
  std::function<void(double)> prepare;
  std::function<void()> reset;
  std::function<void(ChainFrame&)> process;
  std::function<int()> latency;
};

// Keeps the stage objects alive for the rows that point at them.
struct Stages {
  WindStage wind;
  DereverbStage dereverb;
  DeclickStage declick;
  DebreathStage debreath;
  DeplosiveStage deplosive;
  DehumStage dehum;
  DeessStage deess;
  DeclipStage declip;
  TimbreStage timbre;
  EqStage eq;
  CutStage cut;
  DynamicsStage dynamics;
  FxStage fx;
  TruePeakLimiter limiter;

  // Each call builds a new list over the same member stages, so two lists from one Stages object
  // share state. The order is fixed, which lets the reset test pair rows of two objects by index.
  std::vector<StageRow> rows() {
    const StageControl on{true, 1.0f, false};
    std::vector<StageRow> r;
    // The parameter s refers to a member of Stages, so capturing it by reference holds after
    // rows() returns. The control is a local and has to be copied into the lambda.
    const auto pair = [&](auto& s, const char* name, int frame) {
      r.push_back({name, frame, [&s](double fs) { s.prepare(fs); }, [&s] { s.reset(); },
                   [&s, on](ChainFrame& f) { s.process(f.l, f.r, f.refL, f.refR, on); },
                   [&s] { return s.latency(); }});
    };
    // For stages that take only the main pair. The reference lanes pass through the row untouched,
    // so the checks on them hold trivially here.
    const auto single = [&](auto& s, const char* name) {
      r.push_back({name, 1, [&s](double fs) { s.prepare(fs); }, [&s] { s.reset(); },
                   [&s, on](ChainFrame& f) { s.process(f.l, f.r, on); },
                   [&s] { return s.latency(); }});
    };
    pair(wind, "wind", 2048);
    pair(dereverb, "de-reverb", 2048);
    pair(declick, "de-click", 1);
    single(debreath, "de-breath");
    single(deplosive, "de-plosive");
    single(dehum, "de-hum");
    single(deess, "de-ess");
    pair(declip, "de-clip", 1);
    pair(timbre, "timbre", 128);
    r.push_back({"eq", 1, [this](double fs) { eq.prepare(fs); }, [this] { eq.reset(); },
                 [this](ChainFrame& f) {
                   EqSettings s;
                   s.enabled = true;
                   s.lowDb = 6.0f;
                   s.midDb = -6.0f;
                   s.highDb = 12.0f;
                   // Filled in by the stage's process call at most; the tests judge the row by f
                   // alone.
                   float bandL, bandR;
                   eq.process(f.l, f.r, s, bandL, bandR);
                 },
                 [this] { return eq.latency(); }});
    r.push_back({"cuts", 1, [this](double fs) { cut.prepare(fs); }, [this] { cut.reset(); },
                 [this](ChainFrame& f) {
                   CutSettings s;
                   s.lowEnabled = s.highEnabled = true;
                   s.lowHz = 200.0f;
                   s.highHz = 5000.0f;
                   float cutL, cutR;
                   cut.process(f.l, f.r, s, cutL, cutR);
                 },
                 [this] { return cut.latency(); }});
    r.push_back({"dynamics", 1, [this](double fs) { dynamics.prepare(fs); },
                 [this] { dynamics.reset(); },
                 [this](ChainFrame& f) {
                   DynamicsSettings s;
                   s.gateOn = s.expandOn = s.sidechainOn = s.warmthOn = true;
                   s.limiterRun = true;
                   // This stage receives the reference pair as well, so the bad values reach it
                   // through all four lanes.
                   dynamics.process(f.l, f.r, f.refL, f.refR, s);
                 },
                 [this] { return dynamics.latency(); }});
    r.push_back({"effects", 1, [this](double fs) { fx.prepare(fs); }, [this] { fx.reset(); },
                 [this](ChainFrame& f) {
                   // Twelve values at 0.5 and four switches on, given by position: a field added
                   // to or moved within FxValues shifts what they set.
                   const FxValues v{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,
                                    0.5f, 0.5f, true, true, true, true};
                   fx.process(f.l, f.r, v, kFxListenOff);
                 },
                 [this] { return fx.latency(); }});
    r.push_back({"limiter", 1, [this](double fs) { limiter.prepare(fs); },
                 [this] { limiter.reset(); },
                 [this](ChainFrame& f) {
                   // Set before each sample, so the row does not depend on whether prepare or
                   // reset keeps a ceiling. -3 dB is about 0.71, above the 0.6 that voiceLike can
                   // reach.
                   limiter.setCeiling(-3.0f);
                   limiter.process(f.l, f.r, f.refL, f.refR, StageControl{true, 0.0f, false});
                 },
                 [this] { return limiter.latency(); }});
    return r;
  }
};

ChainFrame voiceLike(int k) {
  // Time is counted at 48000 Hz whatever rate the stage was prepared for. At 44100 Hz the 180 Hz
  // partial is really about 165 Hz, which does no harm where two stages get the same input.
  const float t = static_cast<float>(k) / 48000.0f;
  const float a = 0.4f * std::sin(2.0f * 3.14159265f * 180.0f * t) +
                  0.2f * std::sin(2.0f * 3.14159265f * 2300.0f * t + 0.5f);
  return {a, -0.8f * a, a, -0.8f * a};
}

bool finite(const ChainFrame& f) {
  return std::isfinite(f.l) && std::isfinite(f.r) && std::isfinite(f.refL) &&
         std::isfinite(f.refR);
}

TEST(StageRecovery, OutputIsFiniteAgainAfterTheLatencyAndOneFrame) {
  // 1e30 is finite itself, but its square is beyond the float range, so a stage that computes
  // power can turn it into an infinity.
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 1e30f};
  auto stages = std::make_unique<Stages>();
  for (const StageRow& row : stages->rows()) {
    for (float bad : bads) {
      // A burst of 300 samples covers at least one whole 128-sample timbre block wherever it
      // starts; a single sample spoils just part of one.
      for (int burst : {1, 300}) {
        SCOPED_TRACE(std::string(row.name) + " value " + std::to_string(bad) + " burst " +
                     std::to_string(burst));
        // The same stage object serves all values and bursts, so prepare must also remove what the
        // previous bad values left behind.
        row.prepare(48000.0);
        const int at = 3000;
        // The first sample that must be finite. For timbre, with a latency of 7328 at 48000 Hz, a
        // burst of 1 gives 3000 + 1 + 7328 + 128 = 10457. Earlier output may be anything.
        const int clear = at + burst + row.latency() + row.frame;
        // The 4000 samples after that point would expose a bad value that keeps circulating in a
        // stage's feedback or comes back in a later frame.
        for (int k = 0; k < clear + 4000; ++k) {
          ChainFrame f = voiceLike(k);
          if (k >= at && k < at + burst) f = {bad, bad, bad, bad};
          row.process(f);
          if (k >= clear) {
            ASSERT_TRUE(finite(f)) << "sample " << k;
          }
        }
      }
    }
  }
}

TEST(StageRecovery, ResetReturnsAUsedStageToItsStateAfterPrepare) {
  auto used = std::make_unique<Stages>();
  auto fresh = std::make_unique<Stages>();
  const std::vector<StageRow> usedRows = used->rows();
  const std::vector<StageRow> freshRows = fresh->rows();
  for (size_t i = 0; i < usedRows.size(); ++i) {
    SCOPED_TRACE(usedRows[i].name);
    usedRows[i].prepare(44100.0);
    for (int k = 0; k < 7000; ++k) {
      // The offset of 17 gives the used stage a different history from the comparison run. After
      // the huge sample at 5000 only 1999 more follow, fewer than the 2048-sample delay of the
      // wind stage, so reset() meets a stage still holding it.
      ChainFrame f = k == 5000 ? ChainFrame{1e30f, -1e30f, 1e30f, 1e30f} : voiceLike(k + 17);
      usedRows[i].process(f);
    }
    // Only reset() is called here; another prepare would hide state that reset() leaves behind.
    usedRows[i].reset();
    freshRows[i].prepare(44100.0);
    for (int k = 0; k < 7000; ++k) {
      // Two copies are needed because process overwrites its frame. The comparison that follows
      // has no tolerance, and a NaN on either side fails it.
      ChainFrame a = voiceLike(k), b = voiceLike(k);
      usedRows[i].process(a);
      freshRows[i].process(b);
      ASSERT_TRUE(a.l == b.l && a.r == b.r && a.refL == b.refL && a.refR == b.refR)
          << "sample " << k;
    }
  }
}

}  // namespace
}  // namespace sorvex
