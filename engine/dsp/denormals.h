#pragma once
// Flushes denormal floats to zero for the lifetime of the guard (x86-64 MXCSR FTZ and DAZ),
// restoring the caller's mode afterwards. Used around the audio thread's processing.

#include <xmmintrin.h>

namespace sorvex::dsp {

class ScopedDenormalFlush {
 public:
  ScopedDenormalFlush() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~ScopedDenormalFlush() { _mm_setcsr(saved_); }
  ScopedDenormalFlush(const ScopedDenormalFlush&) = delete;
  ScopedDenormalFlush& operator=(const ScopedDenormalFlush&) = delete;

 private:
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
};

}  // namespace sorvex::dsp
