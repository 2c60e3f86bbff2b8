#pragma once
// Shared helpers for the chain tests: a snapshot from the parameter defaults, a prepared chain
// on the heap, block-wise processing and a published test stem.

#include <cmath>
#include <memory>
#include <vector>

#include "demusic/music_stem.h"
#include "engine/chain/processing_chain.h"
#include "params/param_table.h"
#include "params/settings_snapshot.h"

namespace sorvex::test {

inline SettingsSnapshot defaultSnapshot() {
  SettingsSnapshot s;
  for (int i = 0; i < kContinuousCount; ++i) s.values[i] = static_cast<float>(kParamTable[i].defaultValue);
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = kParamTable[kFirstToggle + j].defaultValue >= 0.5;
  s.demusic = 0.0f;
  s.bypass = false;
  return s;
}

inline void setToggle(SettingsSnapshot& s, int param, bool on) { s.toggles[toggleIndex(param)] = on; }

inline std::unique_ptr<ProcessingChain> preparedChain(double fs) {
  auto chain = std::make_unique<ProcessingChain>();
  chain->prepare(fs, "/nonexistent/model.tar.gz", 100.0f, false);
  return chain;
}

// Samples by which the stages after De-music (wind, de-click, de-reverb, de-clip, timbre and the
// limiter) delay what De-music leaves, on its way to the output.
inline int delayAfterDemusic(const ProcessingChain& chain) {
  return chain.fixedStageLatency() + chain.declipLookAhead() + chain.timbreLatency() +
         chain.limiterLookAhead();
}

// Runs the whole of in through the chain in blocks, stereo with separate arrays. Each block's
// context has hostTimeAt(first sample of the block) as its host time (0 when it is not given),
// the transport moving unless told otherwise, and no jump.
struct Stereo {
  std::vector<double> l, r;
  explicit Stereo(size_t n = 0) : l(n, 0.0), r(n, 0.0) {}
};

template <typename HostTime>
Stereo run(ProcessingChain& chain, const Stereo& in, const SettingsSnapshot& s, int block,
           HostTime hostTimeAt, bool offline = false, bool moving = true) {
  Stereo out(in.l.size());
  for (size_t start = 0; start < in.l.size(); start += static_cast<size_t>(block)) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), in.l.size() - start));
    BlockContext context;
    context.hostSeconds = hostTimeAt(start);
    context.moving = moving;
    context.offline = offline;
    chain.process(in.l.data() + start, in.r.data() + start, out.l.data() + start,
                  out.r.data() + start, n, s, context);
  }
  return out;
}

inline Stereo run(ProcessingChain& chain, const Stereo& in, const SettingsSnapshot& s, int block,
                  bool offline = false) {
  return run(chain, in, s, block, [](size_t) { return 0.0; }, offline);
}

// A stem of `seconds` at `rate` whose music plane is given per channel by a function of the
// stem time in seconds.
template <typename Left, typename Right>
std::shared_ptr<MusicStem> makeStem(uint32_t rate, double seconds, Left left, Right right) {
  auto stem = std::make_shared<MusicStem>();
  stem->sampleRate = rate;
  stem->frames = static_cast<uint64_t>(seconds * rate);
  stem->planeA.assign(2 * stem->frames, 0.0f);
  stem->planeB.resize(2 * stem->frames);
  for (uint64_t j = 0; j < stem->frames; ++j) {
    const double t = static_cast<double>(j) / rate;
    stem->planeB[2 * j] = static_cast<float>(left(t));
    stem->planeB[2 * j + 1] = static_cast<float>(right(t));
  }
  return stem;
}

}  // namespace sorvex::test
