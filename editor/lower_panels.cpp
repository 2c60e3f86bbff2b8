// The lower panels: the home panel with the most used controls of every section, the three
// section panels and the effects panel, drawn from a PanelValues record.

#include "editor/lower_panels.h"

#include <iterator>

#include "editor/editor_style.h"
#include "editor/knob_glyph.h"
#include "editor/value_text.h"
#include "editor/widgets.h"
#include "params/settings_snapshot.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

// Parameter p's switch is on.
bool on(const PanelValues& v, int p) { return static_cast<float>(v.value[p]) > 0.5f; }

// Reads the switch state from the record, so a caller names only the parameter and the picture
// cannot disagree with the value shown elsewhere in the panel.
void drawSwitch(const DrawContext& c, const PanelValues& v, int p, float x, float y,
                const char* label, float w, float h) {
  drawToggleSwitch(c, p, on(v, p), x, y, label, w, h);
}

// Parameter p's knob; the tone knob's text has no unit.
void drawParamKnob(const DrawContext& c, const PanelValues& v, int p, const char* label, float x,
                   float y, float w, float h, bool compact, KnobGlyph glyph = KnobGlyph::none()) {
  KnobFace face;
  face.param = p;
  // The arc uses the normalised value and the text the plain one. Neither is derived from the
  // other here, so the record must hold both for the same setting.
  face.normalised = v.normalised[p];
  face.valueText = p == kTone ? formatParamValue(v.value[p]) : formatParamValueWithUnit(p, v.value[p]);
  face.glyph = glyph;
  face.repairBitmaps = v.repairBitmaps;
  // Other knobs keep KnobFace's own default; only the boost knob gets the ceiling mark from the
  // record.
  if (p == kBoost) face.ceilingX = v.boostCeilingX;
  drawKnob(c, face, label, x, y, w, h, compact);
}

// Looks up which listen stage is active and leaves the drawing to the function of the same name in
// sorvex, which takes a ready on/off flag; the qualifier picks that one.
void drawListenButton(const DrawContext& c, const PanelValues& v, int listen, float x, float y,
                      int selector) {
  // Selector 0 is the main listen selector and the effects panel passes 1. The two selections are
  // separate, so one button may be lit in each.
  const int current = selector == 0 ? v.listenStage : v.fxListen;
  sorvex::drawListenButton(c, listen, current == listen, x, y, selector);
}

// A switch with its label to the right.
void drawLabeledToggle(const DrawContext& c, const PanelValues& v, int p, float x, float y,
                       const char* label, float width) {
  // The switch gets no label of its own because the text goes to its right: 75 units from x, 13
  // past the 62-unit switch.
  drawSwitch(c, v, p, x, y, nullptr, 62, 46);
  drawLabel(c, label, x + 75, y + 13, width, 23, 16, kText, EAlign::Near);
}

