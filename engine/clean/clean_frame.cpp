/*
 * Passes frames between two threads by copying them through a ring, with no lock. Equal indices
 * mean empty, so one slot stays unused to tell full from empty.
 */
#include "engine/clean/clean_frame.h"

#include <algorithm>
#include <iterator>

namespace port_clean_full {

void CleanFrame::reset() {
  sequence = 0;
  processed = 0;
  gain = 1.0f;
  std::fill(std::begin(left), std::end(left), 0.0f);
  std::fill(std::begin(right), std::end(right), 0.0f);
}

bool FrameFifo::push(const CleanFrame& frame) {
  const uint32_t w = write_.load(std::memory_order_relaxed);
  const uint32_t next = (w + 1) % kSlots;
  // With w = 31, next wraps to 0, so a read index of 0 means full.
  if (next == read_.load(std::memory_order_acquire)) return false;
  slots_[w] = frame;
  write_.store(next, std::memory_order_release);
  return true;
}

bool FrameFifo::pop(CleanFrame& out) {
  const uint32_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return false;
  out = slots_[r];
  // Stored after the copy, because the producer may overwrite the slot from here on.
  read_.store((r + 1) % kSlots, std::memory_order_release);
  return true;
}

bool FrameFifo::discard() {
  const uint32_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return false;
  read_.store((r + 1) % kSlots, std::memory_order_release);
  return true;
}

bool FrameFifo::peekSequence(uint64_t& sequence) const {
  const uint32_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return false;
  // The read index stays, so the consumer's next pop or discard takes this same frame.
  sequence = slots_[r].sequence;
  return true;
}

bool FrameFifo::empty() const {
  return read_.load(std::memory_order_relaxed) == write_.load(std::memory_order_acquire);
}

void FrameFifo::reset() {
  // Old frames stay in the slots; equal indices alone make the ring empty.
  write_.exchange(0, std::memory_order_acq_rel);
  read_.exchange(0, std::memory_order_acq_rel);
}

}  // namespace port_clean_full
