// The editor's edits on an instance made in this process, as the host's component handler sees
// them: gestures, the editor-side linked rules, section resets, favourites, the music-file
// dialog, the update-check request and the analysis assistant's suggestion.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "params/param_table.h"
#include "platform/graphics/igraphics.h"
#include "platform/vst3/hosting.h"
#include "plugin/param_mirror.h"
#include "plugin/sorvex_plugin.h"
#include "plugin/update_check.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using Edit = Steinberg::Hosting::ComponentHandler::Edit;

// Built on the first call, so the static initialiser below can already use it whatever the order
// of other statics. The process id gives each running test process its own folder.
const fs::path& testDir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("sorvex-edits-test-" + std::to_string(getpid()));
  return dir;
}

// The bridge's cache lives in a folder of this test, set before any thread starts.
const bool kDataHomeSet = [] {
  // The folder exists before XDG_DATA_HOME names it. The lambda returns true only so that its work
  // can hang on the initialiser of a namespace-scope constant, which runs before main() starts the
  // tests.
  fs::create_directories(testDir());
  setenv("XDG_DATA_HOME", testDir().c_str(), 1);
  return true;
}();

// One instance with a recording component handler; reset() starts a fresh record.
struct Instance {
  // The handler is installed from the start, so even the edits of a test that never calls reset()
  // are recorded.
  Instance() : plugin(makePluginInstance()) { reset(); }
  ~Instance() {
    // The editor is closed and the handler detached while both objects still exist. The handler
    // member is destroyed after this body, so the plug-in must have let go of it by then, and
    // release() comes last because the calls above still need the plug-in.
    plugin->CloseEditor();
    plugin->setComponentHandler(nullptr);
    static_cast<Steinberg::Vst::IAudioProcessor*>(plugin)->release();
  }
  // Gives the tests two spellings: p->x() calls the plug-in, p.x() calls this wrapper. Hence
  // p.reset() clears the record of edits, while p->resetSection() acts on parameters.
  SorvexIntegratedPOC* operator->() const { return plugin; }
  // A missing parameter reads as NaN, which equals nothing and is near nothing, so a comparison
  // with it fails instead of passing on a made-up zero.
  double value(int p) const {
    const iplug::IParam* param = plugin->GetParam(p);
    return param ? param->Value() : std::nan("");
  }
  // Empties the record of edits but leaves the parameter values alone. Tests call it after their
  // setup, so that what they check next comes from the action under test.
  void reset() {
    auto fresh = std::make_unique<Steinberg::Hosting::ComponentHandler>();
    plugin->setComponentHandler(fresh.get());  // releases the old one before it goes
    handler = std::move(fresh);
  }
  std::vector<Edit> edits() const { return handler->edits(); }
  // The parameters of the perform edits, in order.
  std::vector<int> performed() const {
    // Repeated ids are kept: a parameter performed twice appears twice, which the analysis test
    // relies on for kLevelerOn.
    std::vector<int> ids;
    for (const Edit& e : edits())
      if (e.kind == 'p') ids.push_back(static_cast<int>(e.id));
    return ids;
  }

  // A plain pointer to the reference that makePluginInstance() handed over; the destructor gives
  // it back.
  SorvexIntegratedPOC* plugin;
  std::unique_ptr<Steinberg::Hosting::ComponentHandler> handler;
};

// Every perform lies inside an open gesture of its parameter, and every gesture is closed.
::testing::AssertionResult gesturesBalanced(const std::vector<Edit>& edits) {
  // Counts the open gestures per parameter, so gestures of different parameters may nest. In "b26
  // p26 b45 p45 e45 e26" the count of 26 stays at 1 while 45 opens and closes, and both end at 0.
  std::map<int, int> open;
  for (const Edit& e : edits) {
    const int id = static_cast<int>(e.id);
    if (e.kind == 'b') ++open[id];
    if (e.kind == 'p' && open[id] == 0)
      return ::testing::AssertionFailure() << "perform of " << id << " outside a gesture";
    if (e.kind == 'e' && --open[id] < 0)
      return ::testing::AssertionFailure() << "end of " << id << " without a begin";
  }
  // The loop above catches performs and ends without a begin; a begin that never got its end shows
  // up only here, as a count above zero.
  for (const auto& [id, n] : open)
    if (n != 0) return ::testing::AssertionFailure() << "gesture of " << id << " left open";
  return ::testing::AssertionSuccess();
}

