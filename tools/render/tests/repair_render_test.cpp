// What a user hears from the repair stages: generated signals rendered through the built bundle
// with sorvex-render at 44.1 and 48 kHz (de-reverb's clean voice at 192 kHz too), and measured.
// Every render has the clean-up section on, the stage under test at 100 % and the limiter off,
// so only that stage shapes the output.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/stages/tests/repair_signals.h"
#include "tools/render/render_host.h"

namespace sorvex::render {
namespace {

namespace fs = std::filesystem;
using Sets = std::vector<std::pair<std::string, double>>;
using test::toneLevelDb;

class RepairRender : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sorvex-repair-render-" + std::to_string(getpid()) + "-" + std::to_string(rate()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  double rate() const { return GetParam(); }
  size_t seconds(double s) const { return static_cast<size_t>(s * rate()); }

  // Renders x (the same on both channels) with the clean-up section on, the limiter off and
  // the given settings; returns the left output, aligned with the input.
  std::vector<float> render(const std::vector<float>& x, const Sets& sets) {
    const std::string in = (dir_ / "in.wav").string(), out = (dir_ / "out.wav").string();
    {
      SF_INFO info{};
      info.samplerate = GetParam();
      info.channels = 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
      EXPECT_NE(nullptr, f);
      std::vector<float> stereo(2 * x.size());
      for (size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];
      sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(x.size()));
      sf_close(f);
    }
    RenderOptions o;
    o.input = in;
    o.output = out;
    o.sets = {{"cleanup_on", 1.0}, {"limit_on", 0.0}};
    o.sets.insert(o.sets.end(), sets.begin(), sets.end());
    std::ostringstream messages, errors;
    EXPECT_EQ(kExitOk, run(o, messages, errors)) << errors.str();
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    EXPECT_NE(nullptr, f);
    if (f == nullptr) return {};
    EXPECT_EQ(static_cast<sf_count_t>(x.size()), info.frames);
    std::vector<float> stereo(2 * static_cast<size_t>(info.frames));
    sf_readf_float(f, stereo.data(), info.frames);
    sf_close(f);
    std::vector<float> left(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < left.size(); ++i) left[i] = stereo[2 * i];
    return left;
  }

