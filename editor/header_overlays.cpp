// What the canvas draws above and over its panels: the header strip (drawn by header_bar.h from
// what the canvas gathers), and the six overlays painted last, in this order, each while its flag
// is set: the favourites menu, the name dialog, the analysis assistant, the settings menu, the
// about panel and the update panel. Every overlay but the favourites menu empties the hit list
// before it draws, which makes it modal: only its own regions (and those of overlays drawn after
// it) respond. Overlay lengths are in the unit
// k = 0.75 / sy, so the menu, the dialog and the assistant keep their window size when the editor
// is resized.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "editor/editor_style.h"
#include "editor/favorites_notice.h"
#include "editor/header_bar.h"
#include "editor/integrated_canvas.h"
#include "editor/overlay_panels.h"
#include "plugin/update_check.h"
#include "editor/word_wrap.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

using namespace iplug::igraphics;

namespace {

// Half the 1748 x 955 grid in each direction; the name dialog and the assistant are laid out
// around this point.
constexpr float kCentreX = 874.f, kCentreY = 477.5f;

// The order matters: the menu reaches a command by its distance past the last favourite and
// records that number, 0 to 3, as the region's value. The first command is the one that needs no
// selected favourite.
const char* const kFavoriteCommands[4] = {"Save favorite...", "Update current preset",
                                          "Rename favorite...", "Delete favorite"};
const char* const kProfileNames[3] = {"Smooth", "Moderate", "Strong"};
const char* const kProfileTexts[3] = {"Gentle cleanup and tone", "Balanced voice treatment",
                                      "More noticeable correction"};

const IColor kMenuOutline(255, 87, 80, 71);

// A top-to-bottom gradient over r.
IPattern Vertical(const IRECT& r, const IColor& from, const IColor& to) {
  // Both ends share the same x, so the colour changes only with height.
  return IPattern::CreateLinearGradient(r.L, r.T, r.L, r.B, {{from, 0.f}, {to, 1.f}});
}
// Opaque: what lies under a menu or a dialog must not show through its text.
IPattern MenuGradient(const IRECT& r) { return Vertical(r, IColor(255, 43, 41, 38), IColor(255, 32, 30, 28)); }
IPattern PanelGradient(const IRECT& r) { return Vertical(r, IColor(255, 43, 41, 38), IColor(255, 25, 24, 23)); }

constexpr float kGridW = IntegratedCanvas::kGridWidth, kGridH = IntegratedCanvas::kGridHeight;

// Black at the given alpha over the whole grid.
void dim(const DrawContext& c, int alpha) {
  // The first argument of IColor is the alpha, out of 255: 68 under the name dialog, 145 under the
  // about and update panels.
  c.g.FillRect(IColor(alpha, 0, 0, 0), c.rect(0, 0, kGridW, kGridH));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header

void IntegratedCanvas::drawHeader(IGraphics& g) {
  HeaderValues v;
  v.wordmark = &mWordmark;
  // The selection can be -1 for none, and the upper bound keeps an index past the end of the list
  // from being read. In either case the label keeps the default of HeaderValues.
  const bool named = mFavorites && mSelectedFavorite >= 0 &&
                     mSelectedFavorite < static_cast<int>(mFavorites->entries.size());
  if (named) v.favoritesLabel = mFavorites->entries[mSelectedFavorite].name;
  v.bypass = paramOn(kBypass);
  // The qualifier is needed: inside the member function the plain name finds the member, which
  // hides the free drawer.
  sorvex::drawHeader(context(g), v);
}

// ---------------------------------------------------------------------------------------------
// Overlays

void IntegratedCanvas::drawOverlays(IGraphics& g) {
  // Separate tests rather than a chain, because several flags can be set at once; the last one
  // drawn then lies on top and takes the clicks.
  if (mFavoritesOpen) drawFavoritesMenu(g);
  if (mNameDialogOpen) drawNameDialog(g);
  if (mAssistantOpen) drawAssistantOverlay(g);
  if (mSettingsOpen) drawSettingsMenu(g);
  if (mAboutOpen) drawAboutPanel(g);
  if (mUpdateOpen) drawUpdatePanel(g);
}

void IntegratedCanvas::drawFavoritesMenu(IGraphics& g) {
  FavoritesMenuValues v;
  for (const auto& e : mFavorites->entries) v.names.push_back(e.name);
  const int n = static_cast<int>(v.names.size());
  // Clamped here, on each frame the menu is drawn, and written back, so a scroll position left too
  // large by a shorter list corrects itself. With 20 favourites there are 24 entries and 12 rows,
  // so the scroll runs from 0 to 12; with 5, all 9 entries fit and it stays 0.
  mMenuScroll = std::clamp(mMenuScroll, 0, std::max(n + 4 - favoritesMenuRows(n), 0));
  v.scroll = mMenuScroll;
  v.selected = mSelectedFavorite >= 0;
  v.notice = rescueNotice(*mFavorites);
  sorvex::drawFavoritesMenu(context(g), v);
}

void IntegratedCanvas::drawNameDialog(IGraphics& g) {
  // A mode other than 0 means renaming; the message is the canvas's current favourites message and
  // may be empty.
  sorvex::drawNameDialog(context(g), mNameDialogMode != 0, mFavoritesMessage);
}

// The favourites plus the four commands, at most 12 rows: an empty list still shows 4, and from 8
// favourites on the count stays at 12 and the menu scrolls.
int favoritesMenuRows(int count) { return std::min(count + 4, 12); }

// Below the favourites button; not modal, so the editor under it stays clickable.
void drawFavoritesMenu(const DrawContext& c, const FavoritesMenuValues& v) {
  // A height of 34 k becomes 34 * 0.75 = 25.5 window units whatever sy is, because c.rect
  // multiplies it by sy again.
  const float k = 0.75f / c.sy;
  const int n = static_cast<int>(v.names.size());
  const int rows = favoritesMenuRows(n);
  const float top = 67 + 5 * k, h = 34 * k;
  // The 12 k are two margins of 6 k, above the first row and below the last; the rows start at top
  // + 6 k to match.
  const IRECT menu = c.rect(1196, top, 300, 12 * k + rows * h);
  c.g.PathRoundRect(menu, 9 * k * c.minScale());
  c.g.PathFill(MenuGradient(menu));
  c.g.DrawRoundRect(kMenuOutline, menu, 6.75f, nullptr, 0.75f);
  const IText style(20 * k * c.sy, kText, "Sorvex");
  const auto measure = [&](const std::string& t) { return c.g.MeasureText(style, t.c_str()); };
  for (int i = 0; i < rows; ++i) {
    // j counts through favourites and commands as one list. With 20 favourites scrolled by 12, row
    // 0 is favourite 12, row 8 gives j = 20, which is command 0, and row 11 is command 3.
    const int j = v.scroll + i;
    const float y = top + 6 * k + i * h;
    const bool favorite = j < n;
    // Favourites and the first command, where j equals n, are open at all times; the other three
    // commands act on the selected favourite and are greyed without one.
    const bool enabled = j <= n || v.selected;
    // The width is converted to window units because measure works at the text's window size; it
    // is the same width the label gets below, so a shortened name fits its row.
    const std::string text = favorite ? ellipsize(v.names[j], (300 - 28 * k) * c.sx, measure)
                                      : std::string(kFavoriteCommands[j - n]);
    drawLabel(c, text.c_str(), 1196 + 14 * k, y, 300 - 28 * k, h, 20 * k,
              IColor(enabled ? 255 : 89, 239, 238, 233), EAlign::Near);
    if (enabled) {
      // The value already includes the scroll: a favourite's index in the whole list, or the
      // command's number from 0. A greyed command records no region.
      c.addHit(1196 + 6 * k, y, 300 - 12 * k, h, favorite ? j : j - n,
               favorite ? kHitFavoriteRow : kHitFavoriteCommand);
    }
  }
  // The notice keeps a readable width when the editor is small: it grows to the left.
  const float noticeLeft = std::max(2.f, std::min(menu.L, menu.R - 300 * k * c.sy));
  // These lengths are in window units, hence the extra factor sy. The notice is at least 225 units
  // wide: at sx = 0.5 the menu spans 598 to 748, so the notice starts at 523. Its left edge stops
  // at 2 so that it stays inside the window.
  drawFavoritesNotice(c.g, v.notice, noticeLeft, menu.R, menu.B + 4 * k * c.sy, 15 * k * c.sy,
                      8 * k * c.sy, kAccent, kMenuOutline);
}

void drawNameDialog(const DrawContext& c, bool rename, const std::string& message) {
  // The context is const, but its hits member refers to the canvas's own list, so this empties the
  // real one.
  c.hits.clear();
  const float k = 0.75f / c.sy;
  // 213 and 117.5 are half the box's 426 by 235, which centres it on the grid.
  const float L = kCentreX - 213 * k, T = kCentreY - 117.5f * k;
  // Has to come before the box, which would otherwise be darkened along with the editor.
  dim(c, 68);
  const IRECT box = c.rect(L, T, 426 * k, 235 * k);
  c.g.PathRoundRect(box, 9 * k * c.minScale());
  c.g.PathFill(MenuGradient(box));
  c.g.DrawRoundRect(kMenuOutline, box, 6.75f, nullptr, 0.75f);
  drawLabel(c, rename ? "Rename favorite" : "Save favorite", L + 27 * k, T + 12 * k, 350 * k, 32 * k,
            21 * k, kText, EAlign::Near);
  drawLabel(c, "Name", L + 27 * k, T + 69 * k, 300 * k, 24 * k, 17 * k, kMuted, EAlign::Near);
  c.g.FillRect(IColor(255, 25, 24, 23), c.rect(L + 27 * k, T + 100 * k, 372 * k, 40 * k));
  // The message goes between the field and the button, where the button cannot cover it.
  if (!message.empty()) {
    // The field ends at T + 140 k and the button starts at T + 165 k; the message takes the 23 k
    // from 141 to 164.
    drawLabel(c, message.c_str(), L + 27 * k, T + 141 * k, 372 * k, 23 * k, 15 * k, kAccent,
              EAlign::Center);
  }
  drawButton(c, rename ? "Rename" : "Save", L + 157 * k, T + 165 * k, 112 * k, 43 * k, 0,
             kHitCommitEntry, false);
  // The field is only a painted rectangle; a click on it asks for the text entry that is opened
  // over it.
  c.addHit(L + 27 * k, T + 100 * k, 372 * k, 40 * k, 0, kHitOpenNameEntry);
  drawButton(c, "x", L + 386 * k, T + 10 * k, 28 * k, 28 * k, 0, kHitCloseNameDialog, false);
}

void IntegratedCanvas::drawAssistantOverlay(IGraphics& g) {
  const AnalysisCapture& capture = mPlugin->analysisCapture();
  AssistantValues v;
  v.analysing = capture.active.load();
  // Progress and level are read only during an analysis; otherwise they keep the defaults of
  // AssistantValues, and the drawer does not look at them.
  if (v.analysing) {
    v.progress = capture.progress.load();
    v.level = mPlugin->chain().meters().dryBlockPeak();
  }
  // The frame's own time rather than a fresh clock reading, so a stopped clock gives the same wave
  // each time.
  v.now = mNow;
  sorvex::drawAssistantOverlay(context(g), v);
}

void drawAssistantOverlay(const DrawContext& c, const AssistantValues& v) {
  c.hits.clear();
  const float k = 0.75f / c.sy;
  const float m = c.minScale();
  const IRECT all = c.rect(0, 0, kGridW, kGridH);
  // An opaque fill over the whole grid, so this overlay needs no dimming first.
  c.g.PathRoundRect(all, 0.f);
  c.g.PathFill(Vertical(all, IColor(255, 36, 35, 32), IColor(255, 25, 25, 24)));

  // Close button.
  const IRECT close = c.rect(kGridW - 52.5f * k, 19.5f * k, 31 * k, 31 * k);
  c.g.FillRoundRect(IColor(255, 45, 43, 39), close, 3.75f);
  c.g.DrawRoundRect(IColor(255, 140, 133, 123), close, 3.75f, nullptr, 1.125f);
  // The two strokes cross at 37 k from the right edge and 35 k from the top, the centre of the
  // button.
  c.g.DrawLine(kText, (kGridW - 42 * k) * c.sx, 30 * k * c.sy, (kGridW - 32 * k) * c.sx, 40 * k * c.sy,
             nullptr, 2.2f * k * m);
  c.g.DrawLine(kText, (kGridW - 32 * k) * c.sx, 30 * k * c.sy, (kGridW - 42 * k) * c.sx, 40 * k * c.sy,
             nullptr, 2.2f * k * m);
  // Reaches 1.5 k past the drawn button on each side. During an analysis it is the only region
  // this overlay records.
  c.addHit(kGridW - 54 * k, 18 * k, 34 * k, 34 * k, 0, kHitCloseAssistant);

  if (v.analysing) {
    // Progress view.
    const float P = std::clamp(v.progress, 0.f, 1.f);
    drawLabel(c, "Assistant", 0, kCentreY - 188 * k, kGridW, 42 * k, 28 * k, kText, EAlign::Center);
    // Zero progress means that no audio has been analysed yet, so the text, the wave and the line
    // under the bar all switch on P > 0.
    drawLabel(c, P > 0.f ? "Analisando o audio..." : "Reproduza o audio para analisar", 0,
              kCentreY - 130 * k, kGridW, 36 * k, 20 * k, kText, EAlign::Center);
    // At most 640 k wide, and otherwise 50 k short of each edge.
    const float W = std::min(kGridW - 100 * k, 640 * k);
    const float b = v.level;
    // The phase falls by 4 radians a second, which moves the wave to the right; while waiting for
    // audio it stands still.
    const double phi = P > 0.f ? -4.0 * v.now : 0.0;
    // The height follows the block peak: a peak of 0.2 or more gives the full 48 k, and 0.03 or
    // less the floor of 7.2 k, so the wave never goes flat. While waiting it is a fixed 9 k.
    const float A = P > 0.f ? 48 * k * std::max(0.15f, std::min(1.f, 5 * b)) : 9 * k;
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i <= 180; ++i) {
        const double s = i / 180.0;
        const float x = kCentreX + static_cast<float>(s - 0.5) * W;
        // The second sine is an envelope that is zero at s = 0 and s = 1, so the curves meet on
        // the centre line at both ends. They have 3, 3.45 and 3.9 cycles and heights of 1, 0.8 and
        // 0.6 times A.
        const float y = kCentreY + static_cast<float>(std::sin(2 * kPi * (3 + 0.45 * j) * s + phi) *
                                                      std::sin(kPi * s)) * A * (1 - 0.2f * j);
        if (i == 0) c.g.PathMoveTo(x * c.sx, y * c.sy);
        else c.g.PathLineTo(x * c.sx, y * c.sy);
      }
      // The first curve gets the widest stroke and the highest value, 216; the other two get 158
      // and 99.
      c.g.PathStroke(textAt(static_cast<int>((0.85 - 0.23 * j) * 255)), j == 0 ? 1.8f : 1.125f);
    }
    const IRECT track = c.rect(kCentreX - 210 * k, kCentreY + 94 * k, 420 * k, 6 * k);
    c.g.FillRoundRect(IColor(255, 70, 66, 59), track, 2.25f);
    // Left out at zero progress. At P = 0.25 it covers 105 k of the 420 k track and the text reads
    // 2.0 / 8 s.
    if (P > 0.f) c.g.FillRoundRect(kText, c.rect(kCentreX - 210 * k, kCentreY + 94 * k, 420 * k * P, 6 * k), 2.25f);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f / 8 s", static_cast<double>(P) * 8.0);
    drawLabel(c, P > 0.f ? seconds : "A analise comeca quando o audio tocar.", 0, kCentreY + 116 * k,
              kGridW, 28 * k, 16 * k, kMuted, EAlign::Center);
    // Leaving here keeps the profile tiles' regions out of the list, so this overlay offers no
    // second start while an analysis runs.
    return;
  }

