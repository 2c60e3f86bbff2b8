#include "plugin/sorvex_plugin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "plugin/update_check.h"
#include "engine/dsp/finite.h"
#include "params/param_table.h"
#include "platform/iplug/host_guard.h"
#include "plugin/plugin_latency.h"

namespace sorvex {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Opens the trace in the constructor's member order (before the chain exists); returns the
// initial model-ready state.
bool openTraceFirst(HostTrace& trace) {
  trace.open();
  return false;
}

// Writes silence to every output channel the host gave for the block.
void silenceOutputs(ProcessData& data) noexcept {
  if (data.numOutputs <= 0 || !data.outputs || data.numSamples <= 0) return;
  for (int32 b = 0; b < data.numOutputs; ++b) {
    AudioBusBuffers& bus = data.outputs[b];
    if (!bus.channelBuffers32) continue;
    for (int32 c = 0; c < bus.numChannels; ++c) {
      if (bus.channelBuffers32[c]) std::fill_n(bus.channelBuffers32[c], data.numSamples, 0.0f);
    }
  }
}

}  // namespace

iplug::Config makeSorvexConfig() {
  iplug::Config c;
  c.nParams = kParamCount;
  c.nPresets = 1;
  c.channelIOStr = "1-1 2-2";
  c.pluginName = "Sorvex Voice";
  c.productName = "Sorvex Voice";
  c.mfrName = "Sorvex";
  c.vendorVersion = 0x00010211;  // 1.2.17
  c.uniqueID = iplug::fourCharCode('S', 'v', 'x', 'V');
  c.mfrID = iplug::fourCharCode('S', 'v', 'x', 'P');
  c.latency = 0;
  c.editorWidth = 1050;
  c.editorHeight = 573;
  c.minWidth = 350;
  c.minHeight = 191;
  c.maxWidth = 3150;
  c.maxHeight = 1719;
  return c;
}

SorvexIntegratedPOC::SorvexIntegratedPOC()
    : iplug::IPlugVST3(makeSorvexConfig()),
      mPrevRawHostPosition(std::numeric_limits<double>::quiet_NaN()),
      mModelReadySeen(openTraceFirst(mHostTrace)),
      mLastDemusicAmount(0.0f),
      mInsideSetupProcessing(false),
      mPreparedSampleRate(0.0),
      mPendingLatency(-1),
      mListenStage(kListenOff),
      mFxListen(kFxListenOff) {
  addPluginInstance();  // the first instance makes the process's update-check state

  for (int i = 0; i < kParamCount; ++i) {
    const ParamSpec& spec = kParamTable[i];
    iplug::IParam* p = GetParam(i);
    if (spec.isToggle) {
      p->InitBool(spec.label, spec.defaultValue > 0.5, "", 0, "", "off", "on");
    } else {
      p->InitDouble(spec.label, spec.defaultValue, spec.minimum, spec.maximum, spec.step, "", 0,
                    "", iplug::IParam::ShapeLinear{}, "");
    }
  }

  SetTailSize(384000);

  // The separation launcher lies in the bundle's resources (DeMusic/SorvexDeMusic).
  mChain.bridge().setInstallFolder(GetBundleResourceFolder());
  mChain.bridge().ensureWorker();

  // The editor: the graphics object (1050 x 573, 60 frames per second, scale 1) and its layout
  // are made here once the graphics layer can open a view; until then no editor is created.
  mMakeGraphicsFunc = []() -> iplug::igraphics::IGraphics* { return nullptr; };
  mLayoutFunc = [](iplug::igraphics::IGraphics*) {};
}

SorvexIntegratedPOC::~SorvexIntegratedPOC() {
  removePluginInstance();  // the last instance ends a running update check and its state
  // The members then go in reverse order: the chain (which stops the bridge, the preview
  // renderer and the Duvav Ezeve worker), then the host trace, which closes its file.
}

// ---------------------------------------------------------------------------------------------
// Parameters

double SorvexIntegratedPOC::Params::paramValue(int index) const noexcept {
  return mPlugin.GetParam(index)->Value();
}

void SorvexIntegratedPOC::Params::storeLinkedValue(int index, double value) {
  iplug::IParam* p = mPlugin.GetParam(index);
  p->Set(value);
  mPlugin.SendParameterValueFromDelegate(index, p->GetNormalized(), true);
}

SettingsSnapshot SorvexIntegratedPOC::currentSettings() const {
  return snapshotSettings(mParamAccess, mListenStage, mFxListen);
}