TEST(EditorEdits, OneEditIsOneGestureAroundItsLinkedEdits) {
  ASSERT_TRUE(kDataHomeSet);
  Instance p;
  // Raising dehum (26) also switches on cleanup_on (45) and dehum_on (50). Their complete gestures
  // lie between the perform and the end of 26, so the host sees one outer gesture around all
  // three.
  p->setParamFromUI(kDehum, 30.0);
  const std::vector<Edit> edits = p.edits();
  const std::string expected = "b26 p26 b45 p45 e45 b50 p50 e50 e26";
  std::string got;
  for (const Edit& e : edits) {
    if (!got.empty()) got += ' ';
    got += e.kind;
    got += std::to_string(e.id);
  }
  EXPECT_EQ(got, expected);
  // Index 1 is p26 and index 3 is p45 in the expected string. The host receives 30 as 0.3, while
  // the toggle goes out as 1.
  EXPECT_DOUBLE_EQ(edits[1].value, 0.3);  // normalised
  EXPECT_EQ(edits[3].value, 1.0);

  // Stepped parameters are rounded, every value clamped, and the host sees the stored value.
  struct Step {
    // A toggle sent 0.4 is stored as 0 and one sent 0.5 as 1, so the halfway point rounds up.
    // Boost 150 stops at 100 and threshold -70 at -60, whereas timbre 0.123 passes through
    // unrounded.
    int param;
    double sent, stored;
  } steps[] = {{kShapeOn, 0.4, 0.0}, {kShapeOn, 0.5, 1.0}, {kBoost, 150.0, 100.0},
               {kThreshold, -70.0, -60.0}, {kTimbre, 0.123, 0.123}};
  for (const Step& s : steps) {
    p.reset();
    p->setParamFromUI(s.param, s.sent);
    EXPECT_NEAR(p.value(s.param), s.stored, 1e-12) << s.param << " " << s.sent;
    const std::vector<Edit> e = p.edits();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.front().kind, 'b');
    // Entry 1 is the perform that follows the begin. It is compared with the stored parameter, not
    // with the value sent: for boost 150 the host must be told the normalised form of 100.
    EXPECT_NEAR(e[1].value, p->GetParam(s.param)->GetNormalized(), 1e-15);
  }

  // Changes from any other source run no rule.
  p.reset();
  // Set() stores the value without an edit, and the two calls then announce it as coming from the
  // host and from a preset. A rule that ran here would send the host edits in reply to its own
  // change.
  p->GetParam(kWind)->Set(40.0);
  p->OnParamChangeUI(kWind, iplug::kHost);
  p->OnParamChangeUI(kWind, iplug::kPresetRecall);
  EXPECT_TRUE(p.edits().empty());
}