// Three frames hold one section each, and a narrow FX strip closes the row at 1717, the same right
// edge as the full-width panels, so opening a section does not shift the outline. Controls here
// use the same parameters as the section panels, so both views show the same values.
void drawHomePanel(const DrawContext& c, const PanelValues& v) {
  drawPanelFrame(c, 31, 518, 863.04f, 371);
  drawPanelFrame(c, 911.32f, 518, 430.08f, 371);
  drawPanelFrame(c, 1357.72f, 518, 291.84f, 371);
  drawSwitch(c, v, kCleanupOn, 52.12f, 526, nullptr, 62, 42);
  drawLabel(c, "CLEAN UP", 130.12f, 532, 330, 30, 21, kText, EAlign::Near);
  drawSwitch(c, v, kShapeOn, 931.48f, 526, nullptr, 62, 42);
  drawLabel(c, "VOICE SHAPE", 1009.32f, 532, 330, 30, 21, kText, EAlign::Near);
  drawSwitch(c, v, kLevelerOn, 1376.92f, 526, nullptr, 62, 42);
  drawLabel(c, "LEVELING", 1455.72f, 532, 196, 30, 21, kText, EAlign::Near);

  // The order counts: the first six knobs belong to CLEAN UP, the next two to VOICE SHAPE and the
  // last to LEVELING, and the loop below tells them apart by index.
  static const struct { int param; const char* label; float x; int listen; KnobGlyph glyph; } kKnobs[] = {
      {kClearVoice, "DUVAV EZEVE", 58, kListenClearVoice, KnobGlyph::bitmap(0)},
      {kDereverb, "DE-REVERB", 195.6f, kListenDereverb, KnobGlyph::bitmap(1)},
      {kDemusic, "DE-MUSIC", 333.2f, kListenDemusic, KnobGlyph::note()},
      {kDebreath, "DE-BREATH", 470.8f, kListenDebreath, KnobGlyph::path(kDebreath)},
      {kDeess, "DE-ESS", 608.4f, kListenDeess, KnobGlyph::path(kDeess)},
      {kDeclip, "DE-CLIP", 746, kListenDeclip, KnobGlyph::bitmap(2)},
      {kTone, "TONE", 958.36f, kListenTone, KnobGlyph::path(kTone)},
      {kTimbre, "TIMBRE", 1157.08f, kListenTimbre, KnobGlyph::arches()},
      {kBoost, "BOOST", 1380, kListenDynamics, KnobGlyph::bars()},
  };
  for (size_t i = 0; i < std::size(kKnobs); ++i) {
    const auto& k = kKnobs[i];
    drawParamKnob(c, v, k.param, k.label, k.x, 646, 140.16f, 157, false, k.glyph);
    // The first six knobs stand only 137.6 units apart, so their listen button sits 10 units
    // closer in than on the other three. Inserting a row before the seventh means changing the 6.
    drawListenButton(c, v, k.listen, k.x + (i < 6 ? 110.f : 120.f), 653, 0);
  }

  // Wind has no knob in this panel, only this on/off button in the gap between the first two
  // knobs; its amount is set in the clean-up section.
  drawButton(c, "W", 179.52f, 695, 34.56f, 36, kWindOn, kHitToggle, on(v, kWindOn));
  drawLabeledToggle(c, v, kDeplosiveOn, 205.72f, 800, "De-plosive", 140);
  drawLabeledToggle(c, v, kDehumOn, 416.92f, 800, "De-hum", 140);
  drawLabeledToggle(c, v, kDeclickOn, 628.12f, 800, "De-click", 145);
  drawLabeledToggle(c, v, kLowCutOn, 963.16f, 800, "Low Cut", 91);
  drawLabeledToggle(c, v, kHighCutOn, 1158.04f, 800, "High Cut", 91);
  // Two buttons share one parameter, and each region carries the state it stands for, 0 or 1. The
  // first is lit by the negated test, so exactly one of them is lit at any value.
  drawButton(c, "/", 1093.72f, 695, 36, 36, 0, kHitScoop, !on(v, kScoopOn));
  drawButton(c, "\xE2\x88\xAA", 1079.32f, 737, 36, 36, 1, kHitScoop, on(v, kScoopOn));
  drawSwitch(c, v, kPunch, 1472.92f, 800, nullptr, 62, 46);
  drawLabel(c, "Smooth", 1381.72f, 813, 85, 23, 16, kText, EAlign::Center);
  drawLabel(c, "Punch", 1546, 813, 77, 23, 16, kText, EAlign::Near);
  drawButton(c, "\xE2\x86\x91", 1518.24f, 695, 36, 36, kUpwardOn, kHitToggle, on(v, kUpwardOn));
  // Each row is a section number, the x of its reset button and the x of the button that opens it.
  // The numbers run 3, 2, 1 because the frames stand in that order from left to right; as small
  // whole numbers they survive the trip through float.
  const float resets[3][3] = {{3, 810.52f, 852.76f}, {2, 1257.88f, 1300.12f}, {1, 1566.04f, 1608.28f}};
  for (const auto& s : resets) {
    drawResetButton(c, static_cast<int>(s[0]), s[1], 528);
    drawIconButton(c, static_cast<int>(s[0]), s[2], 530, kHitSection);
  }
  drawPanelFrame(c, 1667, 518, 50, 371);
  drawLabel(c, "FX", 1667, 532, 50, 30, 19, kText, EAlign::Center);
  // The whole strip is one region and opens section 4, the number the effects panel's own reset
  // button uses.
  c.addHit(1667, 518, 50, 371, 4, kHitSection);
}

