// sorvex-render --music through the built bundle: a mix whose stem is in the cache loses its
// music once the stem is aligned, and a music file without a stem stops the render.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "demusic/stem_cache.h"
#include "demusic/stem_file.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kFrames = 6 * kRate;

std::vector<float> readWav(const std::string& path, int& channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  channels = info.channels;
  std::vector<float> data(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  return data;
}

// Writes interleaved samples of the given channels at kRate in a libsndfile format.
bool writeSound(const fs::path& path, int format, int channels, const std::vector<float>& data) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.string().c_str(), SFM_WRITE, &info);
  if (!f) return false;
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size() / channels));
  return sf_close(f) == 0;
}

class RenderMusic : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sorvex-render-music-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs sorvex-render in the test folder with the cache and the host trace there too. In a
  // sanitizer build the separation script's interpreter needs the sanitizer's runtime first to
  // load the instrumented speech library.
  int render(const std::string& args, std::string& output) {
    const std::string runtime = SORVEX_SANITIZER_RUNTIME;
    const std::string preload =
        runtime.empty() ? "" : "LD_PRELOAD='" + runtime + "' ASAN_OPTIONS=detect_leaks=0 ";
    const std::string command = "cd '" + dir_.string() + "' && " + preload + "XDG_DATA_HOME='" +
                                (dir_ / "data").string() + "' TMPDIR='" + dir_.string() +
                                "' SORVEX_HOST_TRACE=1 '" SORVEX_RENDER_TOOL "' " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    output.clear();
    while (fgets(buf, sizeof(buf), p)) output += buf;
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(RenderMusic, AlignedStemLeavesTheVoice) {
  // A voice-like part (harmonics under a syllable envelope) and a music part (a chord and
  // noise), mixed into mix.wav as 32-bit floats.
  std::vector<float> voice(2 * kFrames), music(2 * kFrames), mix(2 * kFrames);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  float hiss = 0.0f;
  for (int i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double envelope = std::max(0.0, std::sin(2 * M_PI * 2.5 * t));
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / (h * (h > 4 ? 2.0 : 1.0));
    hiss += 0.5f * (noise(rng) - hiss);
    const double chord = std::sin(2 * M_PI * 220.0 * t) + 0.7 * std::sin(2 * M_PI * 277.2 * t) +
                         0.5 * std::sin(2 * M_PI * 329.6 * t);
    for (int c = 0; c < 2; ++c) {
      voice[2 * i + c] = static_cast<float>(0.12 * envelope * v);
      music[2 * i + c] = static_cast<float>(0.08 * chord * (c ? 0.8 : 1.0)) + 0.02f * hiss;
      mix[2 * i + c] = voice[2 * i + c] + music[2 * i + c];
    }
  }
  const std::string mixPath = (dir_ / "mix.wav").string();
  {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(mixPath.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, mix.data(), kFrames);
    sf_close(f);
  }
  // The stem under the cache name of "mix.wav" as the render names it: plane A the mix as
  // decoded, plane B its music.
  int channels = 0;
  const std::vector<float> decoded = readWav(mixPath, channels);
  ASSERT_EQ(decoded.size(), mix.size());
  struct stat st{};
  ASSERT_EQ(stat(mixPath.c_str(), &st), 0);
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const fs::path cache = dir_ / "data" / "Sorvex Voice" / "cache";
  fs::create_directories(cache);
  const std::string stemPath =
      (cache / (std::to_string(stemKeyHash(stemCacheKey("mix.wav", st.st_size, modified))) + ".svdm"))
          .string();
  ASSERT_TRUE(writeStemFile(stemPath, kRate, kFrames, decoded.data(), music.data()));

  std::string output;
  ASSERT_EQ(render("--set demusic=100 --music mix.wav mix.wav out.wav", output), 0) << output;
  EXPECT_NE(output.find("De-music: aligned (state 4)"), std::string::npos) << output;
  EXPECT_EQ(readSourceCompanion(stemPath), "mix.wav");

  // Over the last 3 s the output is the voice: the residual at least 40 dB under the input.
  const std::vector<float> out = readWav((dir_ / "out.wav").string(), channels);
  ASSERT_EQ(out.size(), mix.size());
  double input = 0.0, residual = 0.0;
  for (size_t k = 2 * (kFrames - 3 * kRate); k < out.size(); ++k) {
    input += static_cast<double>(mix[k]) * mix[k];
    const double e = out[k] - (decoded[k] - music[k]);
    residual += e * e;
  }
  const double db = 10.0 * std::log10(residual / input);
  EXPECT_LT(db, -40.0) << "residual " << db << " dB";
  // Music was there to remove: the mix itself is far from the voice.
  double mixResidual = 0.0;
  for (size_t k = 2 * (kFrames - 3 * kRate); k < out.size(); ++k) {
    mixResidual += std::pow(static_cast<double>(mix[k]) - voice[k], 2);
  }
  EXPECT_GT(10.0 * std::log10(mixResidual / input), -15.0);

  // Offline renders of the same project are the same, sample for sample: the alignment takes
  // effect at the same block every time.
  ASSERT_EQ(render("--set demusic=100 --music mix.wav mix.wav again.wav", output), 0) << output;
  const std::vector<float> again = readWav((dir_ / "again.wav").string(), channels);
  ASSERT_EQ(again.size(), out.size());
  size_t differ = 0;
  for (size_t k = 0; k < out.size(); ++k) differ += again[k] != out[k];
  EXPECT_EQ(differ, 0u) << "samples differ between two offline renders";

  // The host trace shows the bridge aligned (event 16 carries the bridge's state).
  bool aligned = false;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().rfind("sorvex-poc-host-", 0) != 0) continue;
    std::ifstream trace(e.path());
    std::string line;
    while (std::getline(trace, line)) {
      int event = 0;
      double a = 0, b = 0;
      unsigned long long seq, time, thread;
      if (std::sscanf(line.c_str(), "%llu,%llu,%llu,%d,%lf,%lf", &seq, &time, &thread, &event, &a,
                      &b) == 6 &&
          event == 16 && b == 4.0) {
        aligned = true;
      }
    }
  }
  EXPECT_TRUE(aligned);
}

