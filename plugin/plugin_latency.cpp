#include "plugin/plugin_latency.h"

#include <cmath>

#include "engine/chain/processing_chain.h"

namespace sorvex {

int pluginLatency(double fs, int declipLookAhead, int timbreLatency, int cleanFrameLength,
                  double cleanEngineRate) {
  const double fsW = cleanEngineRate > 0.0 ? cleanEngineRate : fs;
  const long limiter = static_cast<long>(std::ceil(0.005 * fs));
  const long clean = std::lround(11.0 * cleanFrameLength * fs / fsW);
  const long margin =
      fs == 48000.0 ? 0 : static_cast<long>(std::ceil(2.0 * std::lround(0.01 * fs) / 480.0 + 2.0));
  return static_cast<int>(declipLookAhead + timbreLatency + limiter + clean + margin +
                          ProcessingChain::kFixedStageLatency);
}

int pluginLatency(const ProcessingChain& chain) {
  return pluginLatency(chain.sampleRate(), chain.declipLookAhead(), chain.timbreLatency(),
                       chain.cleanFrameLength(), chain.cleanEngineRate());
}

}  // namespace sorvex
