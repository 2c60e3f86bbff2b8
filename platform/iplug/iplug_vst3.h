#pragma once
// The framework's VST3 single-component plug-in: processor and edit controller in one object.
// It owns the parameters, the buses ("1-1 2-2"), latency and tail, the state stream, the host's
// parameter changes (applied once per block, before ProcessBlock), the time information, the
// idle tick that drives OnIdle every 20 ms, and the hooks that build the editor.
//
// OnIdle is driven by a timer on the host's run loop when the host offers one (through the
// factory's host context or the context given to initialize); otherwise by a private idle thread
// of the instance, except while an editor view is open: then the view's timer drives it on the
// host's UI thread, where the editor draws. Ticks never overlap: each one runs under the
// instance's idle mutex.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/iplug/ibytechunk.h"
#include "platform/iplug/iparam.h"
#include "platform/iplug/iplug_constants.h"
#include "platform/vst3/vst3.h"

namespace iplug {

namespace igraphics {
class IGraphics;
}

// What every processor offers whatever the plug-in format: latency, tail, rate, block size,
// time information and the connected channel counts of the current block.
class IPlugProcessor {
 public:
  virtual ~IPlugProcessor() = default;

  // Stores the latency that the plug-in reports; does not tell the host.
  virtual void SetLatency(int samples) { mLatency.store(samples < 0 ? 0 : samples); }
  int GetLatency() const { return mLatency.load(); }
  void SetTailSize(int samples) { mTailSize.store(samples < 0 ? 0 : samples); }
  int GetTailSize() const { return mTailSize.load(); }
  double GetSampleRate() const { return mSampleRate.load(); }
  int GetBlockSize() const { return mBlockSize.load(); }
  bool GetRenderingOffline() const { return mRenderingOffline; }
  const ITimeInfo& GetTimeInfo() const { return mTimeInfo; }
  double GetSamplePos() const { return mTimeInfo.mSamplePos; }
  int NInChansConnected() const { return mInChansConnected; }
  int NOutChansConnected() const { return mOutChansConnected; }

  // Called when the processing setup changes (from setupProcessing).
  virtual void OnReset() {}
  // One block of nFrames; inputs and outputs hold two channel pointers each (for a mono bus the
  // second channel is a silent scratch channel that nothing reads back).
  virtual void ProcessBlock(sample** inputs, sample** outputs, int nFrames) = 0;