  // Profile choice.
  drawLabel(c, "Assistant", 20 * k, kCentreY - 174 * k, kGridW - 40 * k, 40 * k, 28 * k, kText, EAlign::Center);
  drawLabel(c, "Choose how much to adjust your voice", 20 * k, kCentreY - 129 * k, kGridW - 40 * k, 30 * k,
            16 * k, IColor(255, 163, 155, 143), EAlign::Center);
  drawLabel(c, "Depois de escolher, de play no audio para analisar cerca de 8 segundos.", 20 * k,
            kCentreY - 97 * k, kGridW - 40 * k, 24 * k, 16 * k, kText, EAlign::Center);
  // Square tiles of side 230 k, or smaller where three of them, two gaps of 22 k and side margins
  // of 33 k would not fit.
  const float e = std::min((kGridW - 110 * k) / 3, 230 * k);
  const float x0 = (kGridW - 3 * e - 44 * k) / 2;
  const float F = kCentreY - 54 * k;
  // The unit for the picture and the text inside a tile, so they shrink with it when the window is
  // narrow.
  const float gu = e / 210;
  for (int p = 0; p < 3; ++p) {
    const float X = x0 + p * (e + 22 * k);
    const float cx = X + e / 2, cy = F + 0.35f * e;
    const IRECT body = c.rect(X + k, F + k, e - 2 * k, e - 2 * k);
    c.g.PathRoundRect(body, 9 * k * m);
    c.g.PathFill(Vertical(body, IColor(255, 41, 39, 36), IColor(255, 30, 29, 27)));
    c.g.DrawRoundRect(IColor(255, 86, 80, 71), body, 6.75f, nullptr, 0.75f);
    c.g.FillCircle(textAt(15), cx * c.sx, cy * c.sy, 43 * gu * c.sy);
    for (int i = 0; i <= 100; ++i) {
      const double t = i * 0.01;
      const float x = cx + static_cast<float>(t - 0.5) * 76 * gu;
      // A higher profile gets a busier curve: 1.2, 1.9 and 2.6 cycles with heights of 10, 18 and
      // 26 units, again brought to zero at both ends.
      const float y = cy - static_cast<float>(std::sin(kPi * t) * std::sin(2 * kPi * (1.2 + 0.7 * p) * t)) *
                               (8 * p + 10) * gu;
      if (i == 0) c.g.PathMoveTo(x * c.sx, y * c.sy);
      else c.g.PathLineTo(x * c.sx, y * c.sy);
    }
    c.g.PathStroke(kText, 2.3f * gu * c.sx);
    for (int mark = 0; mark <= p; ++mark) {
      // Centres p + 1 marks under the circle: three of them sit at -13, 0 and 13 units, and the 3
      // units taken off are half a mark's width.
      const float left = cx - 3 * gu + (mark - 0.5f * p) * 13 * gu;
      c.g.FillRoundRect(kText, c.rect(left, cy + 49 * gu, 6 * gu, 5 * gu), 2 * gu * c.sy);
    }
    drawLabel(c, kProfileNames[p], X, F + 0.66f * e, e, 30 * k, 21 * gu, kText, EAlign::Center);
    drawLabel(c, kProfileTexts[p], X + 8 * k, F + 0.83f * e, e - 16 * k, 23 * k, 12.5f * gu,
              IColor(255, 176, 170, 161), EAlign::Center);
    // The value is the profile's index, which tells the click handler which tile was chosen.
    c.addHit(X, F, e, e, p, kHitStartAnalysis);
  }
}

