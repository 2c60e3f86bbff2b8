// The lower panels: the home panel with the most used controls of every section, the three
// section panels, the effects panel, and the boost fader drawn over the home panel.

#include <algorithm>
#include <cmath>

#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"
#include "editor/value_text.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

void IntegratedCanvas::drawHomePanel(IGraphics& g) {
  drawPanelFrame(g, 31, 518, 863.04f, 371);
  drawPanelFrame(g, 911.32f, 518, 430.08f, 371);
  drawPanelFrame(g, 1357.72f, 518, 291.84f, 371);
  drawToggleSwitch(g, kCleanupOn, 52.12f, 526, nullptr, 62, 42);
  drawLabel(g, "CLEAN UP", 130.12f, 532, 330, 30, 21, kText, EAlign::Near);
  drawToggleSwitch(g, kShapeOn, 931.48f, 526, nullptr, 62, 42);
  drawLabel(g, "VOICE SHAPE", 1009.32f, 532, 330, 30, 21, kText, EAlign::Near);
  drawToggleSwitch(g, kLevelerOn, 1376.92f, 526, nullptr, 62, 42);
  drawLabel(g, "LEVELING", 1455.72f, 532, 196, 30, 21, kText, EAlign::Near);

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
    drawParamKnob(g, k.param, k.label, k.x, 646, 140.16f, 157, false, k.glyph);
    drawListenButton(g, k.listen, k.x + (i < 6 ? 110.f : 120.f), 653, 0);
  }

  drawButton(g, "W", 179.52f, 695, 34.56f, 36, kWindOn, kHitToggle, paramOn(kWindOn));
  drawLabeledToggle(g, kDeplosiveOn, 205.72f, 800, "De-plosive", 140);
  drawLabeledToggle(g, kDehumOn, 416.92f, 800, "De-hum", 140);
  drawLabeledToggle(g, kDeclickOn, 628.12f, 800, "De-click", 145);
  drawLabeledToggle(g, kLowCutOn, 963.16f, 800, "Low Cut", 91);
  drawLabeledToggle(g, kHighCutOn, 1158.04f, 800, "High Cut", 91);
  drawButton(g, "/", 1093.72f, 695, 36, 36, 0, kHitScoop, !paramOn(kScoopOn));
  drawButton(g, "\xE2\x88\xAA", 1079.32f, 737, 36, 36, 1, kHitScoop, paramOn(kScoopOn));
  drawToggleSwitch(g, kPunch, 1472.92f, 800, nullptr, 62, 46);
  drawLabel(g, "Smooth", 1381.72f, 813, 85, 23, 16, kText, EAlign::Center);
  drawLabel(g, "Punch", 1546, 813, 77, 23, 16, kText, EAlign::Near);
  drawButton(g, "\xE2\x86\x91", 1518.24f, 695, 36, 36, kUpwardOn, kHitToggle, paramOn(kUpwardOn));
  const float resets[3][3] = {{3, 810.52f, 852.76f}, {2, 1257.88f, 1300.12f}, {1, 1566.04f, 1608.28f}};
  for (const auto& s : resets) {
    drawResetButton(g, static_cast<int>(s[0]), s[1], 528);
    drawIconButton(g, static_cast<int>(s[0]), s[2], 530, kHitSection);
  }
  drawPanelFrame(g, 1667, 518, 50, 371);
  drawLabel(g, "FX", 1667, 532, 50, 30, 19, kText, EAlign::Center);
  addHitRegion(1667, 518, 50, 371, 4, kHitSection);
}

void IntegratedCanvas::drawSectionPanel(IGraphics& g) {
  static const char* const kTitles[3] = {"LEVELING", "VOICE SHAPE", "CLEAN UP"};
  const int s = mOpenSection;
  drawPanelFrame(g, 31, 518, 1686, 371);
  drawToggleSwitch(g, kLevelerOn + (s - 1), 51, 526, nullptr, 62, 42);
  drawLabel(g, kTitles[s - 1], 129, 532, 600, 30, 21, kText, EAlign::Near);
  drawResetButton(g, s, 1624, 528);
  drawButton(g, "\xC3\x97", 1672, 528, 34, 34, 0, kHitSection, false);
  switch (s) {
    case kSectionLeveling: drawSection1(g); break;
    case kSectionVoiceShape: drawSection2(g); break;
    case kSectionCleanUp: drawSection3(g); break;
    default: break;
  }
}

