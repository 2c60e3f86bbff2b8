// The output section as a user meets it: generated signals rendered offline through the built
// bundle at 44.1 and 48 kHz, with every switch that matters set explicitly (the host-side
// linked rules also switch some of them), and the output measured.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dsp/tests/signal_measure.h"
#include "tools/render/render_host.h"

namespace sorvex::render {
namespace {

namespace fs = std::filesystem;
using Sets = std::vector<std::pair<std::string, double>>;

// Every section off, so that a case switches on only what it measures.
const Sets kSectionsOff = {
    {"leveler_on", 0}, {"shape_on", 0}, {"cleanup_on", 0}, {"fx_on", 0}, {"clear_voice_on", 0},
    {"limit_on", 0},   {"timbre_on", 0}, {"low_cut_on", 0}, {"high_cut_on", 0},
};

// The leveler on with ratio 1: the limiter runs, the leveler changes nothing.
const Sets kNeutralLeveler = {
    {"leveler_on", 1}, {"ratio", 1},    {"makeup", 0},  {"mix", 100},     {"upward_on", 0},
    {"gate_on", 0},    {"expand_on", 0}, {"warmth_on", 0}, {"sidechain_on", 0},
};

Sets operator+(Sets a, const Sets& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class OutputSectionRender : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sorvex-output-render-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Renders the mono signal x at rate through the bundle and returns the output, as floats.
  std::vector<float> render(const std::vector<float>& x, int rate, const Sets& sets) {
    const std::string in = (dir_ / "in.wav").string(), out = (dir_ / "out.wav").string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
    EXPECT_NE(nullptr, f);
    if (!f) return {};
    sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);

    RenderOptions o;
    o.input = in;
    o.output = out;
    o.block = 512;
    o.sets = kSectionsOff + sets;
    std::ostringstream log, err;
    EXPECT_EQ(kExitOk, run(o, log, err)) << err.str();

    SF_INFO outInfo{};
    SNDFILE* g = sf_open(out.c_str(), SFM_READ, &outInfo);
    EXPECT_NE(nullptr, g);
    if (!g) return {};
    std::vector<float> y(static_cast<size_t>(outInfo.frames));
    sf_readf_float(g, y.data(), outInfo.frames);
    sf_close(g);
    EXPECT_EQ(y.size(), x.size());
    return y;
  }

