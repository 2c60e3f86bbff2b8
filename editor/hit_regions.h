#pragma once
// The clickable rectangles a frame records while it draws, and the codes of what a click on one
// does. The canvas's mouse handlers look them up last to first, so what is drawn later lies on
// top.
//
// Threads: UI thread only; plain values.

#include <cstdint>

namespace sorvex {

// A clickable rectangle of the current frame, in window units.
struct HitRegion {
  float left = 0.f;
  float top = 0.f;
  float right = 0.f;
  float bottom = 0.f;
  int32_t value = 0;
  int32_t action = 0;
  bool operator==(const HitRegion&) const = default;
  bool contains(float x, float y) const {
    const bool empty = left == 0.f && top == 0.f && right == 0.f && bottom == 0.f;
    return !empty && left <= x && x < right && top <= y && y < bottom;
  }
};

// The region codes the editor's widgets record.
enum HitAction : int32_t {
  kHitDrag = 0,
  kHitToggle = 1,
  kHitListen = 2,
  kHitSection = 3,
  kHitResetSection = 4,
  kHitFavorites = 5,
  kHitViewMode = 6,
  kHitZoom = 7,
  kHitScoop = 8,
  kHitAssistant = 9,
  kHitStartAnalysis = 10,
  kHitCloseAssistant = 11,
  kHitFxListen = 16,
  kHitFavoriteRow = 17,
  kHitFavoriteCommand = 18,
  kHitCloseNameDialog = 19,
  kHitCommitEntry = 22,
  kHitOpenNameEntry = 23,
  kHitChooseMusic = 24,
  kHitOpenUpdate = 32,
  kHitCheckNow = 33,
  kHitDownload = 34,
  kHitCloseUpdate = 35,
  kHitSettings = 36,
  kHitCloseSettings = 37,
  kHitOpenAbout = 38,
  kHitCloseAbout = 39,
  kHitValueDrag = 40,
  kHitLabel = 41,
  kHitBoostFader = 42,
};

}  // namespace sorvex
