// The signal view's and the level meters' arithmetic: the history window, the series and mode
// choices, the level summary, the De-music stem level, the meter scale, and the meters'
// ballistics over simulated frames fed from a fake block ring, and the meters' text boxes at the
// editor's sizes measured in the editor's font.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "demusic/music_stem.h"
#include "editor/level_meters.h"
#include "editor/signal_routines.h"
#include "platform/graphics/igraphics.h"

namespace sorvex {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SignalRoutines, WindowBins) {
  const struct {
    double fs;
    int zoom;
    uint64_t count;
    int nBins;
    uint64_t first;
    int shown;
  } cases[] = {
      {48000, 0, 1000, 360, 640, 360},      // 266 samples per bin
      {48000, 3, 100, 2887, 0, 100},        // a short history fills from the left
      {48000, 3, 2887, 2887, 0, 2887},
      {48000, 3, 100000, 2887, 97113, 2887},  // a full one scrolls
      {44100, 3, 0, 2880, 0, 0},            // 245 samples per bin
      {100, 0, 5, 200, 0, 5},               // below 180 Hz one sample per bin
      {0, 3, 100, 0, 0, 0},                 // no rate: nothing to place
      {-48000, 3, 100, 0, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 3, 100, 0, 0, 0},
      {0.05, 0, 100, 0, 0, 0},              // a window of fewer than 2 bins
  };
  for (const auto& c : cases) {
    const WindowBins w = windowBins(c.fs, c.zoom, c.count);
    EXPECT_EQ(w.nBins, c.nBins) << c.fs << " " << c.zoom << " " << c.count;
    EXPECT_EQ(w.first, c.first) << c.fs << " " << c.zoom << " " << c.count;
    EXPECT_EQ(w.shown, c.shown) << c.fs << " " << c.zoom << " " << c.count;
  }
  EXPECT_EQ(summaryChunkBins(48000), 18);
  EXPECT_EQ(summaryChunkBins(44100), 18);
  EXPECT_EQ(summaryChunkBins(0), 1);
}

SettingsSnapshot sections(bool leveler, bool shape, bool cleanup, bool fx, bool bypass, int listen) {
  SettingsSnapshot s;
  s.toggles[toggleIndex(kLevelerOn)] = leveler;
  s.toggles[toggleIndex(kShapeOn)] = shape;
  s.toggles[toggleIndex(kCleanupOn)] = cleanup;
  s.toggles[toggleIndex(kFxOn)] = fx;
  s.bypass = bypass;
  s.listenStage = listen;
  return s;
}

TEST(SignalRoutines, SeriesAndModeSelection) {
  const struct {
    bool leveler, shape, cleanup, fx, bypass;
    int listen;
    int series;
  } series[] = {
      {true, true, true, true, false, 0, 1},
      {false, false, false, false, false, 0, 0},  // every section off: the dry series
      {false, false, false, true, false, 0, 1},
      {true, true, true, true, true, 0, 0},       // bypassed
      {true, true, true, true, true, 5, 1},       // a listen shows what it taps
      {false, false, false, false, false, 1, 1},
  };
  for (const auto& c : series) {
    EXPECT_EQ(processedSeries(sections(c.leveler, c.shape, c.cleanup, c.fx, c.bypass, c.listen)), c.series)
        << c.leveler << c.shape << c.cleanup << c.fx << c.bypass << " listen " << c.listen;
  }
  for (int l = 0; l <= 20; ++l) {
    EXPECT_EQ(cleanupListen(l), (l >= 4 && l <= 7) || l >= 14) << l;
  }

  using M = SignalViewMode;
  const double now = 10.0;
  const struct {
    int section, focused;
    bool fft;
    double a, b;
    M mode;
  } modes[] = {
      {4, kFxTime, false, 11, 0, M::kFx},
      {4, kFxTime, false, 9, 0, M::kWaveform},       // the highlight has run out
      {0, kDeess, false, 11, 0, M::kModule},
      {0, kDemusic, false, 11, 0, M::kWaveform},     // De-music shows its lane instead
      {1, kDeess, false, 11, 0, M::kWaveform},       // no visualisation beside a right panel
      {2, kTone, false, 0, 11, M::kTone},
      {0, 1, true, 0, 0, M::kTone},
      {4, kFxReverb, true, 11, 0, M::kFx},
  };
  for (const auto& c : modes) {
    EXPECT_EQ(signalViewMode(c.section, c.focused, c.fft, c.a, c.b, now), c.mode)
        << c.section << " " << c.focused;
  }
}

