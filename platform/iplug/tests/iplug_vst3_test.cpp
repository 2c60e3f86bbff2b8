// The framework's VST3 plug-in class with a small plug-in of its own: edits from the UI, the
// parameter chunk, and what ProcessBlock receives from process.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/iplug/iplug_vst3.h"
#include "platform/vst3/hosting.h"

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

class TestPlugin final : public iplug::IPlugVST3 {
 public:
  static iplug::Config config() {
    iplug::Config c;
    c.nParams = 3;
    c.channelIOStr = "1-1 2-2";
    return c;
  }
  TestPlugin() : IPlugVST3(config()) {
    GetParam(0)->InitDouble("Gain", 0, -12, 12, 0.1);
    GetParam(1)->InitBool("On", false);
    GetParam(2)->InitDouble("Mix", 50, 0, 100, 1);
  }
  void OnParamChangeUI(int idx, iplug::EParamSource source) override {
    changes.emplace_back(idx, source);
  }
  void OnReset() override { ++resets; }
  void OnIdle() override {
    idleThread.store(std::this_thread::get_id());
    ++idles;
    if (failing) throw std::runtime_error("idle");
  }
  bool SerializeState(iplug::IByteChunk& chunk) const override {
    if (failing) throw std::bad_alloc();
    return IPlugVST3::SerializeState(chunk);
  }
  int UnserializeState(const iplug::IByteChunk& chunk, int startPos) override {
    if (failing) throw std::runtime_error("state");
    return IPlugVST3::UnserializeState(chunk, startPos);
  }
  void ProcessBlock(iplug::sample** in, iplug::sample** out, int n) override {
    blocks.push_back(n);
    positions.push_back(GetSamplePos());
    ftz = (_mm_getcsr() & 0x8040) == 0x8040;
    inChans = NInChansConnected();
    for (int k = 0; k < n; ++k) {
      out[0][k] = 2.0 * in[0][k];
      out[1][k] = 2.0 * in[1][k];
    }
  }
  std::vector<std::pair<int, iplug::EParamSource>> changes;
  std::vector<int> blocks;
  std::vector<double> positions;
  int resets = 0;
  std::atomic<int> idles{0};
  std::atomic<std::thread::id> idleThread{};
  bool ftz = false;
  int inChans = -1;
  std::atomic<bool> failing{false};  // every overridden operation above throws
};

// The plug-in is created with one reference, like a factory would hand it out.
struct Fixture : ::testing::Test {
  void SetUp() override {
    plugin = new TestPlugin();
    plugin->initialize(nullptr);
    plugin->setComponentHandler(&handler);
  }
  void TearDown() override {
    plugin->setComponentHandler(nullptr);
    plugin->terminate();
    static_cast<IComponent*>(plugin)->release();
  }
  TestPlugin* plugin = nullptr;
  Hosting::ComponentHandler handler;
};

using IPlugVST3Test = Fixture;

TEST_F(IPlugVST3Test, EditsFromTheUiReachTheHostAsOneGesture) {
  plugin->BeginInformHostOfParamChangeFromUI(0);
  plugin->SendParameterValueFromUI(0, 0.75);
  plugin->EndInformHostOfParamChangeFromUI(0);
  const auto edits = handler.edits();
  ASSERT_EQ(3u, edits.size());
  EXPECT_EQ('b', edits[0].kind);
  EXPECT_EQ('p', edits[1].kind);
  EXPECT_DOUBLE_EQ(0.75, edits[1].value);
  EXPECT_EQ('e', edits[2].kind);
  EXPECT_DOUBLE_EQ(6.0, plugin->GetParam(0)->Value());
  ASSERT_EQ(1u, plugin->changes.size());
  EXPECT_EQ(iplug::kUI, plugin->changes[0].second);

  // A value for the editor's controls only: the host hears nothing.
  plugin->SendParameterValueFromDelegate(0, 0.1, true);
  EXPECT_EQ(3u, handler.edits().size());
  // Host-side changes of the controller are not UI changes.
  plugin->setParamNormalized(1, 1.0);
  EXPECT_EQ(iplug::kHost, plugin->changes.back().second);
}

// With no run loop from the host OnIdle runs on the private thread; an open view takes it to its
// own (UI) thread and hands it back when it closes.
TEST_F(IPlugVST3Test, AnOpenViewTakesOnIdleOffThePrivateThread) {
  auto waitFor = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  ASSERT_TRUE(waitFor([&] { return plugin->idles.load() > 0; }));
  EXPECT_NE(plugin->idleThread.load(), std::this_thread::get_id());
  ASSERT_TRUE(plugin->TakeOverIdle());
  EXPECT_FALSE(plugin->TakeOverIdle());
  const int before = plugin->idles.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(plugin->idles.load(), before);
  plugin->RunIdleTick();
  EXPECT_EQ(plugin->idles.load(), before + 1);
  EXPECT_EQ(plugin->idleThread.load(), std::this_thread::get_id());
  plugin->ReturnIdle();
  EXPECT_TRUE(waitFor([&] { return plugin->idles.load() > before + 1; }));
  EXPECT_NE(plugin->idleThread.load(), std::this_thread::get_id());
  // Without editor callbacks there is no view.
  EXPECT_EQ(nullptr, plugin->createView("editor"));
}

