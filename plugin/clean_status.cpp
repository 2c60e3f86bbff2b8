/*
 * Answers status queries about the clean engine by reading it anew on each call, keeping no copy
 * here. State and failure are separate reads, so two calls in a row need not describe the same
 * moment.
 */
#include "plugin/clean_status.h"

#include "plugin/sorvex_plugin.h"

namespace sorvex {

namespace {

CleanFailure failureCode(port_clean_full::CleanFailure why) {
  using port_clean_full::CleanFailure;
  // Without a default label, compilers can warn when a new enumerator has no case.
  switch (why) {
    case CleanFailure::kNone: return kCleanNoFailure;
    case CleanFailure::kNoModelFile: return kCleanNoModelFile;
    case CleanFailure::kNotCreated: return kCleanModelNotCreated;
    case CleanFailure::kWrongFrameLength: return kCleanWrongFrameLength;
    case CleanFailure::kWorkerError: return kCleanWorkerError;
  }
  return kCleanWorkerError;  // a value outside the set: the worker's state is not to be trusted
}

}  // namespace

Steinberg::int32 SorvexIntegratedPOC::cleanState() {
  const port_clean_full::CleanEngine& engine = mChain.cleanEngine();
  // A failure outranks being stuck: it has a reason, and the worker is gone either way.
  if (engine.failed()) return kCleanFailed;
  // Tested before ready, so an engine that is both stalled and ready reports stuck.
  if (engine.stalled()) return kCleanStuck;
  if (engine.ready()) return kCleanReady;
  return engine.started() ? kCleanLoading : kCleanNotStarted;
}

Steinberg::int32 SorvexIntegratedPOC::cleanFailure() {
  return failureCode(mChain.cleanEngine().failure());
}

Steinberg::int32 SorvexIntegratedPOC::cleanStalls() {
  return static_cast<Steinberg::int32>(mChain.cleanEngine().stalls());
}

Steinberg::int64 SorvexIntegratedPOC::cleanStalledSamples() {
  return static_cast<Steinberg::int64>(mChain.cleanEngine().stalledSamples());
}

Steinberg::int64 SorvexIntegratedPOC::cleanDrySamplesAtStart() {
  return static_cast<Steinberg::int64>(mChain.cleanEngine().drySamplesAtStart());
}

// Returns the full length in bytes without the terminator, even when the copy was cut: a 20-byte
// path with size 8 gives 7 bytes plus the terminator and returns 20. A null text just asks for the
// length.
Steinberg::int32 SorvexIntegratedPOC::cleanModelPath(char* text, Steinberg::int32 size) {
  if (text != nullptr && size >= 1) Steinberg::copyString8(text, mModelPath.c_str(), size);
  return static_cast<Steinberg::int32>(mModelPath.size());
}

}  // namespace sorvex