void IntegratedCanvas::drawSection1(IGraphics& g) {
  using G = KnobGlyph;
  static const struct { int param; const char* label; float x, w; KnobGlyph glyph; } kKnobs[] = {
      {kThreshold, "THRESHOLD", 70, 146, G::path(kThreshold)}, {kBoost, "BOOST", 1280, 120, G::bars()},
      {kRatio, "RATIO", 250, 146, G::path(kRatio)},            {kAttack, "ATTACK", 680, 146, G::path(kAttack)},
      {kRelease, "RELEASE", 1040, 146, G::path(kRelease)},     {kMakeup, "GAIN", 1415, 120, G::path(kMakeup)},
      {kMix, "MIX", 1550, 120, G::path(kMix)},                 {kKnee, "KNEE", 430, 146, G::path(kKnee)},
      {kHold, "HOLD", 860, 146, G::path(kHold)},
  };
  for (const auto& k : kKnobs) drawParamKnob(g, k.param, k.label, k.x, 652, k.w, 157, false, k.glyph);

  static const struct {
    int toggle; float switchX; int value; float boxX, boxW; const char* label; float labelX, labelW;
  } kDetails[] = {
      {kGateOn, 72, kGateThreshold, 210, 90, "Gate", 142, 60},
      {kExpandOn, 340, kExpandRatio, 490, 90, "Expand", 410, 75},
      {kSidechainOn, 675, kSidechainHz, 858, 90, "SC Filter", 745, 105},
      {kLimitOn, 1510, kLimitCeiling, 1635, 70, "Limit", 1580, 55},
  };
  for (const auto& d : kDetails) {
    drawToggleSwitch(g, d.toggle, d.switchX, 816, nullptr, 62, 46);
    g.FillRoundRect(IColor(255, 26, 25, 23), designRect(d.boxX, 822, d.boxW, 34), 3 * mSy);
    drawLabel(g, formatParamValueWithUnit(d.value).c_str(), d.boxX, 822, d.boxW, 34, 17, kText, EAlign::Center);
    addHitRegion(d.boxX, 822, d.boxW, 34, d.value, kHitValueDrag);
    drawLabel(g, d.label, d.labelX, 828, d.labelW, 23, 17, kText, EAlign::Near);
    addHitRegion(d.labelX, 828, d.labelW, 23, d.value, kHitLabel);
  }

  drawToggleSwitch(g, kAutoGain, 1272, 816, nullptr, 62, 46);
  drawLabel(g, "Vincular Gain", 1342, 828, 150, 23, 17, kText, EAlign::Near);
  drawButton(g, "\xE2\x86\x91", 394, 698, 36, 36, kUpwardOn, kHitToggle, paramOn(kUpwardOn));
  const bool punch = paramOn(kPunch);
  drawLabel(g, "Smooth", 960, 828, 80, 23, 17, punch ? kMuted : kText, EAlign::Center);
  drawToggleSwitch(g, kPunch, 1048, 816, nullptr, 62, 46);
  drawLabel(g, "Punch", 1120, 828, 90, 23, 17, punch ? kText : kMuted, EAlign::Near);

  static const struct { const char* title; float x0, x1; } kGroups[] = {
      {"COMPRESSAO", 62, 610}, {"TEMPO", 672, 1220}, {"SAIDA", 1280, 1685}};
  for (const auto& gr : kGroups) {
    drawLabel(g, gr.title, gr.x0, 586, gr.x1 - gr.x0, 28, 19, kText, EAlign::Near);
    g.DrawLine(kLine, gr.x0 * mSx, 813 * mSy, gr.x1 * mSx, 813 * mSy, nullptr, minScale());
  }
  for (float sepX : {640.f, 1250.f}) {
    g.DrawLine(kLine, sepX * mSx, 586 * mSy, sepX * mSx, 877 * mSy, nullptr, minScale());
  }
}

void IntegratedCanvas::drawSection2(IGraphics& g) {
  using G = KnobGlyph;
  static const struct { int param; const char* label; float x; int toggle; int listen; KnobGlyph glyph; } kColumns[] = {
      {kEqLow, "LOW", 70, kEqLowOn, kListenEqLow, G::path(kEqLow)},
      {kEqMid, "MID", 313, kEqMidOn, kListenEqMid, G::path(kEqMid)},
      {kEqHigh, "HIGH", 556, kEqHighOn, kListenEqHigh, G::path(kEqHigh)},
      {kLowCutHz, "LOW CUT", 799, kLowCutOn, kListenLowCut, G::path(kLowCutHz)},
      {kHighCutHz, "HIGH CUT", 1042, kHighCutOn, kListenHighCut, G::path(kHighCutHz)},
      {kTimbre, "TIMBRE", 1285, kTimbreOn, kListenTimbre, G::arches()},
      {kShapeMix, "MIX", 1528, kShapeMixOn, kListenShapeMix, G::path(kShapeMix)},
  };
  for (const auto& c : kColumns) {
    drawParamKnob(g, c.param, c.label, c.x, 652, 146, 157, false, c.glyph);
    drawToggleSwitch(g, c.toggle, c.x + 42, 810, nullptr, 62, 46);
    drawListenButton(g, c.listen, c.x + 139, 659, 0);
  }
  static const struct { const char* title; float x0, x1; } kGroups[] = {
      {"EQ / 3 BANDAS", 62, 722}, {"CORTES", 790, 1210}, {"TIMBRE / MIX", 1280, 1680}};
  for (const auto& gr : kGroups) {
    drawLabel(g, gr.title, gr.x0, 586, gr.x1 - gr.x0, 28, 19, kText, EAlign::Near);
    g.DrawLine(kLine, gr.x0 * mSx, 813 * mSy, gr.x1 * mSx, 813 * mSy, nullptr, minScale());
  }
  for (float sepX : {750.f, 1240.f}) {
    g.DrawLine(kLine, sepX * mSx, 586 * mSy, sepX * mSx, 877 * mSy, nullptr, minScale());
  }
}

