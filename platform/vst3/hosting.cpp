/*
 * Plays the host's part towards a plug-in: it loads the library, creates an instance, and supplies
 * the streams, parameter lists and callbacks that the plug-in calls back into. Module must stay
 * loaded while an instance made from it lives, because the instance's code is in that library. A
 * PluginInstance is set up with channels and a process setup before it is started, and stopped
 * before it is destroyed. Each block then takes a record from BlockRecord, whose contents the next
 * fill overwrites.
 */
#include "platform/vst3/hosting.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace Steinberg::Hosting {

namespace {
// Shared queryInterface for host objects that implement a single interface T. It answers to T and
// to FUnknown and adds a reference for the caller; any other id nulls the output, so no stale
// pointer is left behind.
template <class T, class Self>
tresult answerOne(Self* self, const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  if (T::iid.equals(iid) || FUnknown::iid.equals(iid)) {
    self->addRef();
    *obj = static_cast<T*>(self);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}
}  // namespace

// ---- Module ----

bool Module::load(const std::string& bundlePath) {
  namespace fs = std::filesystem;
  // Loading again replaces the earlier module, so anything created from that one must be gone by
  // now.
  unload();
  error_.clear();
  fs::path bundle(bundlePath);
  while (!bundle.empty() && bundle.filename().empty()) bundle = bundle.parent_path();  // "x/"
  if (!fs::is_directory(bundle)) {
    error_ = "bundle not found: " + bundlePath;
    return false;
  }
  // The library is named after the bundle without its last extension: "/x/Foo.vst3" leads to
  // Foo.so in the platform folder. The trailing slash had to go first, since the stem of
  // "/x/Foo.vst3/" is empty.
  const fs::path lib = bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so");
  libraryPath_ = lib.string();
  if (!fs::exists(lib)) {
    error_ = "no module in the bundle: " + libraryPath_;
    return false;
  }
  // RTLD_LOCAL keeps the module's symbols out of the global scope, as each plug-in exports the
  // same entry point names.
  handle_ = dlopen(libraryPath_.c_str(), RTLD_LOCAL | RTLD_LAZY);
  if (!handle_) {
    // dlerror reports the most recent failure and clears it, so its text is fetched once, before
    // any other dl call.
    const char* e = dlerror();
    error_ = std::string("cannot load the module: ") + (e ? e : "unknown error");
    return false;
  }
  auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle_, "ModuleEntry"));
  exit_ = reinterpret_cast<bool (*)()>(dlsym(handle_, "ModuleExit"));
  auto get = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle_, "GetPluginFactory"));
  if (!entry || !exit_ || !get) {
    error_ = "the module lacks ModuleEntry, ModuleExit or GetPluginFactory";
    dlclose(handle_);
    handle_ = nullptr;
    // Cleared along with the handle, or a later unload would call into a library that is already
    // closed.
    exit_ = nullptr;
    return false;
  }
  if (!entry(handle_)) {
    error_ = "ModuleEntry failed";
    dlclose(handle_);
    handle_ = nullptr;
    // ModuleExit pairs with a successful ModuleEntry, so dropping the pointer here keeps unload
    // from calling it.
    exit_ = nullptr;
    return false;
  }
  factory_ = get();
  if (!factory_) {
    error_ = "GetPluginFactory returned no factory";
    // The entry has succeeded by now, so the full unload is needed to run ModuleExit before
    // closing. It leaves error_ untouched, and the message survives.
    unload();
    return false;
  }
  return true;
}

