#pragma once
// Plain value types of the drawing layer: colours, rectangles, gradients, text descriptions,
// mouse modifiers and stroke options. No drawing happens here; every type is copyable and
// thread-agnostic.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace iplug::igraphics {

// A colour with 0-255 channels, alpha first as it is written everywhere in the editor.
struct IColor {
  int A = 255;
  int R = 0;
  int G = 0;
  int B = 0;
  constexpr IColor() = default;
  constexpr IColor(int a, int r, int g, int b) : A(a), R(r), G(g), B(b) {}
  bool operator==(const IColor&) const = default;
};

inline constexpr IColor COLOR_BLACK{255, 0, 0, 0};
inline constexpr IColor COLOR_WHITE{255, 255, 255, 255};
inline constexpr IColor COLOR_TRANSPARENT{0, 0, 0, 0};

// A rectangle in window units: left, top, right, bottom.
struct IRECT {
  float L = 0.f;
  float T = 0.f;
  float R = 0.f;
  float B = 0.f;
  constexpr IRECT() = default;
  constexpr IRECT(float l, float t, float r, float b) : L(l), T(t), R(r), B(b) {}
  static constexpr IRECT MakeXYWH(float x, float y, float w, float h) {
    return IRECT(x, y, x + w, y + h);
  }
  constexpr float W() const { return R - L; }
  constexpr float H() const { return B - T; }
  constexpr float MW() const { return 0.5f * (L + R); }
  constexpr float MH() const { return 0.5f * (T + B); }
  constexpr bool Empty() const { return L == 0.f && T == 0.f && R == 0.f && B == 0.f; }
  // Left and top edges inside, right and bottom edges outside.
  constexpr bool Contains(float x, float y) const { return x >= L && x < R && y >= T && y < B; }
  bool operator==(const IRECT&) const = default;
};

struct IColorStop {
  IColor mColor;
  float mOffset = 0.f;
};

enum class EPatternType { Solid, Linear };

// A fill or stroke source: one colour or a linear gradient between two points.
struct IPattern {
  EPatternType mType = EPatternType::Solid;
  float x1 = 0.f, y1 = 0.f, x2 = 0.f, y2 = 0.f;
  std::vector<IColorStop> mStops;

  IPattern() = default;
  IPattern(const IColor& color) : mStops{{color, 0.f}} {}  // NOLINT: a colour is a pattern
  static IPattern CreateLinearGradient(float x1, float y1, float x2, float y2,
                                       const std::vector<IColorStop>& stops) {
    IPattern p;
    p.mType = EPatternType::Linear;
    p.x1 = x1;
    p.y1 = y1;
    p.x2 = x2;
    p.y2 = y2;
    p.mStops = stops;
    return p;
  }
  // From the rectangle's top-left to its bottom-right corner.
  static IPattern CreateLinearGradient(const IRECT& r, const IColor& from, const IColor& to) {
    return CreateLinearGradient(r.L, r.T, r.R, r.B, {{from, 0.f}, {to, 1.f}});
  }
};

enum class EAlign { Near, Center, Far };
enum class EVAlign { Top, Middle, Bottom };

inline constexpr IColor DEFAULT_TEXTENTRY_BGCOLOR = COLOR_WHITE;
inline constexpr IColor DEFAULT_TEXTENTRY_FGCOLOR = COLOR_BLACK;

// How a text is drawn: font id, size in window units, colour, alignment, angle in degrees, and
// the colours of a text entry opened with this description.
struct IText {
  float mSize = 14.f;
  IColor mFGColor = COLOR_BLACK;
  std::string mFont = "Sorvex";
  EAlign mAlign = EAlign::Center;
  EVAlign mVAlign = EVAlign::Middle;
  float mAngle = 0.f;
  IColor mTextEntryBGColor = DEFAULT_TEXTENTRY_BGCOLOR;
  IColor mTextEntryFGColor = DEFAULT_TEXTENTRY_FGCOLOR;

  IText() = default;
  IText(float size, const IColor& color, const char* font = "Sorvex", EAlign align = EAlign::Center,
        EVAlign valign = EVAlign::Middle, float angle = 0.f,
        const IColor& entryBG = DEFAULT_TEXTENTRY_BGCOLOR,
        const IColor& entryFG = DEFAULT_TEXTENTRY_FGCOLOR)
      : mSize(size), mFGColor(color), mFont(font ? font : "Sorvex"), mAlign(align),
        mVAlign(valign), mAngle(angle), mTextEntryBGColor(entryBG), mTextEntryFGColor(entryFG) {}
};

struct IMouseMod {
  bool L = false;
  bool R = false;
  bool S = false;  // Shift
  bool C = false;  // Control
  bool A = false;  // Alt
};

enum class ELineCap { Butt, Round, Square };
enum class ELineJoin { Miter, Round, Bevel };

struct IStrokeOptions {
  ELineCap mCapOption = ELineCap::Butt;
  ELineJoin mJoinOption = ELineJoin::Miter;
  float mMiterLimit = 10.f;
};

// Blend of a drawing call: only the weight (alpha multiplier) matters here.
struct IBlend {
  float mWeight = 1.f;
};

}  // namespace iplug::igraphics
