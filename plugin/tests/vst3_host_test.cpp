// The plug-in as a host sees it: the built bundle loaded through dlopen and its exported entry
// points, and every call made through the binary interface.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/chain/processing_chain.h"
#include "plugin/clean_status.h"
#include "plugin/param_mirror.h"
#include "params/param_table.h"
#include "plugin/plugin_latency.h"
#include "plugin/tests/plugin_host.h"

namespace sorvex::test {
namespace {

std::string utf8(const char16* s) {
  char buf[512];
  // 128 UTF-16 units need at most 3 bytes each, so 384 bytes and the terminator fit in the 512.
  toUtf8(s, 128, buf, sizeof(buf));
  return buf;
}

// The latency the plug-in must report at fs, from a chain of its own prepared at fs.
int expectedLatency(double fs) {
  // The expectation is computed rather than written as a figure, so a change in a stage's delay
  // moves it along.
  ProcessingChain chain;
  chain.prepare(fs, "", 0.0f, false);
  return pluginLatency(chain);
}

TEST(Vst3Module, FactoryAndClassInformation) {
  IPluginFactory* f = testModule().factory();
  ASSERT_NE(nullptr, f);

  PFactoryInfo fi{};
  ASSERT_EQ(kResultOk, f->getFactoryInfo(&fi));
  EXPECT_STREQ("Sorvex", fi.vendor);
  EXPECT_EQ(PFactoryInfo::kUnicode, fi.flags);
  ASSERT_EQ(1, f->countClasses());

  PClassInfo ci{};
  ASSERT_EQ(kResultOk, f->getClassInfo(0, &ci));
  EXPECT_STREQ("Audio Module Class", ci.category);
  EXPECT_STREQ("Sorvex Voice", ci.name);
  EXPECT_EQ(0x7FFFFFFF, ci.cardinality);
  FUID cid{};
  std::memcpy(cid.data, ci.cid, 16);
  // Two hex digits for each of the 16 bytes, and the terminator.
  char text[33];
  cid.toString(text);
  EXPECT_STREQ("F2AEE70D00DE4F4E5376785053767856", text);
  EXPECT_EQ(kInvalidArgument, f->getClassInfo(1, &ci));

  // The query hands out a reference of its own, which the release below gives back.
  auto* f3 = Hosting::queryAs<IPluginFactory3>(f);
  ASSERT_NE(nullptr, f3);
  PClassInfo2 c2{};
  ASSERT_EQ(kResultOk, f3->getClassInfo2(0, &c2));
  EXPECT_STREQ("Fx|Dynamics|Restoration", c2.subCategories);
  EXPECT_STREQ("Sorvex", c2.vendor);
  EXPECT_STREQ("1.2.17", c2.version);
  EXPECT_STREQ("VST 3.8.1", c2.sdkVersion);
  EXPECT_EQ(2u, c2.classFlags);
  PClassInfoW cw{};
  ASSERT_EQ(kResultOk, f3->getClassInfoUnicode(0, &cw));
  EXPECT_EQ("Sorvex Voice", utf8(cw.name));
  EXPECT_EQ("VST 3.8.1", utf8(cw.sdkVersion));
  EXPECT_EQ(kResultTrue, f3->setHostContext(nullptr));
  f3->release();

  // Starts as a non-null dummy, so the null check below proves that the failed call cleared it.
  void* obj = reinterpret_cast<void*>(1);
  const char wrong[16] = {1, 2, 3};
  EXPECT_EQ(kNoInterface, f->createInstance(wrong, IComponent::iid.data, &obj));
  EXPECT_EQ(nullptr, obj);
}

TEST(Vst3Instance, AnswersTheSingleComponentInterfaces) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  FUnknown* c = host.component;
  // Each successful query adds a reference; releasing it in the loop keeps the instance's count
  // balanced.
  for (const FUID* iid : {&FUnknown::iid, &IPluginBase::iid, &IComponent::iid,
                          &IAudioProcessor::iid, &IEditController::iid,
                          &IProcessContextRequirements::iid}) {
    void* p = nullptr;
    EXPECT_EQ(kResultOk, c->queryInterface(iid->data, &p));
    ASSERT_NE(nullptr, p);
    static_cast<FUnknown*>(p)->release();
  }
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(kNoInterface, c->queryInterface(IConnectionPoint::iid.data, &p));
  EXPECT_EQ(nullptr, p);

  // One identity whichever interface is asked.
  FUnknown* a = Hosting::queryAs<FUnknown>(host.controller);
  FUnknown* b = Hosting::queryAs<FUnknown>(host.processor);
  // Binary interface rule: asking any interface of an object for FUnknown must give the same
  // pointer, since hosts compare these pointers to tell whether two interfaces belong to one
  // object.
  EXPECT_EQ(a, b);
  a->release();
  b->release();