TEST(SignalRoutines, PreviewRequestFollowsTheSnapshot) {
  SettingsSnapshot s = sections(true, false, true, false, false, 0);
  s.values[kThreshold] = -24.0f;
  s.values[kDeclip] = 30.0f;
  s.toggles[toggleIndex(kDeclipOn)] = true;
  const PreviewRequest r = previewRequestFor(s, 48000.0, 1);
  EXPECT_EQ(r.settings.threshold, -24.0f);
  EXPECT_FALSE(r.settings.levelerOff);
  EXPECT_TRUE(r.settings.declipActive);
  EXPECT_TRUE(r.settings.limiterRun);
  EXPECT_EQ(r.seconds, 4.0);
  EXPECT_EQ(r.framesPerBin, 266);

  // A tone listen turns the leveler off and the limiter run with it; the dynamics listen keeps
  // the leveler.
  s.listenStage = kListenTone;
  const PreviewRequest tone = previewRequestFor(s, 48000.0, 1);
  EXPECT_TRUE(tone.settings.levelerOff);
  EXPECT_FALSE(tone.settings.limiterRun);
  EXPECT_FALSE(tone.settings.declipActive);
  EXPECT_FALSE(samePreviewRequest(r, tone));
  s.listenStage = kListenDynamics;
  EXPECT_FALSE(previewRequestFor(s, 48000.0, 1).settings.levelerOff);

  // The render parameters alone do not make another rendering.
  s.listenStage = 0;
  EXPECT_TRUE(samePreviewRequest(r, previewRequestFor(s, 44100.0, 3)));

  float key[kPreviewKeySize];
  buildPreviewKey(s, 2, key);
  EXPECT_EQ(key[kThreshold], -24.0f);
  EXPECT_EQ(key[kLevelerOn], 1.0f);
  EXPECT_EQ(key[kShapeOn], 0.0f);
  EXPECT_EQ(key[kPreviewKeySize - 1], 2.0f);
}

// A chunk with the given dry power, dry peak and processed peak.
LevelChunk chunk(float power, float dry, float processed) { return {power, dry, processed}; }

// Four chunks of one window: all loud, with the window's peaks in the first.
void window(std::vector<LevelChunk>& v, float dry, float processed, float power = 0.01f) {
  v.push_back(chunk(power, dry, processed));
  for (int i = 0; i < 3; ++i) v.push_back(chunk(power, dry * 0.5f, processed * 0.5f));
}

TEST(SignalRoutines, SummarizeLevels) {
  struct Case {
    const char* name;
    std::vector<LevelChunk> chunks;
    bool valid;
    float quietBefore, quietAfter, loudBefore, loudAfter;
  };
  std::vector<Case> cases;
  {
    Case c{"three windows", {}, true, -20, -10, 0, -6};
    window(c.chunks, 0.5f, 0.5f);
    window(c.chunks, 1.0f, 0.5011872f);
    window(c.chunks, 0.1f, 0.31622777f);
    c.quietBefore = -20, c.quietAfter = -10, c.loudBefore = 0, c.loudAfter = -6;
    cases.push_back(c);
  }
  {
    Case c{"11 chunks: the trailing 3 are ignored", {}, false, 0, 0, 0, 0};
    window(c.chunks, 0.5f, 0.5f);
    window(c.chunks, 1.0f, 1.0f);
    for (int i = 0; i < 3; ++i) c.chunks.push_back(chunk(0.01f, 0.1f, 0.1f));
    cases.push_back(c);
  }
  {
    Case c{"a window with two quiet chunks is a pause", {}, false, 0, 0, 0, 0};
    window(c.chunks, 0.5f, 0.5f);
    window(c.chunks, 0.5f, 0.5f);
    c.chunks.push_back(chunk(0.01f, 1.0f, 1.0f));
    c.chunks.push_back(chunk(0.01f, 1.0f, 1.0f));
    c.chunks.push_back(chunk(0.00001f, 1.0f, 1.0f));  // at or below 0.001 of the loudest
    c.chunks.push_back(chunk(0.00001f, 1.0f, 1.0f));
    cases.push_back(c);
  }
  {
    Case c{"all silent", std::vector<LevelChunk>(16, chunk(0, 0, 0)), false, 0, 0, 0, 0};
    cases.push_back(c);
  }
  {
    Case c{"a processed peak of 0 reads -120", {}, true, -6.0206f, -120, 0, 0};
    window(c.chunks, 0.5f, 0.0f);
    window(c.chunks, 1.0f, 1.0f);
    window(c.chunks, 0.5f, 0.5f);
    cases.push_back(c);
  }
  {
    Case c{"ties keep the earlier window", {}, true, -6.0206f, -20, -6.0206f, -20};
    window(c.chunks, 0.5f, 0.1f);
    window(c.chunks, 0.5f, 0.5f);
    window(c.chunks, 0.5f, 1.0f);
    cases.push_back(c);
  }
  {
    Case c{"a non-finite chunk is left out of its window", {}, true, -6.0206f, -6.0206f, 0, 0};
    window(c.chunks, 0.5f, 0.5f);
    window(c.chunks, 1.0f, 1.0f);
    window(c.chunks, 0.5f, 0.5f);
    c.chunks[8] = chunk(0.01f, kNaN, 1.0f);  // three loud finite chunks remain, at 0.25
    c.quietBefore = c.quietAfter = -12.0412f;
    cases.push_back(c);
  }
  {
    Case c{"fewer than 4 chunks", {chunk(1, 1, 1), chunk(1, 1, 1), chunk(1, 1, 1)}, false, 0, 0, 0, 0};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    const LevelSummary s = summarizeLevels(c.chunks);
    EXPECT_EQ(s.valid, c.valid) << c.name;
    EXPECT_NEAR(s.quietBefore, c.quietBefore, 1e-3) << c.name;
    EXPECT_NEAR(s.quietAfter, c.quietAfter, 1e-3) << c.name;
    EXPECT_NEAR(s.loudBefore, c.loudBefore, 1e-3) << c.name;
    EXPECT_NEAR(s.loudAfter, c.loudAfter, 1e-3) << c.name;
  }
}

