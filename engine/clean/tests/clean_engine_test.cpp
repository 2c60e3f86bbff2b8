// The Duvav Ezeve engine against a scripted stand-in of the enhancement library.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "engine/clean/clean_engine.h"
#include "engine/clean/tests/engine_harness.h"
#include "engine/clean/tests/fake_sieve.h"

namespace {

using clean_test::Harness;
using clean_test::maxStep;
using clean_test::Pair;
using clean_test::TempModelFile;
using port_clean_full::CleanFailure;

class CleanEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_sieve::reset(); }
  void TearDown() override { fake_sieve::reset(); }

  // An engine prepared at fs with the tone signal, clean-up on and full wet amount.
  std::unique_ptr<Harness> make(double fs, bool offline = true) {
    auto h = std::make_unique<Harness>([fs](int64_t k) { return clean_test::slow(k, fs); });
    h->engine->restart(fs, model_.path(), false);
    h->engine->setCleanup(true);
    h->engine->setWetAmount(1.0f);
    h->engine->setOffline(offline);
    return h;
  }

  // Offline, frames stay in flight until the frame start that takes them: this waits until
  // the worker has run `frames` channel frames in all.
  static bool settled(const Harness& h, int64_t frames) {
    return h.waitFor([frames] { return fake_sieve::config().frames.load() >= frames; });
  }

  TempModelFile model_;
};

// The input of sample k delayed by the stage's dry delay: 11 frames and the resampling margin
// rounded up to whole samples; zero for the first 11 frames.
float expectedDry(const std::vector<float>& in, int64_t k, int n) {
  const int64_t extra = n == 480 ? 0 : static_cast<int64_t>(std::ceil(2.0 * n / 480.0 + 2.0));
  const int64_t j = k - 11 * n - extra;
  return k < 11 * n || j < 0 ? 0.0f : in[static_cast<size_t>(j)];
}

TEST_F(CleanEngineTest, FrameLengthIsTenMillisecondsClamped) {
  struct Case {
    double fs;
    int frame;
    double margin;
  };
  const Case cases[] = {{48000, 480, 0.0},     {44100, 441, 3.8375}, {22050, 221, 2.0 * 221 / 480 + 2},
                        {96000, 960, 6.0},     {204800, 2048, 2.0 * 2048 / 480 + 2},
                        {204850, 2048, 2.0 * 2048 / 480 + 2}, {384000, 2048, 2.0 * 2048 / 480 + 2},
                        {50, 1, 2.0 / 480 + 2}};
  port_clean_full::CleanEngine engine;
  EXPECT_EQ(engine.frameLength(), 480);
  EXPECT_EQ(engine.engineSampleRate(), 48000.0);
  for (const Case& c : cases) {
    engine.restart(c.fs, model_.path(), false);
    EXPECT_EQ(engine.frameLength(), c.frame) << c.fs;
    EXPECT_EQ(engine.engineSampleRate(), c.fs);
    EXPECT_DOUBLE_EQ(engine.resamplingMargin(), c.margin) << c.fs;
  }
}

// The dry pair is the input 11 frames plus the resampling margin rounded up late, bit for bit:
// 5280 samples at 48 kHz, 4855 at 44.1 kHz (the wet path takes the margin's fraction); the
// reference pair is the same; both are zero for the first 11 frames.
TEST_F(CleanEngineTest, DryAndReferenceAreTheDelayedInput) {
  for (double fs : {48000.0, 44100.0}) {
    SCOPED_TRACE(fs);
    auto h = make(fs);
    h->feed(40);
    const int n = h->engine->frameLength();
    for (size_t k = 0; k < h->rec.size(); ++k) {
      const int64_t kk = static_cast<int64_t>(k);
      ASSERT_EQ(h->rec.dryL[k], expectedDry(h->rec.inL, kk, n)) << fs << " " << k;
      ASSERT_EQ(h->rec.dryR[k], expectedDry(h->rec.inR, kk, n)) << fs << " " << k;
      ASSERT_EQ(h->rec.refL[k], h->rec.dryL[k]);
      ASSERT_EQ(h->rec.refR[k], h->rec.dryR[k]);
      if (k < h->frameStart(11)) {
        ASSERT_EQ(h->rec.dryL[k], 0.0f);
        ASSERT_EQ(h->rec.refR[k], 0.0f);
      }
      // No worker: the output is the dry pair, bit for bit.
      ASSERT_EQ(h->rec.outL[k], h->rec.dryL[k]);
      ASSERT_EQ(h->rec.outR[k], h->rec.dryR[k]);
    }
    if (fs == 48000.0) {
      EXPECT_EQ(h->rec.dryL[6000], h->rec.inL[6000 - 5280]);
    }
  }
}

