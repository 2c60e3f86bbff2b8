#pragma once
// The settings menu, the about panel and the update panel as free drawers over a DrawContext.
// Each is modal: it empties the context's hit list before it records its own regions. No state:
// the same inputs always give the same picture and regions.
//
// Threads: UI thread only.

#include <string>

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

// Under the gear: "Atualizar" and "Sobre / Versão"; a click anywhere else closes it.
void drawSettingsMenu(const DrawContext& c);
// The product name and the running version over the dimmed editor.
void drawAboutPanel(const DrawContext& c, const std::string& runningVersion);
// The installed version, the check's state and the download or check-again button.
void drawUpdatePanel(const DrawContext& c, const UpdatePanelValues& v);

}  // namespace sorvex
