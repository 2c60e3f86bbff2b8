// A hostile host through the built bundle: bad input samples (NaN, infinities, huge values),
// host resets after them, and a process that exits while an instance is still loading its model.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "params/param_table.h"
#include "plugin/tests/plugin_host.h"

extern char** environ;

namespace sorvex::test {
namespace {

// The sample voice file, mono at 44.1 kHz.
struct Voice {
  std::vector<float> samples;
  double rate = 0.0;
};

const Voice& voice() {
  static const Voice v = [] {
    Voice r;
    SF_INFO info{};
    SNDFILE* f = sf_open(SORVEX_TEST_VOICE, SFM_READ, &info);
    if (!f) return r;
    std::vector<float> all(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    r.rate = info.samplerate;
    r.samples.resize(static_cast<size_t>(info.frames));
    for (sf_count_t k = 0; k < info.frames; ++k) r.samples[k] = all[k * info.channels];
    return r;
  }();
  return v;
}

struct Setting {
  const char* id;
  double value;
};

const std::vector<Setting> kDuvavEzeveOff{};
const std::vector<Setting> kDuvavEzeveFull{
    {"cleanup_on", 1.0}, {"clear_voice_on", 1.0}, {"clear_voice", 100.0}};

// One instance rendering mono blocks of 512 the way sorvex-render does: a block of silence
// first, the settings as host changes with the next block, the signal, then silence for the
// latency; the output comes back with the latency removed. In real time the blocks are paced
// like playback, after `offlineLead` samples rendered offline (so that the model is loaded
// and running before the timed part starts).
class Renderer {
 public:
  static constexpr int kBlock = 512;

  Renderer(double rate, const std::vector<Setting>& settings) : rate_(rate), record_(rate) {
    EXPECT_TRUE(host_.ok());
    host_.setChannels(1);
    for (const Setting& s : settings) {
      const int index = findParam(s.id);
      EXPECT_GE(index, 0) << s.id;
      changes_.set(static_cast<ParamID>(index),
                   host_.controller->plainParamToNormalized(index, s.value));
    }
    EXPECT_EQ(kResultOk, host_.setup(rate, kBlock, kRealtime));
    host_.start();
  }
  ~Renderer() { host_.stop(); }

  std::vector<float> render(const std::vector<float>& in, bool realtime, size_t offlineLead = 0) {
    const int64 latency = host_.processor->getLatencySamples();
    const int64 total = kBlock + static_cast<int64>(in.size()) + latency;
    std::vector<float> out;
    out.reserve(in.size());
    float inBuf[kBlock], outBuf[kBlock];
    float* ins[1] = {inBuf};
    float* outs[1] = {outBuf};
    auto paceStart = std::chrono::steady_clock::now();
    for (int64 fed = 0; fed < total; fed += kBlock) {
      const int n = static_cast<int>(std::min<int64>(kBlock, total - fed));
      for (int k = 0; k < n; ++k) {
        const int64 j = fed + k - kBlock;
        inBuf[k] = j >= 0 && j < static_cast<int64>(in.size()) ? in[static_cast<size_t>(j)] : 0.0f;
      }
      const bool timed = realtime && fed - kBlock >= static_cast<int64>(offlineLead);
      const bool sendChanges = fed == kBlock && !changesSent_;
      ProcessData& d = record_.fill(ins, 1, outs, 1,
                                    {.frames = n, .mode = timed ? kRealtime : kOffline,
                                     .position = position_,
                                     .changes = sendChanges ? &changes_ : nullptr});
      EXPECT_EQ(kResultOk, host_.processor->process(d));
      if (sendChanges) changesSent_ = true;
      for (int k = 0; k < n; ++k) {
        const int64 j = fed + k - kBlock - latency;
        if (j >= 0 && j < static_cast<int64>(in.size())) out.push_back(outBuf[k]);
      }
      position_ += n;
      if (!timed) {
        paceStart = std::chrono::steady_clock::now();
        paced_ = 0;
      } else {
        paced_ += n;
        std::this_thread::sleep_until(paceStart + std::chrono::duration<double>(paced_ / rate_));
      }
    }
    return out;
  }

  // The host's reset: deactivate, set up again at the same rate, activate.
  void hostReset() {
    host_.stop();
    EXPECT_EQ(kResultOk, host_.setup(rate_, kBlock, kRealtime));
    host_.start();
  }

  int64 latency() { return host_.processor->getLatencySamples(); }

 private:
  double rate_;
  PluginHost host_;
  Hosting::ParameterChanges changes_;
  Hosting::BlockRecord record_;
  bool changesSent_ = false;
  int64 position_ = 0;
  int64 paced_ = 0;
};

double rmsDb(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0.0;
  to = std::min(to, x.size());
  for (size_t k = from; k < to; ++k) sum += static_cast<double>(x[k]) * x[k];
  const double mean = to > from ? sum / static_cast<double>(to - from) : 0.0;
  return 10.0 * std::log10(std::max(mean, 1e-20));
}

size_t firstNonFinite(const std::vector<float>& x) {
  for (size_t k = 0; k < x.size(); ++k) {
    if (!std::isfinite(x[k])) return k;
  }
  return x.size();
}

// From `from` on, every 100 ms stretch in which the reference is audible (above -45 dBFS) is
// audible in x too, at most `toleranceDb` below the reference.
void expectAudibleLike(const std::vector<float>& x, const std::vector<float>& reference,
                       size_t from, double rate, double toleranceDb) {
  const size_t w = static_cast<size_t>(0.1 * rate);
  int audible = 0;
  for (size_t k = from; k + w <= std::min(x.size(), reference.size()); k += w) {
    const double ref = rmsDb(reference, k, k + w);
    if (ref < -45.0) continue;
    ++audible;
    EXPECT_GT(rmsDb(x, k, k + w), ref - toleranceDb) << "at " << k / rate << " s";
  }
  EXPECT_GT(audible, 3);
}

enum class Bad { kOneNaN, kInfBurst, kHuge };

struct BadCase {
  Bad bad;
  bool duvavEzeve;
  bool realtime;
};

std::string caseName(const testing::TestParamInfo<BadCase>& info) {
  const BadCase& c = info.param;
  const char* bad = c.bad == Bad::kOneNaN ? "OneNaN" : c.bad == Bad::kInfBurst ? "InfBurst" : "Huge";
  return std::string(bad) + (c.duvavEzeve ? "DuvavEzeveFull" : "DuvavEzeveOff") +
         (c.realtime ? "RealTime" : "Offline");
}

// Puts the bad input into x from `at` on; returns where it ends.
size_t spoil(std::vector<float>& x, size_t at, Bad bad, double rate) {
  switch (bad) {
    case Bad::kOneNaN:
      x[at] = std::numeric_limits<float>::quiet_NaN();
      return at + 1;
    case Bad::kInfBurst: {
      const size_t n = static_cast<size_t>(0.05 * rate);
      for (size_t k = at; k < at + n; ++k) {
        x[k] = k % 2 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      }
      return at + n;
    }
    case Bad::kHuge:
      x[at] = 1e30f;
      x[at + 7] = -1e30f;
      return at + 8;
  }
  return at;
}

class BadInput : public testing::TestWithParam<BadCase> {};

// The bad input at 1 s into 3 s of voice: the output is finite throughout and, from the latency
// plus half a second after the bad input ends, as audible as the render of the clean voice.
TEST_P(BadInput, OutputStaysFiniteAndIsAudibleAgainSoonAfter) {
  const BadCase c = GetParam();
  const Voice& v = voice();
  ASSERT_FALSE(v.samples.empty());
  const size_t length = std::min(v.samples.size(), static_cast<size_t>(3.0 * v.rate));
  const std::vector<float> clean(v.samples.begin(), v.samples.begin() + length);
  const std::vector<Setting>& settings = c.duvavEzeve ? kDuvavEzeveFull : kDuvavEzeveOff;

  std::vector<float> reference;
  {
    Renderer r(v.rate, settings);
    reference = r.render(clean, false);
  }
  std::vector<float> spoiled = clean;
  const size_t at = static_cast<size_t>(1.0 * v.rate);
  const size_t end = spoil(spoiled, at, c.bad, v.rate);
  Renderer r(v.rate, settings);
  const std::vector<float> out = r.render(spoiled, c.realtime, static_cast<size_t>(0.5 * v.rate));
  ASSERT_EQ(out.size(), clean.size());
  EXPECT_EQ(firstNonFinite(out), out.size());
  const size_t back = end + static_cast<size_t>(r.latency()) + static_cast<size_t>(0.5 * v.rate);
  // In real time the worker may drop a frame now and then, which plays that frame dry.
  expectAudibleLike(out, reference, back, v.rate, c.realtime ? 6.0 : 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Bundle, BadInput,
    testing::Values(BadCase{Bad::kOneNaN, false, false}, BadCase{Bad::kInfBurst, false, false},
                    BadCase{Bad::kHuge, false, false}, BadCase{Bad::kOneNaN, true, false},
                    BadCase{Bad::kInfBurst, true, false}, BadCase{Bad::kHuge, true, false},
                    BadCase{Bad::kOneNaN, true, true}, BadCase{Bad::kInfBurst, true, true},
                    BadCase{Bad::kHuge, true, true}),
    caseName);

// The whole voice file with one NaN at 1 s and Duvav Ezeve at 100 %, offline: finite
// throughout, audible again within the latency and half a second, and from two seconds after
// the NaN on within 1 dB of the clean render, second by second.
TEST(BadInputRender, OneNaNInTheVoiceFileAtFullDuvavEzeve) {
  const Voice& v = voice();
  ASSERT_FALSE(v.samples.empty());
  std::vector<float> reference;
  {
    Renderer r(v.rate, kDuvavEzeveFull);
    reference = r.render(v.samples, false);
  }
  std::vector<float> spoiled = v.samples;
  const size_t at = static_cast<size_t>(1.0 * v.rate);
  spoiled[at] = std::numeric_limits<float>::quiet_NaN();
  Renderer r(v.rate, kDuvavEzeveFull);
  const std::vector<float> out = r.render(spoiled, false);
  ASSERT_EQ(out.size(), v.samples.size());
  EXPECT_EQ(firstNonFinite(out), out.size());
  expectAudibleLike(out, reference, at + 1 + r.latency() + static_cast<size_t>(0.5 * v.rate),
                    v.rate, 1.0);
  const size_t second = static_cast<size_t>(v.rate);
  int seconds = 0;
  for (size_t k = at + 2 * second; k + second / 2 <= out.size(); k += second) {
    EXPECT_NEAR(rmsDb(out, k, k + second), rmsDb(reference, k, k + second), 1.0)
        << "second from " << k / v.rate << " s";
    ++seconds;
  }
  EXPECT_GE(seconds, 2);
}

// A host reset after bad input: the instance renders the clean voice as a new instance does.
TEST(BadInputRender, AHostResetAfterBadInputRestoresTheOutput) {
  const Voice& v = voice();
  ASSERT_FALSE(v.samples.empty());
  const size_t length = std::min(v.samples.size(), static_cast<size_t>(2.0 * v.rate));
  const std::vector<float> clean(v.samples.begin(), v.samples.begin() + length);
  std::vector<float> reference;
  {
    Renderer r(v.rate, kDuvavEzeveFull);
    reference = r.render(clean, false);
  }
  std::vector<float> spoiled = clean;
  for (size_t k = 1000; k < 1000 + 4410; ++k) spoiled[k] = k % 3 ? 1e30f : -1e30f;
  Renderer r(v.rate, kDuvavEzeveFull);
  r.render(spoiled, false);
  r.hostReset();
  const std::vector<float> out = r.render(clean, false);
  ASSERT_EQ(out.size(), reference.size());
  EXPECT_EQ(firstNonFinite(out), out.size());
  expectAudibleLike(out, reference, 0, v.rate, 1.0);
  const size_t second = static_cast<size_t>(v.rate);
  EXPECT_NEAR(rmsDb(out, second / 2, 2 * second), rmsDb(reference, second / 2, 2 * second), 0.5);
}

// ---------------------------------------------------------------------------------------------
// Exit with an instance alive: a child process creates an instance, activates it (which starts
// loading the model) and exits after a delay, without releasing anything.

constexpr const char* kExitDelayVariable = "SORVEX_TEST_EXIT_AFTER_MS";

// The child's side: runs only when the parent started this binary for it.
TEST(BundleExitChild, ExitsWithAnInstanceAlive) {
  const char* delay = std::getenv(kExitDelayVariable);
  if (delay == nullptr) GTEST_SKIP() << "run by BundleExit";
  auto* host = new PluginHost;  // never released: the host exits without it
  host->setChannels(2);
  host->setup(48000.0, 512, kRealtime);
  host->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  std::exit(0);
}

int runChild(int delayMs) {
  const std::string self = "/proc/self/exe";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind(kExitDelayVariable, 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kExitDelayVariable) + "=" + std::to_string(delayMs));
  // The instance is left alive on purpose, so its memory is not a leak to report.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=BundleExitChild.ExitsWithAnInstanceAlive";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(BundleExit, AProcessExitsCleanlyInEveryPhaseOfModelLoading) {
  for (int delayMs : {0, 2, 10, 30, 80, 200, 600}) {
    const int status = runChild(delayMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit after " << delayMs << " ms: status " << status;
  }
}

}  // namespace
}  // namespace sorvex::test