// With a stand-in that passes frames through with the library's 1440-sample delay, the wet
// output lines up with the delayed dry pair once the fade-in and the ramp are up; a stand-in
// with gain g gives g × dry, which shows that the wet signal is the one heard.
TEST_F(CleanEngineTest, ProcessedFramesLineUpWithTheDelayedDryPair) {
  struct Case {
    double fs;
    float gain;
    float wet;
    float tolerance;
  };
  const Case cases[] = {{48000, 1.0f, 1.0f, 0.0f},  {48000, 0.5f, 1.0f, 1e-7f},
                        {48000, 0.5f, 0.75f, 1e-7f}, {44100, 1.0f, 1.0f, 2e-5f},
                        {44100, 0.5f, 1.0f, 2e-5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs << " Hz, gain " << c.gain << ", wet " << c.wet);
    fake_sieve::reset();
    fake_sieve::config().gain = c.gain;
    auto h = make(c.fs);
    h->engine->setWetAmount(c.wet);
    h->engine->start();
    ASSERT_TRUE(h->waitReady());
    EXPECT_EQ(fake_sieve::config().lastAttenuation.load(), 36.0f);
    EXPECT_FALSE(fake_sieve::config().lastHadLogLevel.load());
    h->feed(60);
    const float expectGain = 1.0f + c.wet * (c.gain - 1.0f);
    float worst = 0.0f;
    for (size_t k = h->frameStart(30); k < h->rec.size(); ++k) {
      worst = std::max(worst, std::fabs(h->rec.outL[k] - expectGain * h->rec.dryL[k]));
      worst = std::max(worst, std::fabs(h->rec.outR[k] - expectGain * h->rec.dryR[k]));
    }
    EXPECT_LE(worst, c.tolerance);
    ASSERT_TRUE(settled(*h, 2 * 60));
    EXPECT_EQ(fake_sieve::config().frames.load(), 2 * 60);
  }
}

// The wet part comes in over 15 frames of worker fade and never faster than the 30 ms ramp.
TEST_F(CleanEngineTest, WetFadesInAfterStart) {
  for (double fs : {48000.0, 44100.0}) {
    SCOPED_TRACE(fs);
    fake_sieve::reset();
    fake_sieve::config().gain = 0.0f;  // wet is silence: output = dry × (1 − ramp)
    Harness h([](int64_t) { return Pair{0.5f, -0.5f}; });
    h.engine->restart(fs, model_.path(), true);
    h.engine->setCleanup(true);
    h.engine->setWetAmount(1.0f);
    h.engine->setOffline(true);
    ASSERT_TRUE(h.waitReady());
    h.feed(45);
    const size_t from = h.frameStart(12);
    const float rampStep = static_cast<float>(0.5 / (0.03 * fs));
    EXPECT_LE(maxStep(h.rec.outL, from, h.rec.size()), rampStep * 1.001f);
    // Frame 12 plays processed frame 4, gain 5/15: the ramp is at most that far.
    EXPECT_GE(h.rec.outL[from], 0.5f * (1.0f - 5.0f / 15.0f) - 1e-6f);
    EXPECT_LT(h.rec.outL[from], 0.5f);
    for (size_t k = from + 1; k < h.rec.size(); ++k) ASSERT_LE(h.rec.outL[k], h.rec.outL[k - 1]);
    EXPECT_EQ(h.rec.outL.back(), 0.0f);
    EXPECT_EQ(h.rec.outR.back(), 0.0f);
  }
}