 protected:
  std::atomic<int> mLatency{0};
  std::atomic<int> mTailSize{0};
  std::atomic<double> mSampleRate{44100.0};
  std::atomic<int> mBlockSize{0};
  // Audio-thread state of the current block.
  bool mRenderingOffline = false;
  ITimeInfo mTimeInfo;
  int mInChansConnected = 0;
  int mOutChansConnected = 0;
};

namespace detail {
// IComponent and IEditController both declare setState(IBStream*) and getState(IBStream*): the
// processor's state and the controller's own state. These two bases give each pair a name of
// its own so that one object can answer both.
class ComponentSide : public Steinberg::Vst::IComponent {
 public:
  Steinberg::tresult setState(Steinberg::IBStream* state) final { return setProcessorState(state); }
  Steinberg::tresult getState(Steinberg::IBStream* state) final { return getProcessorState(state); }
  virtual Steinberg::tresult setProcessorState(Steinberg::IBStream* state) = 0;
  virtual Steinberg::tresult getProcessorState(Steinberg::IBStream* state) = 0;
};
class ControllerSide : public Steinberg::Vst::IEditController {
 public:
  Steinberg::tresult setState(Steinberg::IBStream* state) final { return setControllerState(state); }
  Steinberg::tresult getState(Steinberg::IBStream* state) final { return getControllerState(state); }
  virtual Steinberg::tresult setControllerState(Steinberg::IBStream* state) = 0;
  virtual Steinberg::tresult getControllerState(Steinberg::IBStream* state) = 0;
};
}  // namespace detail

class IPlugVST3 : public detail::ComponentSide,
                  public Steinberg::Vst::IAudioProcessor,
                  public detail::ControllerSide,
                  public Steinberg::Vst::IProcessContextRequirements,
                  public IPlugProcessor {
 public:
  using tresult = Steinberg::tresult;
  using TBool = Steinberg::TBool;

  explicit IPlugVST3(const Config& config);
  ~IPlugVST3() override;

  IPlugVST3(const IPlugVST3&) = delete;
  IPlugVST3& operator=(const IPlugVST3&) = delete;

  // ---- what plug-ins override ----
  virtual void OnParamChange(int /*paramIdx*/, EParamSource /*source*/) {}
  virtual void OnParamChangeUI(int /*paramIdx*/, EParamSource /*source*/) {}
  virtual bool SerializeState(IByteChunk& chunk) const { return SerializeParams(chunk); }
  virtual int UnserializeState(const IByteChunk& chunk, int startPos) {
    return UnserializeParams(chunk, startPos);
  }
  virtual void OnIdle() {}

  // ---- parameters ----
  int NParams() const { return static_cast<int>(mParams.size()); }
  IParam* GetParam(int idx) { return idx >= 0 && idx < NParams() ? mParams[idx].get() : nullptr; }
  const IParam* GetParam(int idx) const {
    return idx >= 0 && idx < NParams() ? mParams[idx].get() : nullptr;
  }
  // Appends every parameter value as a double; false when memory ran out.
  bool SerializeParams(IByteChunk& chunk) const;
  // Reads the values in index order (stepped values rounded, all clamped, a float's error off a
  // step taken away as SnapToStep takes it), stopping with -1 at the first one that does not
  // fit; then notifies every parameter with the preset-recall source.
  int UnserializeParams(const IByteChunk& chunk, int startPos);
  // Notifies every parameter of a change from source.
  void OnParamReset(EParamSource source);

  // ---- edits from the UI thread ----
  void BeginInformHostOfParamChangeFromUI(int paramIdx);
  // Stores the value, tells the host and calls OnParamChangeUI(paramIdx, kUI).
  void SendParameterValueFromUI(int paramIdx, double normalizedValue);
  void EndInformHostOfParamChangeFromUI(int paramIdx);
  // Hands a value to the editor's controls bound to the parameter (the host is not told).
  void SendParameterValueFromDelegate(int paramIdx, double value, bool normalized);

  // ---- latency, reported to the host ----
  // Stores the latency and tells the host (restartComponent with the latency-changed flag).
  void SetLatency(int samples) override;

  // ---- editor ----
  // Make the graphics object of the editor (null for none) and attach its controls; both run on
  // the host's UI thread each time a view opens.
  std::function<igraphics::IGraphics*()> mMakeGraphicsFunc;
  std::function<void(igraphics::IGraphics*)> mLayoutFunc;
  // The open editor, or null. UI thread (OnIdle runs there while a view is open).
  igraphics::IGraphics* GetUI() const { return mGraphics; }
  // Asks every control of the open editor to redraw.
  void SetAllControlsDirty();

  // ---- configuration and bundle ----
  const Config& GetConfig() const { return mConfig; }
  // The bundle's resources folder, ending with a separator.
  std::string GetBundleResourcePath() const;
  // The bundle's resources folder without the final separator.
  std::string GetBundleResourceFolder() const;

  // ---- FUnknown ----
  tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 addRef() override;
  Steinberg::uint32 release() override;

  // ---- IPluginBase (serves both IComponent and IEditController) ----
  tresult initialize(Steinberg::FUnknown* context) override;
  tresult terminate() override;

  // ---- IComponent ----
  tresult getControllerClassId(Steinberg::TUID classId) override;
  tresult setIoMode(Steinberg::Vst::IoMode mode) override;
  Steinberg::int32 getBusCount(Steinberg::Vst::MediaType type,
                               Steinberg::Vst::BusDirection dir) override;
  tresult getBusInfo(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                     Steinberg::int32 index, Steinberg::Vst::BusInfo& bus) override;
  tresult getRoutingInfo(Steinberg::Vst::RoutingInfo& inInfo,
                         Steinberg::Vst::RoutingInfo& outInfo) override;
  tresult activateBus(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                      Steinberg::int32 index, TBool state) override;
  tresult setActive(TBool state) override;
  // The processor state: the plug-in's chunk followed by the framework's 4-byte bypass word.
  tresult setProcessorState(Steinberg::IBStream* state) override;
  tresult getProcessorState(Steinberg::IBStream* state) override;

  // ---- IAudioProcessor ----
  tresult setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                             Steinberg::Vst::SpeakerArrangement* outputs,
                             Steinberg::int32 numOuts) override;
  tresult getBusArrangement(Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                            Steinberg::Vst::SpeakerArrangement& arr) override;
  tresult canProcessSampleSize(Steinberg::int32 symbolicSampleSize) override;
  Steinberg::uint32 getLatencySamples() override;
  tresult setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
  tresult setProcessing(TBool state) override;
  tresult process(Steinberg::Vst::ProcessData& data) override;
  Steinberg::uint32 getTailSamples() override;

