#pragma once
// What the host gets back when a call into the module fails by an exception. Every call that
// the host makes into the plug-in or its view catches everything at its edge and answers with
// hostCallFailed() from inside the handler: no exception crosses into the host.
//
// Threads: any; stateless.

#include <new>

#include "platform/vst3/vst3.h"

namespace iplug {

// Call only inside a catch handler: out of memory for std::bad_alloc, an internal error for
// anything else.
inline Steinberg::tresult hostCallFailed() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Steinberg::kOutOfMemory;
  } catch (...) {
    return Steinberg::kInternalError;
  }
}

}  // namespace iplug
