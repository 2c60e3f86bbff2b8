// sorvex-render against the built bundle: command line, errors and a short rendering.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "plugin/clean_status.h"
#include "tools/render/render_host.h"

namespace sorvex::render {
namespace {

namespace fs = std::filesystem;

// The arguments come already split, so "song one.wav" is one element and needs no quoting. Parsing
// alone is checked here: neither the bundle nor a named file has to exist.
TEST(RenderArguments, ValidAndInvalidCommandLines) {
  RenderOptions o;
  EXPECT_EQ("", parseArguments({"--set", "clear_voice=60", "--set", "boost=40", "--block", "256",
                                "--realtime", "--music", "song one.wav", "in.wav", "out.wav"},
                               o));
  EXPECT_EQ("song one.wav", o.music);
  // A size mismatch ends the test here, because the next lines index into sets.
  ASSERT_EQ(2u, o.sets.size());
  EXPECT_EQ("clear_voice", o.sets[0].first);
  EXPECT_EQ(60.0, o.sets[0].second);
  EXPECT_EQ(256, o.block);
  EXPECT_TRUE(o.realtime);
  EXPECT_EQ("out.wav", o.output);

  // --list stands without input and output names, whereas the empty command line in the table
  // below is refused.
  RenderOptions list;
  EXPECT_EQ("", parseArguments({"--list"}, list));
  EXPECT_TRUE(list.list);

  // Each row breaks one rule: the number of file names (none, one, three), the id=value form of
  // --set, a whole block size above zero, a missing value or an unknown option. An empty --music
  // value must be an error of its own, since an empty RenderOptions::music means that no music
  // file was given.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"in.wav"},
      {"a", "b", "c"},
      {"--set", "boost", "a", "b"},
      {"--set", "=3", "a", "b"},
      {"--set", "boost=loud", "a", "b"},
      {"--block", "0", "a", "b"},
      {"--block", "12x", "a", "b"},
      {"--bundle"},
      {"a", "b", "--music"},
      {"--music", "", "a", "b"},
      {"--fast", "a", "b"},
  };
  for (const auto& args : bad) {
    // Fresh options for each row, so that nothing parsed from one row carries over into the next.
    RenderOptions x;
    EXPECT_NE("", parseArguments(args, x)) << (args.empty() ? "" : args[0]);
  }
}

// Duvav Ezeve is asked for by an amount that rounds above 0 on an instance that is not
// bypassed; the last --set of a parameter counts.
TEST(RenderArguments, WhenDuvavEzeveIsAskedFor) {
  const struct {
    std::vector<std::pair<std::string, double>> sets;
    bool asked;
  } cases[] = {
      {{}, false},
      {{{"boost", 40.0}}, false},
      {{{"clear_voice", 60.0}}, true},
      {{{"clear_voice", 0.05}}, true},  // rounds to 0.1
      {{{"clear_voice", 0.04}}, false},
      {{{"clear_voice", 60.0}, {"clear_voice", 0.0}}, false},
      {{{"clear_voice", 0.0}, {"clear_voice", 60.0}}, true},
      {{{"clear_voice_on", 1.0}, {"cleanup_on", 1.0}}, false},
      {{{"clear_voice", 60.0}, {"bypass", 1.0}}, false},
  };
  for (const auto& c : cases) {
    RenderOptions o;
    o.sets = c.sets;
    EXPECT_EQ(c.asked, asksForClean(o)) << (c.sets.empty() ? "" : c.sets.back().first);
  }
}

// The line for every state and failure: nothing while the stage runs, or loads offline;
// otherwise what happened, with the model path where the failure concerns the model. A worker
// that was given up and ran again is said with the time it cost; in real time, a model that
// loaded part-way through the file gets a note with the time the start played dry, and one that
// was still loading when the render ended a line of its own.
TEST(RenderArguments, SaysWhyDuvavEzeveDidNotRun) {
  const std::string path = "/b/Contents/Resources/SieveNet3_onnx.tar.gz";
  const struct {
    int state, failure;
    int stalls;
    double stalledSeconds;
    bool realtime;
    double loadingSeconds;  // of a file of 5 s
    const char* text;       // null: no line
    const char* note;       // null: no note
    int stateAtFileEnd = -1;
  } cases[] = {
      {kCleanNotStarted, kCleanNoFailure, 0, 0.0, false, 0.0, nullptr, nullptr},
      {kCleanLoading, kCleanNoFailure, 0, 0.0, false, 0.0, nullptr, nullptr},
      {kCleanReady, kCleanNoFailure, 0, 0.0, false, 0.0, nullptr, nullptr},
      {kCleanFailed, kCleanNoModelFile, 0, 0.0, false, 0.0, "no model file at '/b/Contents/Resources/SieveNet3_onnx.tar.gz'", nullptr},
      {kCleanFailed, kCleanModelNotCreated, 0, 0.0, false, 0.0, "'/b/Contents/Resources/SieveNet3_onnx.tar.gz' could not be loaded", nullptr},
      {kCleanFailed, kCleanWrongFrameLength, 0, 0.0, false, 0.0, "does not work on frames of 480 samples", nullptr},
      {kCleanFailed, kCleanWorkerError, 0, 0.0, false, 0.0, "unexpected error", nullptr},
      {kCleanFailed, 99, 0, 0.0, false, 0.0, "reason 99", nullptr},
      {kCleanStuck, kCleanNoFailure, 1, 4.0, false, 0.0, "given up during the render", nullptr},
      {17, kCleanNoFailure, 0, 0.0, false, 0.0, nullptr, nullptr},
      // Given up and back.
      {kCleanReady, kCleanNoFailure, 1, 2.344, false, 0.0, "given up once during the render: its worker stopped making progress, and the stage passed its input through for 2.34 s until", nullptr},
      {kCleanReady, kCleanNoFailure, 3, 0.001, false, 0.0, "given up 3 times during the render: its worker stopped making progress, and the stage passed its input through for 0.01 s in all until", nullptr},
      // Real time.
      {kCleanLoading, kCleanNoFailure, 0, 0.0, true, 5.0, "did not run: its model was still loading when the file ended", nullptr},
      {kCleanReady, kCleanNoFailure, 0, 0.0, true, 5.0, "did not run: none of its frames came back in time for the file", nullptr},
      {kCleanReady, kCleanNoFailure, 0, 0.0, true, 5.0, "did not run: its model was still loading when the file ended", nullptr, kCleanLoading},
      {kCleanReady, kCleanNoFailure, 0, 0.0, true, 1.266, nullptr, "Duvav Ezeve: the first 1.27 s of the file play with that stage dry"},
      {kCleanReady, kCleanNoFailure, 1, 1.0, true, 1.266, "given up once", nullptr},
      {kCleanReady, kCleanNoFailure, 0, 0.0, true, 0.0, nullptr, nullptr},
      {kCleanFailed, kCleanNoModelFile, 0, 0.0, true, 5.0, "no model file at", nullptr},
      {kCleanNotStarted, kCleanNoFailure, 0, 0.0, true, 5.0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.failure) + "/" +
                 std::to_string(c.stalls) + (c.realtime ? " real time" : ""));
    CleanReport r;
    r.state = c.state;
    r.failure = c.failure;
    r.modelPath = path;
    r.stalls = c.stalls;
    r.stalledSeconds = c.stalledSeconds;
    r.realtime = c.realtime;
    r.loadingSeconds = c.loadingSeconds;
    r.fileSeconds = 5.0;
    r.stateAtFileEnd = c.stateAtFileEnd;
    const std::string line = cleanProblem(r);
    const std::string note = cleanLoadingNote(r);
    if (c.note == nullptr) {
      EXPECT_EQ("", note);
    } else {
      EXPECT_EQ(0u, note.rfind(c.note, 0)) << note;
    }
    if (c.text == nullptr) {
      EXPECT_EQ("", line);
      continue;
    }
    EXPECT_EQ(0u, line.rfind("Duvav Ezeve ", 0)) << line;
    EXPECT_NE(std::string::npos, line.find(c.text)) << line;
    EXPECT_EQ(std::string::npos, line.find('\n')) << line;
  }
}

class RenderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("sorvex-render-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a 16-bit WAV with the same sine in every channel and returns its path; a file of that
  // name is overwritten.
  std::string writeSine(const char* name, int rate, int channels, int frames) {
    const std::string path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> data(static_cast<size_t>(frames) * channels);
    for (int k = 0; k < frames; ++k) {
      // Samples are interleaved: in stereo, frame 2 of channel 1 lands at index 2 * 2 + 1 = 5.
      for (int c = 0; c < channels; ++c) data[k * channels + c] = 0.3f * std::sin(0.03f * k);
    }
    sf_writef_float(f, data.data(), frames);
    sf_close(f);
    return path;
  }

  // A copy of the built bundle's binary, without the model archive in its resources.
  fs::path bundleWithoutItsModel() {
    const fs::path copy = dir_ / "Sorvex Voice.vst3";
    fs::create_directories(copy / "Contents" / "Resources");
    fs::copy(fs::path(SORVEX_DEFAULT_BUNDLE) / "Contents" / "x86_64-linux",
             copy / "Contents" / "x86_64-linux");
    return copy;
  }

  // Both streams are emptied first, so a message found after the call comes from this run and not
  // from an earlier one in the same loop.
  int render(RenderOptions o) {
    out_.str("");
    err_.str("");
    return run(o, out_, err_);
  }

  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(RenderRun, RendersMonoAndStereoFilesToTheSameLength) {
  for (int channels : {1, 2}) {
    RenderOptions o;
    o.input = writeSine("in.wav", 48000, channels, 12000);
    o.output = (dir_ / "out.wav").string();
    // Not a power of two; the 12000 frames make exactly 40 blocks of it.
    o.block = 300;
    o.sets = {{"clear_voice", 60.0}, {"boost", 40.0}};
    ASSERT_EQ(kExitOk, render(o)) << err_.str();
    SF_INFO info{};
    SNDFILE* f = sf_open(o.output.c_str(), SFM_READ, &info);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(12000, info.frames);
    EXPECT_EQ(channels, info.channels);
    EXPECT_EQ(48000, info.samplerate);
    // The format field also holds the container type, so the mask leaves just the sample encoding,
    // which must match the 16-bit input.
    EXPECT_EQ(SF_FORMAT_PCM_16, info.format & SF_FORMAT_SUBMASK);
    sf_close(f);
  }
}

// Duvav Ezeve works on 10 ms frames counted from the stream's start, so the file must meet the
// same frame edges whatever the block size: the same settings give the same samples with blocks
// of 300, 512 and 4096 (a priming as long as the block put the file at another frame phase each
// time).
TEST_F(RenderRun, TheBlockSizeDoesNotChangeTheOutput) {
  const std::string input = writeSine("in.wav", 48000, 1, 9600);
  auto samples = [&](int block) {
    RenderOptions o;
    o.input = input;
    o.output = (dir_ / ("out" + std::to_string(block) + ".wav")).string();
    o.block = block;
    o.sets = {{"clear_voice", 100.0}, {"boost", 40.0}};
    EXPECT_EQ(kExitOk, render(o)) << err_.str();
    SF_INFO info{};
    SNDFILE* f = sf_open(o.output.c_str(), SFM_READ, &info);
    std::vector<float> out(static_cast<size_t>(info.frames));
    if (f != nullptr) {
      EXPECT_EQ(info.frames, sf_readf_float(f, out.data(), info.frames));
      sf_close(f);
    }
    return out;
  };
  const std::vector<float> reference = samples(512);
  ASSERT_EQ(9600u, reference.size());
  for (int block : {300, 4096}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(reference, samples(block));
  }
}

// The plug-in delays its output by the latency it reports and the tool removes that latency, so
// an impulse comes out at the sample index where it went in, also with the shaping section and
// its timbre stage on, and with every repair stage switched on (at its default amount).
TEST_F(RenderRun, AnImpulseKeepsItsSampleIndex) {
  // With blocks of 256 the impulse sits inside the fifth block (4 * 256 = 1024, offset 210), and
  // the 6000 frames end in a partial block of 112.
  const int frames = 6000, at = 1234;
  const std::vector<std::pair<std::string, double>> shaping = {{"shape_on", 1.0},
                                                                {"timbre_on", 1.0}};
  std::vector<std::pair<std::string, double>> repairs;
  for (const char* id : {"cleanup_on", "wind_on", "declick_on", "debreath_on", "deplosive_on",
                         "dehum_on", "dereverb_on", "deess_on", "declip_on"})
    repairs.emplace_back(id, 1.0);
  const struct {
    int rate;
    bool shaping, repairs;
  } cases[] = {{44100, false, false}, {48000, false, false}, {44100, true, false},
               {48000, true, false},  {44100, false, true},  {48000, false, true}};
  for (const auto& c : cases) {
    const int rate = c.rate;
    SCOPED_TRACE(std::to_string(rate) + (c.shaping ? " shaping" : "") + (c.repairs ? " repairs" : ""));
    const std::string input = (dir_ / "impulse.wav").string();
    {
      SF_INFO info{};
      info.samplerate = rate;
      info.channels = 1;
      // Float samples keep the zeros and the 0.5 exact, which the comparison with 0.0f at the end
      // relies on.
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      SNDFILE* f = sf_open(input.c_str(), SFM_WRITE, &info);
      ASSERT_NE(nullptr, f);
      std::vector<float> data(frames, 0.0f);
      data[at] = 0.5f;
      sf_writef_float(f, data.data(), frames);
      sf_close(f);
    }
    RenderOptions o;
    o.input = input;
    o.output = (dir_ / "out.wav").string();
    o.block = 256;
    // These assignments replace the list rather than extend it, so a row with both flags set would
    // run the repairs alone.
    if (c.shaping) o.sets = shaping;
    if (c.repairs) o.sets = repairs;
    ASSERT_EQ(kExitOk, render(o)) << err_.str();

    SF_INFO info{};
    SNDFILE* f = sf_open(o.output.c_str(), SFM_READ, &info);
    ASSERT_NE(nullptr, f);
    // The length must match before the read and the loops below, which all count to frames.
    ASSERT_EQ(frames, info.frames);
    std::vector<float> out(frames);
    ASSERT_EQ(frames, sf_readf_float(f, out.data(), frames));
    sf_close(f);

    // The strict comparison keeps the earliest of equally large samples.
    int peak = 0;
    for (int k = 0; k < frames; ++k) {
      if (std::fabs(out[k]) > std::fabs(out[peak])) peak = k;
    }
    EXPECT_EQ(at, peak);
    // Half of the 0.5 that went in: the impulse may lose some height to a fractional delay but
    // must stay clearly above it.
    EXPECT_GT(std::fabs(out[peak]), 0.25f);
    // Nothing comes out early; where the Duvav Ezeve path's delay has a fraction (44.1 kHz), a
    // share of the impulse lands one sample ahead of it.
    for (int k = 0; k + 1 < at; ++k) ASSERT_EQ(0.0f, out[k]) << "sample " << k;
  }
}

TEST_F(RenderRun, ListsTheClassAndItsParameters) {
  RenderOptions o;
  // Input and output stay empty, so listing must succeed without any audio file.
  o.list = true;
  ASSERT_EQ(kExitOk, render(o)) << err_.str();
  const std::string text = out_.str();
  EXPECT_NE(std::string::npos, text.find("F2AEE70D00DE4F4E5376785053767856"));
  EXPECT_NE(std::string::npos, text.find("Fx|Dynamics|Restoration"));
  EXPECT_NE(std::string::npos, text.find("clear_voice"));
  EXPECT_NE(std::string::npos, text.find("demusic"));
}

TEST_F(RenderRun, ReportsErrorsWithANonZeroExit) {
  const std::string good = writeSine("in.wav", 44100, 1, 2000);
  const std::string out = (dir_ / "out.wav").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a render opens it.
  std::ofstream((dir_ / "junk.wav").string()) << "not a wav file";
  const std::string surround = writeSine("six.wav", 44100, 6, 100);
  // Builds options that are valid except for what a row changes; the default bundle and empty sets
  // keep the other causes of failure out of the way.
  auto opts = [&](const std::string& in, const std::string& outPath,
                  std::vector<std::pair<std::string, double>> sets = {},
                  const std::string& bundle = SORVEX_DEFAULT_BUNDLE) {
    RenderOptions o;
    o.input = in;
    o.output = outPath;
    o.sets = std::move(sets);
    o.bundle = bundle;
    return o;
  };
  // An unknown id or an out-of-range value counts as a usage error even though run() reports it,
  // while file and bundle problems give kExitFailure. The bundle row passes an existing folder
  // that is no bundle, and the last row an output path whose parent folders were never created.
  const struct {
    RenderOptions o;
    int code;
    const char* message;
  } cases[] = {
      {opts((dir_ / "missing.wav").string(), out), kExitFailure, "cannot read"},
      {opts((dir_ / "junk.wav").string(), out), kExitFailure, "cannot read"},
      {opts(surround, out), kExitFailure, "only mono and stereo"},
      {opts(good, out, {}, dir_.string()), kExitFailure, "cannot load the bundle"},
      {opts(good, out, {{"no_such", 1.0}}), kExitUsage, "unknown parameter id"},
      {opts(good, out, {{"boost", 101.0}}), kExitUsage, "outside"},
      {opts(good, (dir_ / "no" / "dir" / "out.wav").string()), kExitFailure, "cannot write"},
  };
  // Expectations rather than assertions, so one failing row doesn't hide the rest. The render must
  // come first, as it refills err_ for the search below.
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, render(c.o)) << c.message;
    EXPECT_NE(std::string::npos, err_.str().find(c.message)) << err_.str();
  }
}