// The order is the reverse of load: the factory's code and ModuleExit both live in the library, so
// dlclose comes last. Each member is nulled once it is used, which makes a repeated call, such as
// the one from the destructor, do nothing.
void Module::unload() {
  if (factory_) {
    factory_->release();
    factory_ = nullptr;
  }
  if (exit_) {
    exit_();
    exit_ = nullptr;
  }
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

// Looks up the class id by index, then has the factory build the object as iid. The caller owns
// the returned reference and must cast it to the interface that iid names.
FUnknown* Module::create(int32 classIndex, const FUID& iid) {
  if (!factory_) return nullptr;
  PClassInfo info{};
  if (factory_->getClassInfo(classIndex, &info) != kResultOk) return nullptr;
  void* obj = nullptr;
  if (factory_->createInstance(info.cid, iid.data, &obj) != kResultOk) return nullptr;
  return static_cast<FUnknown*>(obj);
}

// ---- PluginInstance ----

PluginInstance::PluginInstance(Module& module, int32 classIndex) {
  component = static_cast<Vst::IComponent*>(module.create(classIndex, Vst::IComponent::iid));
  if (!component) return;
  initResult = component->initialize(&app);
  if (initResult != kResultOk) {
    // Released without terminate, because initialize did not succeed. The null component makes
    // ok() false and leaves the destructor nothing to do.
    component->release();
    component = nullptr;
    return;
  }
  controller = queryAs<Vst::IEditController>(component);
  processor = queryAs<Vst::IAudioProcessor>(component);
  if (controller) controller->setComponentHandler(&handler);
}

PluginInstance::~PluginInstance() {
  if (controller) {
    // The handler is a member of this object, so the plug-in must let go of it before the object's
    // memory goes away.
    controller->setComponentHandler(nullptr);
    controller->release();
  }
  if (processor) processor->release();
  if (component) {
    component->terminate();
    component->release();
  }
}

// Uses the processor without a null check, as do setup, start and stop, so check ok() first. Any
// count other than 1 asks for stereo.
bool PluginInstance::setChannels(int channels) {
  Vst::SpeakerArrangement in = channels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
  Vst::SpeakerArrangement out = in;
  return processor->setBusArrangements(&in, 1, &out, 1) == kResultTrue;
}

tresult PluginInstance::setup(double rate, int maxBlock, int32 mode) {
  Vst::ProcessSetup s{mode, Vst::kSample32, maxBlock, rate};
  return processor->setupProcessing(s);
}

void PluginInstance::start() {
  component->setActive(true);
  processor->setProcessing(true);
}

void PluginInstance::stop() {
  processor->setProcessing(false);
  component->setActive(false);
}

// ---- BlockRecord ----

Vst::ProcessData& BlockRecord::fill(float* const* ins, int32 inChannels, float* const* outs,
                                    int32 outChannels, const BlockSettings& block) {
  // Clamping protects the fixed pointer arrays: a request for 10 channels fills 8, and a negative
  // count becomes 0.
  inChannels = std::clamp<int32>(inChannels, 0, kMaxChannels);
  outChannels = std::clamp<int32>(outChannels, 0, kMaxChannels);
  for (int32 c = 0; c < kMaxChannels; ++c) {
    inChannels_[c] = c < inChannels ? ins[c] : nullptr;
    outChannels_[c] = c < outChannels ? outs[c] : nullptr;
  }
  input_ = {};
  input_.numChannels = inChannels;
  input_.channelBuffers32 = inChannels_;
  output_ = {};
  output_.numChannels = outChannels;
  output_.channelBuffers32 = outChannels_;

  // The context is updated in place rather than reset, so the sample rate given to the constructor
  // carries over from block to block.
  context_.state = block.playing ? static_cast<uint32>(Vst::ProcessContext::kPlaying) : 0u;
  context_.projectTimeSamples = block.position;

  // Resetting the whole record drops whatever the plug-in or caller changed in it during the
  // previous block.
  data_ = {};
  data_.processMode = block.mode;
  data_.symbolicSampleSize = Vst::kSample32;
  data_.numSamples = block.frames;
  data_.numInputs = 1;
  data_.numOutputs = 1;
  data_.inputs = &input_;
  data_.outputs = &output_;
  data_.inputParameterChanges = block.changes;
  data_.processContext = &context_;
  return data_;
}

// ---- MemoryStream ----

tresult MemoryStream::queryInterface(const TUID iid, void** obj) {
  return answerOne<IBStream>(this, iid, obj);
}

tresult MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
  ++readCalls_;
  if (numBytes < 0) return kInvalidArgument;
  const int64 left = static_cast<int64>(data_.size()) - pos_;
  // A short read still succeeds, and the caller learns of it from numBytesRead: with 10 bytes,
  // position 8 and a request for 4, n is 2. A position past the end makes left negative, which the
  // max turns into 0.
  const int32 n = static_cast<int32>(std::max<int64>(0, std::min<int64>(left, numBytes)));
  if (n > 0) std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  if (numBytesRead) *numBytesRead = n;
  return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
  if (numBytes < 0) return kInvalidArgument;
  // Grows the vector only when the write passes its end, otherwise it overwrites in place. After a
  // seek beyond the end, resize fills the gap with zero bytes.
  if (pos_ + numBytes > static_cast<int64>(data_.size())) data_.resize(pos_ + numBytes);
  if (numBytes > 0) std::memcpy(data_.data() + pos_, buffer, numBytes);
  pos_ += numBytes;
  if (numBytesWritten) *numBytesWritten = numBytes;
  return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
  int64 base = mode == IBStream::kIBSeekSet   ? 0
               : mode == IBStream::kIBSeekCur ? pos_
                                              : static_cast<int64>(data_.size());
  // The base falls back to the end for an unknown mode, so such modes are rejected here before the
  // position changes. Positions past the end are allowed; negative ones are not.
  if (mode < 0 || mode > 2 || base + pos < 0) return kInvalidArgument;
  pos_ = base + pos;
  if (result) *result = pos_;
  return kResultOk;
}

