#pragma once
// The Sorvex Voice plug-in instance: the framework's VST3 single-component plug-in with the
// processing chain, the parameter mirrors, the host timeline and the host-call trace.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "engine/chain/processing_chain.h"
#include "platform/iplug/iplug_vst3.h"
#include "plugin/analysis_capture.h"
#include "plugin/clean_status.h"
#include "plugin/demusic_status.h"
#include "plugin/host_timeline.h"
#include "plugin/host_trace.h"
#include "plugin/param_mirror.h"

namespace sorvex {

// The framework configuration of the plug-in.
iplug::Config makeSorvexConfig();

// The set-ups the plug-in serves; setupProcessing refuses any other with kResultFalse.
inline constexpr double kMinSampleRate = 8000.0;
inline constexpr double kMaxSampleRate = 768000.0;
inline constexpr int kMaxBlockFrames = 65536;
bool setupIsServed(const Steinberg::Vst::ProcessSetup& setup);

// The version as the update check and the about panel show it.
inline constexpr const char* kVersionText = SORVEX_VERSION_TEXT;

// The values of a stored favourite (see kFavoriteValueCount).
inline constexpr std::size_t kStoredFavoriteValues = kFavoriteValueCount;

// The tag of the editor's one control.
inline constexpr int kEditorControlTag = 100;

// The sections that resetSection puts back to their defaults.
enum ResetSection : int32_t {
  kResetAll = 0,
  kResetDynamics = 1,
  kResetVoiceShape = 2,
  kResetCleanup = 3,
  kResetFx = 4,
};

class SorvexIntegratedPOC final : public iplug::IPlugVST3, public IDemusicStatus,
                                  public IDemusicReason, public ICleanStatus,
                                  public ICleanHistory {
 public:
  static constexpr int kTailSeconds = 8;

  SorvexIntegratedPOC();
  ~SorvexIntegratedPOC() override;

  // ---- FUnknown, answering IDemusicStatus, IDemusicReason, ICleanStatus and ICleanHistory ----
  Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 addRef() override { return iplug::IPlugVST3::addRef(); }
  Steinberg::uint32 release() override { return iplug::IPlugVST3::release(); }
  Steinberg::int32 bridgeState() override { return mChain.bridge().state(); }
  // Not the audio thread: takes the bridge's lock.
  Steinberg::int32 demusicFailureReason(char* text, Steinberg::int32 size) override;
  // Any thread: reads of the Duvav Ezeve engine's flags and of the fixed model path.
  Steinberg::int32 cleanState() override;
  Steinberg::int32 cleanFailure() override;
  Steinberg::int32 cleanModelPath(char* text, Steinberg::int32 size) override;
  Steinberg::int32 cleanStalls() override;
  Steinberg::int64 cleanStalledSamples() override;
  Steinberg::int64 cleanDrySamplesAtStart() override;

  // ---- framework operations ----
  void OnIdle() override;
  Steinberg::tresult setActive(Steinberg::TBool state) override;
  Steinberg::tresult setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
  Steinberg::tresult setProcessing(Steinberg::TBool state) override;
  Steinberg::tresult process(Steinberg::Vst::ProcessData& data) override;
  void OnReset() override;
  void ProcessBlock(iplug::sample** inputs, iplug::sample** outputs, int nFrames) override;
  // Applies the editor-side linked-control rules to a change that the editor made.
  void OnParamChangeUI(int paramIdx, iplug::EParamSource source) override;

  // ---- edits from the editor (UI thread) ----
  // The one path by which the editor and the shell change a parameter: one host edit gesture
  // around the value, rounded to its step when stepped and clamped to its range.
  void setParamFromUI(int index, double value);
  // Puts one section back to its defaults without any linked rule; clears the listen stage
  // (and the FX listen for all and FX). Any other section only clears the listen stage.
  void resetSection(int32_t section);
  // Applies a favourite's values (bypass is left as it is) without any linked rule, clears
  // both listen selectors and ends a running analysis.
  void applyFavoriteValues(std::span<const double, kStoredFavoriteValues> values);
  // Opens the file dialog for a music file when the editor is open; the chosen file goes to
  // the music-removal bridge. False when no dialog could be opened (no editor, or no dialog
  // program installed).
  bool chooseMusicFile();
  // The dialog's answer: an empty path (cancelled) does nothing.
  void onMusicFileChosen(const std::string& path);
  // Starts the process-wide update check with the running version (a test's function instead,
  // when one is set).
  void checkForUpdates(bool force);
  // For tests: what checkForUpdates calls in place of the update check.
  using UpdateCheckFunc = std::function<void(const std::string& version, bool force)>;
  void setUpdateCheck(UpdateCheckFunc check) { mUpdateCheck = std::move(check); }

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

  // The editor-side rule for a changed parameter; its writes go through setParamFromUI while
  // the re-entrancy flag is set.
  void applyEditorRule(int index);
  // Analysis assistant: the suggestion from a finished capture, written through setParamFromUI
  // (UI thread).
  void applyAnalysisSuggestion();

  HostTimeline mHostTimeline;
  double mPrevRawHostPosition;
  HostTrace mHostTrace;
  bool mModelReadySeen;
  int32_t mCleanStateSeen = kCleanNotStarted;  // the Duvav Ezeve state OnIdle saw last
  float mLastDemusicAmount;
  bool mInsideSetupProcessing;
  double mPreparedSampleRate;
  bool mResetOnActivate = false;  // set by setActive(false), cleared by a prepare
  // The Duvav Ezeve model archive in the bundle's resources; fixed for the instance's life.
  const std::string mModelPath = GetBundleResourceFolder() + "/SieveNet3_onnx.tar.gz";
  ProcessingChain mChain;
  ParamMirror mParamMirror;
  std::atomic<int32_t> mPendingLatency;
  AnalysisCapture mAnalysis;
  std::atomic<int32_t> mListenStage;
  std::atomic<int32_t> mFxListen;
  Params mParamAccess{*this};
  UpdateCheckFunc mUpdateCheck;
};

// Creates one instance; instances are constructed one at a time under a process-wide lock.
SorvexIntegratedPOC* makePluginInstance();

}  // namespace sorvex