// Knobs on top, switches with their value boxes below, in three titled groups. The positions are
// absolute, so moving a knob across a group border means adjusting the titles, lines and
// separators too.
void drawSection1(const DrawContext& c, const PanelValues& v) {
  using G = KnobGlyph;
  // The x values place the knobs, not the row order: from the left they read threshold, ratio,
  // knee, attack, hold, release, boost, gain, mix. The last three are 120 wide instead of 146 to
  // fit their group.
  static const struct { int param; const char* label; float x, w; KnobGlyph glyph; } kKnobs[] = {
      {kThreshold, "THRESHOLD", 70, 146, G::path(kThreshold)}, {kBoost, "BOOST", 1280, 120, G::bars()},
      {kRatio, "RATIO", 250, 146, G::path(kRatio)},            {kAttack, "ATTACK", 680, 146, G::path(kAttack)},
      {kRelease, "RELEASE", 1040, 146, G::path(kRelease)},     {kMakeup, "GAIN", 1415, 120, G::path(kMakeup)},
      {kMix, "MIX", 1550, 120, G::path(kMix)},                 {kKnee, "KNEE", 430, 146, G::path(kKnee)},
      {kHold, "HOLD", 860, 146, G::path(kHold)},
  };
  for (const auto& k : kKnobs) drawParamKnob(c, v, k.param, k.label, k.x, 652, k.w, 157, false, k.glyph);

  // Each row ties two parameters together: the switch that turns the stage on and the number shown
  // in the box beside it.
  static const struct {
    int toggle; float switchX; int value; float boxX, boxW; const char* label; float labelX, labelW;
  } kDetails[] = {
      {kGateOn, 72, kGateThreshold, 210, 90, "Gate", 142, 60},
      {kExpandOn, 340, kExpandRatio, 490, 90, "Expand", 410, 75},
      {kSidechainOn, 675, kSidechainHz, 858, 90, "SC Filter", 745, 105},
      {kLimitOn, 1510, kLimitCeiling, 1635, 70, "Limit", 1580, 55},
  };
  for (const auto& d : kDetails) {
    drawSwitch(c, v, d.toggle, d.switchX, 816, nullptr, 62, 46);
    // Direct calls on the graphics object need window units, so the rectangle and the corner
    // radius are scaled here, while drawLabel and addHit take design units.
    c.g.FillRoundRect(IColor(255, 26, 25, 23), c.rect(d.boxX, 822, d.boxW, 34), 3 * c.sy);
    drawLabel(c, formatParamValueWithUnit(d.value, v.value[d.value]).c_str(), d.boxX, 822, d.boxW, 34, 17, kText, EAlign::Center);
    c.addHit(d.boxX, 822, d.boxW, 34, d.value, kHitValueDrag);
    drawLabel(c, d.label, d.labelX, 828, d.labelW, 23, 17, kText, EAlign::Near);
    // The label's region carries the value parameter, not the switch, so a hit on "Gate" refers to
    // the threshold.
    c.addHit(d.labelX, 828, d.labelW, 23, d.value, kHitLabel);
  }

  drawSwitch(c, v, kAutoGain, 1272, 816, nullptr, 62, 46);
  drawLabel(c, "Vincular Gain", 1342, 828, 150, 23, 17, kText, EAlign::Near);
  drawButton(c, "\xE2\x86\x91", 394, 698, 36, 36, kUpwardOn, kHitToggle, on(v, kUpwardOn));
  // The text of the active side is bright and the other muted, so off highlights "Smooth" and on
  // highlights "Punch".
  const bool punch = on(v, kPunch);
  drawLabel(c, "Smooth", 960, 828, 80, 23, 17, punch ? kMuted : kText, EAlign::Center);
  drawSwitch(c, v, kPunch, 1048, 816, nullptr, 62, 46);
  drawLabel(c, "Punch", 1120, 828, 90, 23, 17, punch ? kText : kMuted, EAlign::Near);

  static const struct { const char* title; float x0, x1; } kGroups[] = {
      {"COMPRESSAO", 62, 610}, {"TEMPO", 672, 1220}, {"SAIDA", 1280, 1685}};
  for (const auto& gr : kGroups) {
    drawLabel(c, gr.title, gr.x0, 586, gr.x1 - gr.x0, 28, 19, kText, EAlign::Near);
    // The line at 813 parts the knobs, which end at 652 + 157 = 809, from the switches that start
    // at 816. Its thickness follows the smaller scale, so it stays even when the window is
    // stretched one way.
    c.g.DrawLine(kLine, gr.x0 * c.sx, 813 * c.sy, gr.x1 * c.sx, 813 * c.sy, nullptr, c.minScale());
  }
  for (float sepX : {640.f, 1250.f}) {
    c.g.DrawLine(kLine, sepX * c.sx, 586 * c.sy, sepX * c.sx, 877 * c.sy, nullptr, c.minScale());
  }
}

