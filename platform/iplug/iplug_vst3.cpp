/*
 * Implements a VST3 plug-in in which one object is both processor and controller, so parameters
 * and state live in one place. The host passes a component handler for edit notices and an audio
 * block, which is copied in slices through double-precision scratch buffers to ProcessBlock and
 * back. A periodic idle tick runs OnIdle from a timer on the host's run loop, from the object's
 * own thread, or from an open editor view that has taken it over. The first initialize() starts
 * the tick and the matching terminate() stops it. setupProcessing() must succeed before process()
 * gives anything but silence.
 */
#include "platform/iplug/iplug_vst3.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/graphics/igraphics.h"
#include "platform/iplug/host_guard.h"
#include "platform/iplug/iplug_view.h"
#include "platform/os/denormals.h"
#include "platform/vst3/plugin_factory.h"

namespace iplug {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Bounds the scratch memory, not the host's block: longer blocks are cut into slices. At the limit
// the four channels hold 4 * 65536 = 262144 samples.
constexpr int kMaxScratchFrames = 65536;
constexpr int kDefaultScratchFrames = 4096;
constexpr int64 kMaxStateBytes = 16 * 1024 * 1024;

// Reads the whole stream from its current position; false when the stream misbehaves or is
// larger than any state this plug-in writes.
bool readWholeStream(IBStream* stream, IByteChunk& chunk) {
  char buf[4096];
  for (;;) {
    int32 got = 0;
    const tresult r = stream->read(buf, sizeof(buf), &got);
    if (got < 0 || got > static_cast<int32>(sizeof(buf))) return false;
    if (got > 0) {
      // The sum is taken in 64 bits and tested before the append, so an endless or huge stream is
      // refused without the chunk growing past the limit.
      if (chunk.Size() + static_cast<int64>(got) > kMaxStateBytes) return false;
      if (chunk.PutBytes(buf, got) == 0) return false;
    }
    // Bytes that came with a result other than kResultOk have already been kept. A 10000-byte
    // state read in full buffers arrives as 4096, 4096 and 1808 bytes, then a read of 0 ends the
    // loop.
    if (r != kResultOk || got == 0) return true;  // end of the stream
  }
}

}  // namespace

// A timer registered on the host's run loop; it forwards each tick to its owner until detached.
class IPlugVST3::IdleTimer final : public Linux::ITimerHandler {
 public:
  explicit IdleTimer(IPlugVST3* owner) : mOwner(owner) {}

