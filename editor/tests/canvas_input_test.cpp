// The canvas's input: every action code as one table, drags as one host gesture, wheel steps,
// double clicks, typed values, and each lower panel's regions clicked one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "editor/integrated_canvas.h"
#include "editor/value_text.h"
#include "platform/vst3/hosting.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {
namespace {

using namespace iplug::igraphics;
using Edit = Steinberg::Hosting::ComponentHandler::Edit;

// The host's edits as text: "b1 p1 e1" for a begin, a perform and an end of parameter 1.
// The edits of the given parameters only.
std::vector<Edit> only(const std::vector<Edit>& edits, std::initializer_list<int> ids) {
  std::vector<Edit> out;
  for (const Edit& e : edits)
    if (std::find(ids.begin(), ids.end(), static_cast<int>(e.id)) != ids.end()) out.push_back(e);
  return out;
}

std::string gestures(const std::vector<Edit>& edits, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < edits.size(); ++i) {
    if (!s.empty()) s += ' ';
    s += edits[i].kind;
    s += std::to_string(edits[i].id);
  }
  return s;
}

// A user data folder of the test's own (XDG_DATA_HOME) while it lives.
struct DataFolder {
  explicit DataFolder(std::string pattern) {
    if (mkdtemp(pattern.data())) dir = pattern;
    const char* old = std::getenv("XDG_DATA_HOME");
    had = old != nullptr;
    if (had) saved = old;
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~DataFolder() {
    if (had) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir, saved;
  bool had = false;
};

struct InputTest : ::testing::Test {
  SorvexIntegratedPOC* plugin = nullptr;
  std::unique_ptr<Steinberg::Hosting::ComponentHandler> handler;
  std::unique_ptr<IGraphics> g;
  IntegratedCanvas* canvas = nullptr;

  void SetUp() override { make(); }
  void TearDown() override { unmake(); }
  // A fresh instance with an editor of its own.
  void make() {
    handler = std::make_unique<Steinberg::Hosting::ComponentHandler>();
    plugin = makePluginInstance();
    plugin->initialize(nullptr);
    plugin->setComponentHandler(handler.get());
    g = std::make_unique<IGraphics>(1050, 573, 60);
    ASSERT_TRUE(g->LoadFont("Sorvex", "DejaVu Sans"));
    canvas = static_cast<IntegratedCanvas*>(
        g->AttachControl(new IntegratedCanvas(plugin, g->GetBounds(), {}, {}, {}, {}), 100));
    g->Draw();
  }
  void unmake() {
    g.reset();
    if (!plugin) return;
    plugin->setComponentHandler(nullptr);
    plugin->terminate();
    plugin->release();
    plugin = nullptr;
  }
  double value(int p) const { return plugin->GetParam(p)->Value(); }
  const HitRegion* find(int action, int value) const {
    for (const HitRegion& r : canvas->hitList()) {
      if (r.action == action && r.value == value) return &r;
    }
    return nullptr;
  }
  static float midX(const HitRegion& r) { return 0.5f * (r.left + r.right); }
  static float midY(const HitRegion& r) { return 0.5f * (r.top + r.bottom); }
  void open(int section) {
    g->Draw();
    if (canvas->openSection() == section) return;
    if (canvas->openSection() != 0) {
      const HitRegion close = *find(kHitSection, 0);
      g->OnMouseDown(midX(close), midY(close), {});
      g->OnMouseUp(midX(close), midY(close), {});
      g->Draw();
    }
    if (section != 0) {
      const HitRegion* r = find(kHitSection, section);
      ASSERT_NE(r, nullptr);
      const HitRegion opener = *r;
      g->OnMouseDown(midX(opener), midY(opener), {});
      g->OnMouseUp(midX(opener), midY(opener), {});
      g->Draw();
    }
    ASSERT_EQ(canvas->openSection(), section);
  }
};

// One region over the whole window, recorded last so it lies on top, clicked once.
TEST_F(InputTest, EveryActionCodeDoesWhatItsRowSays) {
  const struct Row {
    int action, value;
    std::function<void(InputTest&)> before;
    const char* edits;  // what the host sees from the mouse-down and -up
    std::function<bool(InputTest&)> check;
  } rows[] = {
      {0, kDeess, nullptr, "b5", [](InputTest& t) { return t.canvas->draggedParam() == -1 && t.canvas->focusedParam() == kDeess; }},
      // Switched on at a zero amount: the amount goes to 100 and the section on, inside the gesture.
      {1, kDehumOn, nullptr, "b50 p50 b26 p26 e26 b45 p45 e45 e50",
       [](InputTest& t) { return t.value(kDehumOn) == 1.0 && t.canvas->focusedParam() == kDehum && t.canvas->highlightA() > 0; }},
      {1, kLowCutOn, nullptr, "b48 p48 e48",
       [](InputTest& t) { return t.value(kLowCutOn) == 1.0 && t.canvas->focusedParam() == 1 && t.canvas->highlightB() > 0; }},
      {1, kBypass, [](InputTest& t) { t.plugin->GetParam(kBypass)->Set(1); }, "b75 p75 e75",
       [](InputTest& t) { return t.value(kBypass) == 0.0; }},
      {2, 4, [](InputTest& t) { t.plugin->fxListen().store(2); }, "",
       [](InputTest& t) { return t.plugin->listenStage() == 4 && t.plugin->fxListen() == 0; }},
      {2, 4, [](InputTest& t) { t.plugin->listenStage().store(4); }, "",
       [](InputTest& t) { return t.plugin->listenStage() == 0; }},
      {3, 2, nullptr, "", [](InputTest& t) { return t.canvas->openSection() == 2 && t.canvas->focusedParam() == 2; }},
      {3, 4, nullptr, "", [](InputTest& t) { return t.canvas->openSection() == 4 && t.canvas->focusedParam() == 1; }},
      {4, 4, [](InputTest& t) { t.plugin->GetParam(kFxSize)->Set(80); t.plugin->fxListen().store(1); }, nullptr,
       [](InputTest& t) { return t.value(kFxSize) == 25 && t.plugin->fxListen() == 0; }},
      {5, 0, nullptr, "", [](InputTest& t) { return t.canvas->favoritesMenuOpen(); }},
      {6, 1, nullptr, "", [](InputTest& t) { return t.canvas->fftView() && t.canvas->focusedParam() == 1; }},
      {7, 1, nullptr, "", [](InputTest& t) { return t.canvas->zoom() == 2 && !t.canvas->fftView(); }},
      {7, -1, nullptr, "", [](InputTest& t) { return t.canvas->zoom() == 3; }},  // stays within 0..3
      {8, 1, nullptr,
       "b58 p58 b23 p23 e23 b59 p59 e59 b24 p24 e24 b60 p60 e60 b25 p25 e25 b61 p61 e61 b44 p44 e44 e58",
       [](InputTest& t) { return t.value(kScoopOn) == 1.0; }},
      {9, 0, nullptr, "", [](InputTest& t) { return t.canvas->assistantOpen(); }},
      {10, 5, nullptr, "",
       [](InputTest& t) {
         AnalysisCapture& a = t.plugin->analysisCapture();
         return a.profile == 2 && a.generation == 1 && a.active && !a.done;
       }},
      {11, 0, [](InputTest& t) { t.plugin->analysisCapture().active = true; t.plugin->analysisCapture().done = true; }, "",
       [](InputTest& t) { return !t.canvas->assistantOpen() && !t.plugin->analysisCapture().active && !t.plugin->analysisCapture().done; }},
      {16, 3, [](InputTest& t) { t.plugin->listenStage().store(7); }, "",
       [](InputTest& t) { return t.plugin->fxListen() == 3 && t.plugin->listenStage() == 0; }},
      {18, 0, nullptr, "", [](InputTest& t) { return t.canvas->nameDialogOpen() && t.g->IsInTextEntry(); }},
      {19, 0, nullptr, "", [](InputTest& t) { return !t.canvas->nameDialogOpen(); }},
      {24, 0, nullptr, "", [](InputTest&) { return true; }},  // no editor open: no dialog
      {32, 0, nullptr, "", [](InputTest& t) { return t.canvas->updatePanelOpen() && !t.canvas->settingsMenuOpen(); }},
      {35, 0, nullptr, "", [](InputTest& t) { return !t.canvas->updatePanelOpen(); }},
      {36, 0, nullptr, "", [](InputTest& t) { return t.canvas->settingsMenuOpen(); }},
      {37, 0, nullptr, "", [](InputTest& t) { return !t.canvas->settingsMenuOpen(); }},
      {38, 0, nullptr, "", [](InputTest& t) { return t.canvas->aboutOpen(); }},
      {39, 0, nullptr, "", [](InputTest& t) { return !t.canvas->aboutOpen(); }},
      {40, kRatio, nullptr, "b8", [](InputTest& t) { return t.canvas->focusedParam() == 8; }},
      {41, kRatio, nullptr, "", [](InputTest& t) { return t.canvas->focusedParam() == 1; }},
      {42, 0, nullptr, "b0", [](InputTest& t) { return t.canvas->focusedParam() == 1; }},
      {99, 0, nullptr, "", [](InputTest&) { return true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("action " + std::to_string(row.action) + " value " + std::to_string(row.value));
    unmake();  // a fresh instance and editor for every row
    make();
    if (row.before) row.before(*this);
    const size_t first = handler->edits().size();
    canvas->addHitRegion(0, 0, 1748, 955, row.value, row.action);
    g->OnMouseDown(500, 300, {});
    // A drag region's gesture stays open until the mouse-up.
    if (row.action == 0 || row.action == 40 || row.action == 42) {
      EXPECT_EQ(gestures(handler->edits(), first), row.edits);
    }
    g->OnMouseUp(500, 300, {});
    std::string expected = row.edits ? row.edits : "";
    if (row.action == 0 || row.action == 40 || row.action == 42) expected += " e" + std::to_string(row.value);
    if (row.edits) {
      EXPECT_EQ(gestures(handler->edits(), first), expected);
    }
    EXPECT_TRUE(row.check(*this));
  }
}

TEST_F(InputTest, AFinishedAnalysisClosesTheAssistantsOverlay) {
  canvas->addHitRegion(0, 0, 1748, 955, 0, 9);
  g->OnMouseDown(500, 300, {});
  g->OnMouseUp(500, 300, {});
  g->Draw();
  ASSERT_TRUE(canvas->assistantOpen());
  plugin->analysisCapture().overlayCloseRequest.store(true);
  g->Draw();
  EXPECT_FALSE(canvas->assistantOpen());
  EXPECT_FALSE(plugin->analysisCapture().overlayCloseRequest.load());
}

TEST_F(InputTest, ADragIsOneGestureWithNormalisedValues) {
  const HitRegion knob = *find(kHitDrag, kClearVoice);
  const float x = midX(knob), y = midY(knob);
  g->OnMouseDown(x, y, {});
  for (int i = 0; i < 3; ++i) g->OnMouseDrag(x, y - 30 * (i + 1), 0, -30, {});
  g->OnMouseDrag(x, y - 90, 30, 0, {});                    // right counts like up
  g->OnMouseDrag(x, y - 90, 0, -30, IMouseMod{false, false, true});  // Shift: a tenth as far
  g->OnMouseUp(x, y - 90, {});
  const auto all = handler->edits();
  const auto edits = only(all, {kClearVoice});
  EXPECT_EQ(gestures(edits), "b1 p1 p1 p1 p1 p1 e1");
  const double expected[] = {0.1, 0.2, 0.3, 0.4, 0.41};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(edits[1 + i].value, expected[i], 1e-12);
  // Each move runs the linked rules: the section and the module switched on, inside the drag.
  EXPECT_EQ(gestures(all).substr(0, 30), "b1 p1 b45 p45 e45 b67 p67 e67 ");
  EXPECT_EQ(value(kCleanupOn), 1.0);
  EXPECT_EQ(value(kClearVoiceOn), 1.0);
  EXPECT_NEAR(value(kClearVoice), 41.0, 1e-9);
  EXPECT_EQ(canvas->draggedParam(), -1);
  // A mouse-up without a drag does nothing.
  g->OnMouseUp(x, y, {});
  EXPECT_EQ(handler->edits().size(), all.size());

  // The value band drags vertically only; the fader drags boost over its own travel.
  g->Draw();
  const HitRegion band = *find(kHitValueDrag, kDeess);
  g->OnMouseDown(midX(band), midY(band), {});
  g->OnMouseDrag(midX(band), midY(band), 60, 0, {});
  g->OnMouseDrag(midX(band), midY(band), 0, -30, {});
  g->OnMouseUp(midX(band), midY(band), {});
  EXPECT_NEAR(value(kDeess), 10.0, 1e-9);
  g->Draw();
  const HitRegion fader = *find(kHitBoostFader, 0);
  g->OnMouseDown(midX(fader), midY(fader), {});
  g->OnMouseDrag(midX(fader), midY(fader), 0, -13.2f * canvas->sy(), {});
  g->OnMouseUp(midX(fader), midY(fader), {});
  EXPECT_NEAR(value(kBoost), 10.0, 1e-4);
}

TEST_F(InputTest, AnOpenGestureEndsBeforeAnotherAndWithTheCanvas) {
  const HitRegion a = *find(kHitDrag, kDeess);
  const HitRegion b = *find(kHitDrag, kDeclip);
  // The mouse-up of the first drag never arrives (a grab lost to another window).
  g->OnMouseDown(midX(a), midY(a), {});
  g->OnMouseDrag(midX(a), midY(a), 0, -3, {});
  g->OnMouseDown(midX(b), midY(b), {});
  g->OnMouseDrag(midX(b), midY(b), 0, -3, {});
  EXPECT_EQ(gestures(only(handler->edits(), {kDeess, kDeclip})), "b5 p5 e5 b6 p6");
  // The editor closes mid-drag: the canvas goes with its graphics object.
  g.reset();
  EXPECT_EQ(gestures(only(handler->edits(), {kDeess, kDeclip})), "b5 p5 e5 b6 p6 e6");
}

TEST_F(InputTest, WheelStepsMoveByOnePercentOfTheRange) {
  open(1);  // the leveling panel has the release knob
  const HitRegion release = *find(kHitDrag, kRelease);
  g->OnMouseWheel(midX(release), midY(release), {}, 1);
  EXPECT_NEAR(value(kRelease), 180 + 14.9, 1e-9);
  g->OnMouseWheel(midX(release), midY(release), IMouseMod{false, false, true}, -1);
  EXPECT_NEAR(value(kRelease), 180 + 14.9 - 1.49, 1e-9);
  EXPECT_EQ(gestures(handler->edits()), "b10 p10 e10 b10 p10 e10");
  // Over the value box of the gate threshold (stepped region 40), and over a region that is not
  // a knob (nothing happens).
  const HitRegion box = *find(kHitValueDrag, kGateThreshold);
  g->OnMouseWheel(midX(box), midY(box), {}, 2);
  EXPECT_NEAR(value(kGateThreshold), -55 + 1.6, 1e-9);
  const size_t n = handler->edits().size();
  const HitRegion reset = *find(kHitResetSection, 1);
  g->OnMouseWheel(midX(reset), midY(reset), {}, 1);
  EXPECT_EQ(handler->edits().size(), n);
  // At the top of the range the step is clamped.
  plugin->GetParam(kMix)->Set(99.5);
  const HitRegion mix = *find(kHitDrag, kMix);
  g->OnMouseWheel(midX(mix), midY(mix), {}, 1);
  EXPECT_EQ(value(kMix), 100.0);
  EXPECT_EQ(canvas->focusedParam(), kMix);
}

TEST_F(InputTest, DoubleClicksResetAndTypedValuesLand) {
  open(1);
  plugin->GetParam(kThreshold)->Set(-20);
  const HitRegion knob = *find(kHitDrag, kThreshold);
  g->OnMouseDblClick(midX(knob), midY(knob), {});
  EXPECT_EQ(value(kThreshold), -6.0);
  plugin->GetParam(kRatio)->Set(3);
  const HitRegion label = *find(kHitLabel, kRatio);
  g->OnMouseDblClick(midX(label), midY(label), {});
  EXPECT_EQ(value(kRatio), 6.0);

  const struct { int p; const char* typed; double value; } cases[] = {
      {kAttack, "1,5", 1.5}, {kAttack, "12.5", 12.5}, {kAttack, "abc", 12.5}, {kAttack, "nan", 12.5},
      {kAttack, "1000", 200}, {kGateThreshold, "-40.4", -40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    g->Draw();
    const HitRegion band = *find(kHitValueDrag, c.p);
    g->OnMouseDown(midX(band), midY(band), {});
    g->OnMouseUp(midX(band), midY(band), {});
    g->OnMouseDblClick(midX(band), midY(band), {});
    ASSERT_TRUE(g->IsInTextEntry());
    EXPECT_EQ(canvas->typeInParam(), c.p);
    const std::string start = g->TextEntryString();
    EXPECT_EQ(std::strtod(start.c_str(), nullptr), static_cast<float>(value(c.p)));
    for (size_t i = 0; i < start.size(); ++i) g->OnKey(IGraphics::EKey::Backspace);
    for (const char* s = c.typed; *s; ++s) g->OnKey(IGraphics::EKey::Char, static_cast<char32_t>(*s));
    g->OnKey(IGraphics::EKey::Enter);
    EXPECT_FALSE(g->IsInTextEntry());
    EXPECT_EQ(canvas->typeInParam(), -1);
    EXPECT_NEAR(value(c.p), c.value, 1e-9);
  }
  // The typed value reached the host as one edit.
  const auto edits = handler->edits();
  ASSERT_GE(edits.size(), 3u);
  EXPECT_EQ(gestures(edits, edits.size() - 3), "b15 p15 e15");
  EXPECT_NEAR(edits[edits.size() - 2].value, (-40.0 + 90.0) / 80.0, 1e-12);
}

// A value typed on its step, as a host hands it back after keeping the normalised value in
// single precision, opens the next entry as typed and reads as typed in the value text, in the
// host's text, in the block's settings and after a state that holds it a float's error off its
// step comes back.
TEST_F(InputTest, ATypedValueReadsBackAsTypedThroughAHostThatKeepsFloats) {
  const struct { int p; const char* typed; const char* valueText; const char* hostText; } cases[] = {
      {kThreshold, "-24", "-24.0 dB", "-24.0"},  {kThreshold, "-37.2", "-37.2 dB", "-37.2"},
      {kAttack, "0.3", "0.3 ms", "0.3"},         {kGateThreshold, "-47", "-47 dB", "-47"},
      {kRelease, "1499", "1499 ms", "1499"},     {kTimbre, "-0.35", "-0.35 st", "-0.35"},
      {kHighCutHz, "12345", "12345 Hz", "12345"}, {kMakeup, "17.7", "17.7 dB", "17.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const HitRegion* band = nullptr;
    for (int section = 0; section <= 4 && !band; ++section) {
      open(section);
      band = find(kHitValueDrag, c.p);
    }
    ASSERT_NE(band, nullptr);
    const HitRegion at = *band;
    auto typeIn = [&](const char* text) {
      g->OnMouseDblClick(midX(at), midY(at), {});
      EXPECT_TRUE(g->IsInTextEntry());
      const std::string start = g->TextEntryString();
      for (const char* s = text; *s; ++s) g->OnKey(IGraphics::EKey::Char, static_cast<char32_t>(*s));
      g->OnKey(IGraphics::EKey::Enter);
      g->Draw();
      return start;
    };
    typeIn(c.typed);
    const std::vector<Edit> edits = handler->edits();
    auto sent = std::find_if(edits.rbegin(), edits.rend(),
                             [&](const Edit& e) { return e.kind == 'p' && static_cast<int>(e.id) == c.p; });
    ASSERT_NE(sent, edits.rend());
    const float held = static_cast<float>(sent->value);
    plugin->setParamNormalized(static_cast<Steinberg::Vst::ParamID>(c.p), held);
    const double typed = std::strtod(c.typed, nullptr);
    EXPECT_EQ(value(c.p), typed);
    EXPECT_EQ(formatParamValueWithUnit(c.p, value(c.p)), c.valueText);
    Steinberg::String128 text{};
    ASSERT_EQ(plugin->getParamStringByValue(static_cast<Steinberg::Vst::ParamID>(c.p), held, text),
              Steinberg::kResultOk);
    char utf8[128];
    Steinberg::toUtf8(text, 128, utf8, 128);
    EXPECT_STREQ(utf8, c.hostText);
    EXPECT_EQ(plugin->currentSettings().value(c.p), static_cast<float>(typed));

    // A state saved with the value a float's error off its step, as before this was mended.
    iplug::IByteChunk chunk;
    ASSERT_TRUE(plugin->SerializeState(chunk));
    const iplug::IParam& param = *plugin->GetParam(c.p);
    const double stored = param.GetMin() + static_cast<double>(held) * param.GetRange();
    std::memcpy(chunk.GetData() + 8 * c.p, &stored, 8);
    plugin->GetParam(c.p)->SetToDefault();
    ASSERT_EQ(plugin->UnserializeState(chunk, 0), chunk.Size());
    EXPECT_EQ(value(c.p), typed);

    // The next entry opens with the typed text; Return leaves the value as it is.
    g->OnMouseDblClick(midX(at), midY(at), {});
    EXPECT_EQ(g->TextEntryString(), c.typed);
    g->OnKey(IGraphics::EKey::Enter);
    EXPECT_EQ(value(c.p), typed);
  }
}

// Every region of each lower panel can be reached at its centre, and a click there does what
// its action says.
TEST_F(InputTest, EachPanelsRegionsClickedOneByOne) {
  const struct { int section; size_t regions; } panels[] = {{0, 57}, {1, 45}, {2, 38}, {3, 53}, {4, 45}};
  for (const auto& panel : panels) {
    SCOPED_TRACE("section " + std::to_string(panel.section));
    open(panel.section);
    std::vector<HitRegion> regions;
    for (const HitRegion& r : canvas->hitList()) {
      if (r.top >= 510 * canvas->sy() && r.bottom <= 910 * canvas->sy() + 0.01f) regions.push_back(r);
    }
    EXPECT_EQ(regions.size(), panel.regions);
    for (size_t i = 0; i < regions.size(); ++i) {
      const HitRegion r = regions[i];
      SCOPED_TRACE("action " + std::to_string(r.action) + " value " + std::to_string(r.value));
      for (int p = 0; p < kParamCount; ++p) plugin->GetParam(p)->SetToDefault();
      plugin->listenStage().store(0);
      plugin->fxListen().store(0);
      open(panel.section);
      const HitRegion* top = canvas->hitAt(midX(r), midY(r));
      ASSERT_NE(top, nullptr);
      EXPECT_TRUE(top->action == r.action && top->value == r.value) << "covered by " << top->action;
      const size_t first = handler->edits().size();
      const double before = r.value >= 0 && r.value < kParamCount ? value(r.value) : 0;
      g->OnMouseDown(midX(r), midY(r), {});
      switch (r.action) {
        case kHitDrag: case kHitValueDrag: case kHitBoostFader:
          EXPECT_EQ(canvas->draggedParam(), r.value);
          break;
        case kHitToggle:
          EXPECT_EQ(value(r.value), before >= 0.5 ? 0.0 : 1.0);
          break;
        case kHitListen: EXPECT_EQ(plugin->listenStage(), r.value); break;
        case kHitFxListen: EXPECT_EQ(plugin->fxListen(), r.value); break;
        case kHitSection: EXPECT_EQ(canvas->openSection(), r.value == panel.section ? 0 : r.value); break;
        case kHitScoop: EXPECT_EQ(value(kScoopOn), r.value); break;
        case kHitLabel: case kHitChooseMusic:  // a label waits for a double click; no editor view here
          EXPECT_EQ(handler->edits().size(), first);
          break;
        case kHitResetSection:  // every parameter of the section sent, each as one edit
          EXPECT_GT(handler->edits().size(), first);
          EXPECT_EQ((handler->edits().size() - first) % 3, 0u);
          break;
        default:
          ADD_FAILURE() << "unexpected action";
      }
      g->OnMouseUp(midX(r), midY(r), {});
      EXPECT_EQ(canvas->draggedParam(), -1);
    }
  }
}

TEST_F(InputTest, ASectionsResetButtonRestoresItsDefaults) {
  plugin->GetParam(kThreshold)->Set(-30);
  plugin->GetParam(kPunch)->Set(1);
  plugin->GetParam(kDehum)->Set(40);
  plugin->listenStage().store(kListenDynamics);
  plugin->fxListen().store(kFxListenDelay);
  g->Draw();
  const HitRegion reset = *find(kHitResetSection, 1);
  g->OnMouseDown(midX(reset), midY(reset), {});
  g->OnMouseUp(midX(reset), midY(reset), {});
  EXPECT_EQ(value(kThreshold), -6.0);
  EXPECT_EQ(value(kPunch), 0.0);
  EXPECT_EQ(value(kDehum), 40.0);  // another section's
  EXPECT_EQ(plugin->listenStage(), 0);
  EXPECT_EQ(plugin->fxListen(), kFxListenDelay);  // only the FX and whole resets clear it
  // Every parameter went to the host as an edit of its own.
  const auto edits = handler->edits();
  ASSERT_EQ(edits.size(), 3u * 23u);
  EXPECT_EQ(gestures(edits, 0).substr(0, 8), "b0 p0 e0");
}

TEST_F(InputTest, FavouritesAreSavedAppliedRenamedAndDeleted) {
  const DataFolder data("/tmp/sorvex-canvas-favourites-XXXXXX");
  ASSERT_FALSE(data.dir.empty());
  unmake();
  make();  // the canvas loads the (empty) store of this folder
  auto click = [&](int action, int value) {
    canvas->addHitRegion(0, 0, 1748, 955, value, action);
    // Away from the name dialog's field, whose open entry keeps the clicks inside it.
    g->OnMouseDown(100, 100, {});
    g->OnMouseUp(100, 100, {});
    g->Draw();
  };
  auto type = [&](const char* text) {
    ASSERT_TRUE(g->IsInTextEntry());
    for (size_t i = g->TextEntryString().size(); i > 0; --i) g->OnKey(IGraphics::EKey::Backspace);
    for (const char* c = text; *c; ++c) g->OnKey(IGraphics::EKey::Char, static_cast<char32_t>(*c));
    g->OnKey(IGraphics::EKey::Enter);
  };
  plugin->GetParam(kDehum)->Set(30);
  click(kHitFavoriteCommand, 0);  // save as a new favourite
  type("  Voz  ");
  EXPECT_EQ(canvas->favoritesMessage(), "");
  EXPECT_FALSE(canvas->nameDialogOpen());
  ASSERT_EQ(canvas->favorites().entries.size(), 1u);
  EXPECT_EQ(canvas->favorites().entries[0].name, "Voz");
  EXPECT_EQ(canvas->selectedFavorite(), 0);

  // A second one under the same name is refused; the dialog stays open with the message and the
  // typed name still in its field; its x leaves without saving.
  click(kHitFavoriteCommand, 0);
  type("voz");
  EXPECT_EQ(canvas->favoritesMessage(), "A favorite already has this name.");
  EXPECT_TRUE(canvas->nameDialogOpen());
  ASSERT_TRUE(g->IsInTextEntry());
  EXPECT_EQ(g->TextEntryString(), "voz");
  click(kHitCloseNameDialog, 0);
  EXPECT_FALSE(canvas->nameDialogOpen());
  EXPECT_FALSE(g->IsInTextEntry());
  EXPECT_EQ(canvas->favorites().entries.size(), 1u);

  // Applying it: its values come back, bypass stays as it is, listening and analysis end.
  plugin->GetParam(kDehum)->Set(80);
  plugin->GetParam(kBypass)->Set(1);
  plugin->listenStage().store(kListenDehum);
  plugin->analysisCapture().active = true;
  click(kHitFavoriteRow, 0);
  EXPECT_EQ(value(kDehum), 30.0);
  EXPECT_EQ(value(kBypass), 1.0);
  EXPECT_EQ(plugin->listenStage(), 0);
  EXPECT_FALSE(plugin->analysisCapture().active);
  click(kHitFavoriteRow, 5);  // no such row: only the menu closes
  EXPECT_EQ(canvas->selectedFavorite(), 0);

  click(kHitFavoriteCommand, 2);  // rename, starting from the current name
  EXPECT_EQ(g->TextEntryString(), "Voz");
  type("Podcast");
  EXPECT_EQ(canvas->favorites().entries[0].name, "Podcast");
  click(kHitFavoriteCommand, 3);  // delete
  EXPECT_EQ(canvas->favoritesMessage(), "");
  EXPECT_TRUE(canvas->favorites().entries.empty());
  EXPECT_EQ(canvas->selectedFavorite(), -1);
  click(kHitFavoriteCommand, 3);  // nothing selected: refused with a message
  EXPECT_NE(canvas->favoritesMessage(), "");

}

// How the name dialog is left with a name typed: its x and Escape cancel, a click elsewhere
// and its Save button confirm.
TEST_F(InputTest, TheNameDialogsXAndEscapeCancelAndAClickElsewhereConfirms) {
  const DataFolder data("/tmp/sorvex-canvas-name-dialog-XXXXXX");
  ASSERT_FALSE(data.dir.empty());
  const std::string& dir = data.dir;
  auto clickOn = [&](int action) {
    canvas->addHitRegion(0, 0, 200, 200, 0, action);  // window (0, 0)-(120, 120): off the field
    g->OnMouseDown(60, 60, {});
    g->OnMouseUp(60, 60, {});
  };
  const struct {
    const char* how;
    std::function<void()> leave;
    bool saves;
  } cases[] = {
      {"x", [&] { clickOn(kHitCloseNameDialog); }, false},
      {"Escape", [&] { g->OnKey(IGraphics::EKey::Escape); }, false},
      {"a click elsewhere", [&] { clickOn(-1); }, true},
      {"Save", [&] { clickOn(kHitCommitEntry); }, true},
      {"Return", [&] { g->OnKey(IGraphics::EKey::Enter); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::filesystem::remove_all(dir);
    unmake();
    make();
    canvas->openFavoriteNameEntry(false);
    for (char32_t ch : std::u32string(U"Voz")) g->OnKey(IGraphics::EKey::Char, ch);
    c.leave();
    g->Draw();
    EXPECT_FALSE(canvas->nameDialogOpen());
    EXPECT_FALSE(g->IsInTextEntry());
    EXPECT_EQ(canvas->favorites().entries.size(), c.saves ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(dir + "/Sorvex-iPlug2-POC/favorites.json"), c.saves);
  }
}

}  // namespace
}  // namespace sorvex