TEST(EditorEdits, LinkedRules) {
  struct Case {
    const char* name;
    // Applied in list order to a new instance. No p.reset() follows, so the comparison of
    // performed edits also depends on Set() recording nothing.
    std::vector<std::pair<int, double>> before;  // set directly, no rule
    int param;
    double value;
    std::vector<int> performed;                  // every perform edit, in order
    std::vector<std::pair<int, double>> after;
  };
  // With auto_gain on, makeup follows boost. This is the makeup that belongs to boost 0, which
  // replaces the 3 set beforehand.
  const float m0 = makeupForBoost(0.0f);
  // Several cases sit in pairs around a condition. A debreath of 0.0 or -0.0 is lifted to 100 when
  // its switch goes on, but 0.1 is kept. Lowering dehum to 0 leaves its switches on. At boost 0
  // the leveler stays on if auto_gain is off and makeup is 3, and goes off if auto_gain resets
  // makeup. With tone at 50 the low, mid and high bands are -3, 0 and 3; switching scoop on makes
  // them 3, -3 and 3.
  const Case cases[] = {
      {"dehum raised", {}, kDehum, 30.0, {kDehum, kCleanupOn, kDehumOn},
       {{kCleanupOn, 1}, {kDehumOn, 1}}},
      {"dehum lowered to 0", {{kDehum, 30}, {kCleanupOn, 1}, {kDehumOn, 1}}, kDehum, 0.0, {kDehum},
       {{kCleanupOn, 1}, {kDehumOn, 1}}},
      {"wind_on with wind at 0", {}, kWindOn, 1.0, {kWindOn, kWind, kCleanupOn},
       {{kWind, 100}, {kCleanupOn, 1}}},
      {"debreath_on with debreath -0.0", {{kDebreath, -0.0}}, kDebreathOn, 1.0,
       {kDebreathOn, kDebreath, kCleanupOn}, {{kDebreath, 100}, {kCleanupOn, 1}}},
      {"debreath_on with debreath 0.0", {{kDebreath, 0.0}}, kDebreathOn, 1.0,
       {kDebreathOn, kDebreath, kCleanupOn}, {{kDebreath, 100}}},
      {"debreath_on with debreath 0.1", {{kDebreath, 0.1}}, kDebreathOn, 1.0,
       {kDebreathOn, kCleanupOn}, {{kDebreath, 0.1}}},
      {"debreath_on switched off", {{kDebreath, 0.0}, {kDebreathOn, 1}}, kDebreathOn, 0.0,
       {kDebreathOn}, {{kDebreath, 0.0}}},
      {"fx_decay with reverb on and fx off", {{kFxReverbOn, 1}}, kFxDecay, 60.0,
       {kFxDecay, kFxOn}, {{kFxOn, 1}}},
      {"fx_time with everything off", {}, kFxTime, 30.0, {kFxTime, kFxDelayOn, kFxOn},
       {{kFxDelayOn, 1}, {kFxOn, 1}, {kFxReverbOn, 0}}},
      {"boost 0, makeup 3, auto_gain off", {{kBoost, 20}, {kMakeup, 3}, {kAutoGain, 0}}, kBoost,
       0.0, {kBoost, kThreshold, kLevelerOn}, {{kLevelerOn, 1}, {kThreshold, -6}, {kMakeup, 3}}},
      {"boost 0, makeup 3, auto_gain on", {{kBoost, 20}, {kMakeup, 3}, {kLevelerOn, 1}}, kBoost,
       0.0, {kBoost, kThreshold, kMakeup, kLevelerOn}, {{kLevelerOn, 0}, {kMakeup, m0}}},
      {"boost 50, auto_gain on", {}, kBoost, 50.0, {kBoost, kThreshold, kMakeup, kLevelerOn},
       {{kThreshold, thresholdForBoost(50.0f)}, {kMakeup, makeupForBoost(50.0f)}, {kLevelerOn, 1}}},
      {"tone from the editor", {{kEqLowOn, 0}, {kEqMidOn, 0}, {kEqHighOn, 0}}, kTone, 50.0,
       {kTone, kEqLow, kEqLowOn, kEqMid, kEqMidOn, kEqHigh, kEqHighOn, kShapeOn},
       {{kEqLow, -3}, {kEqMid, 0}, {kEqHigh, 3}, {kEqLowOn, 1}, {kEqMidOn, 1}, {kEqHighOn, 1},
        {kShapeOn, 1}}},
      {"scoop on with tone 50", {{kTone, 50}}, kScoopOn, 1.0,
       {kScoopOn, kEqLow, kEqLowOn, kEqMid, kEqMidOn, kEqHigh, kEqHighOn, kShapeOn},
       {{kEqLow, 3}, {kEqMid, -3}, {kEqHigh, 3}}},
      {"timbre", {}, kTimbre, -0.5, {kTimbre, kShapeOn, kTimbreOn}, {{kTimbreOn, 1}}},
      {"eq_mid", {{kEqMidOn, 0}}, kEqMid, 2.0, {kEqMid, kShapeOn, kEqMidOn}, {{kEqMidOn, 1}}},
      {"deplosive", {}, kDeplosive, 10.0, {kDeplosive, kDeplosiveOn, kCleanupOn},
       {{kDeplosiveOn, 1}}},
      {"clear_voice", {}, kClearVoice, 10.0, {kClearVoice, kCleanupOn, kClearVoiceOn},
       {{kClearVoiceOn, 1}}},
      {"makeup", {}, kMakeup, -2.0, {kMakeup, kLevelerOn}, {{kLevelerOn, 1}}},
      {"auto_gain on", {{kBoost, 50}, {kAutoGain, 0}}, kAutoGain, 1.0, {kAutoGain, kMakeup},
       {{kMakeup, makeupForBoost(50.0f)}}},
      {"punch on", {}, kPunch, 1.0, {kPunch, kAttack, kRelease}, {{kAttack, 25}, {kRelease, 70}}},
      {"punch off", {{kPunch, 1}, {kAttack, 25}}, kPunch, 0.0, {kPunch, kAttack, kRelease},
       {{kAttack, 8}, {kRelease, 180}}},
      {"demusic", {}, kDemusic, 40.0, {kDemusic, kCleanupOn}, {{kCleanupOn, 1}}},
      {"ratio has no rule", {}, kRatio, 4.0, {kRatio}, {{kLevelerOn, 0}}},
  };
  for (const Case& c : cases) {
    // A new instance for each case, so that switches turned on by one rule cannot hide a missing
    // edit in the next case.
    Instance p;
    for (auto [param, v] : c.before) p->GetParam(param)->Set(v);
    p->setParamFromUI(c.param, c.value);
    EXPECT_EQ(p.performed(), c.performed) << c.name;
    EXPECT_TRUE(gesturesBalanced(p.edits())) << c.name;
    // The tolerance covers expected values computed in float, such as makeupForBoost(50.0f),
    // against parameters held as double.
    for (auto [param, v] : c.after) EXPECT_NEAR(p.value(param), v, 1e-5) << c.name << " " << param;
    EXPECT_FALSE(p->paramMirror().reentrancy) << c.name;
  }
}