// Reads a whole file's bytes.
std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A copy of the built bundle without its model archive, or with a file that is no archive in
// its place: a render that asks for Duvav Ezeve says that the stage did not run and why, still
// writes the whole file, and exits with its own code; one that does not ask says nothing new
// and comes out byte for byte as through the bundle with its model. Through the bundle with its
// model the same render exits 0 without a word on stderr, and Duvav Ezeve has changed it.
TEST_F(RenderRun, SaysWhenDuvavEzeveDidNotRun) {
  const fs::path copy = bundleWithoutItsModel();
  const std::string model = (copy / "Contents" / "Resources" / "SieveNet3_onnx.tar.gz").string();
  const std::string input = writeSine("in.wav", 48000, 1, 9600);
  auto renderThrough = [&](const std::string& bundle,
                           std::vector<std::pair<std::string, double>> sets, const char* name) {
    RenderOptions o;
    o.bundle = bundle;
    o.input = input;
    o.output = (dir_ / name).string();
    o.sets = std::move(sets);
    return std::pair{render(o), o.output};
  };
  const std::vector<std::pair<std::string, double>> clean = {{"clear_voice", 100.0}};
  // A stage without linked controls: boost's linked values reach the parameters on the idle
  // tick, whose timing against the blocks differs between a bundle that loads a model and one
  // that does not.
  const std::vector<std::pair<std::string, double>> other = {{"dereverb", 50.0}};

  const auto [cleanCode, cleaned] = renderThrough(SORVEX_DEFAULT_BUNDLE, clean, "cleaned.wav");
  ASSERT_EQ(kExitOk, cleanCode) << err_.str();
  EXPECT_EQ("", err_.str());
  const auto [otherCode, boosted] = renderThrough(SORVEX_DEFAULT_BUNDLE, other, "dereverbed.wav");
  ASSERT_EQ(kExitOk, otherCode) << err_.str();

  const struct {
    const char* name;
    const char* archive;  // null: no file at the model path
    const char* why;
  } cases[] = {{"no archive", nullptr, "no model file at '"},
               {"not an archive", "not a model", "could not be loaded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.archive != nullptr) std::ofstream(model) << c.archive;
    const auto [code, dry] = renderThrough(copy.string(), clean, "dry.wav");
    EXPECT_EQ(kExitCleanNotRun, code);
    const std::string said = err_.str();
    EXPECT_NE(std::string::npos, said.find("Duvav Ezeve did not run")) << said;
    EXPECT_NE(std::string::npos, said.find(c.why)) << said;
    EXPECT_NE(std::string::npos, said.find(model)) << said;
    EXPECT_NE(std::string::npos, said.find(dry)) << said;
    SF_INFO info{};
    SNDFILE* f = sf_open(dry.c_str(), SFM_READ, &info);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(9600, info.frames);
    sf_close(f);
    EXPECT_NE(fileBytes(cleaned), fileBytes(dry));

    const auto [otherCopyCode, boostedCopy] = renderThrough(copy.string(), other, "dereverbed-copy.wav");
    EXPECT_EQ(kExitOk, otherCopyCode);
    EXPECT_EQ(std::string::npos, err_.str().find("Duvav Ezeve")) << err_.str();
    EXPECT_EQ(fileBytes(boosted), fileBytes(boostedCopy));
  }
}

// The samples of a mono file.
std::vector<float> samplesOf(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> data(static_cast<size_t>(info.frames));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  return data;
}

// In real time nothing waits for Duvav Ezeve's model to load: a render whose file has gone in
// before it has says that the stage did not run, with its own exit code, and writes the file.
TEST_F(RenderRun, SaysWhenARealTimeRenderEndedWhileDuvavEzeveLoaded) {
  RenderOptions o;
  o.realtime = true;
  o.sets = {{"clear_voice", 100.0}};
  o.input = writeSine("tiny.wav", 48000, 1, 48);  // a millisecond: gone in long before the load
  o.output = (dir_ / "tiny-out.wav").string();
  o.block = 48;
  EXPECT_EQ(kExitCleanNotRun, render(o));
  EXPECT_NE(std::string::npos, err_.str().find("Duvav Ezeve did not run: its model was still "
                                               "loading when the file ended"))
      << err_.str();
  EXPECT_EQ(48u, samplesOf(o.output).size());
}

// One that goes on long enough says on stdout how long the start of the file played dry, and
// exits 0; the output is that long the same as through a bundle without the model, and wet
// after it.
TEST_F(RenderRun, SaysHowLongARealTimeRenderPlayedDuvavEzeveDry) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer the model runs about as slowly as real time";
#endif
  RenderOptions o;
  o.realtime = true;
  o.sets = {{"clear_voice", 100.0}};
  const int frames = 57600;  // 1.2 s
  o.input = writeSine("in.wav", 48000, 1, frames);
  o.output = (dir_ / "loaded.wav").string();
  o.block = 480;
  ASSERT_EQ(kExitOk, render(o)) << err_.str();
  EXPECT_EQ(std::string::npos, err_.str().find("Duvav Ezeve")) << err_.str();
  const std::string said = out_.str();
  const std::string lead = "Duvav Ezeve: the first ";
  const size_t at = said.find(lead);
  const double loading = at == std::string::npos ? 0.0 : std::atof(said.c_str() + at + lead.size());

  RenderOptions dry = o;
  dry.bundle = bundleWithoutItsModel().string();
  dry.output = (dir_ / "dry.wav").string();
  EXPECT_EQ(kExitCleanNotRun, render(dry));

  const std::vector<float> wet = samplesOf(o.output), plain = samplesOf(dry.output);
  ASSERT_EQ(static_cast<size_t>(frames), wet.size());
  ASSERT_EQ(wet.size(), plain.size());
  size_t same = 0;
  while (same < wet.size() && wet[same] == plain[same]) ++same;
  const double drySeconds = static_cast<double>(same) / 48000.0;
  // Said to the hundredth of a second; the first wet sample that differs from the dry one in
  // 16 bits may come a few milliseconds into the fade-in.
  EXPECT_NEAR(drySeconds, loading, 0.015) << said;
  EXPECT_LT(same, wet.size() - 4800);  // and then Duvav Ezeve ran
}

