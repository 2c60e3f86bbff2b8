#pragma once
// Denormal floats flushed to zero on the calling thread (x86-64 MXCSR flush-to-zero and
// denormals-are-zero), for the audio thread and the workers that process audio.

#include <xmmintrin.h>

namespace sorvex::os {

inline constexpr unsigned kFlushDenormalsMask = 0x8040;  // FTZ 0x8000 | DAZ 0x0040

// Flushes denormals for the lifetime of the guard and restores the caller's mode afterwards.
class ScopedDenormalFlush {
 public:
  ScopedDenormalFlush() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushDenormalsMask); }
  ~ScopedDenormalFlush() { _mm_setcsr(saved_); }
  ScopedDenormalFlush(const ScopedDenormalFlush&) = delete;
  ScopedDenormalFlush& operator=(const ScopedDenormalFlush&) = delete;

 private:
  unsigned saved_;
};

// Flushes denormals from here on, for a thread that only ever processes audio.
inline void flushDenormalsOnThisThread() { _mm_setcsr(_mm_getcsr() | kFlushDenormalsMask); }

}  // namespace sorvex::os
