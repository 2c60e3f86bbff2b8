// The tone view's analysis: the settings key, the plot's upper frequency, the response and the
// after spectrum of the private EQ and cut stages, and when the cache recomputes.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>

#include "editor/tone_view.h"
#include "params/param_table.h"
#include "params/settings_snapshot.h"

namespace sorvex {
namespace {

constexpr double kPi = 3.14159265358979323846;
using Series = ToneView::Series;

std::array<double, kParamCount> defaults() {
  std::array<double, kParamCount> v{};
  for (int p = 0; p < kParamCount; ++p) v[p] = kParamTable[p].defaultValue;
  return v;
}

// The ring holds a stereo sine of `hz` at `amplitude` up to sample `count`.
void fillRing(MeterHistory& ring, uint64_t count, double hz, float amplitude, double fs) {
  for (uint64_t n = count > MeterHistory::kSize ? count - MeterHistory::kSize : 0; n < count; ++n) {
    const float s = amplitude * static_cast<float>(std::sin(2.0 * kPi * hz * n / fs));
    ring.timbreL[n % MeterHistory::kSize].store(s);
    ring.timbreR[n % MeterHistory::kSize].store(s);
  }
  ring.sampleCount.store(count);
}

TEST(ToneViewTest, KeyAndUpperFrequency) {
  EXPECT_FLOAT_EQ(toneMaxFrequency(44100.f), 20000.f);  // the 20k line is drawn
  EXPECT_FLOAT_EQ(toneMaxFrequency(32000.f), 15360.f);  // the 20k line is skipped

  auto v = defaults();
  v[kShapeOn] = 1;
  v[kEqLowOn] = 1;
  v[kEqLow] = 9;
  v[kEqMidOn] = 0;
  v[kEqMid] = 5;
  v[kShapeMixOn] = 1;
  v[kShapeMix] = 40;
  const struct {
    int listen;
    float eqListen, cutListen;
  } listens[] = {{kListenOff, -1, -1}, {kListenEqLow, 0, -1}, {kListenEqHigh, 2, -1},
                 {kListenLowCut, -1, 0}, {kListenHighCut, -1, 1}, {kListenTone, -1, -1}};
  for (const auto& c : listens) {
    const ToneKey k = makeToneKey(v.data(), c.listen, 48000);
    EXPECT_EQ(k[0], 48000.f);
    EXPECT_EQ(k[1], 9.f);
    EXPECT_EQ(k[2], 0.f) << "a band that is off counts 0 dB";
    EXPECT_EQ(k[4], 1.f);
    EXPECT_FLOAT_EQ(k[9], 0.4f);
    EXPECT_EQ(k[10], c.eqListen) << c.listen;
    EXPECT_EQ(k[11], c.cutListen) << c.listen;
  }
  v[kShapeMixOn] = 0;
  EXPECT_EQ(makeToneKey(v.data(), kListenOff, 48000)[9], 0.f);
}

struct ToneCase {
  const char* name;
  bool shape, mixOn, lowCut, highCut;
  double low, high, highCutHz;
  int listen;
  // Expected response in dB at three frequencies, +-tolerance.
  float at50, at1k, at10k, tolerance;
};

TEST(ToneViewTest, ResponseAndAfterSpectrumFollowTheSettings) {
  const double fs = 48000;
  const ToneCase cases[] = {
      {"mix off: flat whatever the EQ", true, false, true, true, 12, 12, 1000, kListenOff, 0, 0, 0, 0.01f},
      {"shape off: EQ at 0 dB, cuts inactive", false, true, true, true, 12, 12, 1000, kListenOff, 0, 0, 0, 0.01f},
      {"low shelf +12", true, true, false, false, 12, 0, 12000, kListenOff, 11.5f, 0.3f, 0, 0.6f},
      {"high shelf -12", true, true, false, false, 0, -12, 12000, kListenOff, 0, -0.5f, -11.7f, 0.6f},
      {"design gains clamp to +-12", true, true, false, false, 24, 0, 12000, kListenOff, 11.5f, 0.3f, 0, 0.6f},
  };
  auto ring = std::make_unique<MeterHistory>();
  fillRing(*ring, 20000, 1000.0, 0.25f, fs);
  for (const ToneCase& c : cases) {
    auto v = defaults();
    v[kShapeOn] = c.shape;
    v[kShapeMixOn] = c.mixOn;
    v[kShapeMix] = 100;
    v[kEqLowOn] = v[kEqMidOn] = v[kEqHighOn] = 1;
    v[kEqLow] = c.low;
    v[kEqMid] = 0;
    v[kEqHigh] = c.high;
    v[kLowCutOn] = c.lowCut;
    v[kHighCutOn] = c.highCut;
    v[kHighCutHz] = c.highCutHz;
    ToneView view;
    view.update(makeToneKey(v.data(), c.listen, fs), *ring);
    EXPECT_NEAR(view.levelAt(Series::kResponse, 50), c.at50, c.tolerance) << c.name;
    EXPECT_NEAR(view.levelAt(Series::kResponse, 1000), c.at1k, c.tolerance) << c.name;
    EXPECT_NEAR(view.levelAt(Series::kResponse, 10000), c.at10k, c.tolerance) << c.name;
    if (c.tolerance < 0.05f) {  // flat: the after spectrum is the before spectrum
      for (int bin : {10, 85, 400, 1500}) {
        EXPECT_NEAR(view.binLevel(Series::kAfter, bin), view.binLevel(Series::kBefore, bin), 1e-3)
            << c.name << " bin " << bin;
      }
    }
  }

  // An active high cut at 1 kHz: 10 kHz lies far below the plot's -12 dB edge.
  auto v = defaults();
  v[kShapeOn] = v[kShapeMixOn] = v[kHighCutOn] = 1;
  v[kShapeMix] = 100;
  v[kHighCutHz] = 1000;
  ToneView view;
  view.update(makeToneKey(v.data(), kListenOff, fs), *ring);
  EXPECT_LT(view.levelAt(Series::kResponse, 10000), -30.f);
}

TEST(ToneViewTest, ListeningToTheMidBandShowsWTimesWhatTheBandChanges) {
  // A sine on bin 102 (1195 Hz), the mid peak at +12 dB (gain ~3.98 there), mix 50 %: the
  // listened band gives (x - 3.98 x), so the after level is the before level + 20 log10(0.5 * 2.98).
  const double fs = 48000, hz = 102 * fs / 4096;
  auto ring = std::make_unique<MeterHistory>();
  fillRing(*ring, MeterHistory::kSize + 5000, hz, 0.25f, fs);  // the read wraps the ring
  auto v = defaults();
  v[kShapeOn] = v[kShapeMixOn] = v[kEqMidOn] = 1;
  v[kShapeMix] = 50;
  v[kEqMid] = 12;
  v[kLowCutOn] = v[kHighCutOn] = 0;
  ToneView view;
  view.update(makeToneKey(v.data(), kListenEqMid, fs), *ring);
  const float before = view.binLevel(Series::kBefore, 102);
  EXPECT_NEAR(before, 20 * std::log10(0.25), 0.3);  // a bin-centred sine shows at its amplitude
  EXPECT_NEAR(view.binLevel(Series::kAfter, 102) - before, 20 * std::log10(0.5 * 2.98), 0.3);
  // The response never listens: it shows the mix of the whole EQ.
  EXPECT_NEAR(view.levelAt(Series::kResponse, static_cast<float>(hz)), 20 * std::log10(0.5 + 0.5 * 3.98), 0.3);
}

TEST(ToneViewTest, RecomputesOnlyWhenTheCountOrTheKeyChanges) {
  const double fs = 44100;
  auto ring = std::make_unique<MeterHistory>();
  fillRing(*ring, 100, 440.0, 0.5f, fs);  // fewer samples than a frame: older ones are zeros
  auto v = defaults();
  ToneKey key = makeToneKey(v.data(), kListenOff, fs);
  ToneView view;
  view.update(key, *ring);
  EXPECT_TRUE(std::isfinite(view.binLevel(Series::kBefore, 20)));
  view.update(key, *ring);  // a second drawing in the same frame
  EXPECT_EQ(view.spectrumComputations(), 1);
  EXPECT_EQ(view.responseComputations(), 1);

  fillRing(*ring, 700, 440.0, 0.5f, fs);  // playback moves on
  view.update(key, *ring);
  EXPECT_EQ(view.spectrumComputations(), 2);
  EXPECT_EQ(view.responseComputations(), 1);

  v[kEqHigh] += 1;  // a knob moves while playback is stopped
  key = makeToneKey(v.data(), kListenOff, fs);
  view.update(key, *ring);
  EXPECT_EQ(view.spectrumComputations(), 3);
  EXPECT_EQ(view.responseComputations(), 2);

  key[0] = 0;  // not prepared: nothing is computed
  view.update(key, *ring);
  EXPECT_EQ(view.spectrumComputations(), 3);

  // Silence lies on the -120 dB floor.
  auto silent = std::make_unique<MeterHistory>();
  ToneView quiet;
  quiet.update(makeToneKey(v.data(), kListenOff, fs), *silent);
  EXPECT_FLOAT_EQ(quiet.binLevel(Series::kBefore, 50), -120.f);
}

}  // namespace
}  // namespace sorvex