  tresult queryInterface(const TUID iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    if (answerInterface<Linux::ITimerHandler>(iid, obj, this) || answerInterface<FUnknown>(iid, obj, this)) {
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return ++mRefs; }
  uint32 release() override {
    const uint32 left = --mRefs;
    if (left == 0) delete this;
    return left;
  }
  void onTimer() override {
    if (IPlugVST3* owner = mOwner.load()) owner->RunIdleTick();
  }
  // The host may still hold a reference after the timer is unregistered, so the object can outlive
  // its owner. With the pointer cleared, a late onTimer() does nothing.
  void detach() { mOwner.store(nullptr); }

 private:
  std::atomic<IPlugVST3*> mOwner;
  // The first reference belongs to StartIdle(), which creates the timer, and StopIdle() gives it
  // back.
  std::atomic<uint32> mRefs{1};
};

// Creates the parameters once; their index is also the ParamID the host sees. The channel string
// is split at white space: "1-1 2-2" gives the pairs (1,1) and (2,2), while an item without a dash
// or with a count of zero is skipped. If nothing usable remains, stereo in and out is assumed.
IPlugVST3::IPlugVST3(const Config& config) : mConfig(config) {
  mParams.reserve(config.nParams);
  for (int i = 0; i < config.nParams; ++i) mParams.push_back(std::make_unique<IParam>());

  std::istringstream io(config.channelIOStr);
  std::string pair;
  while (io >> pair) {
    const auto dash = pair.find('-');
    if (dash == std::string::npos) continue;
    const int ins = std::atoi(pair.substr(0, dash).c_str());
    const int outs = std::atoi(pair.substr(dash + 1).c_str());
    if (ins > 0 && outs > 0) mChannelIO.emplace_back(ins, outs);
  }
  if (mChannelIO.empty()) mChannelIO.emplace_back(2, 2);
  mBusChannels = 0;
  // Until the host negotiates an arrangement, the buses take the widest output in the list, so
  // "1-1 2-2" starts with 2 channels.
  for (const auto& [ins, outs] : mChannelIO) mBusChannels = std::max(mBusChannels, outs);
  IPlugProcessor::SetLatency(config.latency);
}

// The tick stops first because OnIdle may use what is freed next. StopIdle() can run again after
// release() has called it, since it then finds neither timer nor thread.
IPlugVST3::~IPlugVST3() {
  StopIdle();
  CloseEditor();
  if (mHostContext) mHostContext->release();
  if (mHandler) mHandler->release();
}

// ---------------------------------------------------------------------------------------------
// Parameters

bool IPlugVST3::SerializeParams(IByteChunk& chunk) const {
  for (const auto& p : mParams) {
    const double v = p->Value();
    if (chunk.Put(&v) == 0) return false;
  }
  return true;
}

int IPlugVST3::UnserializeParams(const IByteChunk& chunk, int startPos) {
  int pos = startPos;
  for (auto& p : mParams) {
    double v = 0.0;
    pos = chunk.Get(&v, pos);
    // A chunk that ends early leaves the remaining parameters as they were, but those already read
    // keep their new values. The reset below still runs so that listeners match the mixture, and
    // the negative position tells the caller of the failure.
    if (pos < 0) break;
    p->Set(p->SnapToStep(v));  // a value stored a float's error off its step comes back on it
  }
  OnParamReset(kPresetRecall);
  return pos;
}

void IPlugVST3::OnParamReset(EParamSource source) {
  for (int i = 0; i < NParams(); ++i) {
    OnParamChange(i, source);
    OnParamChangeUI(i, source);
  }
}

// Returns the handler with an extra reference that the caller must release, or null. Taking it
// under the lock keeps setComponentHandler() from dropping the object between the read and the
// addRef. Callers then talk to the host without holding the mutex, so the host may call back in.
IComponentHandler* IPlugVST3::AcquireHandler() {
  std::lock_guard<std::mutex> lock(mHandlerMutex);
  if (mHandler) mHandler->addRef();
  return mHandler;
}

void IPlugVST3::BeginInformHostOfParamChangeFromUI(int paramIdx) {
  if (!GetParam(paramIdx)) return;
  if (IComponentHandler* h = AcquireHandler()) {
    h->beginEdit(static_cast<ParamID>(paramIdx));
    h->release();
  }
}

// The parameter is set first and read back for the host, so performEdit carries the value the
// parameter actually holds rather than the raw one from the control. In VST3 this call belongs
// between the begin and end notices of the same gesture.
void IPlugVST3::SendParameterValueFromUI(int paramIdx, double normalizedValue) {
  IParam* p = GetParam(paramIdx);
  if (!p) return;
  p->SetNormalized(normalizedValue);
  if (IComponentHandler* h = AcquireHandler()) {
    h->performEdit(static_cast<ParamID>(paramIdx), p->GetNormalized());
    h->release();
  }
  OnParamChange(paramIdx, kUI);
  OnParamChangeUI(paramIdx, kUI);
}

void IPlugVST3::EndInformHostOfParamChangeFromUI(int paramIdx) {
  if (!GetParam(paramIdx)) return;
  if (IComponentHandler* h = AcquireHandler()) {
    h->endEdit(static_cast<ParamID>(paramIdx));
    h->release();
  }
}

void IPlugVST3::SendParameterValueFromDelegate(int paramIdx, double /*value*/, bool /*normalized*/) {
  // The editor's controls are updated here once an editor can be open; without one there is
  // nothing bound to the parameter.
  (void)paramIdx;
}

void IPlugVST3::SetAllControlsDirty() {
  if (mGraphics) mGraphics->SetAllControlsDirty();
}

void IPlugVST3::SetLatency(int samples) {
  // The new value is stored before the host is told, because a host answers kLatencyChanged by
  // asking getLatencySamples() again.
  IPlugProcessor::SetLatency(samples);
  if (IComponentHandler* h = AcquireHandler()) {
    h->restartComponent(kLatencyChanged);
    h->release();
  }
}

std::string IPlugVST3::GetBundleResourceFolder() const {
  namespace fs = std::filesystem;
  const fs::path module(modulePath());
  // <bundle>.vst3/Contents/x86_64-linux/<name>.so -> <bundle>.vst3/Contents/Resources
  return (module.parent_path().parent_path() / "Resources").string();
}

std::string IPlugVST3::GetBundleResourcePath() const { return GetBundleResourceFolder() + "/"; }

// ---------------------------------------------------------------------------------------------
// Idle tick

void IPlugVST3::RunIdleTick() try {
  // Ticks can come from different threads as the source changes, and this lock keeps two from
  // overlapping. The catch below matters on the idle thread, where an escaping exception would end
  // the process.
  std::lock_guard<std::mutex> lock(mIdleMutex);
  OnIdle();
} catch (...) {
  // a failed tick is dropped; the next one runs as usual
}

// Tries the factory's run loop, then the one offered by the context, and falls back to a thread.
// Calling it while a tick source exists changes nothing.
void IPlugVST3::StartIdle(FUnknown* context) {
  std::lock_guard<std::mutex> lock(mIdleStateMutex);
  if (mIdleTimer || mIdleThread.joinable()) return;
  Linux::IRunLoop* loop = hostRunLoopFromFactory();
  if (!loop && context) {
    void* p = nullptr;
    if (context->queryInterface(Linux::IRunLoop::iid.data, &p) == kResultOk && p) {
      loop = static_cast<Linux::IRunLoop*>(p);
    }
  }
  if (loop) {
    auto* timer = new IdleTimer(this);
    if (loop->registerTimer(timer, kIdleIntervalMs) == kResultOk) {
      // The reference on the loop is kept along with the timer, as StopIdle() needs the loop to
      // unregister it.
      mRunLoop = loop;
      mIdleTimer = timer;
      return;
    }
    // The host refused the timer, so both references are given back here and the thread below
    // takes over.
    timer->detach();
    timer->release();
    loop->release();
  }
  // An earlier StopIdle() leaves the flag set, and without this reset a restarted thread would
  // leave at once.
  mIdleThreadStop.store(false);
  mIdleThread = std::thread([this] {
    std::unique_lock<std::mutex> wake(mIdleWakeMutex);
    while (!mIdleThreadStop.load()) {
      mIdleWake.wait_for(wake, std::chrono::milliseconds(kIdleIntervalMs),
                         [this] { return mIdleThreadStop.load(); });
      if (mIdleThreadStop.load()) break;
      // The wake mutex is let go during the tick so that StopIdle() can set the flag while a long
      // OnIdle is running.
      wake.unlock();
      RunIdleTick();
      wake.lock();
    }
  });
}

void IPlugVST3::StopIdle() {
  std::lock_guard<std::mutex> lock(mIdleStateMutex);
  if (mIdleTimer) {
    // Unregistering comes before detaching and releasing, while the timer is still alive and the
    // loop reference is still held.
    mRunLoop->unregisterTimer(mIdleTimer);
    mIdleTimer->detach();
    mIdleTimer->release();
    mIdleTimer = nullptr;
    mRunLoop->release();
    mRunLoop = nullptr;
  }
  if (mIdleThread.joinable()) {
    {
      // Setting the flag under the wake mutex means the thread cannot test it, miss the
      // notification and then sleep a full interval.
      std::lock_guard<std::mutex> wake(mIdleWakeMutex);
      mIdleThreadStop.store(true);
    }
    mIdleWake.notify_all();
    // Waits for a tick in progress, so none runs on the thread after this returns. For the same
    // reason StopIdle() must not be called from OnIdle on that thread, which cannot join itself.
    mIdleThread.join();
  }
}

// ---------------------------------------------------------------------------------------------
// FUnknown and IPluginBase

tresult IPlugVST3::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  auto give = [&](FUnknown* p) {
    p->addRef();
    *obj = p;
    return kResultOk;
  };
  // Several bases derive from FUnknown, so the shared interfaces are answered through IComponent
  // each time. Hosts that compare FUnknown pointers to recognise an object then get the same
  // address.
  if (FUnknown::iid.equals(iid) || IPluginBase::iid.equals(iid) || IComponent::iid.equals(iid)) {
    return give(static_cast<IComponent*>(this));
  }
  if (IAudioProcessor::iid.equals(iid)) return give(static_cast<IAudioProcessor*>(this));
  if (IEditController::iid.equals(iid)) return give(static_cast<IEditController*>(this));
  if (IProcessContextRequirements::iid.equals(iid)) {
    return give(static_cast<IProcessContextRequirements*>(this));
  }
  // IConnectionPoint is refused on purpose: processor and controller are one object.
  *obj = nullptr;
  return kNoInterface;
}

