#pragma once
// The Sorvex Voice plug-in instance: the framework's VST3 single-component plug-in with the
// processing chain, the parameter mirrors, the host timeline and the host-call trace.

#include <atomic>
#include <cstdint>

#include "engine/chain/processing_chain.h"
#include "platform/iplug/iplug_vst3.h"
#include "plugin/analysis_capture.h"
#include "plugin/demusic_status.h"
#include "plugin/host_timeline.h"
#include "plugin/host_trace.h"
#include "plugin/param_mirror.h"

namespace sorvex {

// The framework configuration of the plug-in.
iplug::Config makeSorvexConfig();

class SorvexIntegratedPOC final : public iplug::IPlugVST3, public IDemusicStatus {
 public:
  static constexpr int kTailSeconds = 8;

  SorvexIntegratedPOC();
  ~SorvexIntegratedPOC() override;

  // ---- FUnknown, answering IDemusicStatus too ----
  Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 addRef() override { return iplug::IPlugVST3::addRef(); }
  Steinberg::uint32 release() override { return iplug::IPlugVST3::release(); }
  Steinberg::int32 bridgeState() override { return mChain.bridge().state(); }

  // ---- framework operations ----
  void OnIdle() override;
  Steinberg::tresult setActive(Steinberg::TBool state) override;
  Steinberg::tresult setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
  Steinberg::tresult setProcessing(Steinberg::TBool state) override;
  Steinberg::tresult process(Steinberg::Vst::ProcessData& data) override;
  void OnReset() override;
  void ProcessBlock(iplug::sample** inputs, iplug::sample** outputs, int nFrames) override;

  // ---- state chunk (host control thread) ----
  // The 77 values, then the bridge's current music path as an i32 length and its UTF-8 bytes.
  bool SerializeState(iplug::IByteChunk& chunk) const override;
  // Reads that chunk, or the older 76 values with De-music at 0 (608 bytes, or 612 with the
  // framework's bypass word behind it), and hands a stored path to the bridge. Returns the
  // position after what was read; negative when the values do not fit.
  int UnserializeState(const iplug::IByteChunk& chunk, int startPos) override;

  // ---- read by the editor and the shell's other parts ----
  ProcessingChain& chain() { return mChain; }
  const ProcessingChain& chain() const { return mChain; }
  ParamMirror& paramMirror() { return mParamMirror; }
  AnalysisCapture& analysisCapture() { return mAnalysis; }
  HostTrace& hostTrace() { return mHostTrace; }
  std::atomic<int32_t>& listenStage() { return mListenStage; }
  std::atomic<int32_t>& fxListen() { return mFxListen; }
  double preparedSampleRate() const { return mPreparedSampleRate; }

  // The current settings built from the parameters and the listen selectors.
  SettingsSnapshot currentSettings() const;

 private:
  // The parameters seen by the snapshot and the mirroring.
  class Params final : public ParamMirrorTarget {
   public:
    explicit Params(SorvexIntegratedPOC& plugin) : mPlugin(plugin) {}
    double paramValue(int index) const noexcept override;
    void storeLinkedValue(int index, double value) override;

   private:
    SorvexIntegratedPOC& mPlugin;
  };

  // Analysis assistant: the per-block capture (audio thread) and the suggestion from a
  // finished capture (UI thread); both wait for the assistant itself.
  void captureAnalysisBlock(const double* in0, const double* in1, int n);
  void applyAnalysisSuggestion();

  HostTimeline mHostTimeline;
  double mPrevRawHostPosition;
  HostTrace mHostTrace;
  bool mModelReadySeen;
  float mLastDemusicAmount;
  bool mInsideSetupProcessing;
  double mPreparedSampleRate;
  bool mResetOnActivate = false;  // set by setActive(false), cleared by a prepare
  ProcessingChain mChain;
  ParamMirror mParamMirror;
  std::atomic<int32_t> mPendingLatency;
  AnalysisCapture mAnalysis;
  std::atomic<int32_t> mListenStage;
  std::atomic<int32_t> mFxListen;
  Params mParamAccess{*this};
};

// Creates one instance; instances are constructed one at a time under a process-wide lock.
SorvexIntegratedPOC* makePluginInstance();

}  // namespace sorvex
