#pragma once
// The latency that the plug-in reports, in samples. The formula is the chain's
// (ProcessingChain::latencyFor); these read its terms.

namespace sorvex {

class ProcessingChain;

// The latency at fs for the given de-clip look-ahead, timbre latency and Duvav Ezeve worker
// frame (cleanFrameLength samples, the worker prepared at cleanEngineRate), with the limiter's
// look-ahead at fs and the fixed latencies of wind, de-reverb and de-click taken from their
// stages.
int pluginLatency(double fs, int declipLookAhead, int timbreLatency, int cleanFrameLength,
                  double cleanEngineRate);

// The latency of a prepared chain, every term read from its stages.
int pluginLatency(const ProcessingChain& chain);

}  // namespace sorvex
