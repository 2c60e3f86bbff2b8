#include "editor/editor_style.h"
#include "editor/integrated_canvas.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "editor/value_text.h"
#include "editor/widgets.h"
#include "editor/word_wrap.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

constexpr int kParams = 77;

IPattern Gradient(const IRECT& r, const IColor& from, const IColor& to) {
  return IPattern::CreateLinearGradient(r, from, to);
}

}  // namespace

IntegratedCanvas::IntegratedCanvas(SorvexIntegratedPOC* plugin, const IRECT& bounds,
                                   const IBitmap& wordmark, const IBitmap& repairClear,
                                   const IBitmap& repairReverb, const IBitmap& repairClip)
    : IControl(bounds), mPlugin(plugin), mWordmark(wordmark),
      mRepairBitmaps{repairClear, repairReverb, repairClip} {
  mFavorites = std::make_unique<FavoritesStore>(defaultFavoritesPath());
  loadFavorites(*mFavorites);
}

// A canvas that goes while a drag is open (the editor closed under the mouse) ends the host's
// edit, so the host does not keep the parameter touched.
IntegratedCanvas::~IntegratedCanvas() { endDrag(); }

// ---------------------------------------------------------------------------------------------
// Parameters

double IntegratedCanvas::paramValue(int p) const {
  const iplug::IParam* param = mPlugin ? mPlugin->GetParam(p) : nullptr;
  return param ? param->Value() : 0.0;
}

bool IntegratedCanvas::paramOn(int p) const { return static_cast<float>(paramValue(p)) > 0.5f; }

void IntegratedCanvas::setParamFromUI(int p, double value) {
  if (mPlugin) mPlugin->setParamFromUI(p, value);
}

// ---------------------------------------------------------------------------------------------
// Hit regions

void IntegratedCanvas::addHitRegion(float x, float y, float w, float h, int value, int action) {
  mHitList.push_back(HitRegion{x * mSx, y * mSy, (x + w) * mSx, (y + h) * mSy, value, action});
}