// Every parameter away from its default (toggles flipped, others at a point inside the range).
void moveEverything(Instance& p) {
  // Uses Set(), so no linked rule runs and each parameter stays where it is put. A range of 0 to
  // 100 would give 37, and a toggle with default 1 becomes 0.
  for (int i = 0; i < kParamCount; ++i) {
    const ParamSpec& s = kParamTable[i];
    p->GetParam(i)->Set(s.isToggle ? 1.0 - s.defaultValue
                                   : s.minimum + 0.37 * (s.maximum - s.minimum));
  }
}

TEST(EditorEdits, SectionResets) {
  struct Case {
    int section;
    std::vector<int> params;
    bool clearsFxListen;
  };
  std::vector<int> all;
  for (int i = 0; i < kParamCount; ++i) all.push_back(i);
  // The lists are in ascending order because the order of the performs is checked too. Parameter
  // 75 is in none of the four section lists, so only kResetAll touches it. Section 7 stands for an
  // unknown number: it must send no edits, yet the listen stage is still cleared.
  const Case cases[] = {
      {kResetAll, all, true},
      {kResetDynamics,
       {0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 43, 46, 47, 53, 62, 63, 64, 65, 66},
       false},
      {kResetVoiceShape, {2, 3, 20, 21, 22, 23, 24, 25, 44, 48, 49, 54, 55, 58, 59, 60, 61}, false},
      {kResetCleanup,
       {1, 4, 5, 6, 26, 27, 28, 29, 30, 45, 50, 51, 52, 56, 57, 67, 68, 69, 70, 76}, false},
      {kResetFx, {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 71, 72, 73, 74}, true},
      {7, {}, false},
  };
  for (const Case& c : cases) {
    Instance p;
    moveEverything(p);
    // Read back from the instance rather than recomputed, so parameters outside the section are
    // held to exactly what was stored.
    std::vector<double> before(kParamCount);
    for (int i = 0; i < kParamCount; ++i) before[i] = p.value(i);
    // Non-zero starting values, so that a cleared one can be told from one left alone: the listen
    // stage must drop to 0 in every case, the FX listen only where clearsFxListen is set.
    p->listenStage().store(5);
    p->fxListen().store(2);
    p.reset();
    p->resetSection(c.section);
    // Each of the section's parameters once, in order: no linked rule added an edit.
    EXPECT_EQ(p.performed(), c.params) << c.section;
    EXPECT_TRUE(gesturesBalanced(p.edits())) << c.section;
    for (int i = 0; i < kParamCount; ++i) {
      const bool inSection = std::find(c.params.begin(), c.params.end(), i) != c.params.end();
      // Sent normalised, as every edit: 55 may come back as 55.00000000000001.
      EXPECT_NEAR(p.value(i), inSection ? kParamTable[i].defaultValue : before[i], 1e-9)
          << c.section << " " << i;
    }
    EXPECT_EQ(p->listenStage().load(), 0) << c.section;
    EXPECT_EQ(p->fxListen().load(), c.clearsFxListen ? 0 : 2) << c.section;
    EXPECT_FALSE(p->paramMirror().reentrancy);
  }
}