// Real time: frames the worker has not returned in time play dry, and the switch between
// wet and dry is seamless because the dry pair is aligned with the wet one; once the worker
// catches up the stale frames are consumed and the wet frames come back. Frames dropped from
// a full ring leave a gap in the library's stream, and the frames just after it must not play
// audio from before the gap. Offline, no frame is dropped however full the ring is.
TEST_F(CleanEngineTest, LateFramesPlayTheDryPairWithoutAClick) {
  for (double fs : {48000.0, 44100.0}) {
    SCOPED_TRACE(fs);
    fake_sieve::reset();
    fake_sieve::config().gain = 0.999f;  // wet stays distinguishable from dry
    auto h = make(fs);
    h->engine->start();
    ASSERT_TRUE(h->waitReady());
    h->feed(40);  // offline: every frame in time
    ASSERT_TRUE(settled(*h, 2 * 40));

    h->engine->setOffline(false);
    fake_sieve::config().hold = true;  // the worker stalls on its next frame
    h->feed(1);
    ASSERT_TRUE(h->waitFor([] { return fake_sieve::config().inside.load() >= 1; }));
    h->feed(44);  // more than the input ring holds: frames are dropped too
    fake_sieve::config().hold = false;
    h->engine->setOffline(true);
    h->feed(40);

    const auto& out = h->rec.outL;
    const auto& dry = h->rec.dryL;
    auto wetFrame = [&](int f) {
      for (size_t k = h->frameStart(f); k < h->frameStart(f + 1); ++k)
        if (std::fabs(out[k] - 0.999f * dry[k]) > 2e-5f) return false;
      return true;
    };
    auto dryFrame = [&](int f) {
      for (size_t k = h->frameStart(f); k < h->frameStart(f + 1); ++k)
        if (out[k] != dry[k]) return false;
      return true;
    };
    for (int f = 30; f < 48; ++f) EXPECT_TRUE(wetFrame(f)) << f;
    // Frame 40 is the one the worker stalls on, 41-71 wait in the input ring and 72-84 are
    // dropped; all of them miss their turn (frames 48-92) and play dry. Frames 85-88 follow
    // the gap and are held back until the library's delay has passed it (frames 93-96).
    for (int f = 48; f < 97; ++f) EXPECT_TRUE(dryFrame(f)) << f;
    // Then the wet frames return, within the 30 ms ramp.
    for (int f = 100; f < 125; ++f) EXPECT_TRUE(wetFrame(f)) << f;
    // No click: no step larger than the signal's own slope plus the 0.1 % wet difference.
    const float slope = static_cast<float>(2.0 * M_PI * (0.5 * 30.0 + 0.3 * 7.0) / fs);
    EXPECT_LE(maxStep(out, h->frameStart(12), out.size()), slope + 2e-3f);
  }
}

// Real-time rendering never waits for the worker, even one that does not answer at all.
TEST_F(CleanEngineTest, RealTimeNeverWaits) {
  auto h = make(48000, /*offline=*/false);
  h->engine->start();
  ASSERT_TRUE(h->waitReady());
  fake_sieve::config().hold = true;
  const auto begin = std::chrono::steady_clock::now();
  h->feed(200);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  fake_sieve::config().hold = false;
  // A single offline wait would take 10 s; 200 of them far more.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  for (size_t k = h->frameStart(8); k < h->rec.size(); ++k) ASSERT_EQ(h->rec.outL[k], h->rec.dryL[k]);
}

// Offline rendering waits for every frame, however slow the worker is.
TEST_F(CleanEngineTest, OfflineWaitsForEveryFrame) {
  fake_sieve::config().gain = 0.5f;
  fake_sieve::config().frameSleepUs = 2000;
  fake_sieve::config().createSleepMs = 30;  // even the first frames wait for the handles
  auto h = make(44100);
  h->engine->start();
  h->feed(40);
  ASSERT_TRUE(settled(*h, 2 * 40));
  EXPECT_EQ(fake_sieve::config().frames.load(), 2 * 40);
  // Every frame from 8 on was matched: the fade and the ramp rose without a dip.
  for (size_t k = h->frameStart(30); k < h->rec.size(); ++k)
    ASSERT_NEAR(h->rec.outL[k], 0.5f * h->rec.dryL[k], 2e-5f) << k;
}

