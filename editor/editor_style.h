#pragma once
// The editor's shared look and its shared numbers: the palette, the sections, how long a
// highlight runs, the slots of the lower layer's key and the constants every drawer uses. One
// place, so that a colour or a time is changed once.
//
// Threads: constants only.

#include "platform/graphics/igraphics_structs.h"

namespace sorvex {

inline constexpr double kPi = 3.14159265358979323846;

// The palette.
inline constexpr iplug::igraphics::IColor kText{255, 233, 231, 225};    // labels, titles, values
inline constexpr iplug::igraphics::IColor kMuted{255, 163, 158, 150};   // secondary text, icons
inline constexpr iplug::igraphics::IColor kAccent{255, 220, 173, 86};   // selected and active
inline constexpr iplug::igraphics::IColor kLine{255, 75, 70, 64};       // separators and outlines
// The text colour at another alpha.
constexpr iplug::igraphics::IColor textAt(int alpha) { return {alpha, 233, 231, 225}; }
// A colour with the alpha limited to 0..255.
constexpr iplug::igraphics::IColor withAlpha(int alpha, int r, int g, int b) {
  return {alpha < 0 ? 0 : alpha > 255 ? 255 : alpha, r, g, b};
}

// The open section: the home panel, or one section's full panel.
enum EditorSection : int {
  kSectionHome = 0,
  kSectionLeveling = 1,
  kSectionVoiceShape = 2,
  kSectionCleanUp = 3,
  kSectionFx = 4,
};
// Sections whose signal view shares the upper area with a right panel.
constexpr bool sectionHasRightPanel(int s) { return s >= kSectionLeveling && s <= kSectionCleanUp; }

// Seconds a module or tone highlight runs after the focus moves, and the shorter De-music one.
inline constexpr double kHighlightSeconds = 2.4;
inline constexpr double kDemusicHighlightSeconds = 1.0;

// The lower layer's key: parameters 0-76, then these slots.
enum LayerKeySlot : int {
  kLayerKeyOpenSection = 77,
  kLayerKeyListenStage = 78,
  kLayerKeyFxListen = 79,
  kLayerKeyScaleX = 80,
  kLayerKeyScaleY = 81,
  kLayerKeyBridgeState = 82,
  kLayerKeySize = 83,
};

}  // namespace sorvex