TEST(SignalRoutines, StemLevelAtAHostTime) {
  MusicStem stem;
  stem.sampleRate = 100;
  stem.framesPerBin = 10;  // 10 overview bins per second
  stem.overviewMusic = {0.5f, 0.1f, 0.2f, 0.8f};
  const struct {
    bool aligned;
    double offset, t;
    float level;
  } cases[] = {
      {true, 0.0, 0.0, 0.5f},    // the first entry alone
      {true, 0.0, 0.15, 0.5f},   // the larger of an entry and the one before
      {true, 0.0, 0.25, 0.2f},
      {true, 1.0, 1.35, 0.8f},   // offset: host time minus stem time
      {true, 0.0, 0.4, 0.0f},    // past the end
      {true, 0.0, -0.01, 0.0f},  // before the start
      {false, 0.0, 0.15, 0.0f},  // not aligned
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(stemLevelAt(&stem, c.aligned, c.offset, 2.0, c.t), 2.0f * c.level) << c.t;
  }
  EXPECT_EQ(stemLevelAt(nullptr, true, 0.0, 1.0, 0.1), 0.0f);
}

TEST(LevelMeters, ScalePosition) {
  const struct {
    float dB, p;
  } cases[] = {{0, 0}, {3, 0}, {-6, 0.225f}, {-12, 0.45f}, {-21, 0.625f}, {-30, 0.8f},
               {-48, 0.9f}, {-66, 1}, {-120, 1}, {kNaN, 1}, {-INFINITY, 1}};
  for (const auto& c : cases) EXPECT_NEAR(meterScalePosition(c.dB), c.p, 1e-5) << c.dB;
}

// Frames of a fake ring: each frame hands over the entries completed since the last one.
struct FakeRing {
  std::vector<std::vector<BlockStats>> frames;
  void add(std::vector<BlockStats> entries) { frames.push_back(std::move(entries)); }
};

BlockStats entry(float outL, float outR, float dryL, float dryR) {
  BlockStats b;
  b.peak[0] = outL, b.peak[1] = outR, b.peak[2] = dryL, b.peak[3] = dryR;
  return b;
}

