#pragma once
// A process-wide plug-in factory: the factory information and the registered classes, each with
// the function that creates an instance.

#include <atomic>

#include "platform/vst3/component.h"
#include "platform/vst3/factory.h"
#include "platform/vst3/view.h"

// Marks the few symbols that the module exports; everything else is hidden.
#define SORVEX_VST3_EXPORT extern "C" __attribute__((visibility("default")))

namespace Steinberg {

// Creates one instance and returns it with one reference owed to the caller.
using CreateInstanceFunc = FUnknown* (*)(void* context);

class PluginFactory final : public IPluginFactory3 {
 public:
  static constexpr int kMaxClasses = 4;

  explicit PluginFactory(const PFactoryInfo& info);

  // Adds a class; false when the table is full.
  bool registerClass(const PClassInfo2& info, CreateInstanceFunc create);

  tresult queryInterface(const TUID iid, void** obj) override;
  uint32 addRef() override;
  uint32 release() override;

  tresult getFactoryInfo(PFactoryInfo* info) override;
  int32 countClasses() override;
  tresult getClassInfo(int32 index, PClassInfo* info) override;
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override;
  tresult getClassInfo2(int32 index, PClassInfo2* info) override;
  tresult getClassInfoUnicode(int32 index, PClassInfoW* info) override;
  tresult setHostContext(FUnknown* context) override;

 private:
  ~PluginFactory();

  PFactoryInfo info_;
  PClassInfo2 classes_[kMaxClasses];
  CreateInstanceFunc creators_[kMaxClasses] = {};
  int32 count_ = 0;
  std::atomic<uint32> refs_{1};
};

// The host's run loop handed to the factory through setHostContext, or null. The reference is
// held until the factory is destroyed or another context arrives.
Linux::IRunLoop* hostRunLoopFromFactory();

// Returns the process-wide factory, building it with build() on the first call; every call hands
// out one reference. The factory is destroyed when its last reference is released.
IPluginFactory* sharedPluginFactory(PluginFactory* (*build)());

// The path of the loaded module (the .so file inside the bundle), or empty.
const char* modulePath();

}  // namespace Steinberg
