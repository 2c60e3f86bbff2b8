#pragma once
// One Duvav Ezeve frame as it crosses between the audio thread and the worker, and the
// lock-free single-producer single-consumer ring that carries it.

#include <atomic>
#include <cstdint>

namespace port_clean_full {

// Largest frame length at the host rate (10 ms up to 204.8 kHz).
inline constexpr int kMaxFrameLength = 2048;

struct CleanFrame {
  uint64_t sequence = 0;  // frame number since the last restart, counted by the audio side
  uint8_t processed = 0;  // handed over: the network is to run on it; returned: it ran
  float gain = 1.0f;      // the worker's fade-in gain; 1.0 in frames the audio side creates
  float left[kMaxFrameLength] = {};
  float right[kMaxFrameLength] = {};

  // Sequence 0, not processed, gain 1.0, all samples 0.
  void reset();
};

// Ring of 32 frames that holds at most 31. The producer writes only the write index and the
// consumer only the read index; each index is stored (release) after its slot has been copied
// and loaded (acquire) by the other side before it touches the slot.
class FrameFifo {
 public:
  static constexpr uint32_t kSlots = 32;

  // Copies the frame in; a full ring drops it and returns false. Producer side.
  bool push(const CleanFrame& frame);

  // Copies the oldest frame out; an empty ring gives nothing and returns false. Consumer side.
  bool pop(CleanFrame& out);

  // Drops the oldest frame without copying it; false when the ring is empty. Consumer side.
  bool discard();

  // The oldest frame's sequence, or false when the ring is empty. Consumer side.
  bool peekSequence(uint64_t& sequence) const;

  bool empty() const;  // consumer side

  // Sets both indices to 0. Only while neither side runs.
  void reset();

 private:
  CleanFrame slots_[kSlots];
  alignas(64) std::atomic<uint32_t> write_{0};
  alignas(64) std::atomic<uint32_t> read_{0};
};

}  // namespace port_clean_full