  // ---- IEditController ----
  // The component state reaches this same object through setState first, so taking it here
  // again would apply it twice; it is accepted without being read.
  tresult setComponentState(Steinberg::IBStream* state) override;
  // The controller has no state of its own.
  tresult setControllerState(Steinberg::IBStream* state) override;
  tresult getControllerState(Steinberg::IBStream* state) override;
  Steinberg::int32 getParameterCount() override;
  tresult getParameterInfo(Steinberg::int32 paramIndex,
                           Steinberg::Vst::ParameterInfo& info) override;
  tresult getParamStringByValue(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value,
                                Steinberg::String128 string) override;
  tresult getParamValueByString(Steinberg::Vst::ParamID id, Steinberg::TChar* string,
                                Steinberg::Vst::ParamValue& value) override;
  Steinberg::Vst::ParamValue normalizedParamToPlain(Steinberg::Vst::ParamID id,
                                                    Steinberg::Vst::ParamValue value) override;
  Steinberg::Vst::ParamValue plainParamToNormalized(Steinberg::Vst::ParamID id,
                                                    Steinberg::Vst::ParamValue plain) override;
  Steinberg::Vst::ParamValue getParamNormalized(Steinberg::Vst::ParamID id) override;
  tresult setParamNormalized(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
  tresult setComponentHandler(Steinberg::Vst::IComponentHandler* handler) override;
  Steinberg::IPlugView* createView(Steinberg::FIDString name) override;

  // ---- used by the editor view (UI thread) ----
  // Builds the editor at the content scale; null when the plug-in has none. One at a time.
  igraphics::IGraphics* OpenEditor(float scale);
  void CloseEditor();
  // The host's run loop from the host context (the factory's or initialize's), with a reference,
  // or null.
  Steinberg::Linux::IRunLoop* HostContextRunLoop();
  // While a view is open OnIdle must run on the host's UI thread: when it runs on the private idle
  // thread, that thread is stopped and true is returned (the view then calls RunIdleTick from its
  // own timer until ReturnIdle). When the host's run loop already drives it, false.
  bool TakeOverIdle();
  void ReturnIdle();
  // One OnIdle under the idle mutex.
  void RunIdleTick();

  // ---- IProcessContextRequirements ----
  Steinberg::uint32 getProcessContextRequirements() override;

 protected:
  // Builds nParams parameters; the plug-in initialises each in its constructor.
  std::vector<std::unique_ptr<IParam>> mParams;

 private:
  class IdleTimer;
  friend class IdleTimer;

  void StartIdle(Steinberg::FUnknown* context);
  void StopIdle();
  Steinberg::Vst::IComponentHandler* AcquireHandler();
  void ApplyParameterChanges(Steinberg::Vst::IParameterChanges* changes);
  void ReadTimeInfo(const Steinberg::Vst::ProcessContext* context);
  void ProcessSlices(Steinberg::Vst::ProcessData& data);

  Config mConfig;
  std::atomic<Steinberg::uint32> mRefCount{1};
  int mInitCount = 0;
  bool mActive = false;
  Steinberg::int32 mIoMode = Steinberg::Vst::kSimple;
  int32_t mHostBypassWord = 0;

  // Bus arrangements: both buses are mono or both stereo (the "1-1 2-2" configurations).
  std::vector<std::pair<int, int>> mChannelIO;
  int mBusChannels = 2;
  bool mInputBusActive = true;
  bool mOutputBusActive = true;

  // Double-precision scratch channels for ProcessBlock, sized at setupProcessing.
  std::vector<sample> mScratch;
  int mScratchFrames = 0;
  sample* mInPtrs[2] = {nullptr, nullptr};
  sample* mOutPtrs[2] = {nullptr, nullptr};

  std::mutex mHandlerMutex;
  Steinberg::Vst::IComponentHandler* mHandler = nullptr;

  std::mutex mIdleMutex;  // held while OnIdle runs
  std::mutex mIdleStateMutex;
  Steinberg::Linux::IRunLoop* mRunLoop = nullptr;
  IdleTimer* mIdleTimer = nullptr;
  std::thread mIdleThread;
  std::atomic<bool> mIdleThreadStop{false};
  std::mutex mIdleWakeMutex;
  std::condition_variable mIdleWake;

  Steinberg::FUnknown* mHostContext = nullptr;  // from initialize, held until the last terminate
  bool mIdleTakenByView = false;
  igraphics::IGraphics* mGraphics = nullptr;
};

}  // namespace iplug