  TUID controllerId;
  // With no separate controller class to name, a host asks the component itself for
  // IEditController.
  EXPECT_EQ(kNotImplemented, host.component->getControllerClassId(controllerId));
  EXPECT_EQ(nullptr, host.controller->createView("other"));
  // The editor view embeds into X11 windows; with no run loop from the host it refuses to attach.
  IPlugView* view = host.controller->createView("editor");
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(kResultTrue, view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID));
  EXPECT_EQ(kResultFalse, view->isPlatformTypeSupported("HWND"));
  // The window handle is a dummy and never becomes a real parent, because the attach has to fail.
  EXPECT_EQ(kResultFalse, view->attached(reinterpret_cast<void*>(1), kPlatformTypeX11EmbedWindowID));
  EXPECT_EQ(kResultTrue, view->canResize());
  view->release();
  EXPECT_EQ(kResultTrue, host.processor->canProcessSampleSize(kSample32));
  EXPECT_EQ(kResultFalse, host.processor->canProcessSampleSize(kSample64));
  // No setup has run yet, so this is eight seconds at 48000: 8 x 48000 = 384000. After a setup the
  // tail follows the new rate.
  EXPECT_EQ(384000u, host.processor->getTailSamples());
}

TEST(Vst3Instance, BusesFollowTheOneOneAndTwoTwoConfigurations) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  IComponent* c = host.component;
  EXPECT_EQ(1, c->getBusCount(kAudio, kInput));
  EXPECT_EQ(1, c->getBusCount(kAudio, kOutput));
  EXPECT_EQ(0, c->getBusCount(kEvent, kInput));
  BusInfo bus{};
  ASSERT_EQ(kResultTrue, c->getBusInfo(kAudio, kInput, 0, bus));
  EXPECT_EQ(2, bus.channelCount);
  EXPECT_EQ(kMain, bus.busType);
  EXPECT_EQ(BusInfo::kDefaultActive, bus.flags);
  EXPECT_NE(kResultTrue, c->getBusInfo(kAudio, kInput, 1, bus));
  EXPECT_NE(kResultTrue, c->getBusInfo(kEvent, kInput, 0, bus));

  // The rows run in order on one instance and depend on it: the three-channel row expects one
  // channel because the row before it left the plug-in in mono. In both mixed rows the refused
  // request still changes the layout, to the channel count of the requested output.
  const struct {
    SpeakerArrangement in, out;
    tresult result;
    int channels;
  } cases[] = {
      {SpeakerArr::kMono, SpeakerArr::kMono, kResultTrue, 1},
      {SpeakerArr::kStereo, SpeakerArr::kStereo, kResultTrue, 2},
      {SpeakerArr::kMono, SpeakerArr::kStereo, kResultFalse, 2},  // nearest: stereo
      {SpeakerArr::kStereo, SpeakerArr::kMono, kResultFalse, 1},  // nearest: mono
      {0x7, 0x7, kResultFalse, 1},                                // three channels: unchanged
  };
  for (const auto& k : cases) {
    // Copies, because the call takes pointers to non-const arrangements and the table is const.
    SpeakerArrangement in = k.in, out = k.out;
    EXPECT_EQ(k.result, host.processor->setBusArrangements(&in, 1, &out, 1));
    ASSERT_EQ(kResultOk, c->getBusInfo(kAudio, kOutput, 0, bus));
    EXPECT_EQ(k.channels, bus.channelCount);
    SpeakerArrangement arr = 0;
    // The output was checked through its bus information and the input is checked through its
    // arrangement, so together they show that both directions changed.
    ASSERT_EQ(kResultOk, host.processor->getBusArrangement(kInput, 0, arr));
    EXPECT_EQ(k.channels == 1 ? SpeakerArr::kMono : SpeakerArr::kStereo, arr);
  }
}