TEST(EditorEdits, FavouriteLeavesBypassAndEndsTheAnalysis) {
  Instance p;
  // Bypass is on beforehand, so a favourite that wrote the default or a zero to it would show up
  // in the check below.
  p->GetParam(kBypass)->Set(1.0);
  p->listenStage().store(4);
  p->fxListen().store(1);
  AnalysisCapture& a = p->analysisCapture();
  // No audio is captured here; done and progress are set by hand to imitate an analysis in
  // mid-flight, all of which applying a favourite must clear.
  a.start(1);
  a.done.store(true);
  a.progress.store(0.5f);

  std::array<double, kStoredFavoriteValues> values{};
  // Below kBypassParam the index into the stored values is also the parameter index. Bypass has no
  // place in the array, so De-music, which comes after it, is stored at 75 and has to be mapped to
  // kDemusic.
  for (int i = 0; i < kBypassParam; ++i) {
    const ParamSpec& s = kParamTable[i];
    values[i] = s.isToggle ? 1.0 - s.defaultValue : s.minimum + 0.61 * (s.maximum - s.minimum);
  }
  values[75] = 12.5;  // De-music
  p.reset();
  p->applyFavoriteValues(values);

  std::vector<int> expected;
  for (int i = 0; i < kBypassParam; ++i) expected.push_back(i);
  expected.push_back(kDemusic);
  // The values include many that would trigger rules if edited one by one; a raised dehum, for
  // instance, would add a second perform of kCleanupOn. An exact match of the list therefore shows
  // that the rules were held back.
  EXPECT_EQ(p.performed(), expected);  // no linked rule ran
  for (int i = 0; i < kBypassParam; ++i) EXPECT_NEAR(p.value(i), values[i], 1e-9) << i;
  EXPECT_EQ(p.value(kDemusic), 12.5);
  EXPECT_EQ(p.value(kBypass), 1.0);
  EXPECT_EQ(p->listenStage().load(), 0);
  EXPECT_EQ(p->fxListen().load(), 0);
  EXPECT_FALSE(a.active.load());
  EXPECT_FALSE(a.done.load());
  EXPECT_EQ(a.progress.load(), 0.0f);
  EXPECT_FALSE(p->paramMirror().reentrancy);
}

// A stand-in for the editor control.
class Canvas final : public iplug::igraphics::IControl {
 public:
  Canvas() : IControl(iplug::igraphics::IRECT(0, 0, 64, 64)) {}
  void Draw(iplug::igraphics::IGraphics&) override {}
};

