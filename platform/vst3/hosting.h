#pragma once
// The host side of the binary interface, for our own command-line host and the tests: loading a
// bundle through its exported entry points, an instance created and torn down like hosts do it,
// the record of one process call, a memory stream, parameter-change lists and a component handler.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vst3/vst3.h"

namespace Steinberg::Hosting {

// A loaded module: dlopen of the bundle's library, ModuleEntry, then the factory.
class Module {
 public:
  Module() = default;
  ~Module() { unload(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads "<bundle>/Contents/x86_64-linux/<bundle name>.so"; false with error() set on failure.
  bool load(const std::string& bundlePath);
  // Releases the factory, calls ModuleExit and closes the library.
  void unload();

  IPluginFactory* factory() const { return factory_; }
  const std::string& error() const { return error_; }
  const std::string& libraryPath() const { return libraryPath_; }

  // Creates an instance of the class at index asking for iid; null on failure.
  FUnknown* create(int32 classIndex, const FUID& iid);

 private:
  void* handle_ = nullptr;
  bool (*exit_)() = nullptr;
  IPluginFactory* factory_ = nullptr;
  std::string error_;
  std::string libraryPath_;
};

// Asks obj for interface T; the result holds its own reference (release it), or null.
template <class T>
T* queryAs(FUnknown* obj) {
  void* p = nullptr;
  if (!obj || obj->queryInterface(T::iid.data, &p) != kResultOk) return nullptr;
  return static_cast<T*>(p);
}

// Base for host objects whose life the host controls: reference counts are kept but an object
// is never deleted through release.
template <class... Interfaces>
class HostObject : public Interfaces... {
 public:
  uint32 addRef() override { return ++refs_; }
  uint32 release() override { return --refs_; }
  uint32 refCount() const { return refs_; }

 protected:
  std::atomic<uint32> refs_{1};
};

// An IBStream over a growable byte vector. Counts read calls, so that a test can see whether
// the plug-in read it.
class MemoryStream final : public HostObject<IBStream> {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<char> bytes) : data_(std::move(bytes)) {}

  tresult queryInterface(const TUID iid, void** obj) override;
  tresult read(void* buffer, int32 numBytes, int32* numBytesRead) override;
  tresult write(void* buffer, int32 numBytes, int32* numBytesWritten) override;
  tresult seek(int64 pos, int32 mode, int64* result) override;
  tresult tell(int64* pos) override;

  const std::vector<char>& data() const { return data_; }
  std::vector<char>& data() { return data_; }
  void rewind() { pos_ = 0; }
  int readCalls() const { return readCalls_; }

 private:
  std::vector<char> data_;
  int64 pos_ = 0;
  int readCalls_ = 0;
};

// One parameter's points for a block; fixed capacity, never allocates.
class ParamValueQueue final : public HostObject<Vst::IParamValueQueue> {
 public:
  static constexpr int kMaxPoints = 64;

  tresult queryInterface(const TUID iid, void** obj) override;
  Vst::ParamID getParameterId() override { return id_; }
  int32 getPointCount() override { return count_; }
  tresult getPoint(int32 index, int32& sampleOffset, Vst::ParamValue& value) override;
  tresult addPoint(int32 sampleOffset, Vst::ParamValue value, int32& index) override;

  void reset(Vst::ParamID id) {
    id_ = id;
    count_ = 0;
  }

 private:
  Vst::ParamID id_ = Vst::kNoParamId;
  int32 count_ = 0;
  int32 offsets_[kMaxPoints] = {};
  Vst::ParamValue values_[kMaxPoints] = {};
};

// The parameter changes of one block; fixed capacity, never allocates.
class ParameterChanges final : public HostObject<Vst::IParameterChanges> {
 public:
  static constexpr int kMaxQueues = 128;

  tresult queryInterface(const TUID iid, void** obj) override;
  int32 getParameterCount() override { return count_; }
  Vst::IParamValueQueue* getParameterData(int32 index) override;
  Vst::IParamValueQueue* addParameterData(const Vst::ParamID& id, int32& index) override;

  // Adds one point for id (a new queue the first time id is seen in this block).
  void set(Vst::ParamID id, Vst::ParamValue normalized, int32 sampleOffset = 0);
  void clear() { count_ = 0; }

