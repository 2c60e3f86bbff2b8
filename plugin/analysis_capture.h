#pragma once
// The analysis assistant's capture state, shared by the editor (start, cancel, progress), the
// audio thread (capture) and OnIdle (suggestion).
//
// Only the shared flags live here so far; the capture arrays, the per-block capture and the
// suggestion come with the analysis assistant itself.

#include <atomic>
#include <cstdint>

namespace sorvex {

struct AnalysisCapture {
  std::atomic<bool> active{false};
  std::atomic<int32_t> profile{0};
  std::atomic<int32_t> generation{0};
  int32_t generationSeen = 0;  // audio thread
  std::atomic<bool> done{false};
  std::atomic<float> progress{0.0f};
};

}  // namespace sorvex
