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

class PluginHost : public Hosting::PluginInstance {
 public:
  PluginHost() : PluginInstance(testModule()) {}
  explicit PluginHost(Hosting::Module& module) : PluginInstance(module) {}

  bool setChannels(int channels) {
    this->channels = channels;
    return PluginInstance::setChannels(channels);
  }

  // The record for n frames of in (per channel, all the same signal) into out at the current
  // position; the host's changes for this block are in changes.
  ProcessData& nextBlock(const float* in, float* outL, float* outR, int n, bool playing = true,
                         int32 mode = kRealtime) {
    inL.assign(in, in + n);
    inR.assign(in, in + n);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL, outR};
    return block.fill(ins, channels, outs, channels,
                      {.frames = n, .mode = mode, .playing = playing, .position = position,
                       .changes = &changes});
  }

  // After a block of n frames: the changes are spent and a playing transport moves on.
  void blockDone(int n, bool playing = true) {
    changes.clear();
    if (playing) position += n;
  }

  // Processes n frames of in (per channel, all the same signal) into out; the host's changes
  // for this block are in changes.
  tresult processBlock(const float* in, float* outL, float* outR, int n, bool playing = true,
                       int32 mode = kRealtime) {
    const tresult r = processor->process(nextBlock(in, outL, outR, n, playing, mode));
    blockDone(n, playing);
    return r;
  }

  // Parameter value in the parameter's own units.
  double plain(ParamID id) { return controller->normalizedParamToPlain(id, controller->getParamNormalized(id)); }
  double normalized(ParamID id, double plainValue) {
    return controller->plainParamToNormalized(id, plainValue);
  }

  Hosting::ParameterChanges changes;
  Hosting::BlockRecord block{48000.0};
  int channels = 2;
  int64 position = 0;
  std::vector<float> inL, inR;
};

}  // namespace sorvex::test
