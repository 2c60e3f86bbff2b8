#include "plugin/param_mirror.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/os/alloc_counter.h"

namespace sorvex {
namespace {

// A toggle is given as 0 or 1 in the same form, so one list can mix both kinds.
struct Setting {
  int param;
  double value;
};

// The plug-in's parameters and selectors as the audio thread sees them, and the mirror.
class Shell : public ParamMirrorTarget {
 public:
  // Starts from the defaults of the parameter table, so a test states only what differs from them.
  Shell() {
    for (int i = 0; i < kParamCount; ++i) params[i].store(kParamTable[i].defaultValue);
  }
  void set(int p, double v) { params[p].store(v); }
  void set(const std::vector<Setting>& settings) {
    for (const Setting& s : settings) set(s.param, s.value);
  }
  // Runs one audio block. The mirror remembers the host values of this call for the next one, and
  // lastDemusic is brought up to date as well, so calling it twice is not the same as calling it
  // once.
  SettingsSnapshot block() { return mirror.processBlock(AtomicParamValues(params), listen, fx, lastDemusic); }

  // UI side: OnIdle's writes land in the same parameters.
  double paramValue(int index) const noexcept override { return params[index].load(); }
  // Keeps a log beside the store: writing a value that a parameter already has would leave no
  // trace in params alone.
  void storeLinkedValue(int index, double value) override {
    params[index].store(value);
    writes.push_back({index, value});
  }

