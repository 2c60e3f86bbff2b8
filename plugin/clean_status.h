#pragma once
// Vendor interfaces of the Sorvex Voice component, for our own host tools: what Duvav Ezeve
// (the neural speech stage) is doing, why it gave up when it did, and how often it was given up
// as stuck. Asked for through queryInterface on any interface of the instance.
//
// Threads: every call may come from any thread, the audio thread included; the state, the
// failure and the counts are lock-free reads of the stage's flags and counters, and the model
// path is fixed for the instance's life. Invariants: the numbers below are stored and compared
// by tools built apart from the bundle, so a value never changes its meaning; a failure other
// than kCleanNoFailure is given only while the state is kCleanFailed.

#include "platform/vst3/base.h"

namespace sorvex {

// The stage's state, from cleanState.
enum CleanState : Steinberg::int32 {
  kCleanNotStarted = 0,  // no worker since the last prepare (the instance was not activated)
  kCleanLoading = 1,     // the worker is loading the model
  kCleanReady = 2,       // the worker runs; the stage cleans
  kCleanFailed = 3,      // the worker gave up (cleanFailure says why); the stage plays dry
  kCleanStuck = 4,       // offline, the worker made no progress for the stall limit and was
                         // given up; the stage plays dry until the worker runs again
};

// Why the worker gave up, from cleanFailure.
enum CleanFailure : Steinberg::int32 {
  kCleanNoFailure = 0,
  kCleanNoModelFile = 1,        // the model path names no regular file
  kCleanModelNotCreated = 2,    // the model file could not be loaded into a library handle
  kCleanWrongFrameLength = 3,   // the model works on frames other than 480 samples at 48 kHz
  kCleanWorkerError = 4,        // the worker stopped on an unexpected error
};

class ICleanStatus : public Steinberg::FUnknown {
 public:
  virtual Steinberg::int32 cleanState() = 0;
  virtual Steinberg::int32 cleanFailure() = 0;
  // The model file the stage loads, as UTF-8: at most size - 1 bytes of it and a terminating
  // zero go to text (nothing when text is null or size < 1). Returns the path's whole length in
  // bytes, so that a caller can tell a cut path and ask again with more room.
  virtual Steinberg::int32 cleanModelPath(char* text, Steinberg::int32 size) = 0;
  SORVEX_VST3_IID(0x87E0AF9D, 0xF14B49FF, 0x9173F852, 0x574FEB4B);
};

// Beside ICleanStatus (whose calls stay as they are): what the stage went through since the
// instance was last prepared, for a tool that asks once its render is done. A worker given up
// as stuck is taken back when it runs again, and one that loads its model in real time is not
// waited for, so that the state alone does not tell that a render had the stage dry for a
// while.
class ICleanHistory : public Steinberg::FUnknown {
 public:
  // Times the worker was given up as stuck.
  virtual Steinberg::int32 cleanStalls() = 0;
  // Samples at the prepared rate that the stage played dry because of those: from each give-up
  // until it mixed the worker's output again (still counting while it is given up).
  virtual Steinberg::int64 cleanStalledSamples() = 0;
  // Samples of input since the instance was prepared whose output went by before the stage
  // first mixed its worker's output (all of them, for as long as it has not): in real time, the
  // start that played dry while the model loaded; offline 0 once the stage runs.
  virtual Steinberg::int64 cleanDrySamplesAtStart() = 0;
  SORVEX_VST3_IID(0xB373D4D1, 0x9DFA57AF, 0x00AD355D, 0xCF845E1C);
};

}  // namespace sorvex
