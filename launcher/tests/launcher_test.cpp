// SorvexDeMusic: its exit codes and reasons, the arguments, environment and decoded planes that
// the interpreter beside it receives (a small program of the tests stands in for the
// interpreter), the music formats it decodes and refuses, and what is left of a separation
// when the plug-in's process is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Returns the file's bytes unchanged, or an empty string when it cannot be opened. readPlanes
// turns that empty string into an empty Planes.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stereo test signal (two tones), frames long at rate.
std::vector<float> testSignal(int frames, int rate) {
  // Interleaved: frame i sits at 2 * i and 2 * i + 1, the layout that sf_writef_float takes.
  std::vector<float> x(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    x[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / rate));
    x[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 660.0 * i / rate));
  }
  return x;
}

// x is interleaved, so its size must be a multiple of channels: 9600 values in 2 channels are 4800
// frames. False when libsndfile cannot open the file in that format or the close reports an error.
bool writeSound(const fs::path& path, int format, int channels, const std::vector<float>& x,
                int rate = 48000) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size() / channels));
  return sf_close(f) == 0;
}

// Gives each test a folder of its own with a copy of the launcher and a valid music file. The
// launcher looks for python3 in the folder of its own executable, so a test decides whether there
// is an interpreter by calling withInterpreter or not.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string; afterwards it
    // holds the folder's real name.
    std::string pattern = (fs::temp_directory_path() / "sorvex-launcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A copy, not a symbolic link: /proc/self/exe resolves to the real file, and the launcher
    // would then look for python3 beside that one.
    fs::copy_file(SORVEX_LAUNCHER, dir_ / "SorvexDeMusic");
    music_ = (dir_ / "music.wav").string();
    ASSERT_TRUE(writeSound(music_, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, testSignal(4800, 48000)));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void withInterpreter() { fs::copy_file(SORVEX_FAKE_PYTHON, dir_ / "python3"); }

  // Runs the launcher with args, its standard error in dir_/stderr; its exit code, or -1 when
  // a signal ended it.
  int run(const std::vector<std::string>& args) {
    const std::string exe = (dir_ / "SorvexDeMusic").string();
    // The pointers refer to exe and args, which both outlive the fork and the exec.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string err = (dir_ / "stderr").string();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only the child's stderr is redirected. Mode "w" empties the file, so errors() shows the
      // latest run alone. Exit codes 120 and 121 lie outside the launcher's own codes and mark a
      // start that failed here.
      if (!freopen(err.c_str(), "w", stderr)) _exit(121);
      execv(exe.c_str(), argv.data());
      _exit(120);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string errors() { return readText(dir_ / "stderr"); }

  std::vector<std::string> received(const std::string& stem) {
    std::ifstream in(stem + ".args", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
  std::string music_;
};

TEST_F(Launcher, NeedsExactlyTwoArguments) {
  withInterpreter();
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"one"}), 2);
  EXPECT_EQ(run({"one", "two", "three"}), 2);
  EXPECT_NE(errors().find("SorvexDeMusic: needs exactly two arguments"), std::string::npos);
}

// The music is valid, so decoding and the fork succeed and only execv fails. Its errno comes back
// through the launcher's pipe and gives the reason checked here.
TEST_F(Launcher, WithoutTheInterpreterTheStartFails) {
  EXPECT_EQ(run({music_, (dir_ / "stem").string()}), 5);
  EXPECT_NE(errors().find("could not be started: No such file or directory (exit code 5)"),
            std::string::npos)
      << errors();
  // The planes were already decoded when the start failed, so this checks that the launcher
  // removes them on that path too.
  EXPECT_FALSE(fs::exists(dir_ / "stem.planes"));
}