TEST(Vst3Instance, ExposesTheSeventySevenParameters) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  IEditController* e = host.controller;
  ASSERT_EQ(kParamCount, e->getParameterCount());
  for (int i = 0; i < kParamCount; ++i) {
    const ParamSpec& spec = kParamTable[i];
    ParameterInfo info{};
    ASSERT_EQ(kResultTrue, e->getParameterInfo(i, info));
    // The id is the index in kParamTable, which is why constants such as kThreshold can be passed
    // as ids. Reordering the table would change the ids that hosts store with their automation.
    EXPECT_EQ(static_cast<ParamID>(i), info.id);
    EXPECT_EQ(spec.label, utf8(info.title)) << i;
    // A step count of 1 means two states, 0 means continuous.
    EXPECT_EQ(spec.isToggle ? 1 : 0, info.stepCount) << i;
    EXPECT_EQ(ParameterInfo::kCanAutomate, info.flags) << i;
    // The default's position in its range, from 0 at the minimum to 1 at the maximum; the
    // tolerance covers rounding in the division.
    EXPECT_NEAR((spec.defaultValue - spec.minimum) / (spec.maximum - spec.minimum),
                info.defaultNormalizedValue, 1e-12)
        << i;
    EXPECT_DOUBLE_EQ(spec.minimum, e->normalizedParamToPlain(i, 0.0)) << i;
    EXPECT_DOUBLE_EQ(spec.maximum, e->normalizedParamToPlain(i, 1.0)) << i;
    // plain() reads the current value, so this also shows that a new instance starts at its
    // defaults.
    EXPECT_DOUBLE_EQ(spec.defaultValue, host.plain(i)) << i;
  }
  ParameterInfo info{};
  EXPECT_NE(kResultTrue, e->getParameterInfo(kParamCount, info));

  String128 text;
  // Text is rounded to one decimal, so -12.34 reads -12.3.
  ASSERT_EQ(kResultOk, e->getParamStringByValue(kThreshold, e->plainParamToNormalized(kThreshold, -12.34), text));
  EXPECT_EQ("-12.3", utf8(text));
  ASSERT_EQ(kResultOk, e->getParamStringByValue(kLevelerOn, 1.0, text));
  EXPECT_EQ("on", utf8(text));
  ParamValue v = 0;
  // The way back: text is read in the parameter's own units and returned normalized, so -30 gives
  // 0.5.
  copyString16(text, "-30", 128);
  ASSERT_EQ(kResultOk, e->getParamValueByString(kThreshold, text, v));
  EXPECT_DOUBLE_EQ(0.5, v);

  // Continuous values keep their fraction; toggles are stepped.
  ASSERT_EQ(kResultOk, e->setParamNormalized(kBoost, 0.12345));
  EXPECT_DOUBLE_EQ(0.12345, e->getParamNormalized(kBoost));
  // A toggle snaps to the nearer end, with the middle going up: 0.4 becomes 0 and 0.5 becomes 1.
  ASSERT_EQ(kResultOk, e->setParamNormalized(kLevelerOn, 0.4));
  EXPECT_EQ(0.0, e->getParamNormalized(kLevelerOn));
  ASSERT_EQ(kResultOk, e->setParamNormalized(kLevelerOn, 0.5));
  EXPECT_EQ(1.0, e->getParamNormalized(kLevelerOn));
}

TEST(Vst3Instance, InitializeAndTerminateTwiceOnTheOneObject) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  // As Ardour does: a second initialize through the controller, then terminate through both.
  EXPECT_EQ(kResultOk, host.controller->initialize(&host.app));
  EXPECT_EQ(kResultOk, host.controller->terminate());
  EXPECT_EQ(kResultOk, host.component->terminate());
  EXPECT_EQ(kResultOk, host.component->terminate());  // one more than needed is harmless
  // After the surplus terminate the object can still be brought back into use.
  EXPECT_EQ(kResultOk, host.component->initialize(&host.app));
}

TEST(Vst3Instance, SetupReportsLatencyOnceForEachNewRate) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(0u, host.processor->getLatencySamples());

  ASSERT_EQ(kResultOk, host.setup(44100));
  const uint32 at44 = static_cast<uint32>(expectedLatency(44100));
  // Available at once, and reported to the host through restartComponent from the idle tick.
  EXPECT_EQ(at44, host.processor->getLatencySamples());
  // The report comes later, from another thread, so the test polls for it instead of checking at
  // once.
  ASSERT_TRUE(waitFor([&] { return host.handler.latencyRestarts() == 1; }));
  EXPECT_EQ(static_cast<uint32>(44100 * 8), host.processor->getTailSamples());

  // The same rate again prepares nothing and reports nothing.
  ASSERT_EQ(kResultOk, host.setup(44100));
  // Nothing can be polled for when no report is expected, so a fixed wait gives the idle tick time
  // to send a wrong one.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(1, host.handler.latencyRestarts());
  EXPECT_EQ(at44, host.processor->getLatencySamples());

  ASSERT_EQ(kResultOk, host.setup(48000));
  const uint32 at48 = static_cast<uint32>(expectedLatency(48000));
  EXPECT_EQ(at48, host.processor->getLatencySamples());
  // The handler's count is cumulative: 2 means one further report for the new rate.
  ASSERT_TRUE(waitFor([&] { return host.handler.latencyRestarts() == 2; }));
  EXPECT_EQ(static_cast<uint32>(48000 * 8), host.processor->getTailSamples());
  // Guards the checks above: with equal latencies at both rates, a stale value would pass
  // unnoticed.
  EXPECT_NE(at44, at48);

  // A setup with 64-bit samples must fail, in line with canProcessSampleSize, and so must one with
  // a rate of zero.
  ProcessSetup bad{kRealtime, kSample64, 512, 48000};
  EXPECT_NE(kResultOk, host.processor->setupProcessing(bad));
  ProcessSetup noRate{kRealtime, kSample32, 512, 0.0};
  EXPECT_NE(kResultOk, host.processor->setupProcessing(noRate));
}