TEST_F(IPlugVST3Test, ParameterChunkStopsAtTheFirstValueThatDoesNotFit) {
  iplug::IByteChunk chunk;
  ASSERT_TRUE(plugin->SerializeParams(chunk));
  EXPECT_EQ(24, chunk.Size());

  iplug::IByteChunk shortChunk;
  const double gain = 3.0, on = 0.6;
  shortChunk.Put(&gain);
  shortChunk.Put(&on);
  plugin->changes.clear();
  EXPECT_EQ(-1, plugin->UnserializeParams(shortChunk, 0));
  EXPECT_EQ(3.0, plugin->GetParam(0)->Value());
  EXPECT_EQ(1.0, plugin->GetParam(1)->Value());  // stepped
  EXPECT_EQ(50.0, plugin->GetParam(2)->Value());
  ASSERT_EQ(3u, plugin->changes.size());  // every parameter notified as a preset recall
  for (const auto& c : plugin->changes) EXPECT_EQ(iplug::kPresetRecall, c.second);

  EXPECT_EQ(24, plugin->UnserializeParams(chunk, 0));
  EXPECT_EQ(0.0, plugin->GetParam(0)->Value());
}

TEST_F(IPlugVST3Test, ProcessHandsOverBlocksNoLongerThanTheSetup) {
  ProcessSetup setup{kRealtime, kSample32, 100, 44100};
  ASSERT_EQ(kResultOk, plugin->setupProcessing(setup));
  EXPECT_EQ(1, plugin->resets);
  EXPECT_EQ(44100.0, plugin->GetSampleRate());

  // A host block longer than announced is handed over in slices with advancing positions.
  const int n = 250;
  std::vector<float> l(n, 0.25f), r(n, -0.5f), outL(n), outR(n), extra(n, 9.0f);
  float* ins[2] = {l.data(), r.data()};
  float* outs[3] = {outL.data(), outR.data(), extra.data()};
  Hosting::BlockRecord block;
  // A channel more out than the plug-in serves: it is silenced.
  ASSERT_EQ(kResultOk,
            plugin->process(block.fill(ins, 2, outs, 3, {.frames = n, .position = 1000})));
  EXPECT_EQ((std::vector<int>{100, 100, 50}), plugin->blocks);
  EXPECT_EQ((std::vector<double>{1000, 1100, 1200}), plugin->positions);
  EXPECT_TRUE(plugin->ftz);
  EXPECT_EQ(2, plugin->inChans);
  EXPECT_EQ(0.5f, outL[249]);
  EXPECT_EQ(-1.0f, outR[0]);
  EXPECT_EQ(0.0f, extra[7]);

  // An inactive input bus may come without sample pointers: it reads as silence.
  float* none[2] = {nullptr, nullptr};
  ProcessData& d = block.fill(none, 2, outs, 3, {.frames = 50, .position = 1000});
  d.processContext = nullptr;
  plugin->blocks.clear();
  plugin->positions.clear();
  ASSERT_EQ(kResultOk, plugin->process(d));
  EXPECT_EQ(0.0f, outL[10]);
  EXPECT_EQ(-1.0, plugin->positions[0]);  // no process context: no position
}

TEST_F(IPlugVST3Test, ExceptionsBecomeErrorResultsAtTheHostEdge) {
  Hosting::MemoryStream saved;
  ASSERT_EQ(kResultOk, static_cast<IComponent*>(plugin)->getState(&saved));
  plugin->failing = true;
  Hosting::MemoryStream out;
  EXPECT_EQ(kOutOfMemory, static_cast<IComponent*>(plugin)->getState(&out));
  saved.seek(0, IBStream::kIBSeekSet, nullptr);
  EXPECT_EQ(kInternalError, static_cast<IComponent*>(plugin)->setState(&saved));
  // The idle ticks go on after one throws.
  const int before = plugin->idles.load();
  ASSERT_TRUE([&] {
    for (int k = 0; k < 100 && plugin->idles.load() < before + 2; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return plugin->idles.load() >= before + 2;
  }());
  plugin->failing = false;
  saved.seek(0, IBStream::kIBSeekSet, nullptr);
  EXPECT_EQ(kResultOk, static_cast<IComponent*>(plugin)->setState(&saved));
}

}  // namespace