// Offline, with clean-up switched on and off every few frames, every frame comes back in time
// for the frame start that takes it, and the output does not depend on how fast the worker is
// (frames without the network reach the worker in batches; stretches of them shorter and
// longer than a batch).
TEST_F(CleanEngineTest, OfflineWithCleanupSwitchingTakesEveryFrameInTime) {
  fake_sieve::config().gain = 0.5f;
  const int pattern[] = {5, 1, 2, 9, 1, 3, 4, 12, 2, 6, 10};  // frames per stretch, on first
  std::vector<float> first;
  for (int sleepUs : {0, 1500}) {
    SCOPED_TRACE(sleepUs);
    fake_sieve::config().frameSleepUs = sleepUs;
    auto h = make(44100);
    h->engine->start();
    ASSERT_TRUE(h->waitReady());
    const auto begin = std::chrono::steady_clock::now();
    int frame = 0;
    bool cleanup = true;
    for (int stretch : pattern) {
      h->engine->setCleanup(cleanup);
      for (int f = 0; f < stretch; ++f, ++frame) {
        h->feed(1);
        if (frame >= 8) {
          ASSERT_TRUE(h->engine->frameMatched()) << frame;
        }
      }
      cleanup = !cleanup;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    if (first.empty()) {
      first = h->rec.outL;
      first.insert(first.end(), h->rec.outR.begin(), h->rec.outR.end());
      EXPECT_NE(h->rec.outL.back(), h->rec.dryL.back());  // the last stretch ran wet
    } else {
      for (size_t k = 0; k < h->rec.size(); ++k) {
        ASSERT_EQ(h->rec.outL[k], first[k]) << k;
        ASSERT_EQ(h->rec.outR[k], first[h->rec.size() + k]) << k;
      }
    }
  }
}

// Offline, a worker slower than the stall limit (its model load above all, on a loaded
// machine) is waited for: every frame goes through it and the render comes out sample for
// sample as with a fast worker.
TEST_F(CleanEngineTest, OfflineOutputDoesNotDependOnTheWorkersSpeed) {
  fake_sieve::config().gain = 0.5f;
  auto render = [&](int createMs, int frameUs) {
    fake_sieve::config().createSleepMs = createMs;
    fake_sieve::config().frameSleepUs = frameUs;
    auto h = make(44100);
    h->engine->setStallLimit(std::chrono::milliseconds(500));
    h->engine->start();
    h->feed(30);
    EXPECT_FALSE(h->engine->stalled());
    EXPECT_TRUE(h->engine->frameMatched());
    return h;
  };
  const auto fast = render(0, 0);
  // Handles made three stall limits late; each frame pair takes a little longer than a frame.
  const auto slow = render(1500, 6000);
  for (size_t k = 0; k < fast->rec.size(); ++k) {
    ASSERT_EQ(slow->rec.outL[k], fast->rec.outL[k]) << k;
    ASSERT_EQ(slow->rec.outR[k], fast->rec.outR[k]) << k;
  }
  EXPECT_NE(fast->rec.outL.back(), fast->rec.dryL.back());  // it ran wet
}

// Offline, a worker that is stuck, asleep for good or spinning without end, is given up after
// the stall limit: the render goes on with the delayed input, says so, and stays dry for as
// long as the worker is stuck, in real time too. Once the worker runs again the stage takes it
// back, offline or after the host went back to real time: resynchronised over the frames that
// were dropped meanwhile and faded in without a click. The give-up and the frames it cost stay
// counted until a reset.
TEST_F(CleanEngineTest, AStuckWorkerIsGivenUpAndTakenBackWhenItRunsAgain) {
  struct Case {
    const char* name;
    std::atomic<bool>& stuck;
    bool realTimeAfter;  // the host goes back to real time while the worker is stuck
  };
  const Case cases[] = {{"asleep", fake_sieve::config().block, false},
                        {"spinning", fake_sieve::config().spin, false},
                        {"asleep, then real time", fake_sieve::config().block, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_sieve::reset();
    fake_sieve::config().gain = 0.5f;
    auto h = make(48000);
    h->engine->setStallLimit(std::chrono::milliseconds(300));
    h->engine->start();
    h->feed(30);
    ASSERT_TRUE(h->engine->frameMatched());
    c.stuck = true;
    const auto begin = std::chrono::steady_clock::now();
    h->feed(20);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(h->engine->stalled());
    EXPECT_FALSE(h->engine->failed());
    EXPECT_EQ(h->engine->stalls(), 1u);
    if (c.realTimeAfter) h->engine->setOffline(false);
    h->feed(40);  // more than the input ring holds: frames are dropped
    EXPECT_TRUE(h->engine->stalled());  // still stuck: still given up
    const int64_t taken = fake_sieve::config().frames.load();
    fake_sieve::release();
    ASSERT_TRUE(h->waitFor([&] { return fake_sieve::config().frames.load() > taken; }));
    // In real time, paced like playback so that a working worker keeps up.
    const int back = 40;
    for (int f = 0; f < back; ++f) {
      h->feed(1);
      if (c.realTimeAfter) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(h->engine->stalled());
    EXPECT_EQ(h->engine->stalls(), 1u);

    // Frames 0-22 were back before the worker stopped, and frames 23-29 may have been: frame
    // 30 plays wet; from the first of frames 31-38 that does not, the stage plays the delayed
    // input, and it comes back wet after the gap.
    const auto& out = h->rec.outL;
    const auto& dry = h->rec.dryL;
    auto isDry = [&](int f) {
      for (size_t k = h->frameStart(f); k < h->frameStart(f + 1); ++k)
        if (out[k] != dry[k]) return false;
      return true;
    };
    for (size_t k = h->frameStart(30); k < h->frameStart(31); ++k)
      ASSERT_NEAR(out[k], 0.5f * dry[k], 2e-5f) << k;
    int firstDry = 31;
    while (firstDry < 39 && !isDry(firstDry)) ++firstDry;
    EXPECT_LE(firstDry, 38);
    const int resumed = 90;  // the first frame fed after the worker ran again
    int lastDry = firstDry;
    while (lastDry + 1 < resumed + back && isDry(lastDry + 1)) ++lastDry;
    EXPECT_GE(lastDry, resumed);  // dry at least until the worker ran again
    const int total = resumed + back;
    EXPECT_LE(lastDry, total - 20);
    if (!c.realTimeAfter) {
      // Offline the way back is exact: the first frames after the gap are held back for the
      // library's delay (frames 90-93), frame 94 plays at frame 102, and every frame after it
      // is wet.
      EXPECT_EQ(lastDry, 101);
      for (int f = lastDry + 1; f < total; ++f) ASSERT_FALSE(isDry(f)) << f;
    }
    // Wet again: within the ramp at first, fully so after 30 ms (in real time, a late frame
    // may still play dry now and then).
    for (size_t k = h->frameStart(c.realTimeAfter ? total - 10 : lastDry + 5); k < out.size(); ++k)
      ASSERT_NEAR(out[k], 0.5f * dry[k], 2e-5f) << k;
    // Faded back in: no step beyond the signal's own slope and the ramp's.
    const float slope = static_cast<float>(2.0 * M_PI * (0.5 * 30.0 + 0.3 * 7.0) / 48000.0);
    EXPECT_LE(maxStep(out, h->frameStart(lastDry), h->frameStart(lastDry + 6)), slope + 1e-3f);
    // The frames that played dry because of the stall, counted to the frame.
    EXPECT_EQ(h->engine->stalledSamples(), static_cast<uint64_t>(lastDry + 1 - firstDry) * 480);

    h->engine->reset();
    EXPECT_FALSE(h->engine->stalled());
    EXPECT_EQ(h->engine->stalls(), 0u);
    EXPECT_EQ(h->engine->stalledSamples(), 0u);
  }
}

// In real time nothing waits for the model: until the first result is taken the stage plays
// the delayed input, and the engine counts the input that went by so, to the frame, at the
// rate's frame length and margin. Offline the first result is there when it is due, and nothing
// is counted.
TEST_F(CleanEngineTest, CountsTheInputThatPlayedDryBeforeTheFirstResult) {
  for (double fs : {48000.0, 44100.0}) {
    SCOPED_TRACE(fs);
    fake_sieve::reset();
    fake_sieve::config().gain = 0.5f;
    fake_sieve::config().createSleepMs = 100;
    auto h = make(fs, /*offline=*/false);
    const int n = h->engine->frameLength();
    const int64_t margin = static_cast<int64_t>(h->engine->dryMargin());
    EXPECT_EQ(h->engine->drySamplesAtStart(), 0u);
    h->engine->start();
    h->feed(30);  // long before the model has loaded
    EXPECT_EQ(h->engine->drySamplesAtStart(), static_cast<uint64_t>((30 - 11) * n - margin));
    ASSERT_TRUE(h->waitReady());
    for (int f = 0; f < 40; ++f) {  // paced like playback
      h->feed(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int firstWet = 30;
    auto dryAt = [&](int f) { return h->rec.outL[h->frameStart(f)] == h->rec.dryL[h->frameStart(f)]; };
    while (firstWet < 70 && dryAt(firstWet)) ++firstWet;
    ASSERT_LT(firstWet, 60);
    EXPECT_EQ(h->engine->drySamplesAtStart(), static_cast<uint64_t>((firstWet - 11) * n - margin));
    // It stays at that once the stage has run.
    h->engine->setOffline(true);
    h->feed(5);
    EXPECT_EQ(h->engine->drySamplesAtStart(), static_cast<uint64_t>((firstWet - 11) * n - margin));
    h->engine->reset();
    EXPECT_EQ(h->engine->drySamplesAtStart(), 0u);
  }
  fake_sieve::reset();
  auto offline = make(48000);
  offline->engine->start();
  offline->feed(30);
  EXPECT_EQ(offline->engine->drySamplesAtStart(), 0u);
}

// Without a worker there is nothing to wait for: offline rendering of an engine that was
// never started, or whose worker has failed, goes on at once.
TEST_F(CleanEngineTest, OfflineDoesNotWaitWithoutAWorker) {
  auto h = make(48000);
  const auto begin = std::chrono::steady_clock::now();
  h->feed(50);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  for (size_t k = 0; k < h->rec.size(); ++k) ASSERT_EQ(h->rec.outL[k], h->rec.dryL[k]);
}

// A missing model, a model the library cannot load and a frame length other than 480 leave
// the failed flag set and Duvav Ezeve dry, with the latency unchanged.
TEST_F(CleanEngineTest, FailuresLeaveTheStageDry) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* name;
    std::string path;
    bool failCreate;
    uint64_t frameLength;
    int created;
    CleanFailure why;
  };
  const Case cases[] = {
      {"missing file", model_.path() + ".missing", false, 480, 0, CleanFailure::kNoModelFile},
      {"directory", dir, false, 480, 0, CleanFailure::kNoModelFile},
      {"empty path", "", false, 480, 0, CleanFailure::kNoModelFile},
      {"cannot load", model_.path(), true, 480, 0, CleanFailure::kNotCreated},
      {"frame 441", model_.path(), false, 441, 1, CleanFailure::kWrongFrameLength},
      {"frame 960", model_.path(), false, 960, 1, CleanFailure::kWrongFrameLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_sieve::reset();
    fake_sieve::config().failCreate = c.failCreate;
    fake_sieve::config().frameLength = c.frameLength;
    auto h = std::make_unique<Harness>([](int64_t k) { return clean_test::tone(k, 44100); });
    h->engine->restart(44100, c.path, false);
    h->engine->setCleanup(true);
    h->engine->setWetAmount(1.0f);
    h->engine->setOffline(true);
    EXPECT_EQ(h->engine->failure(), CleanFailure::kNone);  // nothing before it has failed
    h->engine->start();
    ASSERT_TRUE(h->waitFailed());
    EXPECT_EQ(h->engine->failure(), c.why);
    EXPECT_FALSE(h->engine->ready());
    EXPECT_EQ(h->engine->frameLength(), 441);
    EXPECT_EQ(fake_sieve::config().created.load(), c.created);
    const auto begin = std::chrono::steady_clock::now();
    h->feed(40);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    for (size_t k = 0; k < h->rec.size(); ++k) {
      ASSERT_EQ(h->rec.outL[k], h->rec.dryL[k]);
      ASSERT_EQ(h->rec.outR[k], h->rec.dryR[k]);
    }
    EXPECT_EQ(fake_sieve::config().frames.load(), 0);
    // Failed stays until the next restart, which clears it and frees what was made.
    h->engine->start();
    EXPECT_TRUE(h->engine->failed());
    h->engine->restart(44100, c.path, false);
    EXPECT_FALSE(h->engine->failed());
    EXPECT_EQ(h->engine->failure(), CleanFailure::kNone);
    EXPECT_EQ(fake_sieve::config().freed.load(), c.created);
  }
}

// Non-finite library output becomes silence, never NaN in the chain.
TEST_F(CleanEngineTest, NonFiniteOutputIsZeroed) {
  for (double fs : {48000.0, 44100.0}) {
    fake_sieve::reset();
    fake_sieve::config().nonFinite = true;
    auto h = make(fs);
    h->engine->start();
    ASSERT_TRUE(h->waitReady());
    h->feed(40);
    for (size_t k = 0; k < h->rec.size(); ++k) {
      ASSERT_TRUE(std::isfinite(h->rec.outL[k]) && std::isfinite(h->rec.outR[k])) << k;
    }
    for (size_t k = h->frameStart(30); k < h->rec.size(); ++k) {
      ASSERT_EQ(h->rec.outL[k], 0.0f);
      ASSERT_EQ(h->rec.outR[k], 0.0f);
    }
  }
}

// A handle whose output goes non-finite starts again from rest: once the library's own delay
// and the frames in flight have passed, the wet output is back, and nothing non-finite ever
// reaches the chain.
TEST_F(CleanEngineTest, AHandleThatTurnsNonFiniteStartsAgain) {
  fake_sieve::config().gain = 0.5f;
  auto h = make(48000);
  h->engine->start();
  ASSERT_TRUE(h->waitReady());
  h->feed(30);
  ASSERT_TRUE(settled(*h, 2 * 30));
  fake_sieve::config().nonFinite = true;
  h->feed(2);
  ASSERT_TRUE(settled(*h, 2 * 32));  // the worker has run these two frames
  fake_sieve::config().nonFinite = false;
  h->feed(30);
  for (size_t k = 0; k < h->rec.size(); ++k) {
    ASSERT_TRUE(std::isfinite(h->rec.outL[k]) && std::isfinite(h->rec.outR[k])) << k;
  }
  // Frames 30 and 31 came back silent; the new handles hold back three frames of their own.
  EXPECT_EQ(h->rec.outL[h->frameStart(30 + 8) + 100], 0.0f);
  for (size_t k = h->frameStart(32 + 3 + 8); k < h->rec.size(); ++k) {
    ASSERT_EQ(h->rec.outL[k], 0.5f * h->rec.dryL[k]) << k;
    ASSERT_EQ(h->rec.outR[k], 0.5f * h->rec.dryR[k]) << k;
  }
  EXPECT_FALSE(h->engine->failed());
  EXPECT_EQ(fake_sieve::config().resets.load(), 4);  // both handles, twice
  EXPECT_EQ(fake_sieve::config().created.load(), 2);
}

// A reset brings the engine back to its start at the same rate without making new handles:
// the worker stopped, the dry pair silent again for 11 frames, and after start the same output
// as a new engine gives.
TEST_F(CleanEngineTest, ResetGivesTheOutputOfANewEngine) {
  for (double fs : {48000.0, 44100.0}) {
    SCOPED_TRACE(fs);
    fake_sieve::reset();
    fake_sieve::config().gain = 0.5f;
    auto used = make(fs);
    used->engine->start();
    ASSERT_TRUE(used->waitReady());
    used->feed(25);
    used->engine->reset();
    EXPECT_FALSE(used->engine->ready());
    EXPECT_EQ(fake_sieve::config().inside.load(), 0);
    EXPECT_EQ(fake_sieve::config().resets.load(), 2);
    used->engine->start();
    ASSERT_TRUE(used->waitReady());
    EXPECT_EQ(fake_sieve::config().created.load(), 2);  // the model was not loaded again
    const size_t mark = used->rec.size();
    used->feed(40);

    auto fresh = make(fs);
    fresh->engine->start();
    ASSERT_TRUE(fresh->waitReady());
    fresh->feed(25);  // the same input samples as the used engine's first 25 frames
    fresh->engine->restart(fs, model_.path(), true);
    ASSERT_TRUE(fresh->waitReady());
    fresh->feed(40);
    for (size_t k = 0; k < used->rec.size() - mark; ++k) {
      ASSERT_EQ(used->rec.outL[mark + k], fresh->rec.outL[mark + k]) << k;
      ASSERT_EQ(used->rec.outR[mark + k], fresh->rec.outR[mark + k]) << k;
      ASSERT_EQ(used->rec.refL[mark + k], fresh->rec.refL[mark + k]) << k;
    }
    EXPECT_EQ(used->rec.dryL[mark + 100], 0.0f);
    EXPECT_NE(used->rec.outL[mark + used->frameStart(39)], 0.0f);
  }
}

// Disabled, or with clean-up off, the output is the delayed dry pair bit for bit; with
// clean-up off the frames still circulate without reaching the library.
TEST_F(CleanEngineTest, DisabledOrCleanupOffIsDry) {
  fake_sieve::config().gain = 0.5f;
  for (bool cleanup : {true, false}) {
    SCOPED_TRACE(cleanup);
    fake_sieve::config().frames = 0;
    auto h = make(44100);
    h->engine->setCleanup(cleanup);
    h->engine->start();
    ASSERT_TRUE(h->waitReady());
    h->feed(40, /*disabled=*/cleanup);
    if (cleanup) {
      ASSERT_TRUE(settled(*h, 80));
    }
    for (size_t k = 0; k < h->rec.size(); ++k) {
      ASSERT_EQ(h->rec.outL[k], h->rec.dryL[k]) << k;
      ASSERT_EQ(h->rec.outR[k], h->rec.dryR[k]) << k;
    }
    EXPECT_EQ(fake_sieve::config().frames.load(), cleanup ? 80 : 0);
  }
}

// Switching Duvav Ezeve off while wet fades out over 30 ms, then plays dry bit for bit.
TEST_F(CleanEngineTest, DisablingFadesOutWithinThirtyMilliseconds) {
  fake_sieve::config().gain = 0.5f;
  auto h = make(48000);
  h->engine->start();
  ASSERT_TRUE(h->waitReady());
  h->feed(40);
  h->feed(10, /*disabled=*/true);
  const size_t off = h->frameStart(40);
  EXPECT_NEAR(h->rec.outL[off], 0.5f * h->rec.dryL[off], 1e-3f);
  const size_t done = off + static_cast<size_t>(0.03 * 48000) + 1;
  for (size_t k = done; k < h->rec.size(); ++k) ASSERT_EQ(h->rec.outL[k], h->rec.dryL[k]);
  EXPECT_NE(h->rec.outL[done - 100], h->rec.dryL[done - 100]);
}

// A restart stops and joins the worker and frees both handles; the dry pair and the reference
// are zero again for 11 frames; start brings a fresh worker, and only one per restart.
TEST_F(CleanEngineTest, RestartStopsJoinsAndResets) {
  for (double fs : {48000.0, 44100.0}) {
    SCOPED_TRACE(fs);
    fake_sieve::reset();
    fake_sieve::config().frameSleepUs = 300;
    auto h = make(fs, /*offline=*/false);
    h->engine->start();
    h->engine->start();
    ASSERT_TRUE(h->waitReady());
    h->feed(30);
    h->engine->restart(fs, model_.path(), false);
    EXPECT_EQ(fake_sieve::config().inside.load(), 0);
    EXPECT_EQ(fake_sieve::config().created.load(), 2);
    EXPECT_EQ(fake_sieve::config().freed.load(), 2);
    EXPECT_FALSE(h->engine->ready());
    const int64_t framesAtRestart = fake_sieve::config().frames.load();

    const size_t mark = h->rec.size();
    h->feed(14);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake_sieve::config().frames.load(), framesAtRestart);  // nobody runs
    const size_t eleven = mark + h->frameStart(11);
    for (size_t k = mark; k < eleven; ++k) {
      ASSERT_EQ(h->rec.dryL[k], 0.0f) << k;
      ASSERT_EQ(h->rec.dryR[k], 0.0f) << k;
      ASSERT_EQ(h->rec.refL[k], 0.0f) << k;
      ASSERT_EQ(h->rec.refR[k], 0.0f) << k;
      ASSERT_EQ(h->rec.outL[k], 0.0f) << k;
    }
    EXPECT_NE(h->rec.dryL[eleven + 10], 0.0f);

    h->engine->restart(fs, model_.path(), true);  // start-worker flag
    ASSERT_TRUE(h->waitReady());
    h->engine->start();
    EXPECT_EQ(fake_sieve::config().created.load(), 4);
  }
}

// A restart while the worker is still making its handles does not wait for a full start-up
// and leaves nothing behind.
TEST_F(CleanEngineTest, RestartDuringHandleCreation) {
  fake_sieve::config().createSleepMs = 50;
  auto h = make(48000);
  h->engine->start();
  ASSERT_TRUE(h->waitFor([] { return fake_sieve::config().createCalls.load() == 1; }));
  h->engine->restart(48000, model_.path(), false);
  EXPECT_FALSE(h->engine->failed());
  EXPECT_FALSE(h->engine->ready());
  EXPECT_EQ(fake_sieve::config().created.load(), 1);
  EXPECT_EQ(fake_sieve::config().freed.load(), 1);
}

// Destroying a running engine stops its worker and frees both handles.
TEST_F(CleanEngineTest, DestructorStopsTheWorker) {
  fake_sieve::config().frameSleepUs = 300;
  {
    auto h = make(48000, /*offline=*/false);
    h->engine->start();
    ASSERT_TRUE(h->waitReady());
    h->feed(20);
  }
  EXPECT_EQ(fake_sieve::config().inside.load(), 0);
  EXPECT_EQ(fake_sieve::config().freed.load(), 2);
}

}  // namespace