// ---------------------------------------------------------------------------------------------
// Host calls

bool setupIsServed(const ProcessSetup& setup) {
  return setup.sampleRate >= kMinSampleRate && setup.sampleRate <= kMaxSampleRate &&
         setup.maxSamplesPerBlock >= 1 && setup.maxSamplesPerBlock <= kMaxBlockFrames;
}

tresult SorvexIntegratedPOC::setupProcessing(ProcessSetup& setup) {
  mHostTrace.log(HostTraceEvent::kSetupProcessingBegin, setup.processMode,
                 setup.maxSamplesPerBlock, setup.sampleRate, setup.symbolicSampleSize);
  tresult result = kResultFalse;
  if (setupIsServed(setup)) {  // a refused set-up leaves the last one in force
    mInsideSetupProcessing = true;
    try {
      result = iplug::IPlugVST3::setupProcessing(setup);
    } catch (...) {
      mPreparedSampleRate = 0.0;  // a chain left half prepared stays silent until the next set-up
      result = iplug::hostCallFailed();
    }
    mInsideSetupProcessing = false;
  }
  mHostTrace.log(HostTraceEvent::kSetupProcessingEnd, result);
  return result;
}

tresult SorvexIntegratedPOC::setActive(TBool state) try {
  mHostTrace.log(HostTraceEvent::kSetActiveBegin, state);
  if (!state) mResetOnActivate = true;
  if (state && mPreparedSampleRate > 0.0) {
    // A host reset (off, then on again without a new rate): everything starts from rest, the
    // model stays loaded.
    if (mResetOnActivate) {
      const SettingsSnapshot s = currentSettings();
      mChain.reset(s.toggle(kShapeMixOn) ? s.value(kShapeMix) : 0.0f);
    }
    mResetOnActivate = false;
    mChain.cleanEngine().start();
    mChain.bridge().ensureWorker();
  }
  const tresult result = iplug::IPlugVST3::setActive(state);
  mHostTrace.log(HostTraceEvent::kSetActiveEnd, state, result);
  return result;
} catch (...) {
  return iplug::hostCallFailed();
}

tresult SorvexIntegratedPOC::setProcessing(TBool state) {
  if (!state) mHostTimeline.requestReset();
  mHostTrace.log(HostTraceEvent::kSetProcessing, state);
  return kResultOk;
}