void IntegratedCanvas::drawSection3(IGraphics& g) {
  using G = KnobGlyph;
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
  for (int i = 0; i < 10; ++i) {
    const auto& c = kColumns[i];
    const float x = 44.f + 166.5f * i;
    drawParamKnob(g, c.param, c.label, x, 652, 140.16f, 157, false, c.glyph);
    if (c.toggle >= 0) {
      drawToggleSwitch(g, c.toggle, x + 30, 810, nullptr, 62, 46);
    } else {
      drawButton(g, "Analisar", x, 817, 120, 30, 0, kHitChooseMusic, false);
      if (mPlugin) {  // why the chosen music file has no stem, in one line
        drawLabel(g, mPlugin->chain().bridge().failureReason(34).c_str(), x - 20, 850, 160, 20, 12,
                  kMuted, EAlign::Center);
      }
    }
    drawListenButton(g, c.listen, x + 110, 659, 0);
  }
  // Under the row of switches, when "Analisar" could open no file dialog.
  if (!mMusicDialogMessage.empty()) {
    drawLabel(g, mMusicDialogMessage.c_str(), 44, 858, 1650, 26, 15, kAccent, EAlign::Near);
  }
}

void IntegratedCanvas::drawFxPanel(IGraphics& g) {
  static const char* const kTitles[3] = {"REVERB", "STEREO", "DELAY"};
  drawPanelFrame(g, 31, 518, 1686, 371);
  drawToggleSwitch(g, kFxOn, 49, 524, nullptr, 62, 42);
  drawLabel(g, "FX", 129, 532, 200, 30, 21, kText, EAlign::Near);
  drawResetButton(g, 4, 1624, 528);
  drawButton(g, "\xC3\x97", 1672, 528, 34, 34, 0, kHitSection, false);
  for (int i = 0; i < 3; ++i) {
    const float X = 31.f + 562.f * i;
    drawToggleSwitch(g, kFxReverbOn + i, X + 30, 588, nullptr, 62, 38);
    drawLabel(g, kTitles[i], X + 100, 592, 362, 26, 19, kText, EAlign::Near);
    if (i > 0) g.DrawLine(kLine, X * mSx, 584 * mSy, X * mSx, 878 * mSy, nullptr, minScale());
    g.DrawLine(kLine, (X + 24) * mSx, 788 * mSy, (X + 538) * mSx, 788 * mSy, nullptr, minScale());
  }
  drawParamKnob(g, kFxReverb, "Reverb", 141, 644, 146, 142, false);
  drawParamKnob(g, kFxSize, "Size", 346, 644, 146, 142, false);
  drawListenButton(g, kFxListenReverb, 281, 650, 1);
  drawParamKnob(g, kFxDecay, "Decay", 151, 810, 100, 75, true);
  drawParamKnob(g, kFxReverbTone, "Tone", 376, 810, 100, 75, true);
  drawParamKnob(g, kFxStereo, "", 801, 632, 146, 152, false);
  drawListenButton(g, kFxListenStereo, 939, 639, 1);
  drawParamKnob(g, kFxWidth, "Width", 663, 810, 100, 75, true);
  drawParamKnob(g, kFxCenter, "Center", 823, 810, 100, 75, true);
  drawParamKnob(g, kFxStereoMix, "Mix", 983, 810, 100, 75, true);
  drawParamKnob(g, kFxDelay, "Delay", 1191, 644, 146, 142, false);
  drawParamKnob(g, kFxTime, "Time", 1351, 644, 146, 142, false);
  drawParamKnob(g, kFxFeedback, "Feedback", 1511, 644, 146, 142, false);
  drawListenButton(g, kFxListenDelay, 1651, 650, 1);
  drawParamKnob(g, kFxDelayTone, "Tone", 1386, 810, 100, 75, true);
}

void IntegratedCanvas::drawBoostFader(IGraphics& g) {
  // The level indicator's ballistics step on the tick (stepBallistics); a fine drag shows the
  // dragged value instead.
  drawBoostFaderStrip(context(g), mFaderLevel, mFine, mDragValue);
}

}  // namespace sorvex