void IntegratedCanvas::drawSettingsMenu(IGraphics& g) { sorvex::drawSettingsMenu(context(g)); }

void IntegratedCanvas::drawAboutPanel(IGraphics& g) {
  sorvex::drawAboutPanel(context(g), kRunningVersion);
}

void IntegratedCanvas::drawUpdatePanel(IGraphics& g) {
  // Read once into a local, so that the flags, the message and the version shown all come from the
  // same result.
  const UpdateCheckResult state = readUpdateCheck(updateCheckState());
  UpdatePanelValues v;
  v.runningVersion = kRunningVersion;
  v.checking = state.status == kUpdateChecking;
  v.newer = state.status == kUpdateNewVersion;
  v.message = state.message;
  v.version = state.version;
  v.note = state.note;
  sorvex::drawUpdatePanel(context(g), v);
}

void drawSettingsMenu(const DrawContext& c) {
  c.hits.clear();
  // Recorded first, so the buttons added after it win the last-to-first search; a click that
  // misses them closes the menu.
  c.addHit(0, 0, kGridW, kGridH, 0, kHitCloseSettings);
  // Plain grid units without k: this panel and the about and update panels grow and shrink with
  // the window.
  const IRECT panel = c.rect(1330, 82, 400, 206);
  c.g.PathRoundRect(panel, 8 * c.minScale());
  c.g.PathFill(PanelGradient(panel));
  drawButton(c, "Atualizar", 1350, 158, 360, 48, 0, kHitOpenUpdate, false);
  drawButton(c, "Sobre / Vers\xC3\xA3o", 1350, 218, 360, 48, 0, kHitOpenAbout, false);
  // Put back after the list was emptied, and above the region that covers the window, so a click
  // there counts as kHitSettings and not as kHitCloseSettings.
  c.addHit(1710, 25, 30, 30, 0, kHitSettings);
}