TEST(Vst3Instance, AbsurdSetupsAreRefusedAndTheLastOneStays) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(kResultOk, host.setup(48000, 256));
  const uint32 latency = host.processor->getLatencySamples();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double rate;
    int32 block;
  } refused[] = {{0.0, 512},   {-48000.0, 512}, {std::nan(""), 512}, {inf, 512}, {-inf, 512},
                 {1e-3, 512},  {1e12, 512},     {7999.0, 512},       {768001.0, 512},
                 {48000.0, 0}, {48000.0, -1},   {48000.0, 1 << 30},  {48000.0, 65537}};
  for (const auto& c : refused) {
    ProcessSetup setup{kRealtime, kSample32, c.block, c.rate};
    EXPECT_EQ(kResultFalse, host.processor->setupProcessing(setup)) << c.rate << " " << c.block;
  }
  EXPECT_EQ(latency, host.processor->getLatencySamples());

  // The set-up before them is still the one that runs.
  host.start();
  std::vector<float> in(256, 0.25f), l(256, 9.0f), r(256, 9.0f);
  for (int b = 0; b < 4; ++b) {
    ASSERT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), 256));
  }
  for (float v : l) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  host.stop();

  // The edges of the served range are taken.
  for (const auto& [rate, block] : {std::pair{8000.0, 1}, std::pair{768000.0, 65536}}) {
    ProcessSetup setup{kRealtime, kSample32, block, rate};
    EXPECT_EQ(kResultOk, host.processor->setupProcessing(setup)) << rate;
  }
}

TEST(Vst3Instance, SetActiveBeforeAnySetupIsAccepted) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(kResultOk, host.component->setActive(true));
  EXPECT_EQ(kResultOk, host.processor->setProcessing(true));
  // Processing before any setup gives silence.
  std::vector<float> in(64, 0.5f), l(64, 1.0f), r(64, 1.0f);
  // The outputs were filled with 1.0, so the zeros below show that the plug-in wrote silence
  // rather than leaving the buffers alone.
  EXPECT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), 64));
  EXPECT_EQ(0.0f, l[10]);
  EXPECT_EQ(0.0f, r[63]);
  host.stop();
}

TEST(Vst3Instance, ParameterChangesArriveWithTheBlock) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(kResultOk, host.setup(48000));
  host.start();

  // A zero-length block without buffers still carries parameter changes; the last point wins.
  host.changes.set(kDeess, 0.2, 0);
  host.changes.set(kDeess, 0.7, 0);
  host.changes.set(kPunch, 0.4, 0);
  host.changes.set(9999, 1.0, 0);  // not a parameter of this plug-in
  ProcessData d{};
  d.processMode = kRealtime;
  d.symbolicSampleSize = kSample32;
  d.inputParameterChanges = &host.changes;
  EXPECT_EQ(kResultOk, host.processor->process(d));
  host.changes.clear();
  EXPECT_DOUBLE_EQ(0.7, host.controller->getParamNormalized(kDeess));
  EXPECT_EQ(0.0, host.controller->getParamNormalized(kPunch));

  std::vector<float> in(256, 0.0f), l(256), r(256);
  host.changes.set(kPunch, 0.9, 100);
  EXPECT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), 256));
  EXPECT_EQ(1.0, host.controller->getParamNormalized(kPunch));

  // A host that keeps its values in single precision: a value on its step arrives on it.
  host.changes.set(kThreshold, static_cast<float>(host.normalized(kThreshold, -37.2)), 0);
  host.changes.set(kTimbre, static_cast<float>(host.normalized(kTimbre, 0.07)), 0);
  EXPECT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), 256));
  EXPECT_EQ(-37.2, host.plain(kThreshold));
  EXPECT_EQ(0.07, host.plain(kTimbre));
  host.stop();
}