// Through a bundle whose stall limit is 40 ms, loading the model is taken for a stall: a short
// offline render gives the worker up, ends with the stage still given up, says so and exits 3;
// its output is the same as through a bundle without the model, and written whole.
TEST_F(RenderRun, SaysWhenDuvavEzeveWasGivenUpAsStuck) {
  RenderOptions o;
  o.bundle = SORVEX_SHORT_STALL_BUNDLE;
  o.sets = {{"clear_voice", 100.0}};
  o.input = writeSine("in.wav", 48000, 1, 24000);
  o.output = (dir_ / "stuck.wav").string();
  EXPECT_EQ(kExitCleanNotRun, render(o));
  const std::string said = err_.str();
  EXPECT_NE(std::string::npos, said.find("Duvav Ezeve was given up during the render: its worker "
                                         "stopped making progress, and from there on"))
      << said;
  EXPECT_NE(std::string::npos, said.find(o.output)) << said;

  RenderOptions dry = o;
  dry.bundle = bundleWithoutItsModel().string();
  dry.output = (dir_ / "dry.wav").string();
  EXPECT_EQ(kExitCleanNotRun, render(dry));
  const std::vector<float> stuck = samplesOf(o.output);
  EXPECT_EQ(24000u, stuck.size());
  EXPECT_TRUE(stuck == samplesOf(dry.output));
}

}  // namespace
}  // namespace sorvex::render