const HitRegion* IntegratedCanvas::hitAt(float x, float y) const {
  for (auto it = mHitList.rbegin(); it != mHitList.rend(); ++it) {
    if (it->contains(x, y)) return &*it;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The frame

void IntegratedCanvas::Draw(IGraphics& g) {
  const IRECT& r = GetRECT();
  mSx = r.W() / kGridWidth;
  mSy = r.H() / kGridHeight;
  mNow = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  mHitList.clear();

  // A finished analysis closes the assistant's overlay; the plug-in's idle tick asks for it.
  if (mPlugin->analysisCapture().overlayCloseRequest.exchange(false)) {
    mAssistantOpen = false;
    mFftView = false;
  }

  // Background.
  const IRECT all = designRect(0, 0, kGridWidth, kGridHeight);
  g.PathRoundRect(all, 0.f);
  g.PathFill(Gradient(all, IColor(255, 43, 41, 38), IColor(255, 25, 24, 23)));
  if (!mTicked) stepBallistics();  // a canvas drawn without ticks keeps time per frame

  // Header.
  g.DrawLine(kLine, 0, 90 * mSy, kGridWidth * mSx, 90 * mSy, nullptr, minScale());
  drawRegion(g, kRegionHeader, [&] { drawHeader(g); });

  // Signal view and the right panel: their drawers fill these frames.
  const bool split = sectionHasRightPanel(mOpenSection);
  drawRegion(g, kRegionSignal, [&] { drawSignalView(g, 31, 104, split ? 796.f : 1569.f, 388); });
  drawRegion(g, kRegionRight, [&] { drawRightPanel(g); });
  drawRegion(g, kRegionMeters, [&] { drawLevelMeters(g); });

  // Lower panel through its layer.
  if (g.NeedsDrawing(designRect(0, 510, kGridWidth, 400))) {
    std::array<double, kLayerKeySize> key;
    buildLayerKey(key);
    if (mLayerValid && key == mLayerKey && g.CheckLayer(mLowerLayer)) {
      mHitList.insert(mHitList.end(), mLowerRegions.begin(), mLowerRegions.end());
    } else {
      const size_t first = mHitList.size();
      g.StartLayer(this, designRect(0, 510, kGridWidth, 400));
      drawLowerPanel(g);
      mLowerLayer = g.EndLayer();
      mLowerRegions.assign(mHitList.begin() + static_cast<long>(first), mHitList.end());
      mLayerKey = key;
      mLayerValid = true;
    }
    g.DrawLayer(mLowerLayer);
  } else {
    mHitList.insert(mHitList.end(), mLowerRegions.begin(), mLowerRegions.end());
  }

  if (mOpenSection == kSectionHome) {
    drawRegion(g, kRegionFader, [&] {
      drawBoostFader(g);
      const double reduction = mPlugin ? mPlugin->chain().meters().limiterReductionDb() : 0.0;
      const std::string text = "AUTO LIMIT  " + sorvex::formatParamValue(reduction) + " dB";
      g.DrawText(IText(14 * mSy, kMuted), text.c_str(),
                 IRECT(1357.72f * mSx, 859 * mSy, 1649.56f * mSx, 881 * mSy));
    });
  }

  // Footer.
  g.DrawLine(kLine, 0, 914 * mSy, kGridWidth * mSx, 914 * mSy, nullptr, minScale());
  drawRegion(g, kRegionFooter, [&] { drawFooter(g); });

  // The overlays, last.
  drawOverlays(g);
}

// The strip under the panels: the product and its version, and what the host runs it at.
void IntegratedCanvas::drawFooter(IGraphics& g) {
  const std::string product = std::string("Sorvex Voice  V") + kVersionText;
  drawLabel(g, product.c_str(), 31, 918, 600, 33, 14, kMuted, EAlign::Near);
  const double fs = mPlugin ? mPlugin->GetSampleRate() : 0.0;
  if (fs > 0.0) {
    char status[64];
    std::snprintf(status, sizeof status, "%.1f kHz   latency %.1f ms", fs / 1000.0,
                  1000.0 * mPlugin->GetLatency() / fs);
    drawLabel(g, status, 1017, 918, 700, 33, 14, kMuted, EAlign::Far);
  }
}

void IntegratedCanvas::buildLayerKey(std::array<double, kLayerKeySize>& key) const {
  for (int p = 0; p < kParams; ++p) key[p] = static_cast<double>(static_cast<float>(paramValue(p)));
  key[kLayerKeyOpenSection] = mOpenSection;
  key[kLayerKeyListenStage] = mPlugin ? mPlugin->listenStage().load() : 0;
  key[kLayerKeyFxListen] = mPlugin ? mPlugin->fxListen().load() : 0;
  key[kLayerKeyScaleX] = mSx;
  key[kLayerKeyScaleY] = mSy;
  key[kLayerKeyBridgeState] = mPlugin ? static_cast<double>(static_cast<int>(mPlugin->chain().bridge().state())) : 0.0;
}

void IntegratedCanvas::drawLowerPanel(IGraphics& g) {
  ++mLowerPanelDraws;
  switch (mOpenSection) {
    case kSectionHome: drawHomePanel(g); break;
    case kSectionFx: drawFxPanel(g); break;
    default: drawSectionPanel(g); break;
  }
}

// ---------------------------------------------------------------------------------------------
// Widgets

void IntegratedCanvas::drawPanelFrame(IGraphics& g, float x, float y, float w, float h) {
  sorvex::drawPanelFrame(context(g), x, y, w, h);
}

void IntegratedCanvas::drawLabel(IGraphics& g, const char* text, float x, float y, float w,
                                 float h, float size, const IColor& colour, EAlign align) {
  sorvex::drawLabel(context(g), text, x, y, w, h, size, colour, align);
}

void IntegratedCanvas::drawResetButton(IGraphics& g, int section, float x, float y) {
  sorvex::drawResetButton(context(g), section, x, y);
}

void IntegratedCanvas::drawIconButton(IGraphics& g, int value, float x, float y, int action) {
  sorvex::drawIconButton(context(g), value, x, y, action);
}

void IntegratedCanvas::drawGlyph(IGraphics& g, int n, float cx, float cy, float s) {
  sorvex::drawGlyph(context(g), n, cx, cy, s);
}

std::string IntegratedCanvas::fitLabel(IGraphics& g, const std::string& text, float w,
                                       float size) const {
  const IText style(size * mSy, kText, "Sorvex");
  return ellipsize(text, w * mSx, [&](const std::string& s) { return g.MeasureText(style, s.c_str()); });
}

void IntegratedCanvas::drawButton(IGraphics& g, const char* label, float x, float y, float w,
                                  float h, int value, int action, bool selected) {
  const float cx = x + 0.5f * w, cy = y + 0.5f * h;
  const float X = cx * mSx, Y = cy * mSy;  // centre in window units
  const float m = minScale();
  const std::string text = label ? label : "";
  const bool cross = text == "\xC3\x97";
  const bool round = action == kHitScoop || (action == kHitToggle && (value == kWindOn || value == kUpwardOn));
  const IColor accent = kAccent;
  if (round) {
    const float radius = 0.5f * std::min(w, h) * mSy - 2.f;
    g.FillCircle(selected ? IColor(255, 74, 61, 41) : IColor(255, 51, 50, 49), X, Y, radius);
    if (selected) g.DrawCircle(accent, X, Y, radius, nullptr, 1.f);
  } else if (!cross) {
    const IRECT body = designRect(x, y, w, h);
    g.FillRoundRect(selected ? IColor(255, 74, 61, 41) : IColor(255, 41, 40, 37), body, 4.f);
    g.DrawRoundRect(selected ? accent : kLine, body, 4.f, nullptr, 0.8f);
  }
  const IColor colour = selected ? accent : kMuted;
  // Design point relative to the centre, to window units.
  auto px = [&](float dx) { return (cx + dx) * mSx; };
  auto py = [&](float dy) { return (cy + dy) * mSy; };

  switch (action) {
    case kHitFavorites: {
      const bool named = mFavorites && mSelectedFavorite >= 0 &&
                         mSelectedFavorite < static_cast<int>(mFavorites->entries.size());
      const std::string name = named ? fitLabel(g, mFavorites->entries[mSelectedFavorite].name, w - 55, 17)
                                     : std::string("Favorites");
      drawLabel(g, name.c_str(), x + 20, y, w - 55, h, 17, colour, EAlign::Near);
      g.PathMoveTo((x + w - 27) * mSx, py(-2));
      g.PathLineTo((x + w - 23) * mSx, py(2));
      g.PathLineTo((x + w - 19) * mSx, py(-2));
      g.PathStroke(accent, 1.4f * m);
      break;
    }
    case kHitViewMode:
      if (value != 0) {
        const float pts[6][2] = {{-11, 7}, {-5, 1}, {-2, -6}, {1, 3}, {4, -2}, {11, 7}};
        g.PathMoveTo(px(pts[0][0]), py(pts[0][1]));
        for (int i = 1; i < 6; ++i) g.PathLineTo(px(pts[i][0]), py(pts[i][1]));
        g.PathStroke(colour, 1.2f * m);
      } else {
        for (int i = -3; i <= 3; ++i) {
          const float a = 5.f * (1.f - std::abs(i) / 3.f) + 2.f;
          g.DrawLine(colour, px(2.4f * i), py(-a), px(2.4f * i), py(a), nullptr, 1.1f * m);
        }
      }
      break;
    case kHitZoom:
      g.DrawLine(colour, px(-6), py(0), px(6), py(0), nullptr, 1.2f * m);
      if (value >= 1) g.DrawLine(colour, px(0), py(-6), px(0), py(6), nullptr, 1.2f * m);
      break;
    case kHitScoop:
      if (value != 0) {
        g.PathMoveTo(px(-7), py(-4));
        g.PathQuadraticBezierTo(px(0), py(9), px(7), py(-4));
        g.PathStroke(colour, 1.5f * mSx);
      } else {
        g.DrawLine(colour, px(-7), py(4), px(7), py(-4), nullptr, 1.5f * m);
      }
      break;
    case kHitAssistant: {
      const float offs[8][2] = {{0, 0}, {4, 0}, {7, -5}, {10, 7}, {13, -10}, {16, 5}, {19, 0}, {24, 0}};
      g.PathMoveTo((x + 25 + offs[0][0]) * mSx, py(offs[0][1]));
      for (int i = 1; i < 8; ++i) g.PathLineTo((x + 25 + offs[i][0]) * mSx, py(offs[i][1]));
      g.PathStroke(accent, 1.3f * m);
      g.DrawLine(accent, (x + 48) * mSx, py(-11), (x + 54) * mSx, py(-11), nullptr, 1.1f * m);
      g.DrawLine(accent, (x + 51) * mSx, py(-14), (x + 51) * mSx, py(-8), nullptr, 1.1f * m);
      drawLabel(g, "Assistant", x + 61, y, w - 64, h, 17, colour, EAlign::Near);
      break;
    }
    default:
      if (cross) {
        g.DrawLine(colour, px(-6), py(-6), px(6), py(6), nullptr, 1.4f * m);
        g.DrawLine(colour, px(-6), py(6), px(6), py(-6), nullptr, 1.4f * m);
      } else if (text == "W") {
        drawGlyph(g, 28, cx, cy, 8);
      } else if (text == "\xE2\x86\x91") {
        g.DrawLine(colour, px(0), py(6), px(0), py(-6), nullptr, 1.4f * m);
        g.DrawLine(colour, px(0), py(-6), px(-4), py(-2), nullptr, 1.4f * m);
        g.DrawLine(colour, px(0), py(-6), px(4), py(-2), nullptr, 1.4f * m);
      } else {
        drawLabel(g, text.c_str(), x, y, w, h, 17, colour, EAlign::Center);
      }
      break;
  }
  addHitRegion(x, y, w, h, value, action);
}

void IntegratedCanvas::drawToggleSwitch(IGraphics& g, int p, float x, float y, const char* label,
                                        float w, float h) {
  sorvex::drawToggleSwitch(context(g), p, static_cast<float>(paramValue(p)) > 0.5f, x, y, label, w, h);
}

}  // namespace sorvex