// Processes a few seconds of a sine and checks that the output is finite and carries signal.
void runSine(PluginHost& host, int channels, int block) {
  // The channel count is set before setup and start, because a bus layout may change only while
  // the plug-in is inactive.
  ASSERT_TRUE(host.setChannels(channels));
  ASSERT_EQ(kResultOk, host.setup(48000, block));
  host.start();
  // The outputs are eight samples longer than the block and filled with 7, a value that the checks
  // below use to detect stray writes.
  std::vector<float> in(block), l(block + 8, 7.0f), r(block + 8, 7.0f);
  double energy = 0.0;
  int phase = 0;
  // About one second at 48000: 93 blocks of 512 or 100 blocks of 480. The phase runs on across
  // blocks, so the sine has no jumps.
  for (int b = 0; b < 48000 / block; ++b) {
    for (int k = 0; k < block; ++k, ++phase) in[k] = 0.25f * std::sin(phase * 0.05f);
    ASSERT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), block));
    for (int k = 0; k < block; ++k) {
      ASSERT_TRUE(std::isfinite(l[k]));
      energy += l[k] * l[k];
    }
    EXPECT_EQ(7.0f, l[block]);  // nothing written past the block
    if (channels == 1) {
      EXPECT_EQ(7.0f, r[0]);  // the second channel is not touched in mono
    }
  }
  // A sine of amplitude 0.25 has a mean square of 0.03125, about 1500 over one second of input.
  // The bound is far below that and rules out near silence, while leaving room for latency and
  // gain changes.
  EXPECT_GT(energy, 1.0);
  host.stop();
}

TEST(Vst3Instance, ProcessesMonoAndStereo) {
  {
    PluginHost stereo;
    ASSERT_TRUE(stereo.ok());
    runSine(stereo, 2, 512);
  }
  {
    PluginHost mono;
    ASSERT_TRUE(mono.ok());
    runSine(mono, 1, 480);
  }
}

TEST(Vst3Instance, StateGoesOutAndComesBackThroughTheStream) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  IEditController* e = host.controller;
  e->setParamNormalized(kBoost, 0.25);
  e->setParamNormalized(kHighCutOn, 1.0);

  Hosting::MemoryStream saved;
  ASSERT_EQ(kResultOk, host.component->getState(&saved));
  // 77 doubles take 616 bytes; the path length of zero and the bypass word add 4 each, 624 in all.
  EXPECT_EQ(static_cast<size_t>(kParamCount * 8 + 4 + 4), saved.data().size());  // no music path
  Hosting::MemoryStream controllerState;
  ASSERT_EQ(kResultOk, e->getState(&controllerState));
  // The controller's own state is empty because the component's state already carries the
  // parameters.
  EXPECT_TRUE(controllerState.data().empty());

  // Moves both values away, so that finding the old ones again proves the restore.
  e->setParamNormalized(kBoost, 0.9);
  e->setParamNormalized(kHighCutOn, 0.0);

  // The host passes the same state to the component and then to the controller: it is taken
  // once.
  saved.rewind();
  ASSERT_EQ(kResultOk, host.component->setState(&saved));
  const int reads = saved.readCalls();
  EXPECT_GT(reads, 0);
  EXPECT_DOUBLE_EQ(0.25, e->getParamNormalized(kBoost));
  EXPECT_EQ(1.0, e->getParamNormalized(kHighCutOn));
  // Rewound so that a second read would find data; the unchanged read count then shows that the
  // controller call left the stream alone.
  saved.rewind();
  EXPECT_EQ(kResultOk, e->setComponentState(&saved));
  EXPECT_EQ(reads, saved.readCalls());
  EXPECT_EQ(kResultOk, e->setState(&controllerState));

  // A stream cut inside the values fails; the values before the cut stay.
  std::vector<char> cut(saved.data().begin(), saved.data().begin() + 8 * 10 + 3);
  // Eight zero bytes are the double 0.0. Boost stood at 0.25, so reading 0 afterwards shows that
  // the value was applied although the call failed.
  std::memcpy(cut.data(), "\0\0\0\0\0\0\0\0", 8);  // boost 0
  Hosting::MemoryStream broken(cut);
  EXPECT_NE(kResultOk, host.component->setState(&broken));
  EXPECT_EQ(0.0, e->getParamNormalized(kBoost));
}