  std::array<std::atomic<double>, kParamCount> params;
  std::atomic<int32_t> listen{kListenOff};
  std::atomic<int32_t> fx{kFxListenOff};
  ParamMirror mirror;
  float lastDemusic = 0.0f;
  std::vector<Setting> writes;
};

// Lets one table hold both kinds of setting. Indices below kContinuousCount are continuous; the
// others are read as toggles, so pass nothing else.
float settingOf(const SettingsSnapshot& s, int p) {
  return p < kContinuousCount ? s.value(p) : (s.toggle(p) ? 1.0f : 0.0f);
}

// --- M and T ---------------------------------------------------------------------------------

TEST(BoostCurves, ThresholdAndMakeupFollowTheBoost) {
  struct Case {
    float boost, threshold, makeup;
  };
  // The two curves level off at different places. The threshold reaches -48 by boost 64 and stays
  // there, while the makeup still climbs from 38.8 to 41.0 at boost 100. Inputs outside 0 to 100
  // give the result of the nearer end.
  const Case cases[] = {
      {-10.0f, -6.0f, 0.616446f},     // below the range: as boost 0
      {0.0f, -6.0f, 0.616446f},       // inside the knee
      {0.1f, -7.707630f, 1.531593f},  // above the knee
      {5.0f, -18.074767f, 10.346169f},
      {25.0f, -33.0f, 23.987982f},
      {50.0f, -44.183766f, 34.812937f},
      {64.0f, -48.0f, 38.836016f},  // threshold floor
      {100.0f, -48.0f, 41.003432f},
      {150.0f, -48.0f, 41.003432f},  // above the range: as boost 100
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(thresholdForBoost(c.boost), c.threshold, 1e-4f) << c.boost;
    EXPECT_NEAR(makeupForBoost(c.boost), c.makeup, 1e-4f) << c.boost;
  }
}

// --- snapshot --------------------------------------------------------------------------------

TEST(SnapshotSettings, RoundsContinuousValuesToTheirStepsHalvesAwayFromZero) {
  struct Case {
    int param;
    double value;
    float expected;
  };
  // The step depends on the parameter: 0.1 for boost, 0.01 for timbre, 1 for release. Halves move
  // away from zero on both sides, so 12.35 becomes 12.4 and -12.35 becomes -12.4.
  const Case cases[] = {
      {kBoost, 12.34, 12.3f},        {kBoost, 12.35, 12.4f},  // decimal half, not exact in binary
      {kBoost, 0.15, 0.2f},          {kBoost, 0.1499999, 0.1f},
      {kBoost, 99.96, 100.0f},       {kBoost, 0.04, 0.0f},
      {kTone, -12.35, -12.4f},       {kTone, -0.04, 0.0f},
      {kTimbre, -0.125, -0.13f},     {kTimbre, 0.004999, 0.0f},
      {kTimbre, 0.333, 0.33f},       {kThreshold, -6.05, -6.1f},
      {kRelease, 180.5, 181.0f},     {kRelease, 180.49, 180.0f},
      {kGateThreshold, -54.5, -55.0f}, {kHighCutHz, 12000.4, 12000.0f},
      {kAttack, 0.149, 0.1f},        {kFxDelayTone, 41.95, 42.0f},
  };
  for (const Case& c : cases) {
    Shell shell;
    shell.set(c.param, c.value);
    const SettingsSnapshot s = snapshotSettings(AtomicParamValues(shell.params), shell.listen, shell.fx);
    EXPECT_FLOAT_EQ(s.value(c.param), c.expected) << kParamTable[c.param].id << " " << c.value;
    // A small negative input such as -0.04 can round to -0.0, which the comparison above accepts
    // as equal to 0. The sign bit has to be looked at separately.
    EXPECT_FALSE(std::signbit(s.value(c.param)) && s.value(c.param) == 0.0f) << "negative zero";
  }
}

TEST(SnapshotSettings, TogglesBypassDemusicAndSelectors) {
  struct Case {
    double value;
    bool on;
  };
  // A toggle is on from 0.5 upwards, with no rounding in between: 0.49999 is still off.
  const Case cases[] = {{0.0, false}, {0.4, false}, {0.49999, false}, {0.5, true}, {1.0, true}};
  for (const Case& c : cases) {
    Shell shell;
    shell.set(kLevelerOn, c.value);
    shell.set(kFxDelayOn, c.value);
    shell.set(kBypass, c.value);
    const SettingsSnapshot s = snapshotSettings(AtomicParamValues(shell.params), shell.listen, shell.fx);
    // Read by raw position to pin down the order of the array: kLevelerOn comes first and
    // kFxDelayOn sits at index 31.
    EXPECT_EQ(s.toggles[0], c.on) << c.value;
    EXPECT_EQ(s.toggles[31], c.on) << c.value;
    EXPECT_EQ(s.bypass, c.on) << c.value;
  }

  Shell shell;
  shell.set(kDemusic, 33.337);
  shell.listen = kListenDemusic;
  shell.fx = kFxListenDelay;
  const SettingsSnapshot s = snapshotSettings(AtomicParamValues(shell.params), shell.listen, shell.fx);
  EXPECT_FLOAT_EQ(s.demusic, 33.337f);  // never rounded
  EXPECT_EQ(s.listenStage, kListenDemusic);
  EXPECT_EQ(s.fxListen, kFxListenDelay);
  // Parameters this test never set must come through with their defaults.
  EXPECT_FLOAT_EQ(s.value(kHighCutHz), 12000.0f);
  EXPECT_TRUE(s.toggle(kLimitOn));
  EXPECT_FALSE(s.toggle(kGateOn));
}

// --- host-change rules -----------------------------------------------------------------------

struct RuleCase {
  const char* name;
  std::vector<Setting> before;  // host values of the first block after a prepare
  std::vector<Setting> change;  // what the host changes for the second block
  std::vector<Setting> expect;  // effective settings of the second block (toggles as 0/1)
};

// Threshold and makeup that the curves give for boost 50, the same numbers as in the curve table
// above. A change to the curves has to be made in both places.
const float kT50 = -44.183766f;
const float kM50 = 34.812937f;

// An empty before list means the defaults, with auto gain on. Tone moves the EQ bands by 0.06 per
// unit, so 50 gives 3 and 100 gives 6; without scoop the low band goes the opposite way. Lowering
// boost to 0 without auto gain leaves the leveler on if makeup is still above 0, as with 3. When a
// section switch such as kCleanupOn is turned off in the same block, the host wins, but a module's
// own toggle such as kDehumOn loses to its amount.
const RuleCase kRuleCases[] = {
    {"boost with auto gain", {}, {{kBoost, 50}},
     {{kBoost, 50}, {kThreshold, kT50}, {kMakeup, kM50}, {kLevelerOn, 1}}},
    {"boost without auto gain", {{kAutoGain, 0}}, {{kBoost, 50}},
     {{kThreshold, kT50}, {kMakeup, 0}, {kLevelerOn, 1}}},
    {"boost to 0 without auto gain, makeup set", {{kAutoGain, 0}, {kBoost, 50}, {kMakeup, 3}, {kLevelerOn, 1}},
     {{kBoost, 0}}, {{kThreshold, -6}, {kMakeup, 3}, {kLevelerOn, 1}}},
    {"boost to 0 without auto gain, no makeup", {{kAutoGain, 0}, {kBoost, 50}, {kLevelerOn, 1}},
     {{kBoost, 0}}, {{kThreshold, -6}, {kLevelerOn, 0}}},
    {"boost to 0 with auto gain", {{kBoost, 50}, {kMakeup, 10}, {kLevelerOn, 1}}, {{kBoost, 0}},
     {{kThreshold, -6}, {kMakeup, 0.616446f}, {kLevelerOn, 0}}},
    {"auto gain switched on", {{kAutoGain, 0}, {kBoost, 25}, {kMakeup, 5}}, {{kAutoGain, 1}},
     {{kMakeup, 23.987982f}, {kThreshold, -6}, {kLevelerOn, 0}}},
    {"auto gain switched off", {{kBoost, 25}, {kMakeup, 5}}, {{kAutoGain, 0}}, {{kMakeup, 5}}},
    {"punch on", {{kAttack, 50}, {kRelease, 500}}, {{kPunch, 1}}, {{kAttack, 25}, {kRelease, 70}}},
    {"punch off", {{kPunch, 1}, {kAttack, 50}, {kRelease, 500}}, {{kPunch, 0}},
     {{kAttack, 8}, {kRelease, 180}}},
    {"tone without scoop leaves the band toggles",
     {{kEqLowOn, 0}, {kEqMidOn, 0}, {kEqHighOn, 0}, {kEqMid, 4}}, {{kTone, 50}},
     {{kEqLow, -3}, {kEqMid, 0}, {kEqHigh, 3}, {kShapeOn, 1}, {kEqLowOn, 0}, {kEqMidOn, 0}, {kEqHighOn, 0}}},
    {"tone with scoop", {{kScoopOn, 1}}, {{kTone, 50}},
     {{kEqLow, 3}, {kEqMid, -3}, {kEqHigh, 3}, {kShapeOn, 1}}},
    {"tone clamps at 100", {{kScoopOn, 1}}, {{kTone, 100}}, {{kEqLow, 6}, {kEqMid, -6}, {kEqHigh, 6}}},
    {"scoop switched on with tone below 0", {{kTone, -50}, {kEqMid, 4}}, {{kScoopOn, 1}},
     {{kEqLow, -3}, {kEqMid, 0}, {kEqHigh, -3}, {kShapeOn, 1}}},
    {"makeup raised", {}, {{kMakeup, 2}}, {{kMakeup, 2}, {kLevelerOn, 1}}},
    {"makeup lowered to 0", {{kMakeup, 3}}, {{kMakeup, 0}}, {{kMakeup, 0}, {kLevelerOn, 0}}},
    {"timbre", {{kTimbreOn, 0}}, {{kTimbre, -0.2}}, {{kTimbre, -0.2f}, {kShapeOn, 1}, {kTimbreOn, 1}}},
    {"timbre back to 0", {{kTimbreOn, 0}, {kTimbre, 0.5}}, {{kTimbre, 0}}, {{kShapeOn, 1}, {kTimbreOn, 1}}},
    {"clear voice", {}, {{kClearVoice, 30}}, {{kCleanupOn, 1}, {kClearVoiceOn, 1}}},
    {"dereverb", {}, {{kDereverb, 30}}, {{kCleanupOn, 1}, {kDereverbOn, 1}}},
    {"deess", {}, {{kDeess, 30}}, {{kCleanupOn, 1}, {kDeessOn, 1}}},
    {"declip", {}, {{kDeclip, 30}}, {{kCleanupOn, 1}, {kDeclipOn, 1}}},
    {"dehum", {}, {{kDehum, 30}}, {{kCleanupOn, 1}, {kDehumOn, 1}}},
    {"declick", {}, {{kDeclick, 30}}, {{kCleanupOn, 1}, {kDeclickOn, 1}}},
    {"wind", {}, {{kWind, 30}}, {{kCleanupOn, 1}, {kWindOn, 1}}},
    {"dehum lowered to 0", {{kDehum, 30}}, {{kDehum, 0}}, {{kCleanupOn, 0}, {kDehumOn, 0}}},
    {"debreath raised", {}, {{kDebreath, 20}}, {{kDebreathOn, 1}, {kCleanupOn, 1}}},
    {"debreath lowered to 0", {{kDebreath, 20}, {kDebreathOn, 1}, {kCleanupOn, 1}}, {{kDebreath, 0}},
     {{kDebreathOn, 0}, {kCleanupOn, 1}}},
    {"deplosive", {}, {{kDeplosive, 20}}, {{kDeplosiveOn, 1}, {kCleanupOn, 1}}},
    {"eq low", {{kEqLowOn, 0}}, {{kEqLow, 3}}, {{kEqLow, 3}, {kShapeOn, 1}, {kEqLowOn, 1}}},
    {"eq mid", {{kEqMidOn, 0}}, {{kEqMid, -3}}, {{kShapeOn, 1}, {kEqMidOn, 1}}},
    {"eq high", {{kEqHighOn, 0}}, {{kEqHigh, 3}}, {{kShapeOn, 1}, {kEqHighOn, 1}}},
    {"plain values are copied", {}, {{kRatio, 10}, {kGateOn, 1}}, {{kRatio, 10}, {kGateOn, 1}}},
    // Conflicts inside one block.
    {"boost and threshold together: the boost rule wins", {}, {{kBoost, 50}, {kThreshold, -20}},
     {{kThreshold, kT50}}},
    {"leveler_on off while boost rises stays off", {{kLevelerOn, 1}}, {{kBoost, 50}, {kLevelerOn, 0}},
     {{kLevelerOn, 0}, {kThreshold, kT50}}},
    {"shape_on off while tone moves stays off", {{kShapeOn, 1}}, {{kTone, 50}, {kShapeOn, 0}},
     {{kShapeOn, 0}, {kEqHigh, 3}}},
    {"cleanup_on off while dehum rises stays off", {{kCleanupOn, 1}}, {{kDehum, 30}, {kCleanupOn, 0}},
     {{kCleanupOn, 0}, {kDehumOn, 1}}},
    {"module toggle off while its amount rises: the rule wins", {{kDehumOn, 1}},
     {{kDehum, 30}, {kDehumOn, 0}},
     {{kDehumOn, 1}}},
};

TEST(HostRules, EachRuleOnASecondBlock) {
  for (const RuleCase& c : kRuleCases) {
    Shell shell;
    shell.set(c.before);
    // This block is needed although its result is ignored: it takes in the before values without
    // rules. Had the change arrived in the first block, it would simply have been copied.
    shell.block();
    shell.set(c.change);
    const SettingsSnapshot s = shell.block();
    for (const Setting& e : c.expect)
      EXPECT_NEAR(settingOf(s, e.param), e.value, 1e-4) << c.name << ": " << kParamTable[e.param].id;
  }
}

TEST(HostRules, FirstBlockAfterPrepareCopiesHostValuesWithoutRules) {
  Shell shell;
  // These values would fire several rules if they arrived on a later block.
  shell.set({{kBoost, 50}, {kDehum, 30}, {kTone, 40}, {kDemusic, 20}});
  SettingsSnapshot s = shell.block();
  EXPECT_FLOAT_EQ(s.value(kBoost), 50.0f);
  EXPECT_FLOAT_EQ(s.value(kThreshold), -6.0f);  // where the host left it
  EXPECT_FLOAT_EQ(s.value(kMakeup), 0.0f);
  EXPECT_FLOAT_EQ(s.value(kEqLow), 0.0f);
  EXPECT_FALSE(s.toggle(kLevelerOn));
  EXPECT_FALSE(s.toggle(kCleanupOn));  // neither dehum nor De-music switch it on
  EXPECT_FALSE(s.toggle(kDehumOn));
  EXPECT_FALSE(shell.mirror.fullResync.load());

  // Unchanged values fire nothing on the next block; a change does.
  s = shell.block();
  EXPECT_FLOAT_EQ(s.value(kThreshold), -6.0f);
  // Boost goes from 50 to 60, so the rule fires now, and the threshold that had stayed at -6
  // follows the curve.
  shell.set(kBoost, 60);
  s = shell.block();
  EXPECT_FLOAT_EQ(s.value(kThreshold), thresholdForBoost(60.0f));

  // A later prepare: the effective values go back to the host's, and nothing is mirrored until
  // the next block has published.
  shell.set(kBoost, 10);
  // Clears the publication flag as well. The values published for boost 60 are out of date from
  // here on, and mirroring them would write an old threshold into the parameters.
  shell.mirror.requestFullResync();
  EXPECT_FALSE(shell.mirror.publicationFlag.load());
  EXPECT_EQ(shell.mirror.mirrorLinkedValues(shell), 0);
  s = shell.block();
  // The threshold parameter itself was never written, since no mirroring took place, so the resync
  // finds -6 there. The change of boost to 10 fires nothing, as this counts as a first block
  // again.
  EXPECT_FLOAT_EQ(s.value(kThreshold), -6.0f);
  EXPECT_TRUE(shell.mirror.publicationFlag.load());
}

TEST(HostRules, EffectiveValuesStayUntilTheHostMovesThem) {
  Shell shell;
  shell.block();
  shell.set(kBoost, 50);
  shell.block();
  // The host's threshold is still -6, which differs from the effective value but not from the
  // previous host value. Only a change on the host side counts, so the linked value stays.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(shell.block().value(kThreshold), kT50, 1e-4);
  shell.set(kThreshold, -20);
  EXPECT_FLOAT_EQ(shell.block().value(kThreshold), -20.0f);
  EXPECT_FLOAT_EQ(shell.block().value(kThreshold), -20.0f);
}

TEST(HostRules, DemusicSwitchesCleanupOnWhenItChanges) {
  struct Step {
    std::vector<Setting> change;
    bool cleanup;
  };
  // The steps build on each other: a change is compared with the host values of the step before.
  // That is why the switch is first set to 1 in a step of its own; going to 0 is only a change if
  // the host value was 1, even when the effective toggle is already on.
  const Step steps[] = {
      {{{kDemusic, 20}}, false},  // first block after a prepare
      {{}, false},                // unchanged
      {{{kDemusic, 30}}, true},
      {{{kCleanupOn, 1}}, true},
      {{{kCleanupOn, 0}}, false},                  // the host switches it off
      {{}, false},
      {{{kCleanupOn, 1}}, true},
      {{{kCleanupOn, 0}, {kDemusic, 40}}, true},   // the De-music rule comes after the switch
      {{{kDemusic, 0}}, true},                     // back to 0 fires nothing
      {{{kCleanupOn, 1}}, true},
      {{{kCleanupOn, 0}}, false},
      {{{kDemusic, 0.01}}, true},                  // unrounded: any amount above 0
  };
  Shell shell;
  int index = 0;
  for (const Step& step : steps) {
    shell.set(step.change);
    const SettingsSnapshot s = shell.block();
    EXPECT_EQ(s.toggle(kCleanupOn), step.cleanup) << "step " << index;
    // The remembered amount must follow on each block, including the first one and those where no
    // rule fires; a stale one would make the next block see a change that did not happen.
    EXPECT_FLOAT_EQ(shell.lastDemusic, s.demusic) << "step " << index;
    ++index;
  }
}

TEST(HostRules, PublishesHostAndEffectiveValuesAndKeepsTheRest) {
  Shell shell;
  shell.block();
  shell.set({{kBoost, 50}, {kBypass, 1}, {kDemusic, 12.345}});
  shell.listen = kListenTone;
  shell.fx = kFxListenReverb;
  const SettingsSnapshot s = shell.block();
  const ParamMirror& m = shell.mirror;
  EXPECT_TRUE(m.publicationFlag.load());
  for (int i = 0; i < kContinuousCount; ++i) {
    // What is published, what the mirror keeps for the next block and what the caller gets back
    // must be the same numbers.
    EXPECT_EQ(m.publishedEffectiveValues[i].load(), s.values[i]) << i;
    EXPECT_EQ(m.effectiveValues[i], s.values[i]) << i;
    // The host values kept for the next comparison are also the ones published, so the idle side
    // judges movement by the same values as the audio side.
    EXPECT_EQ(m.previousHostValues[i], m.publishedHostValues[i].load()) << i;
  }
  for (int j = 0; j < kToggleCount; ++j) {
    EXPECT_EQ(m.publishedEffectiveToggles[j].load(), s.toggles[j]) << j;
    EXPECT_EQ(m.previousHostToggles[j], m.publishedHostToggles[j].load()) << j;
  }
  // The host side still says -6 and off while the effective side has the linked values. This
  // difference is what mirrorLinkedValues() acts on.
  EXPECT_FLOAT_EQ(m.publishedHostValues[kThreshold].load(), -6.0f);
  EXPECT_NEAR(m.publishedEffectiveValues[kThreshold].load(), kT50, 1e-4);
  EXPECT_FALSE(m.publishedHostToggles[toggleIndex(kLevelerOn)].load());
  EXPECT_TRUE(m.publishedEffectiveToggles[toggleIndex(kLevelerOn)].load());
  // Bypass, De-music and the two selectors reach the snapshot as set, while rules fire around
  // them.
  EXPECT_TRUE(s.bypass);
  EXPECT_FLOAT_EQ(s.demusic, 12.345f);
  EXPECT_EQ(s.listenStage, kListenTone);
  EXPECT_EQ(s.fxListen, kFxListenReverb);
}

TEST(HostRules, BlocksAllocateNothing) {
  Shell shell;
  shell.block();
  // Built before the counter starts, since the vectors allocate. Together the three sets touch
  // most rules in both directions, and the resync after them covers the copying path too.
  const std::vector<Setting> changes[] = {
      {{kBoost, 50}, {kTone, 30}, {kPunch, 1}, {kTimbre, 0.3}, {kDehum, 10}, {kDebreath, 5},
       {kDeplosive, 5}, {kEqMid, 2}, {kDemusic, 10}, {kLevelerOn, 1}},
      {{kBoost, 0}, {kAutoGain, 0}, {kScoopOn, 1}, {kMakeup, 4}, {kDebreath, 0}, {kClearVoice, 20}},
      {{kAutoGain, 1}, {kPunch, 0}, {kShapeOn, 1}, {kCleanupOn, 1}},
  };
  std::size_t allocations = 1;
  {
    test::AllocationCounter counter;
    for (const auto& change : changes) {
      for (const Setting& s : change) shell.set(s.param, s.value);
      shell.block();
    }
    shell.mirror.requestFullResync();
    shell.block();
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
}

// --- OnIdle mirroring ------------------------------------------------------------------------

TEST(MirrorLinkedValues, WritesTheLinkedValuesIntoTheParameters) {
  Shell shell;
  EXPECT_EQ(shell.mirror.mirrorLinkedValues(shell), 0);  // nothing published yet
  shell.block();
  EXPECT_EQ(shell.mirror.mirrorLinkedValues(shell), 0);  // nothing linked
  shell.set(kBoost, 50);
  shell.block();

  EXPECT_EQ(shell.mirror.mirrorLinkedValues(shell), 3);
  EXPECT_NEAR(shell.params[kThreshold].load(), kT50, 1e-4);
  EXPECT_NEAR(shell.params[kMakeup].load(), kM50, 1e-4);
  EXPECT_EQ(shell.params[kLevelerOn].load(), 1.0);
  EXPECT_EQ(shell.params[kBoost].load(), 50.0);

  // Until the next block publishes, the parameters no longer match the published host values.
  shell.writes.clear();
  EXPECT_EQ(shell.mirror.mirrorLinkedValues(shell), 0);
  shell.block();
  EXPECT_EQ(shell.mirror.mirrorLinkedValues(shell), 0);
  // The mirrored threshold comes back from the parameter as -44.2: that is no host change, and
  // the effective value keeps its precision.
  EXPECT_FLOAT_EQ(shell.block().value(kThreshold), thresholdForBoost(50.0f));
  EXPECT_TRUE(shell.writes.empty());
}

TEST(MirrorLinkedValues, SkipsParametersTheHostMovedMeanwhile) {
  Shell shell;
  shell.set(kThreshold, -6.04);  // between steps: the snapshot saw -6.0
  shell.block();
  shell.set(kBoost, 50);
  shell.block();
  shell.set(kMakeup, 7);       // host automation arrives before the idle tick
  shell.set(kLevelerOn, 0.7);  // already on as far as toggles go: counts as moved
  // The parameter is rounded the way the snapshot does it before it is compared: -6.04 gives -6.0
  // and counts as unmoved, while makeup 7 against 0, and 0.7 read as on against off, count as
  // moved. One write remains.
  EXPECT_EQ(shell.mirror.mirrorLinkedValues(shell), 1);
  ASSERT_EQ(shell.writes.size(), 1u);
  EXPECT_EQ(shell.writes[0].param, kThreshold);  // unmoved, though not on a step
  EXPECT_EQ(shell.params[kMakeup].load(), 7.0);
  EXPECT_EQ(shell.params[kLevelerOn].load(), 0.7);
}

TEST(MirrorLinkedValues, LeavesAParameterThatAlreadyHoldsTheLinkedValue) {
  // The makeup parameter already holds M(50), between steps: the snapshot sees 34.8 while the
  // boost rule makes the effective value M(50) itself.
  Shell shell;
  shell.set(kMakeup, static_cast<double>(makeupForBoost(50.0f)));
  shell.block();
  shell.set(kBoost, 50);
  shell.block();
  for (int tick = 0; tick < 3; ++tick) {
    // Cleared on each tick so that the check after the loop sees the last tick alone. The first
    // tick may still write the threshold and the leveler switch; by the last one nothing may be
    // left to write.
    shell.writes.clear();
    shell.mirror.mirrorLinkedValues(shell);
    for (const Setting& w : shell.writes) EXPECT_NE(w.param, kMakeup) << "tick " << tick;
    shell.block();
  }
  EXPECT_TRUE(shell.writes.empty());
  // Compared exactly: the effective makeup must not fall back to the rounded 34.8 the snapshot
  // sees.
  EXPECT_EQ(shell.block().value(kMakeup), makeupForBoost(50.0f));
}

TEST(MirrorLinkedValues, ClampsToTheParameterRange) {
  Shell shell;
  ParamMirror& m = shell.mirror;
  // Fills the published arrays by hand, without running a block, because these amounts lie outside
  // what a parameter accepts. The host values must match the parameters, or the writes would be
  // skipped as moved. Boost is equal on both sides and must add nothing to the count.
  m.publishedHostValues[kMakeup] = 0.0f;
  m.publishedEffectiveValues[kMakeup] = 50.0f;
  m.publishedHostValues[kThreshold] = -6.0f;
  m.publishedEffectiveValues[kThreshold] = -70.0f;
  m.publishedHostValues[kBoost] = 0.0f;
  m.publishedEffectiveValues[kBoost] = 0.0f;
  m.publishedHostToggles[toggleIndex(kGateOn)] = false;
  m.publishedEffectiveToggles[toggleIndex(kGateOn)] = true;
  m.publicationFlag = true;
  // Reads as off, in line with the published host toggle, so it counts as unmoved and is set to a
  // full 1.0.
  shell.set(kGateOn, 0.3);
  EXPECT_EQ(m.mirrorLinkedValues(shell), 3);
  // The limits are 42 for makeup and -60 for the threshold, so 50 and -70 end up there.
  EXPECT_EQ(shell.params[kMakeup].load(), 42.0);
  EXPECT_EQ(shell.params[kThreshold].load(), -60.0);
  EXPECT_EQ(shell.params[kGateOn].load(), 1.0);
}

// --- the mirror's writes coming back --------------------------------------------------------

// The UI thread's idle tick mirrors the linked values whenever it gets to run: the blocks that
// follow must come out the same whether it ran early, late or not at all.
struct TickCase {
  const char* name;
  std::vector<Setting> before;  // host values of the first block after a prepare
  std::vector<Setting> change;  // host change with block 1
  std::vector<Setting> later;   // host change with block 6, together with a late tick's writes
};

const TickCase kTickCases[] = {
    {"boost with auto gain", {}, {{kBoost, 40}}, {}},
    {"boost with auto gain, later back to 0", {}, {{kBoost, 40}}, {{kBoost, 0}}},
    {"boost without auto gain", {{kAutoGain, 0}, {kMakeup, 2}}, {{kBoost, 40}}, {}},
    {"boost without auto gain, later back to 0", {{kAutoGain, 0}}, {{kBoost, 40}}, {{kBoost, 0}}},
    {"auto gain switched on", {{kAutoGain, 0}, {kBoost, 25}}, {{kAutoGain, 1}}, {}},
    {"tone without scoop", {{kEqLowOn, 0}, {kEqMidOn, 0}, {kEqHighOn, 0}}, {{kTone, 50}}, {}},
    {"tone with scoop, between steps", {{kScoopOn, 1}, {kEqLowOn, 0}, {kEqMidOn, 0}, {kEqHighOn, 0}},
     {{kTone, 33.3}}, {}},
    {"tone, later scoop on", {{kEqLowOn, 0}, {kEqMidOn, 0}, {kEqHighOn, 0}, {kShapeOn, 0}},
     {{kTone, -41.7}}, {{kScoopOn, 1}}},
    {"punch on", {{kAttack, 50}, {kRelease, 500}}, {{kPunch, 1}}, {}},
    {"punch on, later off", {{kAttack, 50}, {kRelease, 500}}, {{kPunch, 1}}, {{kPunch, 0}}},
};

constexpr int kTickBlocks = 10;
constexpr int kNoTick = -1;

// The effective settings of blocks 0-9, with one idle tick after block `tick`; `written` says
// how many parameters that tick stored.
std::vector<SettingsSnapshot> blocksWithTick(const TickCase& c, int tick, int& written) {
  Shell shell;
  shell.set(c.before);
  std::vector<SettingsSnapshot> blocks;
  for (int k = 0; k < kTickBlocks; ++k) {
    if (k == 1) shell.set(c.change);
    if (k == 6) shell.set(c.later);
    blocks.push_back(shell.block());
    if (k == tick) written = shell.mirror.mirrorLinkedValues(shell);
  }
  return blocks;
}

TEST(MirrorEcho, BlocksDoNotDependOnWhenTheIdleTickRan) {
  for (const TickCase& c : kTickCases) {
    int unused = 0;
    const std::vector<SettingsSnapshot> untouched = blocksWithTick(c, kNoTick, unused);
    for (int tick : {1, 5}) {
      int written = 0;
      const std::vector<SettingsSnapshot> blocks = blocksWithTick(c, tick, written);
      EXPECT_GT(written, 0) << c.name << ", tick after block " << tick << ": nothing mirrored";
      // The first block that differs tells the story; the ones after it only repeat it.
      bool same = true;
      for (int k = 0; k < kTickBlocks && same; ++k) {
        for (int p = 0; p < kFirstToggle + kToggleCount; ++p) {
          const float expected = settingOf(untouched[k], p);
          if (settingOf(blocks[k], p) == expected) continue;
          ADD_FAILURE() << c.name << ", tick after block " << tick << ", block " << k << ": "
                        << kParamTable[p].id << " is " << settingOf(blocks[k], p) << ", "
                        << expected << " without the tick";
          same = false;
        }
      }
    }
  }
}

// The audio thread runs blocks while the UI thread mirrors into the same parameters.
TEST(MirrorLinkedValues, RunsBesideTheAudioThread) {
  Shell shell;
  std::atomic<bool> done{false};
  std::atomic<bool> uiStarted{false};
  std::thread audio([&] {
    // Under load the audio thread could run all its blocks before the UI loop starts once:
    // begin only when the UI is mirroring, so the two really run side by side.
    while (!uiStarted.load()) std::this_thread::yield();
    for (int k = 0; k < 3000; ++k) {
      shell.params[kBoost].store(static_cast<double>(k % 100));
      shell.params[kTone].store(static_cast<double>(k % 50));
      shell.mirror.processBlock(AtomicParamValues(shell.params), shell.listen, shell.fx, shell.lastDemusic);
    }
    done = true;
  });
  struct UiTarget final : ParamMirrorTarget {
    std::array<std::atomic<double>, kParamCount>* params;
    double paramValue(int i) const noexcept override { return (*params)[i].load(); }
    void storeLinkedValue(int i, double v) override { (*params)[i].store(v); }
  } ui;
  ui.params = &shell.params;
  int ticks = 0;
  uiStarted = true;
  do ticks += shell.mirror.mirrorLinkedValues(ui) >= 0;
  while (!done);
  audio.join();
  EXPECT_GT(ticks, 0);

  // Once the host stops, a few block and idle rounds bring the parameters to the effective
  // values (a mirrored value can itself trigger a rule on the next block).
  int rounds = 0;
  for (shell.block(); shell.mirror.mirrorLinkedValues(ui) > 0 && rounds < 5; shell.block()) ++rounds;
  EXPECT_LT(rounds, 5);
  const SettingsSnapshot s = shell.block();
  for (int i = 0; i < kContinuousCount; ++i) {
    const double v = shell.params[i].load();
    EXPECT_TRUE(static_cast<float>(v) == s.values[i] ||
                static_cast<float>(roundToStep(v, kParamTable[i].step)) == s.values[i])
        << i << ": parameter " << v << ", effective " << s.values[i];
  }
  for (int j = 0; j < kToggleCount; ++j)
    EXPECT_EQ(shell.params[kFirstToggle + j].load() >= 0.5, s.toggles[j]) << j;
}

}  // namespace
}  // namespace sorvex