TEST_F(Launcher, PassesTheInterpretersExitCodeWithItsReason) {
  withInterpreter();
  struct Case {
    const char* stem;
    int code;
    const char* reason;  // in the log; "" for none
  };
  const Case cases[] = {
      {"code:0", 0, ""},
      {"code:7", 7, "the separation script ended with exit code 7 (exit code 7)"},
      {"signal", 6, "the separation script was ended by signal 15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run({music_, (dir_ / c.stem).string()}), c.code) << c.stem;
    if (*c.reason) {
      EXPECT_NE(errors().find(c.reason), std::string::npos) << errors();
    } else {
      EXPECT_EQ(errors(), "");
    }
    EXPECT_FALSE(fs::exists(dir_ / (std::string(c.stem) + ".planes"))) << "planes left behind";
  }
}

TEST_F(Launcher, ArgumentsArriveUnchangedInIsolatedMode) {
  withInterpreter();
  const std::string stem = (dir_ / "a stem \"quoted\" \\ end\\\\").string();
  const std::string music = (dir_ / "with spaces \"quote\" line\nend\\").string();
  fs::copy_file(music_, music);
  ASSERT_EQ(run({music, stem}), 0) << errors();
  const auto lines = received(stem);
  // Five arguments, one more line for the newline inside the music path, and two environment
  // variables.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "-I");
  EXPECT_EQ(lines[1], (dir_ / "render_bandit.py").string());
  EXPECT_EQ(lines[2] + "\n" + lines[3], music);
  EXPECT_EQ(lines[4], stem);
  EXPECT_EQ(lines[5], stem + ".planes");
  EXPECT_EQ(lines[6], "1");  // PYTHONNOUSERSITE
  EXPECT_EQ(lines[7], "1");  // OPENBLAS_NUM_THREADS
}

// The planes as the script reads them: rate, channels, frames and one plane per channel.
struct Planes {
  uint32_t rate = 0, channels = 0;
  uint64_t frames = 0, stride = 0;
  std::vector<std::vector<float>> planes;
};

// Returns an empty Planes when the header is missing or wrong, or when the file is shorter than
// its header announces. Two channels with a stride of 24000 need 32 + 4 * 2 * 24000 = 192032
// bytes.
Planes readPlanes(const fs::path& path) {
  const std::string bytes = readText(path);
  Planes p;
  if (bytes.size() < 32 || bytes.compare(0, 8, "SVPL0001") != 0) return p;
  std::memcpy(&p.rate, bytes.data() + 8, 4);
  std::memcpy(&p.channels, bytes.data() + 12, 4);
  std::memcpy(&p.frames, bytes.data() + 16, 8);
  std::memcpy(&p.stride, bytes.data() + 24, 8);
  if (bytes.size() < 32 + 4 * p.channels * p.stride) return Planes{};
  for (uint32_t c = 0; c < p.channels; ++c) {
    std::vector<float> x(p.frames);
    // Planes start stride samples apart, not frames: with a stride of 24000 the second one begins
    // at byte 96032 even if fewer frames were decoded. The launcher decodes at most stride frames,
    // so the copy stays within its plane.
    std::memcpy(x.data(), bytes.data() + 32 + 4 * c * p.stride, 4 * p.frames);
    p.planes.push_back(std::move(x));
  }
  return p;
}

// Some of these formats are lossy, so the planes are compared with a second libsndfile decoding of
// the same file, not with the signal that was written.
TEST_F(Launcher, DecodesTheMusicFormatsPeopleHaveIntoFloatPlanes) {
  withInterpreter();
  struct Case {
    const char* name;
    int format;
    int channels;
  };
  const Case cases[] = {
      {"take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
      {"take.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2},
      {"take.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 2},
      {"take.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2},
      {"take.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1},
  };
  const std::vector<float> stereo = testSignal(24000, 48000);
  std::vector<float> mono(stereo.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = stereo[2 * i];
  for (const Case& c : cases) {
    const fs::path file = dir_ / c.name;
    ASSERT_TRUE(writeSound(file, c.format, c.channels, c.channels == 2 ? stereo : mono)) << c.name;
    const std::string stem = (dir_ / (std::string(c.name) + ".svdm")).string();
    ASSERT_EQ(run({file.string(), stem}), 0) << c.name << ": " << errors();
    const Planes p = readPlanes(stem + ".planes-seen");
    // What libsndfile decodes, plane by plane.
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> decoded(static_cast<size_t>(info.frames * info.channels));
    // The count actually read is compared, since the launcher also records the frames it decoded
    // and not the number the file announces.
    const sf_count_t frames = sf_readf_float(f, decoded.data(), info.frames);
    sf_close(f);
    EXPECT_EQ(p.rate, 48000u) << c.name;
    ASSERT_EQ(p.channels, static_cast<uint32_t>(c.channels)) << c.name;
    ASSERT_EQ(p.frames, static_cast<uint64_t>(frames)) << c.name;
    EXPECT_GE(p.frames, 23000u) << c.name;
    size_t differ = 0;
    double energy = 0.0;
    for (int ch = 0; ch < c.channels; ++ch) {
      for (uint64_t i = 0; i < p.frames; ++i) {
        differ += p.planes[ch][i] != decoded[i * c.channels + ch];
        energy += p.planes[ch][i] * p.planes[ch][i];
      }
    }
    EXPECT_EQ(differ, 0u) << c.name;
    // Two silent decodings would agree as well, so the level is checked too. The tones give about
    // 0.3² / 2 = 0.045 per frame in mono and 0.065 in stereo.
    EXPECT_GT(energy / p.frames, 0.01) << c.name << ": the music is in the planes";
  }
}

TEST_F(Launcher, RefusesMusicThatNoStemCanHoldWithTheReason) {
  withInterpreter();
  std::vector<float> nan = testSignal(4800, 48000);
  // Frame 1000, second channel. The launcher counts frames from 0 and channels from 1, hence
  // "sample 1000 of channel 2" below.
  nan[2 * 1000 + 1] = std::nanf("");
  ASSERT_TRUE(writeSound(dir_ / "nan.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, nan));
  ASSERT_TRUE(writeSound(dir_ / "three.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3,
                         std::vector<float>(3 * 4800, 0.1f)));
  ASSERT_TRUE(writeSound(dir_ / "short.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2,
                         std::vector<float>(2 * 100, 0.1f)));
  ASSERT_TRUE(writeSound(dir_ / "slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
                         std::vector<float>(2 * 4800, 0.1f), 4000));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // launcher runs.
  std::ofstream(dir_ / "text.mp3") << "not music at all";
  // Nothing ever writes to this FIFO, so a launcher that opened it in blocking mode would hang the
  // test.
  ASSERT_EQ(mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"nan.wav", "sample 1000 of channel 2 is not finite"},
      {"three.wav", "has 3 channels"},
      {"short.wav", "100 frames: a stem holds 128 frames to 20 minutes"},
      {"slow.wav", "a rate of 4000 Hz is outside 8000 to 192000 Hz"},
      {"text.mp3", "the music file cannot be decoded"},
      {"pipe.wav", "the music file is not a regular file"},
      {"missing.wav", "cannot read the music file: No such file or directory"},
  };
  for (const auto& [name, reason] : cases) {
    const std::string stem = (dir_ / (std::string(name) + ".svdm")).string();
    EXPECT_EQ(run({(dir_ / name).string(), stem}), 7) << name;
    EXPECT_NE(errors().find(reason), std::string::npos) << name << ": " << errors();
    EXPECT_FALSE(fs::exists(stem + ".args")) << name << ": the script ran";
    EXPECT_FALSE(fs::exists(stem + ".planes")) << name;
  }
}

// Signal 0 only tests whether the process exists. One that has ended but is not yet reaped still
// exists, so callers must reap first.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(Launcher, AKilledHostLeavesNoProcessOfTheSeparation) {
  withInterpreter();
  // This test takes in the orphans, as init would, so that it can reap and count them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string stem = (dir_ / "grandchild").string();
  const std::string exe = (dir_ / "SorvexDeMusic").string();
  // The host starts the launcher as the leader of a group of its own, as the plug-in does.
  const pid_t host = fork();
  if (host == 0) {
    const pid_t launcher = fork();
    if (launcher == 0) {
      // Needed before the exec: on the host's death the launcher kills every other process of its
      // group, which would otherwise include this test.
      setpgid(0, 0);
      if (!freopen((dir_ / "stderr").c_str(), "w", stderr)) _exit(121);
      execl(exe.c_str(), exe.c_str(), music_.c_str(), stem.c_str(), nullptr);
      _exit(120);
    }
    for (;;) pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(stem + ".pids") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<pid_t> pids;
  {
    std::ifstream in(stem + ".pids");
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  }
  ASSERT_EQ(pids.size(), 3u);
  // The launcher: python's parent.
  std::ifstream stat("/proc/" + std::to_string(pids[0]) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name in parentheses may hold spaces or brackets, so fields are read after the last
  // ')': first the state, then the parent's id.
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  char state = 0;
  long launcher = 0;
  fields >> state >> launcher;
  pids.push_back(static_cast<pid_t>(launcher));

  // SIGKILL gives the host no chance to clean up, so the launcher must act on the SIGTERM that the
  // kernel sends it.
  ASSERT_EQ(kill(host, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  auto allGone = [&] {
    // Reaps the host and the orphans taken in, which gone() would otherwise still count as
    // existing.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const pid_t pid : pids) {
      if (!gone(pid)) return false;
    }
    return true;
  };
  while (!allGone() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool ended = allGone();
  // Whatever is left is ended here, so that the test leaves nothing running.
  for (const pid_t pid : pids) kill(pid, SIGKILL);
  // Blocks until no child is left, when waitpid returns -1.
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(ended) << "processes of the separation outlived the host by 2 s";
  // The message shows that the launcher itself noticed the host's death and did the clean-up.
  EXPECT_NE(errors().find("the plug-in ended during the separation"), std::string::npos) << errors();
}

}  // namespace