uint32 IPlugVST3::addRef() { return ++mRefCount; }

uint32 IPlugVST3::release() {
  const uint32 left = --mRefCount;
  if (left == 0) {
    StopIdle();  // no tick may reach OnIdle while the plug-in is being destroyed
    delete this;
  }
  return left;
}

tresult IPlugVST3::initialize(FUnknown* context) try {
  // Hosts may initialise the one object through both its component and its controller.
  if (mInitCount++ > 0) return kResultOk;
  if (context) {
    context->addRef();
    mHostContext = context;
  }
  StartIdle(context);
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

tresult IPlugVST3::terminate() try {
  if (mInitCount == 0) return kResultOk;
  // With initialize() called through both component and controller, the count is 2 and only the
  // second terminate() gets here.
  if (--mInitCount == 0) {
    StopIdle();
    // A view removed after this point finds the claim gone, so ReturnIdle() does not restart the
    // tick on a terminated plug-in.
    mIdleTakenByView = false;
    if (mHostContext) mHostContext->release();
    mHostContext = nullptr;
  }
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

// ---------------------------------------------------------------------------------------------
// Editor

igraphics::IGraphics* IPlugVST3::OpenEditor(float scale) {
  // One editor can be open at a time; a second request gets null, as does a plug-in without a
  // graphics function.
  if (mGraphics || !mMakeGraphicsFunc) return nullptr;
  igraphics::IGraphics* g = mMakeGraphicsFunc();
  if (!g) return nullptr;
  if (scale > 0.f && scale != 1.f) g->Resize(g->Width(), g->Height(), scale);
  if (mLayoutFunc) mLayoutFunc(g);
  // Published only after scaling and layout, so SetAllControlsDirty() does not reach a half-built
  // editor.
  mGraphics = g;
  return g;
}

void IPlugVST3::CloseEditor() {
  igraphics::IGraphics* g = mGraphics;
  // Cleared before the delete so that anything the destructor triggers finds no editor. Closing
  // when none is open is harmless.
  mGraphics = nullptr;
  delete g;
}

// The caller owns the returned reference on either path and must release it.
Linux::IRunLoop* IPlugVST3::HostContextRunLoop() {
  if (Linux::IRunLoop* loop = hostRunLoopFromFactory()) return loop;
  if (!mHostContext) return nullptr;
  void* p = nullptr;
  if (mHostContext->queryInterface(Linux::IRunLoop::iid.data, &p) == kResultOk && p) {
    return static_cast<Linux::IRunLoop*>(p);
  }
  return nullptr;
}

// Lets an open view run OnIdle on the UI thread in place of the idle thread. When the tick already
// comes from a host timer, or is not running, it returns false and changes nothing.
bool IPlugVST3::TakeOverIdle() {
  bool threadRan = false;
  {
    std::lock_guard<std::mutex> lock(mIdleStateMutex);
    // Read in its own scope because StopIdle() locks the same non-recursive mutex; holding it
    // across that call would deadlock.
    threadRan = mIdleThread.joinable();
  }
  if (!threadRan) return false;
  StopIdle();
  mIdleTakenByView = true;
  return true;
}

void IPlugVST3::ReturnIdle() {
  if (!mIdleTakenByView) return;
  mIdleTakenByView = false;
  // The idle source is chosen afresh, and only while the plug-in is still initialised.
  if (mInitCount > 0) StartIdle(mHostContext);
}

// ---------------------------------------------------------------------------------------------
// IComponent

tresult IPlugVST3::getControllerClassId(TUID) { return kNotImplemented; }

tresult IPlugVST3::setIoMode(IoMode mode) {
  mIoMode = mode;
  return kResultOk;
}

int32 IPlugVST3::getBusCount(MediaType type, BusDirection dir) {
  if (type != kAudio || (dir != kInput && dir != kOutput)) return 0;
  return 1;
}

tresult IPlugVST3::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) {
  if (type != kAudio || index != 0 || (dir != kInput && dir != kOutput)) return kInvalidArgument;
  bus.mediaType = kAudio;
  bus.direction = dir;
  bus.channelCount = mBusChannels;
  copyString16(bus.name, dir == kInput ? "Input" : "Output", 128);
  bus.busType = kMain;
  bus.flags = BusInfo::kDefaultActive;
  return kResultOk;
}

tresult IPlugVST3::getRoutingInfo(RoutingInfo&, RoutingInfo&) { return kNotImplemented; }

tresult IPlugVST3::activateBus(MediaType type, BusDirection dir, int32 index, TBool state) {
  if (type != kAudio || index != 0 || (dir != kInput && dir != kOutput)) return kInvalidArgument;
  (dir == kInput ? mInputBusActive : mOutputBusActive) = state != 0;
  return kResultOk;
}

tresult IPlugVST3::setActive(TBool state) {
  mActive = state != 0;
  return kResultOk;
}

tresult IPlugVST3::setProcessorState(IBStream* state) try {
  if (!state) return kInvalidArgument;
  IByteChunk chunk;
  if (!readWholeStream(state, chunk)) return kResultFalse;
  const int pos = UnserializeState(chunk, 0);
  if (pos < 0) return kResultFalse;
  int32_t word = 0;
  // The bypass word follows the plug-in's own state. A state that ends before it still loads, and
  // the current bypass value stays.
  if (chunk.Get(&word, pos) > 0) mHostBypassWord = word;
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

tresult IPlugVST3::getProcessorState(IBStream* state) try {
  if (!state) return kInvalidArgument;
  IByteChunk chunk;
  if (!SerializeState(chunk)) return kResultFalse;
  const int32_t word = mHostBypassWord;
  if (chunk.Put(&word) == 0) return kOutOfMemory;
  int32 done = 0;
  while (done < chunk.Size()) {
    int32 wrote = 0;
    const tresult r = state->write(chunk.GetData() + done, chunk.Size() - done, &wrote);
    // A stream may accept part of the data: if 600 of 1000 bytes are taken, the next pass offers
    // the other 400. Stopping on zero progress keeps the loop from spinning forever.
    if (r != kResultOk || wrote <= 0) return kResultFalse;
    done += wrote;
  }
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

// ---------------------------------------------------------------------------------------------
// IAudioProcessor

tresult IPlugVST3::setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                      SpeakerArrangement* outputs, int32 numOuts) {
  if (numIns != 1 || numOuts != 1 || !inputs || !outputs) return kResultFalse;
  // The layout itself is checked, since a channel count of 2 alone would also admit two-channel
  // arrangements other than stereo.
  auto known = [](SpeakerArrangement a) { return a == SpeakerArr::kMono || a == SpeakerArr::kStereo; };
  auto supported = [this](int ins, int outs) {
    return std::find(mChannelIO.begin(), mChannelIO.end(), std::make_pair(ins, outs)) !=
           mChannelIO.end();
  };
  const int ins = SpeakerArr::getChannelCount(inputs[0]);
  const int outs = SpeakerArr::getChannelCount(outputs[0]);
  if (known(inputs[0]) && known(outputs[0]) && supported(ins, outs)) {
    mBusChannels = outs;
    return kResultTrue;
  }
  // Not supported: take the supported configuration nearest to the asked output.
  if (known(outputs[0]) && supported(outs, outs)) mBusChannels = outs;
  // The refusal invites the host to read the choice from getBusArrangement(). With "1-1 2-2", a
  // request for mono in and stereo out is refused but leaves the buses at 2 channels.
  return kResultFalse;
}

tresult IPlugVST3::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) {
  if (index != 0 || (dir != kInput && dir != kOutput)) return kInvalidArgument;
  arr = mBusChannels == 1 ? SpeakerArr::kMono : SpeakerArr::kStereo;
  return kResultOk;
}

tresult IPlugVST3::canProcessSampleSize(int32 symbolicSampleSize) {
  return symbolicSampleSize == kSample32 ? kResultTrue : kResultFalse;
}

uint32 IPlugVST3::getLatencySamples() { return static_cast<uint32>(GetLatency()); }

uint32 IPlugVST3::getTailSamples() { return static_cast<uint32>(GetTailSize()); }

tresult IPlugVST3::setupProcessing(ProcessSetup& setup) {
  if (setup.symbolicSampleSize != kSample32) return kResultFalse;
  // Written as a negated comparison so that NaN is rejected too; isfinite then catches infinity.
  if (!(setup.sampleRate > 0.0) || !std::isfinite(setup.sampleRate)) return kInvalidArgument;
  const int frames = setup.maxSamplesPerBlock > 0
                         ? std::min<int>(setup.maxSamplesPerBlock, kMaxScratchFrames)
                         : kDefaultScratchFrames;
  if (frames != mScratchFrames) {
    try {
      // Two input and two output channels share one block. With 512 frames it holds 2048 samples:
      // inputs start at 0 and 512, outputs at 1024 and 1536.
      mScratch.assign(static_cast<size_t>(frames) * 4, 0.0);
    } catch (const std::bad_alloc&) {
      // Zero marks the scratch as unusable, and ProcessSlices() then writes silence without
      // touching the channel pointers.
      mScratchFrames = 0;
      return kOutOfMemory;
    }
    mScratchFrames = frames;
    for (int c = 0; c < 2; ++c) {
      mInPtrs[c] = mScratch.data() + static_cast<size_t>(c) * frames;
      mOutPtrs[c] = mScratch.data() + static_cast<size_t>(2 + c) * frames;
    }
  }
  mSampleRate.store(setup.sampleRate);
  mBlockSize.store(setup.maxSamplesPerBlock);
  mRenderingOffline = setup.processMode == kOffline;
  // Runs last so that OnReset sees the new rate, block size and offline flag.
  OnReset();
  return kResultOk;
}

tresult IPlugVST3::setProcessing(TBool) { return kResultOk; }

void IPlugVST3::ApplyParameterChanges(IParameterChanges* changes) {
  if (!changes) return;
  const int32 count = changes->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    IParamValueQueue* queue = changes->getParameterData(i);
    if (!queue) continue;
    IParam* p = GetParam(static_cast<int>(queue->getParameterId()));
    const int32 points = queue->getPointCount();
    if (!p || points <= 0) continue;
    int32 offset = 0;
    ParamValue value = 0.0;
    // Only the final point of each queue counts, and it holds for the whole block: points at
    // offsets 0, 100 and 400 yield the value of the third from the first sample on.
    if (queue->getPoint(points - 1, offset, value) == kResultOk) p->SetNormalized(value);
  }
}