TEST(LevelMeters, BallisticsAndHoldOverSimulatedFrames) {
  LevelMeterState m;
  FakeRing ring;
  // Frame 0: two entries, the larger peaks win channel by channel; full scale on the left.
  ring.add({entry(1.0f, 0.1f, 0.5f, 0.0f), entry(0.2f, 0.25f, 0.1f, 0.0f)});
  // Then 960 ms with nothing new, 24 frames of 40 ms.
  for (int i = 0; i < 24; ++i) ring.add({});
  double now = 100.0;
  for (size_t f = 0; f < ring.frames.size(); ++f, now += 0.04) {
    float peaks[4];
    maxBlockPeaks(ring.frames[f].data(), static_cast<int>(ring.frames[f].size()), peaks);
    m.advance(now, peaks);
    if (f == 0) {
      EXPECT_FLOAT_EQ(m.output[0], 0.0f);
      EXPECT_NEAR(m.output[1], -12.0412f, 1e-3);
      EXPECT_NEAR(m.dry[0], -6.0206f, 1e-3);
      EXPECT_FLOAT_EQ(m.dry[1], -120.0f);  // silence
      EXPECT_FLOAT_EQ(m.hold[0], 0.0f);
    }
  }
  // Every level fell at 20 dB/s; the hold waits out its second.
  EXPECT_NEAR(m.output[0], -19.2f, 1e-3);
  EXPECT_NEAR(m.output[1], -31.2412f, 1e-3);
  EXPECT_NEAR(m.dry[0], -25.2206f, 1e-3);
  EXPECT_FLOAT_EQ(m.hold[0], 0.0f);

  // Another second: the hold falls at 25 dB/s, never below the level arriving.
  for (int i = 0; i < 25; ++i, now += 0.04) {
    float peaks[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (i >= 20) peaks[0] = 0.1f;  // -20 dB arrives
    m.advance(now, peaks);
  }
  EXPECT_NEAR(m.hold[0], -20.0f, 1e-3);  // 25 dB would have taken it to -25
  EXPECT_NEAR(m.output[0], -20.0f, 1e-3);

  // A long stall counts as at most 200 ms; a clock going back as 0.
  LevelMeterState s;
  const float loud[4] = {1.0f, 1.0f, 1.0f, 1.0f}, silent[4] = {0, 0, 0, 0};
  s.advance(5.0, loud);
  s.advance(50.0, silent);
  EXPECT_NEAR(s.output[0], -4.0f, 1e-4);
  s.advance(40.0, silent);
  EXPECT_NEAR(s.output[0], -4.0f, 1e-4);
}

// The meters as the editor draws them at 350 to 2100 wide: the two hold numbers (the widest
// text, "-118.8", in both) never overlap or leave their boxes, and the scale marks that are
// shown neither overlap each other nor reach left of the strip into the signal view.
TEST(LevelMeters, TextsFitAtEveryEditorSize) {
  using namespace iplug::igraphics;
  IGraphics g(100, 100, 60);
  ASSERT_TRUE(g.LoadFont("Sorvex", "DejaVu Sans"));
  auto width = [&](const char* s, float size) { return g.MeasureText(IText(size, COLOR_WHITE, "Sorvex"), s); };
  for (int editorW : {350, 700, 1050, 2100}) {
    const float sx = editorW / 1748.f, sy = sx;  // the editor keeps its shape
    const float x0 = 1613 * sx, y0 = 104 * sy, w = 102 * sx;
    const LevelMeterLayout m = levelMeterLayout(x0, y0, w, 388 * sy, width);
    float textRight[2], textLeft[2];
    for (int c = 0; c < 2; ++c) {
      const MeterBox& b = m.hold[c];
      const float tw = width("-118.8", m.holdSize);
      textLeft[c] = 0.5f * (b.l + b.r) - 0.5f * tw;
      textRight[c] = 0.5f * (b.l + b.r) + 0.5f * tw;
      EXPECT_GE(textLeft[c], b.l) << editorW;
      EXPECT_LE(textRight[c], b.r) << editorW;
      EXPECT_GT(m.holdSize, 0.f);
    }
    EXPECT_LT(textRight[0], textLeft[1]) << editorW;
    EXPECT_LE(m.hold[1].r, 1748 * sx) << editorW;  // inside the window
    EXPECT_LE(m.holdSize, 6.75f);
    EXPECT_GE(m.holdSize, editorW >= 1050 ? 6.75f : 1.f) << editorW;  // full size from the default

    EXPECT_LE(width("-66", m.markSize), m.markRight - x0 + 0.01f) << editorW;
    EXPECT_TRUE(m.markShown[0]);
    float last = -1e9f;
    int shown = 0;
    for (int i = 0; i < kMeterMarkCount; ++i) {
      if (!m.markShown[i]) continue;
      const float y = m.levelY(static_cast<float>(kMeterMarks[i]));
      EXPECT_GE(y - last, m.markSize) << editorW << " mark " << kMeterMarks[i];
      last = y;
      ++shown;
    }
    EXPECT_GE(shown, editorW >= 1050 ? kMeterMarkCount : 4) << editorW;
  }
}

}  // namespace
}  // namespace sorvex
