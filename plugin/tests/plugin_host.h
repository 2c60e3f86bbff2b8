#pragma once
// Drives one instance of the built bundle the way a host does, through the binary interface
// only: factory, component, processor and controller of one object.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "platform/vst3/hosting.h"

namespace sorvex::test {

using namespace Steinberg;
using namespace Steinberg::Vst;

// The bundle that the build made.
inline const char* bundlePath() { return SORVEX_TEST_BUNDLE; }

// One module for the whole test binary.
inline Hosting::Module& testModule() {
  static Hosting::Module module;
  if (!module.factory()) {
    if (!module.load(bundlePath())) ADD_FAILURE() << module.error();
  }
  return module;
}

// Polls until pred holds or the timeout passes.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class PluginHost {
 public:
  PluginHost() {
    component = static_cast<IComponent*>(testModule().create(0, IComponent::iid));
    if (!component) return;
    initResult = component->initialize(&app);
    controller = Hosting::queryAs<IEditController>(component);
    processor = Hosting::queryAs<IAudioProcessor>(component);
    if (controller) controller->setComponentHandler(&handler);
  }

  ~PluginHost() {
    if (controller) {
      controller->setComponentHandler(nullptr);
      controller->release();
    }
    if (processor) processor->release();
    if (component) {
      component->terminate();
      component->release();
    }
  }

  bool ok() const { return component && controller && processor && initResult == kResultOk; }

  tresult setup(double rate, int maxBlock = 512, int32 mode = kRealtime) {
    ProcessSetup s{mode, kSample32, maxBlock, rate};
    return processor->setupProcessing(s);
  }

  bool setChannels(int channels) {
    SpeakerArrangement arr = channels == 1 ? SpeakerArr::kMono : SpeakerArr::kStereo;
    SpeakerArrangement out = arr;
    const bool accepted = processor->setBusArrangements(&arr, 1, &out, 1) == kResultTrue;
    this->channels = channels;
    return accepted;
  }

  void start() {
    component->setActive(true);
    processor->setProcessing(true);
  }

  void stop() {
    processor->setProcessing(false);
    component->setActive(false);
  }

  // Processes n frames of in (per channel, all the same signal) into out; the host's changes
  // for this block are in changes.
  tresult processBlock(const float* in, float* outL, float* outR, int n, bool playing = true,
                       int32 mode = kRealtime) {
    inL.assign(in, in + n);
    inR.assign(in, in + n);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL, outR};
    AudioBusBuffers inBus{};
    inBus.numChannels = channels;
    inBus.channelBuffers32 = ins;
    AudioBusBuffers outBus{};
    outBus.numChannels = channels;
    outBus.channelBuffers32 = outs;
    ProcessContext ctx{};
    ctx.state = playing ? static_cast<uint32>(ProcessContext::kPlaying) : 0u;
    ctx.sampleRate = 48000;
    ctx.projectTimeSamples = position;
    ProcessData d{};
    d.processMode = mode;
    d.symbolicSampleSize = kSample32;
    d.numSamples = n;
    d.numInputs = 1;
    d.numOutputs = 1;
    d.inputs = &inBus;
    d.outputs = &outBus;
    d.inputParameterChanges = &changes;
    d.processContext = &ctx;
    const tresult r = processor->process(d);
    changes.clear();
    if (playing) position += n;
    return r;
  }

  // Parameter value in the parameter's own units.
  double plain(ParamID id) { return controller->normalizedParamToPlain(id, controller->getParamNormalized(id)); }
  double normalized(ParamID id, double plainValue) {
    return controller->plainParamToNormalized(id, plainValue);
  }

  Hosting::HostApplication app;
  Hosting::ComponentHandler handler;
  Hosting::ParameterChanges changes;
  IComponent* component = nullptr;
  IEditController* controller = nullptr;
  IAudioProcessor* processor = nullptr;
  tresult initResult = kInternalError;
  int channels = 2;
  int64 position = 0;
  std::vector<float> inL, inR;
};

}  // namespace sorvex::test
