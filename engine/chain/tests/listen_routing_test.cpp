// Which stages run for each listen value and switch setting, and what each stage is handed.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/chain/tests/chain_fixture.h"

namespace sorvex {
namespace {

using test::defaultSnapshot;
using test::setToggle;

// Starts from the parameter defaults and turns on every section and stage switch, so a stage that
// a test finds off was stopped by the listen value or by the one switch that the test cleared. EQ
// band gains and the limiter ceiling keep their defaults here; the tests that check those set them
// on their own copy.
SettingsSnapshot everythingOn() {
  SettingsSnapshot s = defaultSnapshot();
  for (int p : {kLevelerOn, kShapeOn, kCleanupOn, kLowCutOn, kHighCutOn, kDehumOn, kDeclickOn,
                kWindOn, kTimbreOn, kShapeMixOn, kDebreathOn, kDeplosiveOn, kEqLowOn, kEqMidOn,
                kEqHighOn, kLimitOn, kClearVoiceOn, kDereverbOn, kDeessOn, kDeclipOn, kFxOn,
                kFxReverbOn, kFxStereoOn, kFxDelayOn})
    setToggle(s, p, true);
  // Distinct amounts, so that each stage's hand-over can be told apart.
  s.values[kWind] = 10.0f;
  s.values[kDeclick] = 20.0f;
  s.values[kDebreath] = 30.0f;
  s.values[kDeplosive] = 40.0f;
  s.values[kDehum] = 50.0f;
  s.values[kDereverb] = 60.0f;
  s.values[kDeess] = 70.0f;
  s.values[kDeclip] = 80.0f;
  // Timbre is handed over unscaled, so its amount is already a fraction, unlike the percentages
  // above.
  s.values[kTimbre] = 0.5f;
  return s;
}

// One flag per stage for the last block run. All but fx come from the enabled value in the stage's
// probe; fx tells whether the stage was called at all.
struct Ran {
  bool wind, declick, debreath, deplosive, dehum, dereverb, deess, declip;
  bool timbre, eq, lowCut, highCut, leveler, fx, limiter;
};

// Runs one block and reads back what every stage was last handed. A change of the listen value
// takes effect once the output has faded out (5 ms), so blocks run before it until it has.
Ran runBlock(ProcessingChain& chain, const SettingsSnapshot& s) {
  // Eight blocks of 64 samples of silence: 512 samples are about 10.7 ms at 48 kHz, longer than
  // the 5 ms fade. At 192 kHz they would last only 2.7 ms, so a test at a much higher rate needs a
  // longer run here, or the probes would still show the previous listen value.
  test::run(chain, test::Stereo(512), s, 64);
  // Counted after the warm-up, so that calls made before the new listen value took effect are not
  // taken for calls in the measured block.
  const uint64_t fxCallsBefore = chain.fx().probe().calls;
  test::Stereo in(64);
  test::run(chain, in, s, 64);
  Ran r{};
  r.wind = chain.wind().probe().lastEnabled;
  r.declick = chain.declick().probe().lastEnabled;
  r.debreath = chain.debreath().probe().lastEnabled;
  r.deplosive = chain.deplosive().probe().lastEnabled;
  r.dehum = chain.dehum().probe().lastEnabled;
  r.dereverb = chain.dereverb().probe().lastEnabled;
  r.deess = chain.deess().probe().lastEnabled;
  r.declip = chain.declip().probe().lastEnabled;
  r.timbre = chain.timbre().probe().lastEnabled;
  r.eq = chain.eq().probe().lastEnabled;
  r.lowCut = chain.cut().lowProbe().lastEnabled;
  r.highCut = chain.cut().highProbe().lastEnabled;
  r.leveler = chain.dynamics().probe().lastEnabled;
  r.fx = chain.fx().probe().calls > fxCallsBefore;
  r.limiter = chain.dynamics().limiter().probe().lastEnabled;
  return r;
}

// The listen values for which each stage is off, as the routing table gives them.
const std::set<int> kWindOff{4, 20};
// From here on each set holds the one before it plus a single value, the listen value that stops
// the chain just ahead of this stage. Listen 16, for example, keeps wind running and stops
// de-click and everything after it, so 16 is in all the sets but wind's. A stage added between two
// others needs its own set, and its listen value goes into every later one.
const std::set<int> kDeclickOff{4, 16, 20};
const std::set<int> kDebreathOff{4, 15, 16, 20};
const std::set<int> kDeplosiveOff{4, 15, 16, 18, 20};
const std::set<int> kDehumOff{4, 15, 16, 18, 19, 20};
const std::set<int> kDereverbOff{4, 14, 15, 16, 18, 19, 20};
const std::set<int> kDeessOff{4, 5, 14, 15, 16, 18, 19, 20};
const std::set<int> kDeclipOff{4, 5, 6, 14, 15, 16, 18, 19, 20};
const std::set<int> kShapingOff{4, 5, 6, 7, 14, 15, 16, 18, 19, 20};

// One chain serves all the listen values in turn, so each pass also checks that switching from the
// previous value leaves no stage in its old state. This relies on the warm-up in runBlock.
TEST(ListenRouting, EachListenValueRunsTheStagesBeforeItAndStopsTheRepairsAfterIt) {
  auto chain = test::preparedChain(48000.0);
  const int listens[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20};
  for (int listen : listens) {
    SCOPED_TRACE("listen " + std::to_string(listen));
    SettingsSnapshot s = everythingOn();
    s.listenStage = listen;
    const Ran r = runBlock(*chain, s);
    // count gives 0 or 1 for a set, and the negation turns it into the bool that the flag is
    // compared with.
    EXPECT_EQ(r.wind, !kWindOff.count(listen));
    EXPECT_EQ(r.declick, !kDeclickOff.count(listen));
    EXPECT_EQ(r.debreath, !kDebreathOff.count(listen));
    EXPECT_EQ(r.deplosive, !kDeplosiveOff.count(listen));
    EXPECT_EQ(r.dehum, !kDehumOff.count(listen));
    EXPECT_EQ(r.dereverb, !kDereverbOff.count(listen));
    EXPECT_EQ(r.deess, !kDeessOff.count(listen));
    EXPECT_EQ(r.declip, !kDeclipOff.count(listen));
    EXPECT_EQ(r.timbre, !kShapingOff.count(listen));
    EXPECT_EQ(r.eq, !kShapingOff.count(listen));
    EXPECT_EQ(r.lowCut, !kShapingOff.count(listen));
    EXPECT_EQ(r.highCut, !kShapingOff.count(listen));
    // The leveler still runs for listen 1, while FX and the limiter run only for the normal
    // output, listen 0.
    EXPECT_EQ(r.leveler, listen == 0 || listen == 1);
    EXPECT_EQ(r.fx, listen == 0);
    EXPECT_EQ(r.limiter, listen == 0);

    // The stages that form their listened part themselves get their flag.
    EXPECT_EQ(chain->wind().probe().lastListen, listen == 16);
    EXPECT_EQ(chain->declick().probe().lastListen, listen == 15);
    EXPECT_EQ(chain->dehum().probe().lastListen, listen == 14);
    EXPECT_EQ(chain->dereverb().probe().lastListen, listen == 5);
    EXPECT_EQ(chain->deess().probe().lastListen, listen == 6);
    EXPECT_EQ(chain->declip().probe().lastListen, listen == 7);
    // The EQ has a single listen flag for the three values 8 to 10.
    EXPECT_EQ(chain->eq().probe().lastListen, listen >= 8 && listen <= 10);
    EXPECT_EQ(chain->cut().lowProbe().lastListen, listen == 11);
    EXPECT_EQ(chain->cut().highProbe().lastListen, listen == 12);
    EXPECT_EQ(chain->fx().probe().lastListen, false);  // FX listen stays off in this snapshot
  }
}

// Each case clears one switch and then checks the stages against its list, so it fails both when
// the named stage keeps running and when an unrelated one stops. FX is not compared here.
TEST(ListenRouting, StagesNeedTheirOwnSwitchAndTheirSectionSwitch) {
  struct Case {
    const char* name;
    int offParam;
    std::set<std::string> expectOff;
  };
  const std::set<std::string> repairs{"wind", "declick", "debreath", "deplosive",
                                      "dehum", "dereverb", "deess", "declip"};
  // With one section switch cleared the others stay on, which is why the limiter is still expected
  // to run in the cleanup_on and shape_on cases.
  const Case cases[] = {
      {"cleanup_on", kCleanupOn, repairs},
      {"shape_on", kShapeOn, {"timbre", "eq", "lowCut", "highCut"}},
      {"wind_on", kWindOn, {"wind"}},
      {"declick_on", kDeclickOn, {"declick"}},
      {"debreath_on", kDebreathOn, {"debreath"}},
      {"deplosive_on", kDeplosiveOn, {"deplosive"}},
      {"dehum_on", kDehumOn, {"dehum"}},
      {"dereverb_on", kDereverbOn, {"dereverb"}},
      {"deess_on", kDeessOn, {"deess"}},
      {"declip_on", kDeclipOn, {"declip"}},
      {"timbre_on", kTimbreOn, {"timbre"}},
      {"low_cut_on", kLowCutOn, {"lowCut"}},
      {"high_cut_on", kHighCutOn, {"highCut"}},
      {"leveler_on", kLevelerOn, {"leveler"}},
      {"limit_on", kLimitOn, {"limiter"}},
  };
  auto chain = test::preparedChain(48000.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsSnapshot s = everythingOn();
    setToggle(s, c.offParam, false);
    const Ran r = runBlock(*chain, s);
    // A stage is expected on unless its name is in the case's list. The names must match exactly:
    // a misspelt entry in the list leaves its stage expected on, and the case fails.
    const auto expect = [&](const char* stage) { return !c.expectOff.count(stage); };
    EXPECT_EQ(r.wind, expect("wind"));
    EXPECT_EQ(r.declick, expect("declick"));
    EXPECT_EQ(r.debreath, expect("debreath"));
    EXPECT_EQ(r.deplosive, expect("deplosive"));
    EXPECT_EQ(r.dehum, expect("dehum"));
    EXPECT_EQ(r.dereverb, expect("dereverb"));
    EXPECT_EQ(r.deess, expect("deess"));
    EXPECT_EQ(r.declip, expect("declip"));
    EXPECT_EQ(r.timbre, expect("timbre"));
    EXPECT_EQ(r.eq, expect("eq"));
    EXPECT_EQ(r.lowCut, expect("lowCut"));
    EXPECT_EQ(r.highCut, expect("highCut"));
    EXPECT_EQ(r.leveler, expect("leveler"));
    EXPECT_EQ(r.limiter, expect("limiter"));
  }
}

// The limiter's own switch stays on throughout, so only the four section switches decide the
// result.
TEST(ListenRouting, LimiterRunsOnlyWhenSomeSectionIsOn) {
  auto chain = test::preparedChain(48000.0);
  SettingsSnapshot s = everythingOn();
  for (int p : {kLevelerOn, kShapeOn, kCleanupOn, kFxOn}) setToggle(s, p, false);
  EXPECT_FALSE(runBlock(*chain, s).limiter);
  for (int p : {kLevelerOn, kShapeOn, kCleanupOn, kFxOn}) {
    // A fresh copy for each section, so that exactly one is on at a time and each proves enough by
    // itself.
    SettingsSnapshot one = s;
    setToggle(one, p, true);
    EXPECT_TRUE(runBlock(*chain, one).limiter) << "section " << p;
  }
}

TEST(ListenRouting, StagesReceiveTheirPercentagesAsFractions) {
  auto chain = test::preparedChain(48000.0);
  const SettingsSnapshot s = everythingOn();
  // The returned flags are not needed; the run is there to fill the probes read below.
  runBlock(*chain, s);
  EXPECT_FLOAT_EQ(chain->wind().probe().lastValue, 0.1f);
  EXPECT_FLOAT_EQ(chain->declick().probe().lastValue, 0.2f);
  EXPECT_FLOAT_EQ(chain->debreath().probe().lastValue, 0.3f);
  EXPECT_FLOAT_EQ(chain->deplosive().probe().lastValue, 0.4f);
  EXPECT_FLOAT_EQ(chain->dehum().probe().lastValue, 0.5f);
  EXPECT_FLOAT_EQ(chain->dereverb().probe().lastValue, 0.6f);
  EXPECT_FLOAT_EQ(chain->deess().probe().lastValue, 0.7f);
  EXPECT_FLOAT_EQ(chain->declip().probe().lastValue, 0.8f);
  EXPECT_FLOAT_EQ(chain->timbre().probe().lastValue, 0.5f);  // timbre takes its raw value
}

// All three gains are non-zero, so the 0 dB in the middle band can only come from its switch. The
// EQ stage itself keeps running with the other two bands.
TEST(ListenRouting, EqBandGainIsZeroWhenItsSwitchIsOff) {
  auto chain = test::preparedChain(48000.0);
  SettingsSnapshot s = everythingOn();
  s.values[kEqLow] = 3.0f;
  s.values[kEqMid] = -4.0f;
  s.values[kEqHigh] = 5.0f;
  setToggle(s, kEqMidOn, false);
  runBlock(*chain, s);
  EXPECT_FLOAT_EQ(chain->eq().lastGainsDb()[0], 3.0f);
  EXPECT_FLOAT_EQ(chain->eq().lastGainsDb()[1], 0.0f);
  EXPECT_FLOAT_EQ(chain->eq().lastGainsDb()[2], 5.0f);
}

// With effects on, the limiter gets the lower of the set ceiling and -1 dB: 0 becomes -1, while -6
// stays -6. With effects off the setting passes through unchanged, even at 0.
TEST(ListenRouting, EffectsCapTheLimiterCeilingAtMinusOneDb) {
  struct Case {
    float ceiling;
    bool fxOn;
    float expected;
  };
  const Case cases[] = {
      {0.0f, false, 0.0f}, {0.0f, true, -1.0f}, {-1.0f, true, -1.0f},
      {-6.0f, true, -6.0f}, {-6.0f, false, -6.0f},
  };
  auto chain = test::preparedChain(48000.0);
  for (const Case& c : cases) {
    SettingsSnapshot s = everythingOn();
    s.values[kLimitCeiling] = c.ceiling;
    setToggle(s, kFxOn, c.fxOn);
    runBlock(*chain, s);
    EXPECT_FLOAT_EQ(chain->dynamics().limiter().probe().lastValue, c.expected)
        << "ceiling " << c.ceiling << " fx_on " << c.fxOn;
  }
}

}  // namespace
}  // namespace sorvex
