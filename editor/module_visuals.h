#pragma once
// The module visualisation ("CONTROL VISUALIZATION"): an animated illustration of what the
// focused control does, computed each frame from the parameter id, its value and the frame
// time - noise particles that thin out as Duvav Ezeve or Wind rise, rings shaped by Timbre, a
// room that shrinks with De-reverb, and before/after curves for the other modules, where the
// amount damps exactly the defect the module removes.
//
// The point, visibility and geometry functions are pure (design units in, design units out);
// the draw functions stroke them through the graphics context, one path per curve.
// Threads: UI thread only. No state: the same id, value and time always give the same picture.

#include <cstdint>

#include "platform/graphics/igraphics.h"

namespace sorvex {

// What the panel shows for a parameter id.
enum class VisualKind {
  kParticles,    // 1 Duvav Ezeve: dots, then rings
  kStreaks,      // 28 Wind: streaks, then rings
  kTimbreRings,  // 3
  kRoom,         // 4 De-reverb
  kClip,         // 6
  kHum,          // 26
  kClick,        // 27
  kBreath,       // 29
  kPlosive,      // 30
  kGeneric,      // every other id
};
VisualKind visualKind(int id);
const char* visualTitle(int id);

// The panel's geometry and inputs, design units: the rectangle, its centre, the size factor
// k = min(w / 800, h / 350), the amount a (value / 100, the Timbre value itself for id 3) and
// the time t in seconds.
struct VisualPanel {
  float x = 0, y = 0, w = 0, h = 0;
  float cx = 0, cy = 0, k = 0, a = 0, t = 0;
};
VisualPanel makeVisualPanel(int id, float x, float y, float w, float h, double value, float now);

struct VisualPoint {
  float x = 0, y = 0;
};

// The particle field's hash: a uniform number in 0 ... 1 from a 32-bit value.
float particleRandom(uint32_t e);
// Visibility of particle p (0 ... 579) at amount a, 0 ... 1; 0 means not drawn.
float particleVisibility(int p, float a);
struct NoiseParticle {
  bool drawn = false;  // visible and outside the centre disc
  float x = 0, y = 0;
  float radius = 0;  // of the dot
  int alpha = 0;
  bool textColour = false;  // else accent
};
NoiseParticle noiseParticle(int p, const VisualPanel& v);

// Point n of 180 of ring i and the ring's radii for the panel's id.
VisualPoint wobbleRingPoint(int i, int n, float t, float cx, float cy, float rx, float ry);
VisualPoint ringRadii(int id, int i, const VisualPanel& v);  // (rx, ry)

// The De-reverb room: front wall width and height, depth, front top-left corner.
struct RoomShape {
  float width = 0, height = 0, depth = 0, left = 0, top = 0;
};
RoomShape roomShape(const VisualPanel& v);
// Clips the segment (a, b) to the convex polygon moved `inset` inward on every edge; false when
// nothing is left. A segment parallel to an edge is dropped when outside it, else not limited.
bool clipSegmentToConvex(const VisualPoint* polygon, int count, float inset, VisualPoint& a,
                         VisualPoint& b);

// Curve points at u in 0 ... 1; pass 0 before the module, 1 after it.
VisualPoint clipWavePoint(float u, int pass, const VisualPanel& v);
VisualPoint humHarmonicPoint(float u, int harmonic, int pass, const VisualPanel& v);
VisualPoint clickWavePoint(float u, int pass, const VisualPanel& v);
VisualPoint breathWavePoint(float u, const VisualPanel& v);
VisualPoint breathWispPoint(float u, int wisp, float x0, const VisualPanel& v);
// Alpha of wisp j: fades with the amount, nearly invisible at a = 1.
int breathWispAlpha(int wisp, const VisualPanel& v);
VisualPoint plosiveWavePoint(float u, int pass, const VisualPanel& v);
VisualPoint genericWavePoint(float u, int pass, const VisualPanel& v);

// The drawing side: the graphics context and the design-grid scale.
struct VisualCanvas {
  iplug::igraphics::IGraphics& g;
  float sx, sy;
};
using VisualColour = iplug::igraphics::IColor;

void drawWobbleRing(const VisualCanvas& c, int i, float t, float cx, float cy, float rx, float ry,
                    const VisualColour& colour, float width, int segments);
void drawClipWave(const VisualCanvas& c, const VisualPanel& v, int pass, const VisualColour& colour,
                  float width);
void drawHumHarmonic(const VisualCanvas& c, const VisualPanel& v, int harmonic, int pass,
                     const VisualColour& colour, float width);
void drawClickWave(const VisualCanvas& c, const VisualPanel& v, int pass, const VisualColour& colour,
                   float width);
void drawBreathWave(const VisualCanvas& c, const VisualPanel& v, const VisualColour& colour,
                    float width);
void drawBreathWisp(const VisualCanvas& c, const VisualPanel& v, int wisp, float x0,
                    const VisualColour& colour, float width);
void drawPlosiveWave(const VisualCanvas& c, const VisualPanel& v, int pass,
                     const VisualColour& colour, float width);
void drawGenericWave(const VisualCanvas& c, const VisualPanel& v, int pass,
                     const VisualColour& colour, float width);

// The whole panel for parameter `id` with its value, at time `now`, in the design rectangle.
void drawModuleVisualization(const VisualCanvas& c, int id, double value, float now, float x,
                             float y, float w, float h);

}  // namespace sorvex
