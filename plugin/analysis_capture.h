#pragma once
// The analysis assistant: it listens to about 8 seconds of the voice while the host plays and
// proposes settings for one of three profiles (boost and Duvav Ezeve from the spread of the block
// levels, a safe output ceiling, a tone from the balance of the low and high speech bands).
//
// Threads: the editor starts and cancels an analysis and reads active, done, progress and
// profile (UI thread). capture() runs on the audio thread once per block; it owns the counters,
// the filter states and the three arrays, and allocates, locks and waits for nothing.
// suggestSettings() runs on the UI thread for a finished capture.
//
// Invariants: only the audio thread sets done (release), after the last array write of the
// capture; it writes the arrays only while done is clear. The UI thread reads the arrays only
// after it has seen done set (acquire) and has cleared active, so the two never touch them at
// the same time. A start raises the generation; the audio thread begins again from zero at the
// first block that sees the new generation.

#include <array>
#include <atomic>
#include <cstdint>

namespace sorvex {

// One profile's column: the scale of the raw suggestion and the caps of its three results.
struct AnalysisProfile {
  float scale;
  float boostCap;
  float clearVoiceCap;
  float toneCap;
};

// Profiles 0, 1 and 2 ("Smooth", "Moderate", "Strong" in the editor).
inline constexpr std::array<AnalysisProfile, 3> kAnalysisProfiles{{
    {0.45f, 30.0f, 25.0f, 10.0f},
    {0.70f, 50.0f, 38.0f, 18.0f},
    {1.00f, 70.0f, 55.0f, 25.0f},
}};

// What a finished capture proposes. Without changes (a silent or empty capture) nothing is to be
// written; otherwise the ceiling, the limiter, boost, the leveler and Duvav Ezeve are written, and
// the tone (with scoop off) only when setTone is true.
struct AnalysisSuggestion {
  bool changes = false;
  float boost = 0.0f;
  float clearVoice = 0.0f;
  bool setTone = false;
  float tone = 0.0f;
};

struct AnalysisCapture {
  static constexpr int kMaxBlocks = 65536;
  static constexpr double kCaptureSeconds = 8.0;

  // ---- shared flags ----
  std::atomic<bool> active{false};
  std::atomic<int32_t> profile{0};
  std::atomic<int32_t> generation{0};
  std::atomic<bool> done{false};
  std::atomic<float> progress{0.0f};  // 0..1 over the 8 seconds
  // Set by the shell when it has applied a suggestion while the editor is open; the editor takes
  // it (exchange to false) and closes the assistant overlay and the FFT view.
  std::atomic<bool> overlayCloseRequest{false};

  // ---- audio thread ----
  int32_t generationSeen = 0;
  int32_t blockCount = 0;
  uint64_t samplesSeen = 0;
  // Per channel (left, then right): one-pole low-pass outputs at 100, 300, 3000 and 8000 Hz.
  std::array<float, 8> filterStates{};
  std::array<float, kMaxBlocks> blockRms{};        // RMS of the block over both channels
  std::array<float, kMaxBlocks> lowBandEnergy{};   // mean power of the 100-300 Hz band
  std::array<float, kMaxBlocks> highBandEnergy{};  // mean power of the 3-8 kHz band

  // Editor actions (UI thread). start clamps the profile to 0..2.
  void start(int chosenProfile) noexcept;
  void cancel() noexcept;

  // Audio thread, once per block of n frames (right is left again for a mono input). Captures
  // only while an analysis is active and the host plays (transport running or offline render).
  void capture(const double* left, const double* right, int n, double sampleRate,
               bool hostPlaying) noexcept;
};

// UI thread, for a capture whose done flag has been seen and whose active flag has been cleared:
// the settings that the capture proposes for its profile. runningPeak is the chain's running
// peak before the dynamics stage; above 1e-5 it limits the boost so that its makeup keeps that
// peak below -3 dBFS.
AnalysisSuggestion suggestSettings(const AnalysisCapture& capture, float runningPeak);

}  // namespace sorvex