void drawSection2(const DrawContext& c, const PanelValues& v) {
  using G = KnobGlyph;
  // Each column has its own on switch and listen stage beside the knob's parameter; for the cuts
  // the knob sets the frequency and a separate parameter turns the filter on.
  static const struct { int param; const char* label; float x; int toggle; int listen; KnobGlyph glyph; } kColumns[] = {
      {kEqLow, "LOW", 70, kEqLowOn, kListenEqLow, G::path(kEqLow)},
      {kEqMid, "MID", 313, kEqMidOn, kListenEqMid, G::path(kEqMid)},
      {kEqHigh, "HIGH", 556, kEqHighOn, kListenEqHigh, G::path(kEqHigh)},
      {kLowCutHz, "LOW CUT", 799, kLowCutOn, kListenLowCut, G::path(kLowCutHz)},
      {kHighCutHz, "HIGH CUT", 1042, kHighCutOn, kListenHighCut, G::path(kHighCutHz)},
      {kTimbre, "TIMBRE", 1285, kTimbreOn, kListenTimbre, G::arches()},
      {kShapeMix, "MIX", 1528, kShapeMixOn, kListenShapeMix, G::path(kShapeMix)},
  };
  for (const auto& col : kColumns) {
    drawParamKnob(c, v, col.param, col.label, col.x, 652, 146, 157, false, col.glyph);
    // The offset of 42 centres the 62-unit switch under the 146-unit knob: (146 - 62) / 2.
    drawSwitch(c, v, col.toggle, col.x + 42, 810, nullptr, 62, 46);
    drawListenButton(c, v, col.listen, col.x + 139, 659, 0);
  }
  static const struct { const char* title; float x0, x1; } kGroups[] = {
      {"EQ / 3 BANDAS", 62, 722}, {"CORTES", 790, 1210}, {"TIMBRE / MIX", 1280, 1680}};
  for (const auto& gr : kGroups) {
    drawLabel(c, gr.title, gr.x0, 586, gr.x1 - gr.x0, 28, 19, kText, EAlign::Near);
    c.g.DrawLine(kLine, gr.x0 * c.sx, 813 * c.sy, gr.x1 * c.sx, 813 * c.sy, nullptr, c.minScale());
  }
  for (float sepX : {750.f, 1240.f}) {
    c.g.DrawLine(kLine, sepX * c.sx, 586 * c.sy, sepX * c.sx, 877 * c.sy, nullptr, c.minScale());
  }
}