TEST(Vst3Instance, StateCarriesTheMusicPath) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  Hosting::MemoryStream saved;
  ASSERT_EQ(kResultOk, host.component->getState(&saved));

  // The values with a music path, then the bypass word, as a saved project holds them.
  std::vector<char> bytes(saved.data().begin(), saved.data().begin() + kParamCount * 8);
  const std::string path = "/music/restored take.wav";
  const int32 length = static_cast<int32>(path.size());
  bytes.insert(bytes.end(), reinterpret_cast<const char*>(&length),
               reinterpret_cast<const char*>(&length) + 4);
  bytes.insert(bytes.end(), path.begin(), path.end());
  bytes.insert(bytes.end(), {1, 0, 0, 0});
  Hosting::MemoryStream project(bytes);
  ASSERT_EQ(kResultOk, host.component->setState(&project));

  Hosting::MemoryStream again;
  ASSERT_EQ(kResultOk, host.component->getState(&again));
  // 616 + 4 + 24 for the path + 4 for the bypass word = 648 bytes, so the size check covers the
  // trailing word too.
  ASSERT_EQ(again.data().size(), bytes.size());
  EXPECT_EQ(std::string(again.data().begin() + kParamCount * 8 + 4,
                        again.data().begin() + kParamCount * 8 + 4 + length),
            path);
}

// Output samples after a seek that are exactly zero before the first one that is not.
int silentRunAfterSeek(PluginHost& host, int32 mode, int latency) {
  const int n = 512;
  std::vector<float> in(n), l(n), r(n);
  int phase = 0;
  auto block = [&] {
    for (int k = 0; k < n; ++k, ++phase) in[k] = 0.25f * std::sin(phase * 0.05f) + 0.1f;
    EXPECT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), n, true, mode));
  };
  // Runs well past the latency so that signal comes out before the jump. For a latency of 9712
  // this is 13808 / 512 = 26 blocks, or 13312 frames.
  for (int b = 0; b < (latency + 4096) / n; ++b) block();
  EXPECT_NE(0.0f, l[n - 1]);
  // processBlock() has already moved the position to the expected next frame, so this offset makes
  // the next block discontinuous. The input's phase runs on, leaving the position as the sole sign
  // of a jump.
  host.position += 1000000;  // the host jumps
  int silent = 0;
  bool ended = false;
  // Covers at least 1537 frames more than the latency even after the division rounds down, so a
  // mute of the right length ends inside the loop and a longer one gives a larger count.
  for (int b = 0; b < (latency + 2048) / n && !ended; ++b) {
    block();
    for (int k = 0; k < n && !ended; ++k) {
      // Compared with exact zero: a muted sample is a true zero, while even a very quiet processed
      // one ends the run.
      if (l[k] == 0.0f) {
        ++silent;
      } else {
        ended = true;
      }
    }
  }
  return silent;
}

TEST(Vst3Instance, ATimelineJumpMutesTheOutputForOneLatency) {
  // The mode goes into both the setup and each block. Realtime expects a mute of exactly one
  // latency, offline expects none.
  for (int32 mode : {kRealtime, kOffline}) {
    PluginHost host;
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(kResultOk, host.setup(48000, 512, mode));
    host.start();
    const int latency = static_cast<int>(host.processor->getLatencySamples());
    EXPECT_EQ(mode == kRealtime ? latency : 0, silentRunAfterSeek(host, mode, latency)) << mode;
    host.stop();
  }
}

// A host run loop handed over through the factory's host context.
class HostRunLoop final : public Hosting::HostObject<Linux::IRunLoop> {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (Linux::IRunLoop::iid.equals(iid) || FUnknown::iid.equals(iid)) {
      // The caller receives a reference that it has to release; the count check at the end of the
      // run loop test relies on this.
      addRef();
      *obj = static_cast<Linux::IRunLoop*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  tresult registerEventHandler(Linux::IEventHandler*, Linux::FileDescriptor) override {
    return kNotImplemented;
  }
  tresult unregisterEventHandler(Linux::IEventHandler*) override { return kNotImplemented; }
  tresult registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms) override {
    // The handler is kept after the call returns, so the loop holds a reference until
    // unregisterTimer releases it. It has room for one timer.
    handler->addRef();
    timer = handler;
    interval = ms;
    return kResultOk;
  }
  tresult unregisterTimer(Linux::ITimerHandler* handler) override {
    // Refusing an unknown handler keeps the unregistered count to real removals.
    if (handler != timer) return kInvalidArgument;
    timer->release();
    timer = nullptr;
    ++unregistered;
    return kResultOk;
  }
  Linux::ITimerHandler* timer = nullptr;
  Linux::TimerInterval interval = 0;
  int unregistered = 0;
};

