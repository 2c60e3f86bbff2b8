#pragma once
// Installs the editor into a plug-in instance: the graphics object it opens with and the layout
// that fills it (font, mouse-over, corner resizer, the four bitmaps and the one canvas control).
// The callbacks run on the host's UI thread each time a view opens.

namespace sorvex {

class SorvexIntegratedPOC;

// Editor size in window units when a view opens, and its frame rate.
inline constexpr int kEditorWidth = 1050;
inline constexpr int kEditorHeight = 573;
inline constexpr int kEditorFps = 60;

void installEditor(SorvexIntegratedPOC& plugin);

}  // namespace sorvex
