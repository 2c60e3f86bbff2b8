// The timbre control through the built bundle, measured on rendered files: at 0 it hands the
// voice through unchanged; at +1 and -1 a formant moves up and down by about a semitone while
// every partial keeps its frequency.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dsp/mixed_radix_fft.h"
#include "tools/render/render_host.h"

namespace sorvex::render {
namespace {

namespace fs = std::filesystem;

constexpr double kTwoPi = 6.283185307179586476925286766559;

std::vector<float> readMono(const std::string& path, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(f, interleaved.data(), info.frames);
  sf_close(f);
  std::vector<float> mono(static_cast<size_t>(info.frames));
  for (size_t k = 0; k < mono.size(); ++k) mono[k] = interleaved[k * info.channels];
  if (rate != nullptr) *rate = info.samplerate;
  return mono;
}

class TimbreRender : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sorvex-timbre-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Renders input with the shaping section on and the timbre stage on (or off) at the given
  // value, nothing else that shapes the sound (the limiter off).
  std::vector<float> renderTimbre(const std::string& input, double timbre, bool on = true) {
    RenderOptions o;
    o.input = input;
    o.output = (dir_ / "out.wav").string();
    o.sets = {{"shape_on", 1.0}, {"timbre_on", on ? 1.0 : 0.0}, {"timbre", timbre},
              {"limit_on", 0.0}};
    std::ostringstream out, err;
    EXPECT_EQ(kExitOk, run(o, out, err)) << err.str();
    return readMono(o.output);
  }

  fs::path dir_;
};

float peakDifferenceDb(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0.0f;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
    worst = std::max(worst, std::fabs(a[k] - b[k]));
  }
  return 20.0f * std::log10(worst + 1e-12f);
}

// At 0 the stage hands on its input delayed by exactly its latency, which the plug-in reports, so
// the voice comes out as it went in. At the file's own 44.1 kHz the signal that reaches the stage
// is already the Duvav Ezeve path's resampled dry signal, so there the reference is the same
// rendering with the stage off; at 48 kHz (the same samples) the reference is the input itself.
TEST_F(TimbreRender, AtZeroTheVoiceNullsAgainstTheDelayedInput) {
  const std::string voice = SORVEX_SOURCE_DIR "/tools/samples/voice.wav";
  int rate = 0;
  const std::vector<float> in = readMono(voice, &rate);
  ASSERT_FALSE(in.empty());
  ASSERT_EQ(rate, 44100);
  const std::vector<float> on = renderTimbre(voice, 0.0);
  const std::vector<float> off = renderTimbre(voice, 0.0, false);
  ASSERT_EQ(on.size(), in.size());
  EXPECT_LT(peakDifferenceDb(on, off), -80.0f);

  const std::string voice48 = (dir_ / "voice48.wav").string();
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(voice48.c_str(), SFM_WRITE, &info);
    ASSERT_NE(nullptr, f);
    sf_writef_float(f, in.data(), static_cast<sf_count_t>(in.size()));
    sf_close(f);
  }
  const std::vector<float> on48 = renderTimbre(voice48, 0.0);
  ASSERT_EQ(on48.size(), in.size());
  EXPECT_LT(peakDifferenceDb(on48, in), -80.0f);
}

// A band-limited 200 Hz sawtooth through a two-pole resonance at 1.2 kHz (200 Hz wide), 48 kHz
// mono float.
std::string writeFormantSawtooth(const fs::path& dir, int frames) {
  const double fs = 48000.0;
  std::vector<double> saw(static_cast<size_t>(frames), 0.0);
  for (int h = 1; 200.0 * h < 20000.0; ++h) {
    const double w = kTwoPi * 200.0 * h / fs;
    for (int t = 0; t < frames; ++t) saw[t] += std::sin(w * t) / h;
  }
  const double r = std::exp(-M_PI * 200.0 / fs), w0 = kTwoPi * 1200.0 / fs;
  const double a1 = 2.0 * r * std::cos(w0), a2 = -r * r;
  std::vector<float> y(static_cast<size_t>(frames));
  double y1 = 0.0, y2 = 0.0, peak = 0.0;
  std::vector<double> tmp(static_cast<size_t>(frames));
  for (int t = 0; t < frames; ++t) {
    const double v = saw[t] + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = v;
    tmp[t] = v;
    peak = std::max(peak, std::fabs(v));
  }
  for (int t = 0; t < frames; ++t) y[t] = static_cast<float>(0.5 * tmp[t] / peak);
  const std::string path = (dir / "formant.wav").string();
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  sf_writef_float(f, y.data(), frames);
  sf_close(f);
  return path;
}

