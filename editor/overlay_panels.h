#pragma once
// The favourites menu, the name dialog, the analysis assistant, the settings menu, the about panel and the update panel
// as free drawers over a DrawContext. All but the favourites menu are modal: they empty the
// context's hit list before they record their own regions. No state: the same inputs always give
// the same picture and regions.
//
// Threads: UI thread only.

#include <string>
#include <vector>

#include "editor/draw_context.h"

namespace sorvex {

// What the update panel shows of the last update check.
struct UpdatePanelValues {
  std::string runningVersion;  // the installed version, "1.2.17"
  bool checking = false;       // a check is running: no button
  bool newer = false;          // a newer version was found
  std::string message;         // the check's message; empty before the first check
  std::string version;         // the newer version
  std::string note;            // its release note
};

// What the favourites menu shows.
struct FavoritesMenuValues {
  std::vector<std::string> names;  // the favourites, in order
  int scroll = 0;                  // the first row shown, within [0, count + 4 - rows]
  bool selected = false;           // a favourite is selected: its commands are enabled
  std::string notice;              // a damaged file set aside, or empty
};

// How many rows the favourites menu shows for count favourites (and its four commands).
int favoritesMenuRows(int count);
// Below the favourites button: the names, cut to their row, then the commands.
void drawFavoritesMenu(const DrawContext& c, const FavoritesMenuValues& v);
// The dialog that saves or renames (rename) a favourite, with the store's message under its field.
void drawNameDialog(const DrawContext& c, bool rename, const std::string& message);
// What the assistant shows.
struct AssistantValues {
  bool analysing = false;  // a capture runs: its progress, else the choice of profile
  float progress = 0.f;    // 0..1 of the capture
  float level = 0.f;       // the dry input's block peak, for the waves' height
  double now = 0.0;        // seconds, for the waves' phase
};

// Over the whole editor: the three profiles to choose from, or the capture's progress.
void drawAssistantOverlay(const DrawContext& c, const AssistantValues& v);
// Under the gear: "Atualizar" and "Sobre / Versão"; a click anywhere else closes it.
void drawSettingsMenu(const DrawContext& c);
// The product name and the running version over the dimmed editor.
void drawAboutPanel(const DrawContext& c, const std::string& runningVersion);
// The installed version, the check's state and the download or check-again button.
void drawUpdatePanel(const DrawContext& c, const UpdatePanelValues& v);

}  // namespace sorvex