// Opens an editor of its own on the instance: a graphics object with one control tagged as the
// editor's.
iplug::igraphics::IControl* openEditor(Instance& p) {
  // Both functions must be set before OpenEditor(), which uses them to build the graphics and its
  // control. The tag is what lets the control be found again afterwards.
  p->mMakeGraphicsFunc = [] { return new iplug::igraphics::IGraphics(64, 64, 60); };
  p->mLayoutFunc = [](iplug::igraphics::IGraphics* g) {
    g->AttachControl(new Canvas(), kEditorControlTag);
  };
  iplug::igraphics::IGraphics* g = p->OpenEditor(1.f);
  return g ? g->GetControlWithTag(kEditorControlTag) : nullptr;
}

// Polls the editor's desktop helpers until pred holds or the timeout passes.
bool pollUntil(Instance& p, const std::function<bool()>& pred, int timeoutMs) {
  // Needs an open editor, since the helpers are reached through GetUI(). The answer of a dialog
  // arrives only through this polling, so a plain sleep would not do. The condition is tested once
  // more after the deadline.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    p->GetUI()->PollDesktop();
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(EditorEdits, MusicFileDialogFeedsTheBridge) {
  Instance p;
  MusicRemovalBridge& bridge = p->chain().bridge();
  EXPECT_FALSE(p->chooseMusicFile());  // no editor: nothing happens
  p->onMusicFileChosen("");
  EXPECT_EQ(bridge.state(), kBridgeIdle);
  EXPECT_EQ(bridge.currentPath(), "");

  // A dialog program of this test: it marks that it ran and answers what the answer file holds.
  const fs::path bin = testDir() / "bin";
  fs::create_directories(bin);
  const fs::path marker = testDir() / "dialog-ran";
  const fs::path answer = testDir() / "answer";
  {
    std::ofstream script(bin / "zenity");
    script << "#!/bin/sh\ntouch '" << marker.string() << "'\n"
           << "[ -s '" << answer.string() << "' ] || exit 1\ncat '" << answer.string() << "'\n";
  }
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  ASSERT_NE(openEditor(p), nullptr);
  // No dialog program on the path: refused at once, and the answer that follows is empty.
  setenv("PATH", (testDir() / "nothing").c_str(), 1);
  EXPECT_FALSE(p->chooseMusicFile());
  pollUntil(p, [] { return false; }, 50);
  EXPECT_EQ(bridge.currentPath(), "");
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

  // Cancelled.
  std::ofstream(answer).close();
  EXPECT_TRUE(p->chooseMusicFile());
  EXPECT_TRUE(pollUntil(p, [&] { return fs::exists(marker); }, 5000));
  pollUntil(p, [] { return false; }, 200);
  EXPECT_EQ(bridge.state(), kBridgeIdle);
  EXPECT_EQ(bridge.currentPath(), "");

  // Chosen: the path goes to the bridge as it stands. (Were the first dialog still open, this
  // one would be answered empty.)
  const fs::path song = testDir() / "a song é.wav";
  std::ofstream(song).put('x');
  std::ofstream(answer) << song.string() << "\n";
  p->chooseMusicFile();
  EXPECT_TRUE(pollUntil(p, [&] { return bridge.currentPath() == song.string(); }, 5000));
  setenv("PATH", savedPath.c_str(), 1);
}

TEST(EditorEdits, UpdateCheckGoesToTheProcessWideCheckOrATestsFunction) {
  Instance p;
  p->checkForUpdates(true);  // the process-wide check starts
  EXPECT_NE(readUpdateCheck(updateCheckState()).status, kUpdateIdle);
  std::vector<std::pair<std::string, bool>> calls;
  p->setUpdateCheck([&](const std::string& version, bool force) { calls.emplace_back(version, force); });
  p->checkForUpdates(false);
  p->checkForUpdates(true);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("1.2.17"), false));
  EXPECT_EQ(calls[1], std::make_pair(std::string("1.2.17"), true));
}

// Fills a capture at 48 kHz with constant-level blocks: block k at quiet when k % 20 < 3, loud
// when k % 20 >= 15, else between. With N blocks, sorted index N/10 is quiet and 9N/10 loud.
void captureLevels(AnalysisCapture& a, int blocks, int n, float quiet, float mid, float loud) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int k = 0; k < blocks; ++k) {
    const int r = k % 20;
    // Of every 20 blocks 3 are quiet, 12 between and 5 loud. For 750 blocks that is 114 quiet, 451
    // between and 185 loud, so sorted index 75 falls among the quiet ones and index 675 among the
    // loud ones, which start at 565.
    std::fill(x.begin(), x.end(), r < 3 ? quiet : r >= 15 ? loud : mid);
    a.capture(x.data(), x.data(), n, 48000.0, true);
  }
}

