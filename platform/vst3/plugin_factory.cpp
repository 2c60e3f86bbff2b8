/*
 * Keeps one reference-counted plug-in factory per process, along with the run loop the host passes
 * to it. sharedPluginFactory() builds or reuses the factory, registerClass() fills its fixed
 * table, and createInstance() searches that table by class ID. Factory pointer and run loop have
 * separate mutexes, and code here does not hold both at once. When the last reference goes, the
 * pointer is cleared first, then the run loop is released, then the object is deleted.
 */
#include "platform/vst3/plugin_factory.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace Steinberg {

namespace {

// A function-local static is constructed on first use, so the mutex is ready even if another
// static initializer asks for the factory.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
PluginFactory* gFactory = nullptr;  // guarded by factoryMutex()

std::mutex& runLoopMutex() {
  static std::mutex m;
  return m;
}
Linux::IRunLoop* gRunLoop = nullptr;  // guarded by runLoopMutex()

// Takes over the reference that the caller holds on loop and drops the one held on the previous
// loop. That release() is host code, so it runs after the lock is gone and cannot deadlock by
// coming back here.
void setRunLoop(Linux::IRunLoop* loop) {
  Linux::IRunLoop* old;
  {
    std::lock_guard<std::mutex> lock(runLoopMutex());
    old = gRunLoop;
    gRunLoop = loop;
  }
  if (old) old->release();
}

}  // namespace

PluginFactory::PluginFactory(const PFactoryInfo& info) : info_(info) {}

PluginFactory::~PluginFactory() {
  std::lock_guard<std::mutex> lock(factoryMutex());
  if (gFactory == this) gFactory = nullptr;
}

// Takes no lock, so classes belong in the table before the factory is shared. A null creator is
// refused too, which lets createInstance() call through the table unchecked.
bool PluginFactory::registerClass(const PClassInfo2& info, CreateInstanceFunc create) {
  if (count_ >= kMaxClasses || !create) return false;
  classes_[count_] = info;
  creators_[count_] = create;
  ++count_;
  return true;
}

tresult PluginFactory::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  if (answerInterface<IPluginFactory3>(iid, obj, this) || answerInterface<IPluginFactory2>(iid, obj, this) ||
      answerInterface<IPluginFactory>(iid, obj, this) || answerInterface<FUnknown>(iid, obj, this)) {
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 PluginFactory::addRef() { return ++refs_; }

uint32 PluginFactory::release() {
  // The process-wide pointer is cleared under the lock before the object goes, so that a
  // concurrent sharedPluginFactory() never hands out a dying factory.
  std::unique_lock<std::mutex> lock(factoryMutex());
  // The count drops under the lock; otherwise sharedPluginFactory() could add a reference between
  // the count reaching zero and the pointer being cleared.
  const uint32 left = --refs_;
  if (left == 0) {
    if (gFactory == this) gFactory = nullptr;
    // The destructor locks the same non-recursive mutex, so it must be free before the delete.
    lock.unlock();
    setRunLoop(nullptr);
    delete this;
  }
  return left;
}

tresult PluginFactory::getFactoryInfo(PFactoryInfo* info) {
  if (!info) return kInvalidArgument;
  *info = info_;
  return kResultOk;
}

int32 PluginFactory::countClasses() { return count_; }

tresult PluginFactory::getClassInfo(int32 index, PClassInfo* info) {
  if (!info || index < 0 || index >= count_) return kInvalidArgument;
  const PClassInfo2& c = classes_[index];
  std::memcpy(info->cid, c.cid, sizeof(TUID));
  info->cardinality = c.cardinality;
  copyString8(info->category, c.category, sizeof(info->category));
  copyString8(info->name, c.name, sizeof(info->name));
  return kResultOk;
}

tresult PluginFactory::getClassInfo2(int32 index, PClassInfo2* info) {
  if (!info || index < 0 || index >= count_) return kInvalidArgument;
  *info = classes_[index];
  return kResultOk;
}

tresult PluginFactory::getClassInfoUnicode(int32 index, PClassInfoW* info) {
  if (!info || index < 0 || index >= count_) return kInvalidArgument;
  const PClassInfo2& c = classes_[index];
  std::memcpy(info->cid, c.cid, sizeof(TUID));
  info->cardinality = c.cardinality;
  copyString8(info->category, c.category, sizeof(info->category));
  // The 64 counts UTF-16 units including the terminator, not bytes as sizeof would give.
  copyString16(info->name, c.name, 64);
  info->classFlags = c.classFlags;
  copyString8(info->subCategories, c.subCategories, sizeof(info->subCategories));
  copyString16(info->vendor, c.vendor, 64);
  copyString16(info->version, c.version, 64);
  copyString16(info->sdkVersion, c.sdkVersion, 64);
  return kResultOk;
}

tresult PluginFactory::createInstance(FIDString cid, FIDString iid, void** obj) {
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  if (!cid || !iid) return kInvalidArgument;
  for (int32 i = 0; i < count_; ++i) {
    // Class IDs are raw bytes, not text: they may contain zeros, so the comparison covers the full
    // length.
    if (std::memcmp(classes_[i].cid, cid, sizeof(TUID)) != 0) continue;
    FUnknown* instance = nullptr;
    try {
      // Exceptions must not cross the binary interface into the host, so they become a result
      // code.
      instance = creators_[i](nullptr);
    } catch (...) {
      return kOutOfMemory;
    }
    if (!instance) return kOutOfMemory;
    const tresult r = instance->queryInterface(iid, obj);
    // If the query failed, this drops the creator's reference and with it the unused instance.
    instance->release();  // the caller now holds the only reference, or none
    if (r != kResultOk) {
      *obj = nullptr;
      return kNoInterface;
    }
    return kResultOk;
  }
  return kNoInterface;
}

tresult PluginFactory::setHostContext(FUnknown* context) {
  Linux::IRunLoop* loop = nullptr;
  if (context) {
    void* p = nullptr;
    // A successful query yields a reference, which setRunLoop() takes over without another
    // addRef(). A null context, or one without a run loop, clears the earlier loop.
    if (context->queryInterface(Linux::IRunLoop::iid.data, &p) == kResultOk) {
      loop = static_cast<Linux::IRunLoop*>(p);
    }
  }
  setRunLoop(loop);
  return kResultTrue;
}

Linux::IRunLoop* hostRunLoopFromFactory() {
  std::lock_guard<std::mutex> lock(runLoopMutex());
  // The reference is added under the lock, so a concurrent setRunLoop() cannot release the loop
  // first. The caller must release a non-null result.
  if (gRunLoop) gRunLoop->addRef();
  return gRunLoop;
}

IPluginFactory* sharedPluginFactory(PluginFactory* (*build)()) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  if (gFactory) {
    gFactory->addRef();
    return gFactory;
  }
  // build() runs with the mutex held, so it must not call sharedPluginFactory() or release a
  // factory. If it returns null, the next call tries again.
  gFactory = build();  // starts with the one reference handed to the caller
  return gFactory;
}

const char* modulePath() {
  static const std::string path = [] {
    Dl_info info{};
    // Looks up the module that contains this very function, which gives the plug-in's path and not
    // the host program's. The result is computed once and the pointer stays valid with the static
    // string.
    if (dladdr(reinterpret_cast<void*>(&modulePath), &info) && info.dli_fname) {
      return std::string(info.dli_fname);
    }
    return std::string();
  }();
  return path.c_str();
}

}  // namespace Steinberg