  // The sample voice (clean speech, written at the test's rate, or with `resample` read at it),
  // through one repair stage at 100 %: every octave band [lo, 2 lo) from `first` up to `top`
  // stays within 1 dB of the input. The bands are read through a transform as long in time as
  // 2048 points at 48 kHz, so that the lowest still hold bins at 192 kHz.
  void expectCleanSpeechKept(const Sets& sets, double first = 62.5, double top = 1000.0,
                             bool resample = false) {
    const double fs = rate();
    SF_INFO info{};
    SNDFILE* f = sf_open(SORVEX_TEST_VOICE, SFM_READ, &info);
    ASSERT_NE(nullptr, f);
    std::vector<float> all(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<float> x(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < x.size(); ++i) x[i] = all[i * static_cast<size_t>(info.channels)];
    if (resample) x = test::resampled(x, info.samplerate, GetParam());
    const std::vector<float> y = render(x, sets);
    ASSERT_EQ(y.size(), x.size());
    const int order = 11 + static_cast<int>(std::lround(std::log2(std::max(fs / 48000.0, 1.0))));
    const std::vector<double> in = test::octavePowers(x, 0, x.size(), fs, first, top, order);
    const std::vector<double> out = test::octavePowers(y, 0, y.size(), fs, first, top, order);
    double lo = first;
    for (size_t b = 0; b < in.size(); ++b, lo *= 2.0) {
      SCOPED_TRACE(lo);
      EXPECT_NEAR(10.0 * std::log10(out[b] / in[b]), 0.0, 1.0);
    }
  }

  fs::path dir_;
};

// A 1 kHz tone with hum of four harmonics carrying 20 % of the energy; the other mains weaker.
TEST_P(RepairRender, DehumRemovesTheStrongerMainsAndKeepsTheTone) {
  const double fs = rate();
  for (double mains : {50.0, 60.0}) {
    SCOPED_TRACE(mains);
    const size_t n = seconds(2.0);
    std::vector<float> x = test::sine(n, 1000.0, fs, 0.5f);
    const float humAmplitude[4] = {0.2f, 0.1f, 0.06f, 0.04f};  // 0.0276 of 0.125 + 0.0276 power
    for (int h = 0; h < 4; ++h) {
      const std::vector<float> part = test::sine(n, (h + 1) * mains, fs, humAmplitude[h], 0.4 * h);
      for (size_t i = 0; i < n; ++i) x[i] += part[i];
    }
    const double other = mains == 50.0 ? 60.0 : 50.0;
    const std::vector<float> weaker = test::sine(n, other, fs, 0.03f);
    for (size_t i = 0; i < n; ++i) x[i] += weaker[i];
    const std::vector<float> y = render(x, {{"dehum_on", 1}, {"dehum", 100}});
    ASSERT_EQ(y.size(), n);
    // Detected after 200 ms; the narrow notch of the fundamental (Q 45) then settles with a
    // time constant near 0.3 s, so the hum is measured over the second second.
    const size_t from = seconds(1.0), to = n;
    for (int h = 1; h <= 4; ++h) {
      const double cut = toneLevelDb(y, from, to, fs, h * mains) - toneLevelDb(x, from, to, fs, h * mains);
      RecordProperty("hum_cut_" + std::to_string(static_cast<int>(mains)) + "_" + std::to_string(h), std::to_string(cut));
      EXPECT_LT(cut, -40.0) << "harmonic " << h;
    }
    EXPECT_NEAR(toneLevelDb(y, from, to, fs, 1000.0), toneLevelDb(x, from, to, fs, 1000.0), 0.1);
    // Only the stronger mains is notched.
    EXPECT_NEAR(toneLevelDb(y, from, to, fs, other), toneLevelDb(x, from, to, fs, other), 1.0);
  }
}

TEST_P(RepairRender, DeclickRemovesSpikesAndLeavesALongBadRunAlone) {
  const size_t n = seconds(1.0);
  std::vector<float> x = test::noise(n, 0.002f, 11);
  const float noisePeak = test::peak(x, 0, n);
  std::vector<size_t> spikes;
  for (size_t at = seconds(0.3); at < seconds(0.7); at += seconds(0.05)) {
    x[at] = (spikes.size() % 2) ? -0.7f : 0.7f;
    spikes.push_back(at);
  }
  const size_t run = seconds(0.85);
  for (size_t k = 0; k < 9; ++k) x[run + k] = 0.5f;
  const std::vector<float> y = render(x, {{"declick_on", 1}, {"declick", 100}});
  ASSERT_EQ(y.size(), n);
  EXPECT_LT(test::peak(y, seconds(0.25), seconds(0.75)), 1.5f * noisePeak);
  EXPECT_NEAR(test::peak(y, run, run + 9), 0.5f, 0.01f);
}

TEST_P(RepairRender, DeclipTurnsPlateausIntoArcsAndLeavesTwoSamplePlateausAlone) {
  const double fs = rate();
  const size_t n = seconds(1.0);
  const std::vector<float> clean = test::sine(n, 500.0, fs, 1.0f);
  std::vector<float> clipped = clean;
  for (float& v : clipped) v = std::clamp(v, -0.6f, 0.6f);
  const std::vector<float> y = render(clipped, {{"declip_on", 1}, {"declip", 100}});
  ASSERT_EQ(y.size(), n);
  const size_t from = seconds(0.2), to = seconds(0.9);
  EXPECT_GT(test::peak(y, from, to), 0.8f);
  // Distortion: the harmonics above the fundamental, against it.
  const auto distortion = [&](const std::vector<float>& v) {
    double sum = 0.0;
    for (int h = 2; h <= 15; ++h) sum += std::pow(10.0, toneLevelDb(v, from, to, fs, 500.0 * h) / 10.0);
    return 10.0 * std::log10(sum) - toneLevelDb(v, from, to, fs, 500.0);
  };
  const double before = distortion(clipped), after = distortion(y);
  RecordProperty("declip_distortion_db", std::to_string(before) + " -> " + std::to_string(after));
  EXPECT_LT(after, before - 6.0);

  // A tone at a twelfth of the rate whose peaks fall between two samples, clipped to plateaus of
  // two samples: the same with de-clip on as with it off.
  std::vector<float> two = test::sine(n, fs / 12.0, fs, 1.0f, test::kPi / 12.0);
  for (float& v : two) v = std::clamp(v, -0.8f, 0.8f);
  const std::vector<float> on = render(two, {{"declip_on", 1}, {"declip", 100}});
  const std::vector<float> off = render(two, {{"declip_on", 0}, {"declip", 100}});
  ASSERT_EQ(on.size(), n);
  ASSERT_EQ(off.size(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(on[i], off[i]) << i;
}

TEST_P(RepairRender, WindCutsRumbleAndLeavesAToneUnchanged) {
  const double fs = rate();
  const size_t n = seconds(2.0);
  std::vector<float> x = test::rumble(n, fs, 0.2f, 12);
  const std::vector<float> tone = test::sine(n, 1000.0, fs, 0.02f);
  for (size_t i = 0; i < n; ++i) x[i] += tone[i];
  const std::vector<float> y = render(x, {{"wind_on", 1}, {"wind", 100}});
  ASSERT_EQ(y.size(), n);
  const size_t from = seconds(0.7), to = n - 2048;
  const double cut = 10.0 * std::log10(test::bandPower(y, from, to, fs, 20.0, 150.0) /
                                       test::bandPower(x, from, to, fs, 20.0, 150.0));
  RecordProperty("wind_cut_db", std::to_string(cut));
  EXPECT_LT(cut, -15.0);
  EXPECT_NEAR(toneLevelDb(y, from, to, fs, 1000.0), toneLevelDb(x, from, to, fs, 1000.0), 0.1);
}

TEST_P(RepairRender, DeessNeverCutsMoreThanEighteenDecibels) {
  const double fs = rate();
  const size_t n = seconds(1.0);
  const std::vector<float> x = test::noise(n, 0.9f, 13);  // loud hiss, far over the threshold
  const std::vector<float> y = render(x, {{"deess_on", 1}, {"deess", 100}});
  ASSERT_EQ(y.size(), n);
  double deepest = 0.0;
  for (size_t start = seconds(0.05); start + 2048 <= n; start += 2048) {
    const double cut = 10.0 * std::log10(test::bandPower(y, start, start + 2048, fs, 8000.0, 12000.0) /
                                         test::bandPower(x, start, start + 2048, fs, 8000.0, 12000.0));
    deepest = std::min(deepest, cut);
  }
  RecordProperty("deess_deepest_cut_db", std::to_string(deepest));
  EXPECT_GT(deepest, -18.5);
  EXPECT_LT(deepest, -10.0);  // it does cut
}

TEST_P(RepairRender, ASteadySineNeverTriggersDebreath) {
  const double fs = rate();
  for (double hz : {100.0, 330.0, 1000.0}) {
    SCOPED_TRACE(hz);
    const std::vector<float> x = test::sine(seconds(1.0), hz, fs, 0.2f);
    const std::vector<float> on = render(x, {{"debreath_on", 1}, {"debreath", 100}});
    const std::vector<float> off = render(x, {{"debreath_on", 0}, {"debreath", 100}});
    ASSERT_EQ(on.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(on[i], off[i]) << i;
  }
}

TEST_P(RepairRender, DereverbShortensTheDecayOfARoom) {
  const double fs = rate();
  const std::vector<float> wet = test::room(test::syllables(fs, 4.0), fs, 0.5, 0.5);
  const std::vector<float> y = render(wet, {{"dereverb_on", 1}, {"dereverb", 100}});
  ASSERT_EQ(y.size(), wet.size());
  const double before = 10.0 * std::log10(test::tailRatio(wet, 0, fs));
  const double after = 10.0 * std::log10(test::tailRatio(y, 0, fs));
  RecordProperty("dereverb_tail_db", std::to_string(before) + " -> " + std::to_string(after));
  EXPECT_LT(after, before - 4.0);
}

// Clean speech is no wind, however much of a low voice's power lies below 250 Hz.
TEST_P(RepairRender, WindLeavesCleanSpeechAlone) {
  expectCleanSpeechKept({{"wind_on", 1}, {"wind", 100}});
}

// The voiced onsets of clean speech are no plosives: their harmonics rise with them.
TEST_P(RepairRender, DeplosiveLeavesCleanSpeechAlone) {
  expectCleanSpeechKept({{"deplosive_on", 1}, {"deplosive", 100}});
}

INSTANTIATE_TEST_SUITE_P(Rates, RepairRender, ::testing::Values(44100, 48000));

// De-reverb's rules change with the rate (its taps, its lowest bin), so its clean-voice render
// also runs at 192 kHz, on the voice resampled to each rate (its samples written at 192 kHz
// would be a voice four times higher).
class DereverbRender : public RepairRender {};

// A dry voice has no late reverberation to take out: its sustained sounds, its onsets after a
// pause and its fundamental are not a room's tail, in any octave up to 16 kHz.
TEST_P(DereverbRender, LeavesCleanSpeechAlone) {
  expectCleanSpeechKept({{"dereverb_on", 1}, {"dereverb", 100}}, 31.25, 16000.0, true);
}

INSTANTIATE_TEST_SUITE_P(Rates, DereverbRender, ::testing::Values(44100, 48000, 192000));

}  // namespace
}  // namespace sorvex::render