TEST(EditorEdits, AnalysisSuggestionWritesThroughTheEditorPath) {
  struct Case {
    const char* name;
    // A ceiling of 0 is lowered to -1, while one already at -3 is kept and not raised.
    double ceilingBefore, ceilingAfter;
    float quiet, mid, loud;
    bool changes;
  };
  const Case cases[] = {
      {"spread, ceiling at 0", 0.0, -1.0, 0.0625f, 0.25f, 0.625f, true},
      {"spread, ceiling at -3", -3.0, -3.0, 0.0625f, 0.25f, 0.625f, true},
      {"silence", 0.0, 0.0, 0.0f, 0.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    Instance p;
    iplug::igraphics::IControl* canvas = openEditor(p);
    ASSERT_NE(canvas, nullptr);
    p->GetParam(kLimitCeiling)->Set(c.ceilingBefore);
    p->GetParam(kLimitOn)->Set(0.0);
    AnalysisCapture& a = p->analysisCapture();
    a.start(0);
    // 750 blocks of 512 samples at 48 kHz are 8 seconds, the length at which the capture sets
    // done. The loud level is ten times the quiet one, a spread of 20 dB.
    captureLevels(a, 750, 512, c.quiet, c.mid, c.loud);
    ASSERT_TRUE(a.done.load()) << c.name;
    // Cleared after the setup, so that a dirty canvas and any recorded edits can only come from
    // OnIdle(), which picks up the finished capture and applies the suggestion.
    canvas->ClearDirty();
    p.reset();
    p->OnIdle();

    EXPECT_FALSE(a.active.load()) << c.name;
    EXPECT_TRUE(a.overlayCloseRequest.exchange(false)) << c.name;
    EXPECT_TRUE(canvas->IsDirty()) << c.name;
    EXPECT_EQ(p.value(kLimitCeiling), c.ceilingAfter) << c.name;
    // Silence gives no suggestion and so no edits, but the checks above still apply: the analysis
    // ends, the overlay is asked to close and the editor is redrawn.
    if (!c.changes) {
      EXPECT_TRUE(p.edits().empty()) << c.name;
      continue;
    }
    // The Part's order of the suggestion's own writes, with the linked edits in between.
    std::vector<int> own;
    // Drops the purely linked edits, such as threshold and cleanup_on. A linked write to one of
    // the five listed parameters stays in, which is why leveler_on is expected twice.
    for (int id : p.performed())
      if (id == kLimitCeiling || id == kLimitOn || id == kBoost || id == kLevelerOn ||
          id == kClearVoice)
        own.push_back(id);
    const std::vector<int> order = {kLimitCeiling, kLimitOn, kBoost, kLevelerOn, kLevelerOn,
                                    kClearVoice};  // boost's rule writes leveler_on too
    EXPECT_EQ(own, order) << c.name;
    EXPECT_TRUE(gesturesBalanced(p.edits())) << c.name;
    EXPECT_EQ(p.value(kLimitOn), 1.0);
    EXPECT_NEAR(p.value(kBoost), 20.25, 1e-6) << c.name;
    EXPECT_NEAR(p.value(kThreshold), thresholdForBoost(20.25f), 1e-5) << c.name;  // boost's rule
    EXPECT_EQ(p.value(kLevelerOn), 1.0);
    // The expected amount is 6.3; the tolerance allows for float arithmetic and the trip through
    // the normalised value.
    EXPECT_NEAR(p.value(kClearVoice), 0.45 * 14.0, 1e-5) << c.name;
    EXPECT_EQ(p.value(kClearVoiceOn), 1.0);  // clear_voice's rule
  }
}

}  // namespace
}  // namespace sorvex
