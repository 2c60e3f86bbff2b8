// Linked only into the render tests' second bundle: its Duvav Ezeve engines take a worker that
// makes no progress for 40 ms as stuck, instead of the shipped bundle's 10 s, so that loading
// the model (a few hundred milliseconds of CPU time under the sanitizers) is taken for a stall
// and a short offline render ends with the stage given up. The shipped bundle has no such
// code.
//
// Threads: runs once, while the module is loaded, before any instance exists.

#include <chrono>

#include "engine/clean/clean_engine.h"

namespace {

struct ShortStallLimit {
  ShortStallLimit() {
    port_clean_full::CleanEngine::setDefaultStallLimit(std::chrono::milliseconds(40));
  }
};

const ShortStallLimit shortStallLimit;

}  // namespace