TEST(Vst3Instance, IdleTicksComeFromTheHostRunLoopWhenOneIsGiven) {
  HostRunLoop loop;
  auto* f3 = Hosting::queryAs<IPluginFactory3>(testModule().factory());
  ASSERT_NE(nullptr, f3);
  // Must come before the instance is made: the timer is expected to be registered as soon as the
  // constructor has finished.
  ASSERT_EQ(kResultTrue, f3->setHostContext(&loop));
  {
    PluginHost host;
    ASSERT_TRUE(host.ok());
    ASSERT_NE(nullptr, loop.timer);
    EXPECT_EQ(20u, loop.interval);
    ASSERT_EQ(kResultOk, host.setup(48000));
    // No private idle thread: nothing is reported until the host's loop ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, host.handler.latencyRestarts());
    // The tick runs on the test's own thread, so its report can be checked at once without
    // polling. The second tick shows that a report is not repeated.
    loop.timer->onTimer();
    EXPECT_EQ(1, host.handler.latencyRestarts());
    loop.timer->onTimer();
    EXPECT_EQ(1, host.handler.latencyRestarts());
  }
  // Destroying the instance must take its timer back, or the loop would go on calling a dead
  // object.
  EXPECT_EQ(nullptr, loop.timer);
  EXPECT_EQ(1, loop.unregistered);
  // The factory is shared by the whole test binary, so the context is cleared before the loop on
  // this stack frame goes away.
  EXPECT_EQ(kResultTrue, f3->setHostContext(nullptr));
  f3->release();
  EXPECT_EQ(1u, loop.refCount());  // the factory gave back its reference
}

TEST(Vst3Instance, HostAutomationOfBoostIsMirroredIntoTheLinkedParameters) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(kResultOk, host.setup(48000));
  host.start();
  std::vector<float> in(256, 0.0f), l(256), r(256);
  // The first block after the prepare takes the host's values as they are.
  ASSERT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), 256));
  // Automation moves boost from 0 to 50 with the linked gain on (its default).
  host.changes.set(kBoost, host.normalized(kBoost, 50.0));
  ASSERT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), 256));

  const double threshold = thresholdForBoost(50.0f);
  const double makeup = makeupForBoost(50.0f);
  // A fixed figure for 50, so the check does not rest on comparing the mapping function with
  // itself.
  EXPECT_NEAR(-44.18, threshold, 0.01);
  // The idle tick writes the linked values back into the parameters, without host edits.
  ASSERT_TRUE(waitFor([&] { return host.plain(kLevelerOn) == 1.0; }));
  // The linked values are computed from a float, hence the wider tolerance than for values set by
  // the host.
  EXPECT_NEAR(threshold, host.plain(kThreshold), 1e-4);
  EXPECT_NEAR(makeup, host.plain(kMakeup), 1e-4);
  EXPECT_EQ(50.0, host.plain(kBoost));
  // The write-back must not reach the host as user edits, which it could record as automation.
  EXPECT_TRUE(host.handler.edits().empty());

  // A value the host has moved since is left alone.
  host.changes.set(kThreshold, host.normalized(kThreshold, -20.0));
  ASSERT_EQ(kResultOk, host.processBlock(in.data(), l.data(), r.data(), 256));
  // Gives the idle tick time to overwrite the value if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NEAR(-20.0, host.plain(kThreshold), 1e-9);
  host.stop();
}


// The Duvav Ezeve state as the vendor interface gives it, with the model path.
struct CleanReport {
  int32 state = -1;
  int32 failure = -1;
  std::string path;
};

CleanReport cleanReport(PluginHost& host) {
  CleanReport r;
  ICleanStatus* status = Hosting::queryAs<ICleanStatus>(host.controller);
  if (status == nullptr) return r;
  r.state = status->cleanState();
  r.failure = status->cleanFailure();
  std::vector<char> text(static_cast<size_t>(status->cleanModelPath(nullptr, 0)) + 1);
  status->cleanModelPath(text.data(), static_cast<int32>(text.size()));
  r.path = text.data();
  status->release();
  return r;
}