void drawSection3(const DrawContext& c, const PanelValues& v) {
  using G = KnobGlyph;
  // A toggle of -1 marks a column without a switch; the loop below then draws the "Analisar"
  // button in its place.
  static const struct { int param; const char* label; int toggle; int listen; KnobGlyph glyph; } kColumns[] = {
      {kClearVoice, "DUVAV EZEVE", kClearVoiceOn, kListenClearVoice, G::bitmap(0)},
      {kDereverb, "DE-REVERB", kDereverbOn, kListenDereverb, G::bitmap(1)},
      {kDemusic, "DE-MUSIC", -1, kListenDemusic, G::note()},
      {kWind, "WIND", kWindOn, kListenWind, G::path(kWind)},
      {kDebreath, "DE-BREATH", kDebreathOn, kListenDebreath, G::path(kDebreath)},
      {kDeess, "DE-ESS", kDeessOn, kListenDeess, G::path(kDeess)},
      {kDeplosive, "DE-PLOSIVE", kDeplosiveOn, kListenDeplosive, G::path(kDeplosive)},
      {kDehum, "DE-HUM", kDehumOn, kListenDehum, G::path(kDehum)},
      {kDeclip, "DE-CLIP", kDeclipOn, kListenDeclip, G::bitmap(2)},
      {kDeclick, "DE-CLICK", kDeclickOn, kListenDeclick, G::path(kDeclick)},
  };
  // The 10 must match the rows of kColumns: a larger count would read past the table and a smaller
  // one would leave columns out. The last column starts at 44 + 166.5 * 9 = 1542.5 and its knob
  // ends near 1683, inside the frame's edge at 1717.
  for (int i = 0; i < 10; ++i) {
    const auto& col = kColumns[i];
    const float x = 44.f + 166.5f * i;
    drawParamKnob(c, v, col.param, col.label, x, 652, 140.16f, 157, false, col.glyph);
    if (col.toggle >= 0) {
      drawSwitch(c, v, col.toggle, x + 30, 810, nullptr, 62, 46);
    } else {
      drawButton(c, "Analisar", x, 817, 120, 30, 0, kHitChooseMusic, false);
      if (v.showMusicFailure) {  // why the chosen music file has no stem, in one line
        // The box is 160 wide and starts 20 to the left, so its centre, x + 60, is also that of
        // the 120-unit button above.
        drawLabel(c, v.musicFailure.c_str(), x - 20, 850, 160, 20, 12,
                  kMuted, EAlign::Center);
      }
    }
    drawListenButton(c, v, col.listen, x + 110, 659, 0);
  }
  // Under the row of switches, when "Analisar" could open no file dialog.
  if (!v.musicDialogMessage.empty()) {
    drawLabel(c, v.musicDialogMessage.c_str(), 44, 858, 1650, 26, 15, kAccent, EAlign::Near);
  }
}

// Draws the frame, title, main switch, reset and close button common to the three sections, then
// the controls of the open one. The section must be 1 to 3, as it indexes the titles before the
// switch statement is reached.
void drawSectionPanel(const DrawContext& c, const PanelValues& v) {
  static const char* const kTitles[3] = {"LEVELING", "VOICE SHAPE", "CLEAN UP"};
  const int s = v.section;
  drawPanelFrame(c, 31, 518, 1686, 371);
  // Relies on the main switches of leveling, voice shape and clean up being consecutive parameters
  // in that order; reordering them in the parameter table would make a panel show another
  // section's switch.
  drawSwitch(c, v, kLevelerOn + (s - 1), 51, 526, nullptr, 62, 42);
  drawLabel(c, kTitles[s - 1], 129, 532, 600, 30, 21, kText, EAlign::Near);
  drawResetButton(c, s, 1624, 528);
  // The close button uses the same kind of region as the open buttons but carries section 0, where
  // those carry 1 to 4.
  drawButton(c, "\xC3\x97", 1672, 528, 34, 34, 0, kHitSection, false);
  switch (s) {
    case kSectionLeveling: drawSection1(c, v); break;
    case kSectionVoiceShape: drawSection2(c, v); break;
    case kSectionCleanUp: drawSection3(c, v); break;
    default: break;
  }
}