 private:
  int32 count_ = 0;
  ParamValueQueue queues_[kMaxQueues];
};

// A component handler that records what the plug-in tells the host.
class ComponentHandler final : public HostObject<Vst::IComponentHandler> {
 public:
  struct Edit {
    char kind;  // 'b' begin, 'p' perform, 'e' end
    Vst::ParamID id;
    Vst::ParamValue value;
  };

  tresult queryInterface(const TUID iid, void** obj) override;
  tresult beginEdit(Vst::ParamID id) override;
  tresult performEdit(Vst::ParamID id, Vst::ParamValue valueNormalized) override;
  tresult endEdit(Vst::ParamID id) override;
  tresult restartComponent(int32 flags) override;

  // Called with the flags of every restartComponent, on the caller's thread.
  void (*onRestart)(void* user, int32 flags) = nullptr;
  void* user = nullptr;

  int latencyRestarts() const { return latencyRestarts_.load(); }
  std::vector<Edit> edits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return edits_;
  }

 private:
  std::atomic<int> latencyRestarts_{0};
  mutable std::mutex mutex_;
  std::vector<Edit> edits_;
};

// A host application context with a name.
class HostApplication final : public HostObject<Vst::IHostApplication> {
 public:
  tresult queryInterface(const TUID iid, void** obj) override;
  tresult getName(String128 name) override;
  tresult createInstance(TUID, TUID, void** obj) override {
    if (obj) *obj = nullptr;
    return kNotImplemented;
  }
};

// One instance of a module's class whose component is also its edit controller, created the way
// hosts create it: the component is made and initialised with the host context, its processor
// and controller are asked for, and the handler is set on the controller. When initialize fails
// the component is released again and ok() is false. The destructor takes the handler back and
// releases the interfaces, terminating the component last.
class PluginInstance {
 public:
  explicit PluginInstance(Module& module, int32 classIndex = 0);
  ~PluginInstance();
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  bool ok() const { return component && controller && processor; }

  // One bus each way, mono or stereo; true when the plug-in accepts the arrangement.
  bool setChannels(int channels);
  tresult setup(double rate, int maxBlock = 512, int32 mode = Vst::kRealtime);
  // Activates the component, then starts processing.
  void start();
  // Stops processing, then deactivates the component.
  void stop();

  HostApplication app;
  ComponentHandler handler;
  Vst::IComponent* component = nullptr;
  Vst::IEditController* controller = nullptr;
  Vst::IAudioProcessor* processor = nullptr;
  tresult initResult = kInternalError;
};

// What a block carries besides its samples.
struct BlockSettings {
  int32 frames = 0;
  int32 mode = Vst::kRealtime;
  bool playing = true;                         // the transport runs
  Vst::TSamples position = 0;                  // project time of the block's first frame
  Vst::IParameterChanges* changes = nullptr;   // the host's changes for this block, if any
};

// The record a host hands to process for one block: one input and one output bus of 32-bit
// channels and the process context. It owns the bus buffers, their channel pointer arrays and the
// context, and is filled anew for every block without allocating, so it may be filled on the
// audio thread. It points into itself: it is neither copied nor moved.
class BlockRecord {
 public:
  static constexpr int32 kMaxChannels = 8;

  // contextRate is the sample rate that the process context reports.
  explicit BlockRecord(Vst::SampleRate contextRate = 0.0) { context_.sampleRate = contextRate; }
  BlockRecord(const BlockRecord&) = delete;
  BlockRecord& operator=(const BlockRecord&) = delete;

  // Fills the record: the input bus with the first inChannels pointers of ins, the output bus
  // with the first outChannels of outs (at most kMaxChannels each; a null pointer is a channel
  // without samples), the rest from block; the context holds the rate, the playing state and
  // the position, nothing else. Returns the process data; changes made to it last until the
  // next fill.
  Vst::ProcessData& fill(float* const* ins, int32 inChannels, float* const* outs, int32 outChannels,
                         const BlockSettings& block);

 private:
  float* inChannels_[kMaxChannels] = {};
  float* outChannels_[kMaxChannels] = {};
  Vst::AudioBusBuffers input_{};
  Vst::AudioBusBuffers output_{};
  Vst::ProcessContext context_{};
  Vst::ProcessData data_{};
};

}  // namespace Steinberg::Hosting
