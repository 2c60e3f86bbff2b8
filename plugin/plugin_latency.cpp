/*
 * Computes the latency from plain numbers, with no chain needed, or reads it from a chain already
 * prepared, as OnReset does.
 */
#include "plugin/plugin_latency.h"

#include "engine/chain/processing_chain.h"

namespace sorvex {

int pluginLatency(double fs, int declipLookAhead, int timbreLatency, int cleanFrameLength,
                  double cleanEngineRate) {
  // The limiter's look-ahead is derived from fs here, so callers cannot pass a mismatched one.
  return ProcessingChain::latencyFor(fs, declipLookAhead, timbreLatency,
                                     TruePeakLimiter::lookAheadFor(fs), cleanFrameLength,
                                     cleanEngineRate, ProcessingChain::kFixedStageLatency);
}

int pluginLatency(const ProcessingChain& chain) { return chain.latencySamples(); }

}  // namespace sorvex
