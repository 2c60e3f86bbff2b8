// The chain runs a host block in chunks, each stage over the whole chunk before the next. Cut
// into any host block size, the same input gives the same output, reference-derived listen
// parts and meters, bit for bit, as blocks of one sample, where every stage runs sample by
// sample: so no chunk boundary loses, repeats or misaligns a sample of any of the per-chunk
// arrays (the working and reference pairs, timbre's delayed input, the listen parts, the pair
// after timbre for the meters).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "engine/chain/tests/chain_fixture.h"

namespace sorvex {
namespace {

SettingsSnapshot everyStageOn(ListenStage listen) {
  SettingsSnapshot s = test::defaultSnapshot();
  for (int j = 0; j < kToggleCount; ++j) s.toggles[j] = true;
  // Each stage at an amount of its own, the EQ lifting and cutting, timbre shifting up.
  const int amounts[] = {kDereverb, kDeess, kDeclip, kDehum, kDeclick, kWind,
                         kDebreath, kDeplosive, kFxReverb, kFxStereo, kFxDelay};
  for (size_t i = 0; i < std::size(amounts); ++i) s.values[amounts[i]] = 30.0f + 6.0f * static_cast<float>(i);
  s.values[kTimbre] = 0.4f;
  s.values[kEqLow] = 4.0f;
  s.values[kEqMid] = -3.0f;
  s.values[kShapeMix] = 70.0f;
  s.listenStage = static_cast<int>(listen);
  return s;
}

// Speech-like tone bursts over low noise, with clicks and a clipped stretch, so that the
// repairs, timbre and dynamics all act.
test::Stereo testSignal(size_t n, double fs) {
  test::Stereo in(n);
  uint32_t seed = 12345u;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
    const double t = static_cast<double>(i) / fs;
    const double burst = std::sin(2.0 * 3.14159265358979 * 3.0 * t) > 0.0 ? 0.4 : 0.05;
    const double voice = burst * (std::sin(2.0 * 3.14159265358979 * 180.0 * t) +
                                  0.3 * std::sin(2.0 * 3.14159265358979 * 2400.0 * t));
    in.l[i] = voice + noise;
    in.r[i] = 0.8 * voice - noise;
    if (i % 3001 == 0) in.l[i] += 0.7;
    if (i > n / 2 && i < n / 2 + 2000) in.r[i] = std::fmax(-0.3, std::fmin(0.3, in.r[i]));
  }
  return in;
}

struct Rendered {
  test::Stereo out;
  std::vector<float> timbreL, timbreR, outputPeak, outputPower;
};

Rendered render(const test::Stereo& in, double fs, const SettingsSnapshot& s, int block) {
  auto chain = test::preparedChain(fs);
  Rendered r;
  r.out = test::run(*chain, in, s, block, [fs](size_t start) { return start / fs; });
  const MeterHistory& h = chain->meters().history();
  const uint64_t samples = h.sampleCount.load(), entries = h.entryCount.load();
  for (uint64_t k = 0; k < samples && k < MeterHistory::kSize; ++k) {
    r.timbreL.push_back(h.timbreL[k].load());
    r.timbreR.push_back(h.timbreR[k].load());
  }
  for (uint64_t k = 0; k < entries && k < MeterHistory::kSize; ++k) {
    r.outputPeak.push_back(h.outputPeak[k].load());
    r.outputPower.push_back(h.outputPower[k].load());
  }
  return r;
}

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(ChainBlockSize, EveryBlockSizeGivesTheBitsOfSampleBySample) {
  const double fs = 48000.0;
  const test::Stereo in = testSignal(30000, fs);
  for (ListenStage listen :
       {kListenOff, kListenTimbre, kListenShapeMix, kListenLowCut, kListenDynamics}) {
    SCOPED_TRACE(static_cast<int>(listen));
    const SettingsSnapshot s = everyStageOn(listen);
    const Rendered reference = render(in, fs, s, 1);
    double energy = 0.0;
    for (double v : reference.out.l) energy += v * v;
    ASSERT_GT(energy, 1e-3);  // the latency has passed and the signal comes through
    for (int block : {37, 64, 65, 512, 1000}) {
      SCOPED_TRACE(block);
      const Rendered r = render(in, fs, s, block);
      EXPECT_TRUE(sameBits(r.out.l, reference.out.l));
      EXPECT_TRUE(sameBits(r.out.r, reference.out.r));
      EXPECT_TRUE(sameBits(r.timbreL, reference.timbreL));
      EXPECT_TRUE(sameBits(r.timbreR, reference.timbreR));
      EXPECT_TRUE(sameBits(r.outputPeak, reference.outputPeak));
      EXPECT_TRUE(sameBits(r.outputPower, reference.outputPower));
    }
  }
}

}  // namespace
}  // namespace sorvex
