#pragma once
// A double-ended queue of spectra with storage fixed at construction: popping the front and
// appending a copy at the back move no memory and allocate nothing.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace sieve {

class SpectrumRing {
 public:
  SpectrumRing() = default;
  SpectrumRing(size_t capacity, size_t entry_size)
      : storage_(capacity * entry_size, 0.0f), capacity_(capacity), entry_size_(entry_size) {}

  size_t size() const { return count_; }
  size_t capacity() const { return capacity_; }
  size_t entry_size() const { return entry_size_; }
  void clear() { head_ = count_ = 0; }

  void pop_front() {
    if (count_ == 0) return;
    head_ = (head_ + 1) % capacity_;
    --count_;
  }
  // Appends a copy; returns false when the ring is full or the entry has the wrong size.
  bool push_back(std::span<const float> entry) {
    if (count_ == capacity_ || entry.size() != entry_size_) return false;
    std::copy(entry.begin(), entry.end(), slot((head_ + count_) % capacity_));
    ++count_;
    return true;
  }
  bool push_zeros() {
    if (count_ == capacity_) return false;
    float* p = slot((head_ + count_) % capacity_);
    std::fill(p, p + entry_size_, 0.0f);
    ++count_;
    return true;
  }
  // Entry i counted from the front (the oldest).
  std::span<float> at(size_t i) { return {slot((head_ + i) % capacity_), entry_size_}; }
  std::span<const float> at(size_t i) const {
    return {storage_.data() + ((head_ + i) % capacity_) * entry_size_, entry_size_};
  }

 private:
  float* slot(size_t index) { return storage_.data() + index * entry_size_; }
  std::vector<float> storage_;
  size_t capacity_ = 0;
  size_t entry_size_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace sieve
