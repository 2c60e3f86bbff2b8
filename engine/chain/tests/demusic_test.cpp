// De-music: the stem that the bridge publishes, read at the host time of the sample now leaving
// Duvav Ezeve, scaled by the fitted gain and the smoothed amount, and subtracted. What De-music
// leaves reaches the output delayed by the stages after it (test::delayAfterDemusic).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/chain/tests/chain_fixture.h"
#include "engine/dsp/smoothing.h"

namespace sorvex {
namespace {

using test::defaultSnapshot;
using test::setToggle;

SettingsSnapshot demusicSnapshot(int listen) {
  SettingsSnapshot s = defaultSnapshot();
  setToggle(s, kCleanupOn, true);
  s.demusic = 100.0f;
  s.listenStage = listen;
  return s;
}

// Stem time in seconds equals the music plane's left value; the right plane runs backwards.
std::shared_ptr<MusicStem> rampStem() {
  return test::makeStem(
      48000, 3.0, [](double t) { return t; }, [](double t) { return 1.0 - t; });
}

struct RampCase {
  double fs;
  double delay;  // samples between an input sample and the stem read for it
};

class DemusicRamp : public ::testing::TestWithParam<RampCase> {};

// With a stem whose value is its own time, the subtracted signal shows the host time that was
// read for every output sample, so the fractional delay and the two-tap read can be checked
// directly.
TEST_P(DemusicRamp, SubtractsTheGainScaledStemReadTheDryDelayBehindTheHostTime) {
  const RampCase rc = GetParam();
  auto chain = test::preparedChain(rc.fs);
  ASSERT_NEAR(chain->hostTimeDelay(), rc.delay, 1e-9);

  const double t0 = 5.0, offset = 4.5, gain = 0.5;
  chain->bridge().publishAlignment(rampStem(), offset, gain);

  const size_t post = static_cast<size_t>(test::delayAfterDemusic(*chain));
  const size_t total = static_cast<size_t>(rc.delay) + post + 4000;
  test::Stereo in(total);
  for (size_t g = 0; g < total; ++g) in.l[g] = in.r[g] = 0.25;  // ignored by listen 20
  const auto hostTime = [&](size_t start) { return t0 + static_cast<double>(start) / rc.fs; };

  // The input does not follow the stem's first plane; with the transport standing still the
  // drift watch (which acts only while the host moves) leaves the alignment in place.
  const test::Stereo heard =
      test::run(*chain, in, demusicSnapshot(kListenDemusic), 300, hostTime, false, false);
  auto second = test::preparedChain(rc.fs);
  second->bridge().publishAlignment(rampStem(), offset, gain);
  const test::Stereo removed =
      test::run(*second, in, demusicSnapshot(kListenOff), 300, hostTime, false, false);

  for (size_t g = 0; g < post; ++g) ASSERT_EQ(heard.l[g], 0.0) << "sample " << g;
  const float c = dsp::onePoleCoefficient(0.01, rc.fs);
  float amount = 0.0f;
  const size_t k = static_cast<size_t>(std::floor(rc.delay));
  for (size_t g = 0; g + post < total; ++g) {  // g: the sample De-music works on
    dsp::smoothToward(amount, 1.0f, c);
    double mL = 0.0, mR = 0.0;
    if (g > k) {  // both taps hold host times
      const double stemTime = t0 + (static_cast<double>(g) - rc.delay) / rc.fs - offset;
      mL = gain * stemTime;
      mR = gain * (1.0 - stemTime);
    } else if (g < k) {
      mL = mR = 0.0;  // no host time recorded yet
    } else {
      continue;  // only the newer tap is known: checked by the exact mirror test below
    }
    ASSERT_NEAR(heard.l[g + post], mL * amount, 5e-7) << "sample " << g;
    ASSERT_NEAR(heard.r[g + post], mR * amount, 5e-7) << "sample " << g;
  }
  // Listen off: the same stem is subtracted from the (delayed) voice.
  for (size_t g = static_cast<size_t>(std::ceil(rc.delay)) + 1 + post; g < total; ++g) {
    ASSERT_NEAR(removed.l[g], 0.25 - heard.l[g], 1e-6) << "sample " << g;
    ASSERT_NEAR(removed.r[g], 0.25 - heard.r[g], 1e-6) << "sample " << g;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, DemusicRamp,
                         ::testing::Values(RampCase{48000.0, 5280.0},
                                           RampCase{44100.0, 4855.0}));

// The stem read, mirrored from the reading rules: a linear interpolation between stem frames,
// scaled by the gain, at the host time the dry pair's whole-sample delay back.
TEST(Demusic, ReadsBetweenStemFramesAtTheDryDelay) {
  const double fs = 44100.0, t0 = 2.0, offset = 1.25, gain = 0.8;
  auto stem = test::makeStem(
      32000, 2.0, [](double t) { return std::sin(2 * M_PI * 5.3 * t); },
      [](double t) { return 0.5 * std::cos(2 * M_PI * 3.1 * t); });
  auto chain = test::preparedChain(fs);
  chain->bridge().publishAlignment(stem, offset, gain);

  const size_t post = static_cast<size_t>(test::delayAfterDemusic(*chain));
  const size_t total = 9000 + post;
  test::Stereo in(total);
  const test::Stereo out = test::run(*chain, in, demusicSnapshot(kListenDemusic), 512,
                                     [&](size_t start) { return t0 + start / fs; });

  const auto stemAt = [&](double time, int ch) -> double {
    const double p = (time - offset) * stem->sampleRate;
    if (p < 0 || p >= static_cast<double>(stem->frames)) return 0.0;
    const uint64_t j = static_cast<uint64_t>(p);
    const uint64_t j2 = std::min<uint64_t>(j + 1, stem->frames - 1);
    const double f = p - static_cast<double>(j);
    const double a = stem->planeB[2 * j + ch], b = stem->planeB[2 * j2 + ch];
    return gain * (a + f * (b - a));
  };
  const double frac = 0.0;  // the dry pair lags by whole samples at every rate: 4855 here
  const long k = 4855;
  const float c = dsp::onePoleCoefficient(0.01, fs);
  float amount = 0.0f;
  for (size_t g = 0; g + post < total; ++g) {  // g: the sample De-music works on
    dsp::smoothToward(amount, 1.0f, c);
    const long newer = static_cast<long>(g) - k, older = newer - 1;
    for (int ch = 0; ch < 2; ++ch) {
      const double vNew = newer >= 0 ? stemAt(t0 + newer / fs, ch) : 0.0;
      const double vOld = older >= 0 ? stemAt(t0 + older / fs, ch) : 0.0;
      const double expected = (vNew * (1 - frac) + vOld * frac) * amount;
      const double got = ch == 0 ? out.l[g + post] : out.r[g + post];
      ASSERT_NEAR(got, expected, 2e-6) << "sample " << g << " channel " << ch;
    }
  }
}

// Every way of having nothing to remove leaves the listened De-music part silent.
TEST(Demusic, SubtractsNothingWithoutACurrentAlignedStemInRange) {
  struct Case {
    const char* name;
    bool publish;
    bool drop;
    bool flowing;
    bool cleanup;
    bool bypass;
    float amount;
    double offset;
    int listen;
  };
  const double t0 = 5.0;
  const Case cases[] = {
      {"no stem", false, false, true, true, false, 100.0f, 4.5, kListenDemusic},
      {"not aligned", true, true, true, true, false, 100.0f, 4.5, kListenDemusic},
      {"audio not flowing", true, false, false, true, false, 100.0f, 4.5, kListenDemusic},
      {"cleanup off", true, false, true, false, false, 100.0f, 4.5, kListenDemusic},
      {"bypass on", true, false, true, true, true, 100.0f, 4.5, kListenDemusic},
      {"amount zero", true, false, true, true, false, 0.0f, 4.5, kListenDemusic},
      {"before the stem", true, false, true, true, false, 100.0f, t0 + 10.0, kListenDemusic},
      {"after the stem", true, false, true, true, false, 100.0f, t0 - 100.0, kListenDemusic},
      {"listening to Duvav Ezeve", true, false, true, true, false, 100.0f, 4.5, kListenClearVoice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = test::preparedChain(48000.0);
    if (c.publish) chain->bridge().publishAlignment(rampStem(), c.offset, 1.0);
    if (c.drop) chain->bridge().dropAlignment();
    SettingsSnapshot s = demusicSnapshot(c.listen);
    setToggle(s, kCleanupOn, c.cleanup);
    s.bypass = c.bypass;
    s.demusic = c.amount;
    // Audio flows while the host moves or the input carries signal.
    test::Stereo in(12000 + static_cast<size_t>(test::delayAfterDemusic(*chain)));
    if (c.flowing) {
      for (size_t g = 0; g < in.l.size(); ++g) in.l[g] = in.r[g] = std::sin(0.01 * g);
    }
    const test::Stereo out = test::run(
        *chain, in, s, 480, [&](size_t start) { return t0 + start / 48000.0; }, false, c.flowing);
    for (size_t g = 0; g < out.l.size(); ++g) {
      ASSERT_EQ(out.l[g], 0.0) << "sample " << g;
      ASSERT_EQ(out.r[g], 0.0) << "sample " << g;
    }
  }
}

// An aligned stem at amount 0 leaves the voice exactly as a chain without a stem does; raised
// to 100 afterwards (on silence, which no drift check can drop the alignment for), the removal
// glides in from rest and shows only from that block on.
TEST(Demusic, StemAtAmountZeroLeavesTheVoiceAndGlidesInWhenRaised) {
  const double t0 = 5.0;
  auto withStem = test::preparedChain(48000.0);
  auto without = test::preparedChain(48000.0);
  withStem->bridge().publishAlignment(rampStem(), 4.5, 1.0);
  const size_t half = 9600;
  const size_t tail = half + static_cast<size_t>(test::delayAfterDemusic(*withStem)) + 4800;
  test::Stereo in(half), later(tail);
  for (size_t g = 0; g < half; ++g) in.l[g] = in.r[g] = 0.3 * std::sin(0.01 * g);
  SettingsSnapshot s = demusicSnapshot(kListenOff);
  s.demusic = 0.0f;
  const auto at = [&](size_t offset) {
    return [=](size_t start) { return t0 + (offset + start) / 48000.0; };
  };
  const test::Stereo a = test::run(*withStem, in, s, 480, at(0));
  const test::Stereo b = test::run(*without, in, s, 480, at(0));
  for (size_t g = 0; g < half; ++g) {
    ASSERT_EQ(a.l[g], b.l[g]) << "sample " << g;
    ASSERT_EQ(a.r[g], b.r[g]) << "sample " << g;
  }
  EXPECT_EQ(withStem->demusicLevel(), 0.0f);

  s.demusic = 100.0f;
  const test::Stereo c = test::run(*withStem, later, s, 480, at(half));
  const test::Stereo d = test::run(*without, later, s, 480, at(half));
  const size_t reach = static_cast<size_t>(test::delayAfterDemusic(*withStem));
  size_t first = tail;
  for (size_t g = 0; g < tail && first == tail; ++g) {
    if (c.l[g] != d.l[g]) first = g;
  }
  EXPECT_GE(first, reach);
  ASSERT_LT(first, tail);
  // From rest, the first sample removes a small part of the stem (about 0.8 here), not all of it.
  EXPECT_LT(std::fabs(c.l[first] - d.l[first]), 0.05);
  EXPECT_GT(std::fabs(c.l[tail - 1] - d.l[tail - 1]), 0.5);
  EXPECT_GT(withStem->demusicLevel(), 0.9f);
}

TEST(Demusic, StemWhosePlanesDoNotHoldItsFramesIsNotPublished) {
  auto chain = test::preparedChain(48000.0);
  auto stem = rampStem();
  stem->frames *= 2;
  chain->bridge().publishAlignment(stem, 0.0, 1.0);
  EXPECT_EQ(chain->bridge().currentStem(), nullptr);
  EXPECT_FALSE(chain->bridge().aligned());
}

// A mono bus passes one array as both inputs and both outputs; the right channel's result is
// the one that remains.
TEST(Demusic, MonoBusKeepsTheRightResult) {
  const double fs = 48000.0, t0 = 5.0;
  auto stereo = test::preparedChain(fs);
  const size_t total = 8000 + static_cast<size_t>(test::delayAfterDemusic(*stereo));
  const auto hostTime = [&](size_t start) { return t0 + start / fs; };
  test::Stereo in(total);
  for (size_t g = 0; g < total; ++g) in.l[g] = in.r[g] = 0.3 * std::sin(0.002 * g);

  stereo->bridge().publishAlignment(rampStem(), 4.5, 1.0);
  // Standing still, so that the drift watch keeps the alignment (the input is not the stem).
  const test::Stereo expected =
      test::run(*stereo, in, demusicSnapshot(kListenOff), 256, hostTime, false, false);

  auto mono = test::preparedChain(fs);
  mono->bridge().publishAlignment(rampStem(), 4.5, 1.0);
  std::vector<double> buffer = in.l;
  for (size_t start = 0; start < total; start += 256) {
    BlockContext block;
    block.hostSeconds = hostTime(start);
    block.moving = false;
    double* p = buffer.data() + start;
    mono->process(p, p, p, p, static_cast<int>(std::min<size_t>(256, total - start)),
                  demusicSnapshot(kListenOff), block);
  }
  bool channelsDiffer = false;
  for (size_t g = 0; g < total; ++g) {
    ASSERT_EQ(buffer[g], expected.r[g]) << "sample " << g;
    channelsDiffer = channelsDiffer || expected.l[g] != expected.r[g];
  }
  EXPECT_TRUE(channelsDiffer);
}

}  // namespace
}  // namespace sorvex