// Scale-invariant signal-to-distortion ratio of est against ref, in dB.
double siSdr(const std::vector<float>& est, const std::vector<float>& ref) {
  double dot = 0.0, energy = 0.0;
  for (size_t k = 0; k < ref.size(); ++k) {
    dot += static_cast<double>(est[k]) * ref[k];
    energy += static_cast<double>(ref[k]) * ref[k];
  }
  const double a = dot / energy;
  double target = 0.0, error = 0.0;
  for (size_t k = 0; k < ref.size(); ++k) {
    target += a * ref[k] * a * ref[k];
    error += (est[k] - a * ref[k]) * (est[k] - a * ref[k]);
  }
  return 10.0 * std::log10(target / error);
}

TEST_F(RenderMusic, SeparatesThroughTheLauncherOnceAndRemovesTheMusic) {
  // The sample voice at 44.1 kHz under a chord and noise, in stereo.
  int voiceChannels = 0;
  const std::vector<float> mono = readWav(SORVEX_TEST_VOICE, voiceChannels);
  ASSERT_EQ(voiceChannels, 1);
  const size_t frames = mono.size();
  std::vector<float> voice(2 * frames), mix(2 * frames);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  float hiss = 0.0f;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100;
    hiss += 0.3f * (noise(rng) - hiss);
    const double chord = std::sin(2 * M_PI * 220.0 * t) + 0.7 * std::sin(2 * M_PI * 277.2 * t) +
                         0.5 * std::sin(2 * M_PI * 329.6 * t) * (0.6 + 0.4 * std::sin(M_PI * t));
    const float music = static_cast<float>(0.108 * chord) + 0.036f * hiss;
    voice[2 * i] = voice[2 * i + 1] = mono[i];
    mix[2 * i] = mono[i] + music;
    mix[2 * i + 1] = mono[i] + 0.85f * music;
  }
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open((dir_ / "mix.wav").string().c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, mix.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
  }

  std::string output;
  ASSERT_EQ(render("--set demusic=100 --music mix.wav mix.wav out.wav", output), 0) << output;
  EXPECT_NE(output.find("De-music: aligned (state 4)"), std::string::npos) << output;
  const fs::path cache = dir_ / "data" / "Sorvex Voice" / "cache";
  std::string stem;
  for (const auto& e : fs::directory_iterator(cache)) {
    if (e.path().extension() == ".svdm") stem = e.path().string();
  }
  ASSERT_FALSE(stem.empty());
  EXPECT_EQ(readSourceCompanion(stem), "mix.wav");
  ASSERT_TRUE(fs::exists(stem + ".log"));
  const auto logTime = fs::last_write_time(stem + ".log");

  ASSERT_EQ(render("--set clear_voice=100 mix.wav clean.wav", output), 0) << output;
  int channels = 0;
  const double before = siSdr(mix, voice);
  const double demusic = siSdr(readWav((dir_ / "out.wav").string(), channels), voice);
  const double clean = siSdr(readWav((dir_ / "clean.wav").string(), channels), voice);
  EXPECT_GE(demusic, before + 3.0) << before << " -> " << demusic;
  EXPECT_GE(demusic, clean - 1.0) << "Duvav Ezeve gives " << clean;

  // The second render takes the stem from the cache: no child writes the log again.
  ASSERT_EQ(render("--set demusic=100 --music mix.wav mix.wav again.wav", output), 0) << output;
  EXPECT_EQ(fs::last_write_time(stem + ".log"), logTime);
}