// Three equal columns of 1686 / 3 = 562 units, starting at 31, 593 and 1155. The loop draws what
// they share, and the knobs follow at absolute positions, large ones above the line at 788 and
// compact ones below it.
void drawFxPanel(const DrawContext& c, const PanelValues& v) {
  static const char* const kTitles[3] = {"REVERB", "STEREO", "DELAY"};
  drawPanelFrame(c, 31, 518, 1686, 371);
  drawSwitch(c, v, kFxOn, 49, 524, nullptr, 62, 42);
  drawLabel(c, "FX", 129, 532, 200, 30, 21, kText, EAlign::Near);
  drawResetButton(c, 4, 1624, 528);
  drawButton(c, "\xC3\x97", 1672, 528, 34, 34, 0, kHitSection, false);
  for (int i = 0; i < 3; ++i) {
    const float X = 31.f + 562.f * i;
    // Needs the on switches of reverb, stereo and delay to be consecutive parameters in the order
    // of kTitles.
    drawSwitch(c, v, kFxReverbOn + i, X + 30, 588, nullptr, 62, 38);
    drawLabel(c, kTitles[i], X + 100, 592, 362, 26, 19, kText, EAlign::Near);
    if (i > 0) c.g.DrawLine(kLine, X * c.sx, 584 * c.sy, X * c.sx, 878 * c.sy, nullptr, c.minScale());
    c.g.DrawLine(kLine, (X + 24) * c.sx, 788 * c.sy, (X + 538) * c.sx, 788 * c.sy, nullptr, c.minScale());
  }
  drawParamKnob(c, v, kFxReverb, "Reverb", 141, 644, 146, 142, false);
  drawParamKnob(c, v, kFxSize, "Size", 346, 644, 146, 142, false);
  drawListenButton(c, v, kFxListenReverb, 281, 650, 1);
  drawParamKnob(c, v, kFxDecay, "Decay", 151, 810, 100, 75, true);
  drawParamKnob(c, v, kFxReverbTone, "Tone", 376, 810, 100, 75, true);
  // The label is empty because the column title already says STEREO. The knob is centred in its
  // column: 801 + 73 = 593 + 281.
  drawParamKnob(c, v, kFxStereo, "", 801, 632, 146, 152, false);
  drawListenButton(c, v, kFxListenStereo, 939, 639, 1);
  drawParamKnob(c, v, kFxWidth, "Width", 663, 810, 100, 75, true);
  drawParamKnob(c, v, kFxCenter, "Center", 823, 810, 100, 75, true);
  drawParamKnob(c, v, kFxStereoMix, "Mix", 983, 810, 100, 75, true);
  drawParamKnob(c, v, kFxDelay, "Delay", 1191, 644, 146, 142, false);
  drawParamKnob(c, v, kFxTime, "Time", 1351, 644, 146, 142, false);
  drawParamKnob(c, v, kFxFeedback, "Feedback", 1511, 644, 146, 142, false);
  drawListenButton(c, v, kFxListenDelay, 1651, 650, 1);
  drawParamKnob(c, v, kFxDelayTone, "Tone", 1386, 810, 100, 75, true);
}

}  // namespace

// Draws exactly one panel per call. Home and effects have their own layouts; the leveling, voice
// shape and clean-up sections share drawSectionPanel, which expects one of those three numbers.
void drawLowerPanel(const DrawContext& c, const PanelValues& v) {
  switch (v.section) {
    case kSectionHome: drawHomePanel(c, v); break;
    case kSectionFx: drawFxPanel(c, v); break;
    default: drawSectionPanel(c, v); break;
  }
}

}  // namespace sorvex