void IPlugVST3::ReadTimeInfo(const ProcessContext* ctx) {
  // Starting from a fresh object means a field whose valid flag is missing falls back to its
  // default instead of keeping the previous block's value.
  ITimeInfo t;
  if (ctx) {
    t.mSamplePos = static_cast<double>(ctx->projectTimeSamples);
    t.mTransportIsRunning = (ctx->state & ProcessContext::kPlaying) != 0;
    t.mTransportLoopEnabled = (ctx->state & ProcessContext::kCycleActive) != 0;
    if (ctx->state & ProcessContext::kTempoValid) t.mTempo = ctx->tempo;
    if (ctx->state & ProcessContext::kProjectTimeMusicValid) t.mPPQPos = ctx->projectTimeMusic;
    if (ctx->state & ProcessContext::kBarPositionValid) t.mLastBar = ctx->barPositionMusic;
    if (ctx->state & ProcessContext::kCycleValid) {
      t.mCycleStart = ctx->cycleStartMusic;
      t.mCycleEnd = ctx->cycleEndMusic;
    }
    if (ctx->state & ProcessContext::kTimeSigValid) {
      t.mNumerator = ctx->timeSigNumerator;
      t.mDenominator = ctx->timeSigDenominator;
    }
  }
  mTimeInfo = t;
}