  fs::path dir_;
};

const int kRates[] = {44100, 48000};

// The quarter-rate sine with phase pi/4 (samples at 0.707 of its true peak) and full-scale
// noise up to 0.4 fs. What reaches the limiter is what the chain gives with every section off:
// at 44.1 kHz the chain's fractional delay softens the quarter-rate tone by 1.4 dB, so there it
// goes in at 1.25 to stay above the ceiling.
TEST_F(OutputSectionRender, LimiterHoldsItsCeilingOnSamplesAndBetweenThem) {
  for (int rate : kRates) {
    SCOPED_TRACE(rate);
    const double fs = rate;
    const double amplitude = rate == 48000 ? 1.0 : 1.25;
    const std::vector<float> sine = test::sine(rate, fs, fs / 4, amplitude, std::numbers::pi / 4);
    const std::vector<float> noise = test::bandLimitedNoise(rate, 1, 0.4);
    const double ceiling = test::fromDb(-1.0);
    const Sets limiting = kNeutralLeveler + Sets{{"limit_on", 1}, {"limit_ceiling", -1}};
    const size_t settled = sine.size() / 2;

    const std::vector<float> plainSine = render(sine, rate, {});
    const std::vector<float> outSine = render(sine, rate, limiting);
    const double reaching = test::truePeak4x(plainSine, settled);
    ASSERT_GT(reaching, 0.99);
    EXPECT_LE(test::samplePeak(outSine), ceiling * (1 + 1e-6));
    EXPECT_NEAR(test::toDb(test::truePeak4x(outSine, settled)), -1.0, 0.1);
    // Turned down as a whole: at 48 kHz to 0.891 of its level.
    EXPECT_NEAR(test::samplePeak(outSine, settled) / test::samplePeak(plainSine, settled),
                ceiling / reaching, 0.01);

    ASSERT_GT(test::toDb(test::truePeak4x(noise)), 0.3);
    const std::vector<float> outNoise = render(noise, rate, limiting);
    EXPECT_LE(test::samplePeak(outNoise), ceiling * (1 + 1e-6));
    EXPECT_LE(test::toDb(test::truePeak4x(outNoise)), -1.0 + 0.1);
  }
}

// With the limiter switched off (and the leveler on at ratio 1) the output is what the chain
// gives with every section off: the input itself at 48 kHz, where the chain's delay is whole.
TEST_F(OutputSectionRender, LimiterAndNeutralLevelerOffChangeNoBit) {
  for (int rate : kRates) {
    SCOPED_TRACE(rate);
    const std::vector<float> x = test::bandLimitedNoise(rate / 2, 2, 0.4);
    const std::vector<float> plain = render(x, rate, {});
    const std::vector<float> unlimited = render(x, rate, kNeutralLeveler + Sets{{"limit_on", 0}});
    const std::vector<float> leveler = render(x, rate, Sets{{"leveler_on", 0}, {"warmth_on", 1},
                                                            {"warmth", 100}, {"gate_on", 1},
                                                            {"limit_on", 1}});
    ASSERT_EQ(plain.size(), x.size());
    for (size_t n = 0; n < x.size(); ++n) {
      ASSERT_EQ(unlimited[n], plain[n]) << n;
      ASSERT_EQ(leveler[n], plain[n]) << n;
      if (rate == 48000) {
        ASSERT_EQ(plain[n], x[n]) << n;
      }
    }
  }
}

// The leveler's static curve at knee 0, a 1 kHz tone stepping from -40 to -6 dBFS with
// threshold -30 and ratio 4: thr + (in - thr) / 4 = -24 dBFS, read a little high by the peak
// detector's droop between the tone's peaks. The gate and expander as the dynamics panel
// states them, on a constant level. Levels are those that reach the section: the output with
// every section off.
TEST_F(OutputSectionRender, DynamicsFollowTheirCurves) {
  struct Case {
    const char* name;
    Sets sets;
    std::function<std::vector<float>(double fs)> signal;
    // The settled output peak in dBFS for the settled level reaching the section, and the
    // tolerances below and above it.
    std::function<double(double)> expectedDb;
    double below, above;
  };
  const auto curve = [](double in) { return in <= -30.0 ? in : -30.0 + (in + 30.0) / 4.0; };
  const auto minus = [](double db) { return [db](double in) { return in - db; }; };
  const auto same = [](double in) { return in; };
  const Sets leveler = kNeutralLeveler + Sets{{"threshold", -30}, {"knee", 0}, {"attack", 10},
                                               {"release", 120}};
  const auto tone = [](double fs) {
    std::vector<float> x = test::sine(static_cast<size_t>(2 * fs), fs, 1000.0, test::fromDb(-6));
    for (size_t n = 0; n < static_cast<size_t>(fs / 2); ++n) x[n] *= static_cast<float>(test::fromDb(-34));
    return x;
  };
  const auto level = [](double db) {
    return [db](double fs) { return std::vector<float>(static_cast<size_t>(2 * fs), static_cast<float>(test::fromDb(db))); };
  };
  const Case cases[] = {
      {"leveler 4:1 above -30 dB", leveler + Sets{{"ratio", 4}}, tone, curve, 0.02, 0.6},
      {"ratio 1", leveler, tone, same, 1e-4, 1e-4},
      {"gate 10 dB below its threshold: the 80 dB cap", leveler + Sets{{"gate_on", 1}, {"gate_threshold", -40}}, level(-50), minus(80), 0.05, 0.05},
      {"gate 1 dB below: 8 dB", leveler + Sets{{"gate_on", 1}, {"gate_threshold", -40}}, level(-41), minus(8), 0.05, 0.05},
      {"expander 2:1 at -55 dB: 10 dB", leveler + Sets{{"expand_on", 1}, {"expand_ratio", 2}}, level(-55), minus(10), 0.05, 0.05},
      {"upward lifts by at most the 2 dB up to the ceiling", leveler + Sets{{"upward_on", 1}, {"threshold", -10}, {"ratio", 20}, {"limit_ceiling", -1}},
       [](double fs) { return test::sine(static_cast<size_t>(2 * fs), fs, 440.0, test::fromDb(-3)); }, [](double) { return -1.0; }, 2.0, 1e-4},
  };
  for (int rate : kRates) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
      const std::vector<float> x = c.signal(rate);
      const std::vector<float> plain = render(x, rate, {});
      const std::vector<float> y = render(x, rate, c.sets);
      ASSERT_EQ(y.size(), x.size());
      const size_t last = y.size() - rate / 10;
      const double expected = c.expectedDb(test::toDb(test::samplePeak(plain, last)));
      const double settled = test::toDb(test::samplePeak(y, last));
      EXPECT_GE(settled, expected - c.below);
      EXPECT_LE(settled, expected + c.above);
      if (std::string(c.name).starts_with("upward")) {
        EXPECT_LE(test::samplePeak(y), test::fromDb(-1.0) * (1 + 1e-6));
      }
    }
  }
}