TEST_F(RenderMusic, CompressedMusicFilesAreSeparated) {
  // 2 s of a chord over noise in each format; the render's input is the file itself.
  constexpr int kSeconds = 2;
  std::vector<float> music(2 * kSeconds * kRate);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (int i = 0; i < kSeconds * kRate; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double chord = std::sin(2 * M_PI * 220.0 * t) + 0.7 * std::sin(2 * M_PI * 277.2 * t);
    music[2 * i] = static_cast<float>(0.2 * chord) + 0.02f * noise(rng);
    music[2 * i + 1] = static_cast<float>(0.15 * chord) + 0.02f * noise(rng);
  }
  const std::pair<const char*, int> formats[] = {
      {"take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"take.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"take.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
      {"take.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
  };
  for (const auto& [name, format] : formats) {
    ASSERT_TRUE(writeSound(dir_ / name, format, 2, music)) << name;
    std::string output;
    const std::string args = std::string("--set demusic=100 --music ") + name + " " + name + " out.wav";
    ASSERT_EQ(render(args, output), 0) << name << ": " << output;
    EXPECT_NE(output.find("De-music: aligned (state 4)"), std::string::npos) << name << ": " << output;
  }
}

TEST_F(RenderMusic, MusicWithANonFiniteSampleIsRefusedBeforeSeparation) {
  std::vector<float> music(2 * kRate / 2, 0.05f);
  music[2 * 1000 + 1] = std::nanf("");
  ASSERT_TRUE(writeSound(dir_ / "nan.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, music));
  std::string output;
  EXPECT_EQ(render("--music nan.wav nan.wav out.wav", output), 1) << output;
  // No stem was written, and the log says why.
  std::string log;
  for (const auto& e : fs::directory_iterator(dir_ / "data" / "Sorvex Voice" / "cache")) {
    EXPECT_NE(e.path().extension(), ".svdm") << e.path();
    if (e.path().extension() == ".log") {
      std::ifstream in(e.path());
      log.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  EXPECT_NE(log.find("sample 1000 of channel 2 is not finite"), std::string::npos) << log;
}

TEST_F(RenderMusic, MusicFileWithoutAStemStopsTheRender) {
  ASSERT_TRUE(writeSound(dir_ / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1,
                         std::vector<float>(kRate / 10, 0.1f)));
  std::string output;
  EXPECT_EQ(render("--music missing.wav in.wav out.wav", output), 1) << output;
  // The bridge's own reason, not a guess.
  EXPECT_NE(output.find("no stem for the music file 'missing.wav': the music file cannot be read "
                        "(missing, or not a file)"),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
}

}  // namespace
}  // namespace sorvex