void IPlugVST3::ProcessSlices(ProcessData& data) {
  const int n = std::max(0, data.numSamples);
  AudioBusBuffers* in = (data.numInputs > 0 && data.inputs) ? data.inputs : nullptr;
  AudioBusBuffers* out = (data.numOutputs > 0 && data.outputs) ? data.outputs : nullptr;
  const int inCh = (in && in->channelBuffers32) ? std::clamp(in->numChannels, 0, 2) : 0;
  const int outCh = (out && out->channelBuffers32) ? std::clamp(out->numChannels, 0, 2) : 0;
  mInChansConnected = inCh;
  mOutChansConnected = outCh;

  // Channels beyond the two this plug-in serves are silent.
  if (out && out->channelBuffers32) {
    for (int c = 2; c < out->numChannels; ++c) {
      if (out->channelBuffers32[c]) std::fill_n(out->channelBuffers32[c], n, 0.0f);
    }
    // The flags are cleared so the host does not skip a channel that may carry sound; silent
    // channels are really filled with zeros.
    out->silenceFlags = 0;
  }

  if (mScratchFrames == 0) {  // not set up yet: nothing to run, the output is silent
    for (int c = 0; c < outCh; ++c) {
      if (out->channelBuffers32[c]) std::fill_n(out->channelBuffers32[c], n, 0.0f);
    }
    return;
  }
  if (n == 0) {
    // An empty block is still passed on, with a length of 0.
    ProcessBlock(mInPtrs, mOutPtrs, 0);
    return;
  }
  // A block of 1000 samples with 512 scratch frames runs as slices of 512 and 488. Both inputs of
  // a slice are copied before its outputs are written, so a host may use the same buffers for
  // both.
  for (int offset = 0; offset < n; offset += mScratchFrames) {
    const int len = std::min(mScratchFrames, n - offset);
    for (int c = 0; c < 2; ++c) {
      const float* src = c < inCh ? in->channelBuffers32[c] : nullptr;
      if (src) {
        for (int k = 0; k < len; ++k) mInPtrs[c][k] = src[offset + k];
      } else {
        // The scratch still holds the previous slice, so an unconnected input has to be zeroed
        // each time.
        std::fill_n(mInPtrs[c], len, 0.0);
      }
    }
    ProcessBlock(mInPtrs, mOutPtrs, len);
    for (int c = 0; c < outCh; ++c) {
      float* dst = out->channelBuffers32[c];
      if (!dst) continue;
      for (int k = 0; k < len; ++k) dst[offset + k] = static_cast<float>(mOutPtrs[c][k]);
    }
    // Moves the position on so that the next slice sees its own start; a negative position is left
    // alone.
    if (mTimeInfo.mSamplePos >= 0.0) mTimeInfo.mSamplePos += len;
  }
}

