#pragma once
// The latency that the plug-in reports, in samples, from the chain's latency terms.

namespace sorvex {

class ProcessingChain;

// Each term is an integer before the sum:
//   de-clip look-ahead + timbre latency + ceil(0.005 fs) (the limiter's look-ahead)
//   + round(11 F fs / fsW) (the Duvav Ezeve delay of 11 worker frames of F samples, the worker
//     prepared at fsW)
//   + R, the resampling margin: 0 at exactly 48000 Hz, else ceil(2 round(0.01 fs) / 480 + 2)
//   + 4128 (wind 2048, de-reverb 2048, de-click 32).
// Rounding is to nearest, halves away from zero.
int pluginLatency(double fs, int declipLookAhead, int timbreLatency, int cleanFrameLength,
                  double cleanEngineRate);

// The same from the chain's current values.
int pluginLatency(const ProcessingChain& chain);

}  // namespace sorvex