// With the bundle's model the stage goes from not started through loading to ready; the path
// is the archive in the bundle's resources, cut to the room given and always terminated.
TEST(Vst3Instance, TellsTheDuvavEzeveStateAndItsModel) {
  PluginHost host;
  ASSERT_TRUE(host.ok());
  const std::string model = (std::filesystem::path(bundlePath()) / "Contents" / "Resources" /
                             "SieveNet3_onnx.tar.gz").string();
  CleanReport r = cleanReport(host);
  EXPECT_EQ(kCleanNotStarted, r.state);
  EXPECT_EQ(kCleanNoFailure, r.failure);
  EXPECT_EQ(model, r.path);

  ICleanStatus* status = Hosting::queryAs<ICleanStatus>(host.component);
  ASSERT_NE(nullptr, status);
  char cut[8] = "xxxxxxx";
  EXPECT_EQ(static_cast<int32>(model.size()), status->cleanModelPath(cut, 5));
  EXPECT_EQ(model.substr(0, 4), std::string(cut));
  EXPECT_EQ('x', cut[5]);
  EXPECT_EQ(static_cast<int32>(model.size()), status->cleanModelPath(cut, 0));
  EXPECT_EQ(model.substr(0, 4), std::string(cut));
  status->release();

  ASSERT_EQ(kResultOk, host.setup(48000, 512, kOffline));
  host.start();
  ASSERT_TRUE(waitFor([&] { return cleanReport(host).state == kCleanReady; }, 60000))
      << cleanReport(host).state;
  EXPECT_EQ(kCleanNoFailure, cleanReport(host).failure);
  // Beside it, the give-ups as stuck and the dry start: none here.
  ICleanHistory* history = Hosting::queryAs<ICleanHistory>(host.component);
  ASSERT_NE(nullptr, history);
  EXPECT_EQ(0, history->cleanStalls());
  EXPECT_EQ(0, history->cleanStalledSamples());
  EXPECT_EQ(0, history->cleanDrySamplesAtStart());  // nothing processed yet
  history->release();
  host.stop();
}

// The host trace's lines of event 14 (model ready) in the traces of this process in dir, as
// the values after the event number.
std::vector<std::string> modelReadyLines(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  const std::string prefix = "sorvex-poc-host-" + std::to_string(getpid()) + "-";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      // sequence, time, thread, then the event and its four values
      size_t at = 0;
      for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(',', at + 1);
      if (at != std::string::npos && line.compare(at + 1, 3, "14,") == 0)
        found.push_back(line.substr(at + 4));
    }
  }
  return found;
}

// A copy of the bundle without its model archive, and with a file in its place that is no
// archive: the stage fails, says why and names the path it looked at, the host trace has the
// failure, and the instance goes on processing.
TEST(Vst3Instance, TellsWhyDuvavEzeveFailed) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("sorvex-clean-status-" + std::to_string(getpid()));
  const fs::path copy = folder / "Sorvex Voice.vst3";
  const fs::path binaries = copy / "Contents" / "x86_64-linux";
  fs::create_directories(binaries);
  fs::create_directories(copy / "Contents" / "Resources");
  for (const auto& e : fs::directory_iterator(fs::path(bundlePath()) / "Contents" / "x86_64-linux"))
    fs::copy(e.path(), binaries / e.path().filename());
  const fs::path model = copy / "Contents" / "Resources" / "SieveNet3_onnx.tar.gz";
  Hosting::Module module;
  ASSERT_TRUE(module.load(copy.string())) << module.error();
  // Traces of the instances below go to the test's folder (set while no instance lives).
  setenv("TMPDIR", folder.c_str(), 1);
  setenv("SORVEX_HOST_TRACE", "1", 1);

  const struct {
    const char* name;
    const char* archive;  // null: no file at the model path
    int32 failure;
  } cases[] = {{"no archive", nullptr, kCleanNoModelFile},
               {"not an archive", "not a model", kCleanModelNotCreated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.archive != nullptr) std::ofstream(model) << c.archive;
    auto host = std::make_unique<PluginHost>(module);
    ASSERT_TRUE(host->ok());
    ASSERT_EQ(kResultOk, host->setup(48000, 512, kOffline));
    host->start();
    ASSERT_TRUE(waitFor([&] { return cleanReport(*host).state == kCleanFailed; }, 60000))
        << cleanReport(*host).state;
    const CleanReport r = cleanReport(*host);
    EXPECT_EQ(c.failure, r.failure);
    EXPECT_EQ(model.string(), r.path);
    std::vector<float> in(512, 0.1f), l(512), r2(512);
    EXPECT_EQ(kResultOk, host->processBlock(in.data(), l.data(), r2.data(), 512, true, kOffline));
    // The idle tick traces the failure once: not ready, state 3 and the reason.
    const std::string failure = "0,3," + std::to_string(c.failure) + ",0";
    auto traced = [&] {
      const std::vector<std::string> lines = modelReadyLines(folder);
      return std::count(lines.begin(), lines.end(), failure);
    };
    EXPECT_TRUE(waitFor([&] { return traced() > 0; }, 10000));
    host->stop();
    host.reset();
    EXPECT_EQ(1, traced()) << ::testing::PrintToString(modelReadyLines(folder));
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".csv") fs::remove(e.path());
  }
  unsetenv("SORVEX_HOST_TRACE");
  unsetenv("TMPDIR");
  module.unload();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace sorvex::test