tresult IPlugVST3::process(ProcessData& data) {
  sorvex::os::ScopedDenormalFlush denormals;
  // Applied before the checks and regardless of the block length, so a call that only delivers
  // parameter changes takes effect.
  ApplyParameterChanges(data.inputParameterChanges);
  if (data.symbolicSampleSize != kSample32) return kInvalidArgument;
  mRenderingOffline = data.processMode == kOffline;
  ReadTimeInfo(data.processContext);
  ProcessSlices(data);
  return kResultOk;
}

// ---------------------------------------------------------------------------------------------
// IEditController

tresult IPlugVST3::setComponentState(IBStream* state) {
  // The component state was already applied to this same object by setProcessorState(), so there
  // is nothing to copy over.
  return state ? kResultOk : kInvalidArgument;
}

tresult IPlugVST3::setControllerState(IBStream*) { return kResultOk; }

tresult IPlugVST3::getControllerState(IBStream*) { return kResultOk; }

int32 IPlugVST3::getParameterCount() { return NParams(); }

tresult IPlugVST3::getParameterInfo(int32 paramIndex, ParameterInfo& info) {
  const IParam* p = GetParam(paramIndex);
  if (!p) return kInvalidArgument;
  info.id = static_cast<ParamID>(paramIndex);
  copyString16(info.title, p->GetName(), 128);
  copyString16(info.shortTitle, p->GetName(), 128);
  copyString16(info.units, p->GetLabel(), 128);
  // In VST3 a step count of 1 means an on/off switch and 0 a continuous range, so every type other
  // than bool is shown as continuous.
  info.stepCount = p->Type() == IParam::kTypeBool ? 1 : 0;
  info.defaultNormalizedValue = p->GetDefault(true);
  info.unitId = 0;
  info.flags = p->GetCanAutomate() ? ParameterInfo::kCanAutomate : 0;
  return kResultOk;
}

