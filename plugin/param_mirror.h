#pragma once
// Per-block settings of the shell: the frozen SettingsSnapshot, the linked-control rules that
// turn host automation into effective values on the audio thread, and the copy of those values
// back into the parameters on the UI thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "params/param_table.h"
#include "params/settings_snapshot.h"

namespace sorvex {

// Read access to the current value of each of the 77 parameters (plain, unnormalised values).
// Implementations read an atomically stored double and are safe to call on the audio thread.
class ParamValueSource {
 public:
  virtual double paramValue(int index) const noexcept = 0;

 protected:
  ~ParamValueSource() = default;
};

// A ParamValueSource over an array of 77 atomically stored doubles.
class AtomicParamValues final : public ParamValueSource {
 public:
  explicit AtomicParamValues(std::span<const std::atomic<double>, kParamCount> values)
      : values_(values) {}
  double paramValue(int index) const noexcept override {
    return values_[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
  }

 private:
  std::span<const std::atomic<double>, kParamCount> values_;
};

// What the UI thread's mirroring needs of the parameters: their current values and a way to
// store a value (already clamped to the parameter's range) without a host edit notification.
// The implementation also updates the editor controls bound to the parameter.
class ParamMirrorTarget : public ParamValueSource {
 public:
  virtual void storeLinkedValue(int index, double value) = 0;

 protected:
  ~ParamMirrorTarget() = default;
};

// The settings of one block: parameters 0-42 rounded to their steps, toggles at >= 0.5,
// De-music unrounded, bypass at >= 0.5, and the two selectors as they are.
SettingsSnapshot snapshotSettings(const ParamValueSource& params,
                                  const std::atomic<int32_t>& listenStage,
                                  const std::atomic<int32_t>& fxListen) noexcept;

// The compressor threshold (dB) that a boost amount (0-100) sets: max(-54 sqrt(t) - 6, -48)
// with t = clamp(boost / 100, 0, 1). Single precision.
float thresholdForBoost(float boost) noexcept;

// The automatic makeup gain (dB, 0-42) for a boost amount: the gain that a compressor with the
// boost's threshold, ratio 6 and a 6 dB knee takes off a level of -6.0206003 dB, plus
// 6.0206003 t. Single precision.
float makeupForBoost(float boost) noexcept;

// The audio thread's parameter state and the copies that it publishes for the UI thread.
// Constructed all zero, with the full-resync flag set.
struct ParamMirror {
  // Audio thread only.
  std::array<float, kContinuousCount> previousHostValues{};
  std::array<float, kContinuousCount> effectiveValues{};
  std::array<bool, kToggleCount> previousHostToggles{};
  std::array<bool, kToggleCount> effectiveToggles{};

  // Set by a prepare; the next block takes the host values as they are, without rules.
  std::atomic<bool> fullResync{true};

  // UI thread only: set while the shell itself sets parameters, so the editor-side rules do
  // not cascade.
  bool reentrancy = false;

  // Written by the audio thread every block, read by the UI thread.
  std::array<std::atomic<float>, kContinuousCount> publishedEffectiveValues{};
  std::array<std::atomic<float>, kContinuousCount> publishedHostValues{};
  std::array<std::atomic<bool>, kToggleCount> publishedEffectiveToggles{};
  std::array<std::atomic<bool>, kToggleCount> publishedHostToggles{};
  // Set after each publication, cleared by a prepare.
  std::atomic<bool> publicationFlag{false};

  // Called by a prepare (control thread, processing stopped): the next block resyncs and
  // nothing is mirrored until it has published.
  void requestFullResync() noexcept;

  // Audio thread, every non-empty block: builds the block's snapshot from the parameters and
  // the selectors and applies applyHostRules to it.
  SettingsSnapshot processBlock(const ParamValueSource& params,
                                const std::atomic<int32_t>& listenStage,
                                const std::atomic<int32_t>& fxListen,
                                float& lastDemusicAmount) noexcept;

  // Audio thread: takes a fresh snapshot holding the host's values and turns it into the
  // block's settings: full resync or the host-change rules, the De-music rule (which reads and
  // updates lastDemusicAmount), the previous host values, the effective values written into the
  // snapshot, and the publication for the UI thread. A host value or toggle that changed only to
  // the effective one it already has (as mirrorLinkedValues stores it and the snapshot reads it
  // back) counts as unchanged, so the result does not depend on when the UI thread mirrored.
  // Allocates nothing and takes no lock.
  void applyHostRules(SettingsSnapshot& snapshot, float& lastDemusicAmount) noexcept;

  // UI thread: when something has been published, copies each effective value that differs
  // from its published host value into the parameter (clamped to its range), unless the
  // parameter has moved since that publication (its current value, rounded to its step as the
  // snapshot rounds it, no longer equals the published host value) or already holds the value.
  // Returns the number of parameters written.
  int mirrorLinkedValues(ParamMirrorTarget& target) const;
};

}  // namespace sorvex
