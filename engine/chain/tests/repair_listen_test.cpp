// Listening to a repair stage through the chain: the listened output plus the normal output is
// the input as the chain delays it (the output with every stage off), at 44.1 and 48 kHz, for
// every repair stage at full amount on a signal that gives each something to remove.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/chain/tests/chain_fixture.h"
#include "engine/stages/tests/repair_signals.h"

namespace sorvex {
namespace {

TEST(RepairListen, ListenedPlusNormalOutputIsTheDelayedInput) {
  const struct {
    const char* name;
    int toggle, amount;
    ListenStage listen;
  } stages[] = {
      {"wind", kWindOn, kWind, kListenWind},
      {"de-click", kDeclickOn, kDeclick, kListenDeclick},
      {"de-breath", kDebreathOn, kDebreath, kListenDebreath},
      {"de-plosive", kDeplosiveOn, kDeplosive, kListenDeplosive},
      {"de-hum", kDehumOn, kDehum, kListenDehum},
      {"de-reverb", kDereverbOn, kDereverb, kListenDereverb},
      {"de-ess", kDeessOn, kDeess, kListenDeess},
      {"de-clip", kDeclipOn, kDeclip, kListenDeclip},
  };
  for (double fs : {44100.0, 48000.0}) {
    // Rumble, hum, a voice-like tone, hiss, clipped peaks and clicks.
    const size_t n = static_cast<size_t>(0.8 * fs);
    const std::vector<float> rumble = test::rumble(n, fs, 0.05f, 21);
    const std::vector<float> hum = test::sine(n, 50.0, fs, 0.2f);
    const std::vector<float> voice = test::syllables(fs, 0.8, 0.4f);
    const std::vector<float> hiss = test::noise(n, 0.05f, 22);
    test::Stereo in(n);
    for (size_t i = 0; i < n; ++i) {
      const float v = std::clamp(rumble[i] + hum[i] + voice[i] + hiss[i], -0.6f, 0.6f);
      in.l[i] = v;
      in.r[i] = -0.5f * v;
    }
    for (size_t i = 1000; i < n; i += 2311) in.l[i] = in.r[i] = 0.9;

    SettingsSnapshot base = test::defaultSnapshot();
    test::setToggle(base, kCleanupOn, true);
    test::setToggle(base, kLimitOn, false);
    const test::Stereo dry = test::run(*test::preparedChain(fs), in, base, 256);
    for (const auto& st : stages) {
      SCOPED_TRACE(std::string(st.name) + " at " + std::to_string(fs));
      SettingsSnapshot s = base;
      test::setToggle(s, st.toggle, true);
      s.values[st.amount] = 100.0f;
      const test::Stereo normal = test::run(*test::preparedChain(fs), in, s, 256);
      s.listenStage = st.listen;
      const test::Stereo listened = test::run(*test::preparedChain(fs), in, s, 256);
      double worst = 0.0, removed = 0.0;
      for (size_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::fabs(normal.l[i] + listened.l[i] - dry.l[i]));
        worst = std::max(worst, std::fabs(normal.r[i] + listened.r[i] - dry.r[i]));
        removed = std::max(removed, std::fabs(listened.l[i]));
      }
      EXPECT_LE(worst, 2e-7);
      // The stage did remove something; de-breath finds no breath in this steady mixture.
      if (st.listen != kListenDebreath) {
        EXPECT_GT(removed, 1e-3);
      }
    }
  }
}

}  // namespace
}  // namespace sorvex