// Magnitude spectrum of a Hann-windowed stretch: bin k at (k + 0.5) x 48000 / N Hz.
std::vector<float> spectrum(const std::vector<float>& x, size_t from, uint64_t N) {
  std::vector<float> frame(N);
  for (uint64_t m = 0; m < N; ++m) {
    frame[m] = x[from + m] * static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * m / N));
  }
  dsp::MixedRadixFft fft;
  fft.setSize(N);
  std::vector<std::complex<float>> X(N / 2);
  fft.forward(frame.data(), X.data());
  std::vector<float> mag(N / 2);
  for (size_t k = 0; k < mag.size(); ++k) mag[k] = std::abs(X[k]);
  return mag;
}

struct Partials {
  std::vector<size_t> peakBin;  // per harmonic 1 to 20
  double formantHz = 0.0;       // power-weighted mean frequency of the partials, 0.6 to 2.4 kHz
};

Partials partials(const std::vector<float>& mag, uint64_t N) {
  const double df = 48000.0 / N;
  Partials p;
  double sum = 0.0, weighted = 0.0;
  for (int h = 1; h <= 20; ++h) {
    const double f = 200.0 * h;
    const size_t lo = static_cast<size_t>((f - 60.0) / df);
    const size_t hi = static_cast<size_t>((f + 60.0) / df);
    size_t best = lo;
    for (size_t k = lo; k <= hi; ++k) {
      if (mag[k] > mag[best]) best = k;
    }
    p.peakBin.push_back(best);
    if (f >= 600.0 && f <= 2400.0) {
      const double power = double(mag[best]) * mag[best];
      sum += power;
      weighted += power * f;
    }
  }
  p.formantHz = weighted / sum;
  return p;
}

TEST_F(TimbreRender, PlusAndMinusOneMoveTheFormantAndKeepEveryPartial) {
  const int frames = 48000 * 5 / 2;
  const std::string input = writeFormantSawtooth(dir_, frames);
  const uint64_t N = 49152;  // 2^14 x 3, about one second
  const size_t from = 48000;
  const Partials dry = partials(spectrum(readMono(input), from, N), N);
  const Partials flat = partials(spectrum(renderTimbre(input, 0.0), from, N), N);
  const Partials up = partials(spectrum(renderTimbre(input, 1.0), from, N), N);
  const Partials down = partials(spectrum(renderTimbre(input, -1.0), from, N), N);
  for (int h = 0; h < 20; ++h) {
    SCOPED_TRACE("harmonic " + std::to_string(h + 1));
    EXPECT_EQ(flat.peakBin[h], dry.peakBin[h]);
    EXPECT_LE(std::abs(static_cast<long>(up.peakBin[h]) - static_cast<long>(dry.peakBin[h])), 1);
    EXPECT_LE(std::abs(static_cast<long>(down.peakBin[h]) - static_cast<long>(dry.peakBin[h])),
              1);
  }
  // The envelope moves by the factor; the partials that sample the resonance follow it by
  // somewhat less (their spacing is as wide as the resonance), so the band's centroid is allowed
  // from half to one and a half semitones.
  const double semitone = std::pow(2.0, 1.0 / 12.0);
  const double upRatio = up.formantHz / flat.formantHz;
  const double downRatio = down.formantHz / flat.formantHz;
  std::printf("formant centroid %.1f Hz; +1: x%.4f, -1: x%.4f (a semitone: x%.4f)\n",
              flat.formantHz, upRatio, downRatio, semitone);
  EXPECT_NEAR(flat.formantHz, dry.formantHz, 1.0);
  EXPECT_GT(upRatio, 1.0 + 0.5 * (semitone - 1.0));
  EXPECT_LT(upRatio, 1.0 + 1.5 * (semitone - 1.0));
  EXPECT_LT(downRatio, 1.0 - 0.5 * (1.0 - 1.0 / semitone));
  EXPECT_GT(downRatio, 1.0 - 1.5 * (1.0 - 1.0 / semitone));
}

}  // namespace
}  // namespace sorvex::render