tresult MemoryStream::tell(int64* pos) {
  if (!pos) return kInvalidArgument;
  *pos = pos_;
  return kResultOk;
}

// ---- parameter changes ----

tresult ParamValueQueue::queryInterface(const TUID iid, void** obj) {
  return answerOne<Vst::IParamValueQueue>(this, iid, obj);
}

tresult ParamValueQueue::getPoint(int32 index, int32& sampleOffset, Vst::ParamValue& value) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  sampleOffset = offsets_[index];
  value = values_[index];
  return kResultOk;
}

// Points are kept in the order they are added, without sorting, so the caller supplies them by
// rising sample offset. The 65th point is refused and index stays as it was.
tresult ParamValueQueue::addPoint(int32 sampleOffset, Vst::ParamValue value, int32& index) {
  if (count_ >= kMaxPoints) return kOutOfMemory;
  offsets_[count_] = sampleOffset;
  values_[count_] = value;
  index = count_++;
  return kResultOk;
}

tresult ParameterChanges::queryInterface(const TUID iid, void** obj) {
  return answerOne<Vst::IParameterChanges>(this, iid, obj);
}

Vst::IParamValueQueue* ParameterChanges::getParameterData(int32 index) {
  return index >= 0 && index < count_ ? &queues_[index] : nullptr;
}

// Reuses the queue of an id already present, so one parameter has one queue per block. A new queue
// is reset first, since clear only zeroes the count and leaves old points in the slots. Returns
// null once 128 ids are in use.
Vst::IParamValueQueue* ParameterChanges::addParameterData(const Vst::ParamID& id, int32& index) {
  for (int32 i = 0; i < count_; ++i) {
    if (queues_[i].getParameterId() == id) {
      index = i;
      return &queues_[i];
    }
  }
  if (count_ >= kMaxQueues) return nullptr;
  queues_[count_].reset(id);
  index = count_;
  return &queues_[count_++];
}

void ParameterChanges::set(Vst::ParamID id, Vst::ParamValue normalized, int32 sampleOffset) {
  int32 index = 0;
  // The index is reused for the point's position and then discarded. When the queues or the points
  // are full, the change is dropped without notice.
  if (Vst::IParamValueQueue* q = addParameterData(id, index)) q->addPoint(sampleOffset, normalized, index);
}

// ---- component handler ----

tresult ComponentHandler::queryInterface(const TUID iid, void** obj) {
  return answerOne<Vst::IComponentHandler>(this, iid, obj);
}

tresult ComponentHandler::beginEdit(Vst::ParamID id) {
  // Edits may arrive on one thread while edits() copies the list on another, so the three
  // recording methods and that copy share this mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  edits_.push_back({'b', id, 0.0});
  return kResultOk;
}

tresult ComponentHandler::performEdit(Vst::ParamID id, Vst::ParamValue valueNormalized) {
  std::lock_guard<std::mutex> lock(mutex_);
  edits_.push_back({'p', id, valueNormalized});
  return kResultOk;
}

tresult ComponentHandler::endEdit(Vst::ParamID id) {
  std::lock_guard<std::mutex> lock(mutex_);
  edits_.push_back({'e', id, 0.0});
  return kResultOk;
}

tresult ComponentHandler::restartComponent(int32 flags) {
  if (flags & Vst::kLatencyChanged) ++latencyRestarts_;
  // Runs without holding the mutex, so the callback may call edits() or trigger further edits
  // without deadlocking.
  if (onRestart) onRestart(user, flags);
  return kResultOk;
}

tresult HostApplication::queryInterface(const TUID iid, void** obj) {
  return answerOne<Vst::IHostApplication>(this, iid, obj);
}

tresult HostApplication::getName(String128 name) {
  copyString16(name, "Sorvex host", 128);
  return kResultOk;
}

}  // namespace Steinberg::Hosting