void drawAboutPanel(const DrawContext& c, const std::string& runningVersion) {
  c.hits.clear();
  dim(c, 145);
  const IRECT panel = c.rect(430, 310, 888, 330);
  c.g.PathRoundRect(panel, 14 * c.minScale());
  c.g.PathFill(PanelGradient(panel));
  drawLabel(c, "Sorvex Voice", 470, 345, 808, 55, 32, kText, EAlign::Center);
  const std::string version = std::string("Vers\xC3\xA3o V") + runningVersion;
  drawLabel(c, version.c_str(), 470, 425, 808, 40, 25, kAccent, EAlign::Center);
  drawButton(c, "\xC3\x97", 1250, 325, 42, 42, 0, kHitCloseAbout, false);
}

void drawUpdatePanel(const DrawContext& c, const UpdatePanelValues& v) {
  c.hits.clear();
  dim(c, 145);
  const IRECT panel = c.rect(330, 260, 1088, 480);
  c.g.PathRoundRect(panel, 14 * c.minScale());
  c.g.PathFill(PanelGradient(panel));
  // The literal is split because e is a hexadecimal digit: written in one piece, the escape \xB5
  // would swallow it. The update button's text below is split for the same reason.
  drawLabel(c, "Atualiza\xC3\xA7\xC3\xB5" "es do Sorvex Voice", 370, 285, 1008, 50, 31, kText, EAlign::Center);
  const std::string installed = std::string("Vers\xC3\xA3o instalada: V") + v.runningVersion;
  drawLabel(c, installed.c_str(), 390, 345, 968, 30, 21, kMuted, EAlign::Center);
  // Until there is a message, the line invites the user to check; its colour changes when a newer
  // version was found.
  drawLabel(c,
            v.message.empty() ? "Verifique se h\xC3\xA1 uma nova vers\xC3\xA3o dispon\xC3\xADvel."
                              : v.message.c_str(),
            390, 395, 968, 38, 23, v.newer ? kAccent : kText, EAlign::Center);
  if (v.newer) {
    const std::string version = "Nova vers\xC3\xA3o: V" + v.version;
    drawLabel(c, version.c_str(), 390, 440, 968, 32, 22, kAccent, EAlign::Center);
  }
  const std::vector<std::string> lines = wrapReleaseNote(v.note);
  for (size_t n = 0; n < lines.size(); ++n) {
    // Lines are 28 units apart from 485 down, so a fourth ends at 597, just above the fixed line
    // at 600.
    drawLabel(c, lines[n].c_str(), 410, 485 + 28.f * n, 928, 28, 18, kMuted, EAlign::Center);
  }
  drawLabel(c, "Feche os editores antes de instalar a atualiza\xC3\xA7\xC3\xA3o.", 390, 600, 968, 32, 19, kMuted,
            EAlign::Center);
  // Without a button during a check, neither a second check nor a download can be started from
  // here. The two buttons share one place, since only one of them applies at a time.
  if (!v.checking) {
    if (v.newer) drawButton(c, "Baixar atualiza\xC3\xA7\xC3\xA3o", 664, 665, 420, 45, 0, kHitDownload, false);
    else drawButton(c, "Verificar atualiza\xC3\xA7\xC3\xB5" "es", 664, 665, 420, 45, 0, kHitCheckNow, false);
  }
  drawButton(c, "\xC3\x97", 1350, 278, 42, 42, 0, kHitCloseUpdate, false);
}

}  // namespace sorvex