tresult SorvexIntegratedPOC::process(ProcessData& data) {
  const auto start = std::chrono::steady_clock::now();
  const double offline = data.processMode == kOffline ? 1.0 : 0.0;
  const double hostTime =
      data.processContext ? static_cast<double>(data.processContext->projectTimeSamples) : -1.0;
  mHostTrace.log(HostTraceEvent::kProcessBegin, data.numSamples, offline, hostTime);
  tresult result = kResultOk;
  try {
    result = iplug::IPlugVST3::process(data);
  } catch (...) {
    silenceOutputs(data);
    result = iplug::hostCallFailed();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  mHostTrace.log(HostTraceEvent::kProcessEnd, data.numSamples, offline, ms, result);
  return result;
}

void SorvexIntegratedPOC::OnReset() {
  const double fs = GetSampleRate();
  mHostTrace.log(HostTraceEvent::kResetBegin, fs);
  if (mInsideSetupProcessing && fs == mPreparedSampleRate) {
    mHostTrace.log(HostTraceEvent::kResetEnd, fs);
    return;
  }

  const SettingsSnapshot s = currentSettings();
  const float initialShapeMix = s.toggle(kShapeMixOn) ? s.value(kShapeMix) : 0.0f;
  mPreparedSampleRate = 0.0;  // stays 0 if the prepare fails
  mChain.prepare(fs, mModelPath, initialShapeMix, false);
  mPreparedSampleRate = fs;
  mResetOnActivate = false;

  const int latency = pluginLatency(mChain);
  if (latency != GetLatency()) {
    IPlugProcessor::SetLatency(latency);  // the host hears of it from OnIdle
    mPendingLatency.store(latency);
  }
  SetTailSize(static_cast<int>(std::trunc(kTailSeconds * fs)));
  mParamMirror.requestFullResync();
  mHostTrace.log(HostTraceEvent::kResetEnd, fs);
}

// ---------------------------------------------------------------------------------------------
// Block road (audio thread)

void SorvexIntegratedPOC::ProcessBlock(iplug::sample** inputs, iplug::sample** outputs,
                                       int nFrames) {
  if (nFrames <= 0) return;
  if (mPreparedSampleRate <= 0.0) {  // a set-up that failed: silence until the next one
    for (int c = 0; c < NOutChansConnected(); ++c) std::fill_n(outputs[c], nFrames, 0.0);
    return;
  }
  const double fs = GetSampleRate();
  const double hostPosition = GetSamplePos();
  const bool transportRunning = GetTimeInfo().mTransportIsRunning;
  const bool offline = GetRenderingOffline();
  MusicRemovalBridge& bridge = mChain.bridge();

  // Snapshot, linked rules, publication.
  const SettingsSnapshot s =
      mParamMirror.processBlock(mParamAccess, mListenStage, mFxListen, mLastDemusicAmount);

  // Non-finite input samples become 0 before anything reads the block. The framework's own
  // copies of the host's buffers are written in place.
  const bool stereoIn = NInChansConnected() >= 2;
  dsp::zeroNonFinite(inputs[0], nFrames);
  if (stereoIn) dsp::zeroNonFinite(inputs[1], nFrames);
  const double* in0 = inputs[0];
  const double* in1 = stereoIn ? inputs[1] : inputs[0];
  mAnalysis.capture(in0, in1, nFrames, fs, transportRunning || offline);

  mHostTrace.log(HostTraceEvent::kBlockDemusic, s.demusic, bridge.state(), hostPosition, fs);
  // The alignment's capture-pending flag is traced as 0 until the drift watch exists.
  mHostTrace.log(HostTraceEvent::kBlockAlignment, 0.0, bridge.alignmentResidual(),
                 bridge.driftRatio(), bridge.offset());

  const bool audioPresent = inputCarriesSignal(in0, in1, nFrames);
  bool moving = transportRunning || offline;
  if (!moving) {
    moving = audioPresent &&
             (!std::isfinite(mPrevRawHostPosition) || !std::isfinite(hostPosition) ||
              std::fabs(hostPosition - mPrevRawHostPosition) > 0.5);
  }
  mPrevRawHostPosition = hostPosition;

  const double t = mHostTimeline.advance(hostPosition, nFrames, moving);
  BlockContext block;
  block.hostSeconds = t / std::max(fs, 1.0);
  block.moving = moving;
  block.jumped = mHostTimeline.jump();
  block.offline = offline;

  mHostTrace.log(HostTraceEvent::kBlockTransport, transportRunning, moving, audioPresent,
                 hostPosition);
  mHostTrace.log(HostTraceEvent::kBlockTimeline, t, bridge.offset(), bridge.state(),
                 hostPosition);

  double* out0 = outputs[0];
  double* out1 = NOutChansConnected() >= 2 ? outputs[1] : outputs[0];
  mChain.process(in0, in1, out0, out1, nFrames, s, block);
}

// ---------------------------------------------------------------------------------------------
// Idle tick (UI thread)

void SorvexIntegratedPOC::OnIdle() {
  const bool ready = mChain.cleanEngine().ready();
  if (ready != mModelReadySeen) {
    mModelReadySeen = ready;
    mHostTrace.log(HostTraceEvent::kModelReady, ready ? 1.0 : 0.0);
  }
  // A worker that gives up, or is given up, is traced as not ready with the state and why.
  const int32_t clean = cleanState();
  if (clean != mCleanStateSeen) {
    mCleanStateSeen = clean;
    if (clean == kCleanFailed || clean == kCleanStuck) {
      mHostTrace.log(HostTraceEvent::kModelReady, 0.0, clean, cleanFailure());
    }
  }
  mHostTrace.flush();

  const int32_t pending = mPendingLatency.exchange(-1);
  if (pending >= 0) {
    mHostTrace.log(HostTraceEvent::kLatencyReportBegin, pending);
    SetLatency(pending);
    mHostTrace.log(HostTraceEvent::kLatencyReportEnd, pending);
  }

  mParamMirror.mirrorLinkedValues(mParamAccess);

  if (mAnalysis.active.load() && mAnalysis.done.load()) applyAnalysisSuggestion();
  // The editor marks what changed itself, on the view's frame tick.
}

// ---------------------------------------------------------------------------------------------

SorvexIntegratedPOC* makePluginInstance() {
  static std::mutex creationLock;  // made on first use, gone at process exit
  std::lock_guard<std::mutex> lock(creationLock);
  return new SorvexIntegratedPOC();
}

}  // namespace sorvex