tresult IPlugVST3::getParamStringByValue(ParamID id, ParamValue value, String128 string) try {
  const IParam* p = GetParam(static_cast<int>(id));
  if (!p || !string) return kInvalidArgument;
  copyString16(string, p->GetDisplay(value, true).c_str(), 128);
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

tresult IPlugVST3::getParamValueByString(ParamID id, TChar* string, ParamValue& value) try {
  const IParam* p = GetParam(static_cast<int>(id));
  if (!p || !string) return kInvalidArgument;
  char text[512];
  // At most 128 UTF-16 units are converted. Each needs up to 3 bytes in UTF-8, 384 in all, so the
  // buffer has room for the terminator.
  toUtf8(string, 128, text, sizeof(text));
  double plain = 0.0;
  if (!p->StringToValue(text, plain)) return kResultFalse;
  value = p->ToNormalized(plain);
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

ParamValue IPlugVST3::normalizedParamToPlain(ParamID id, ParamValue value) {
  const IParam* p = GetParam(static_cast<int>(id));
  return p ? p->FromNormalized(value) : value;
}

ParamValue IPlugVST3::plainParamToNormalized(ParamID id, ParamValue plain) {
  const IParam* p = GetParam(static_cast<int>(id));
  return p ? p->ToNormalized(plain) : plain;
}

ParamValue IPlugVST3::getParamNormalized(ParamID id) {
  const IParam* p = GetParam(static_cast<int>(id));
  return p ? p->GetNormalized() : 0.0;
}

tresult IPlugVST3::setParamNormalized(ParamID id, ParamValue value) try {
  IParam* p = GetParam(static_cast<int>(id));
  if (!p) return kInvalidArgument;
  p->SetNormalized(value);
  // The change came from the host, so no edit notice is sent back; only the plug-in and its editor
  // are told.
  OnParamChange(static_cast<int>(id), kHost);
  OnParamChangeUI(static_cast<int>(id), kHost);
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

tresult IPlugVST3::setComponentHandler(IComponentHandler* handler) {
  // The new handler is retained before the old one is released, so setting the same object twice
  // cannot free it. The old one is released outside the lock because that runs host code, which
  // may call back in.
  if (handler) handler->addRef();
  IComponentHandler* old;
  {
    std::lock_guard<std::mutex> lock(mHandlerMutex);
    old = mHandler;
    mHandler = handler;
  }
  if (old) old->release();
  return kResultOk;
}

IPlugView* IPlugVST3::createView(FIDString name) try {
  if (!name || std::strcmp(name, "editor") != 0 || !mMakeGraphicsFunc) return nullptr;
  const int w = mConfig.editorWidth > 0 ? mConfig.editorWidth : 640;
  const int h = mConfig.editorHeight > 0 ? mConfig.editorHeight : 480;
  // An unset limit falls back to the default size on that axis: width 800 with no minimum or
  // maximum gives 800 to 800, which is fixed. The view starts with one reference, which passes to
  // the host.
  return new IPlugVST3View(*this, w, h, mConfig.minWidth > 0 ? mConfig.minWidth : w,
                           mConfig.minHeight > 0 ? mConfig.minHeight : h,
                           mConfig.maxWidth > 0 ? mConfig.maxWidth : w,
                           mConfig.maxHeight > 0 ? mConfig.maxHeight : h);
} catch (...) {
  return nullptr;
}

uint32 IPlugVST3::getProcessContextRequirements() {
  // Names only what the plug-in asks the host for; ReadTimeInfo() also takes the other fields when
  // their valid flags are set.
  return IProcessContextRequirements::kNeedTransportState | IProcessContextRequirements::kNeedTempo;
}

}  // namespace iplug