// The tone curves: eq_mid 6 lifts 1200 Hz by 6.0 dB, a 200 Hz low cut takes 3 dB at 200 Hz.
// Gains are against the output with every section off, which at 44.1 kHz carries the chain's
// fractional delay. (A band's switch cannot be set off together with its gain here: a host
// change of the gain switches it on.)
TEST_F(OutputSectionRender, ToneCurvesAtTheirDefiningFrequencies) {
  const Sets shaping = {{"shape_on", 1}, {"shape_mix_on", 1}, {"shape_mix", 100},
                        {"eq_low", 0},   {"eq_mid", 0},       {"eq_high", 0},
                        {"eq_low_on", 1}, {"eq_mid_on", 1},   {"eq_high_on", 1}};
  struct Case {
    const char* name;
    Sets sets;
    double f, expectedDb;
  };
  const Case cases[] = {
      {"eq_mid 6 at 1200 Hz", shaping + Sets{{"eq_mid", 6}}, 1200.0, 6.0},
      {"eq_low -6 on its plateau", shaping + Sets{{"eq_low", -6}}, 30.0, -6.0},
      {"200 Hz low cut at 200 Hz", shaping + Sets{{"low_cut_on", 1}, {"low_cut_hz", 200}}, 200.0, -3.01},
      {"8 kHz high cut at 8 kHz", shaping + Sets{{"high_cut_on", 1}, {"high_cut_hz", 8000}}, 8000.0, -3.01},
  };
  for (int rate : kRates) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
      const std::vector<float> x = test::sine(rate, rate, c.f, 0.25);
      const std::vector<float> plain = render(x, rate, {});
      const std::vector<float> y = render(x, rate, c.sets);
      ASSERT_EQ(y.size(), x.size());
      const size_t from = x.size() / 2, to = x.size() - x.size() / 10;
      EXPECT_NEAR(test::toDb(test::toneAmplitude(y, rate, c.f, from, to) /
                             test::toneAmplitude(plain, rate, c.f, from, to)),
                  c.expectedDb, 0.05);
    }
  }
}

// Effects through the bundle: fx_reverb 100 on an impulse rings on and fades smoothly for over
// a second; fx_delay with fx_time 0 echoes exactly 40 ms later; with fx_on off nothing changes.
TEST_F(OutputSectionRender, EffectsReverbTailDelayEchoAndBitExactOff) {
  const Sets effects = {{"fx_on", 1}, {"fx_reverb_on", 0}, {"fx_stereo_on", 0}, {"fx_delay_on", 0}};
  for (int rate : kRates) {
    SCOPED_TRACE(rate);
    const size_t at = static_cast<size_t>(rate);  // after the delay time has settled
    std::vector<float> x(static_cast<size_t>(2.5 * rate), 0.0f);
    x[at] = 0.5f;
    const std::vector<float> plain = render(x, rate, {});
    size_t dry = 0;
    for (size_t n = 0; n < plain.size(); ++n) {
      if (std::fabs(plain[n]) > std::fabs(plain[dry])) dry = n;
    }

    const std::vector<float> reverb =
        render(x, rate, effects + Sets{{"fx_reverb_on", 1}, {"fx_reverb", 100}});
    const size_t window = rate / 10;
    std::vector<double> energy;
    for (size_t start = at + window; start + window <= reverb.size(); start += window) {
      double e = 0.0;
      for (size_t n = start; n < start + window; ++n) e += double(reverb[n]) * reverb[n];
      energy.push_back(e);
    }
    ASSERT_GE(energy.size(), 12u);
    for (size_t k = 1; k < 12; ++k) {
      EXPECT_LT(energy[k], energy[k - 1]) << k;
      EXPECT_GT(energy[k], 0.1 * energy[k - 1]) << k;  // no sudden drop
    }
    EXPECT_GT(energy[11], 1e-9 * energy[0]);

    const std::vector<float> delay =
        render(x, rate, effects + Sets{{"fx_delay_on", 1}, {"fx_delay", 100}, {"fx_time", 0}});
    size_t echo = dry + 10;
    for (size_t n = dry + 10; n < dry + rate / 10; ++n) {
      if (std::fabs(delay[n]) > std::fabs(delay[echo])) echo = n;
    }
    EXPECT_EQ(echo - dry, static_cast<size_t>(0.04 * rate));

    const std::vector<float> off = render(x, rate, Sets{{"fx_on", 0}, {"fx_reverb_on", 1}, {"fx_reverb", 100},
                                                        {"fx_delay_on", 1}, {"fx_delay", 100},
                                                        {"fx_stereo_on", 1}, {"fx_stereo", 100}});
    for (size_t n = 0; n < x.size(); ++n) ASSERT_EQ(off[n], plain[n]) << n;
  }
}

}  // namespace
}  // namespace sorvex::render
