#pragma once
// Fonts of the drawing layer: a family resolved through fontconfig into a primary FreeType face
// and its fallback faces, and the per-glyph choice of face for a text.
//
// Threads: the process-wide font table is guarded by its own mutex; the faces it loads stay
// alive for the life of the process (Cairo may keep them in its caches after any one window is
// gone).

#include <cairo.h>

#include <string>
#include <vector>

namespace iplug::igraphics::fonts {

struct Family;

// The family for fontconfig's name, or null when no installed font has that family.
const Family* Resolve(const std::string& familyName);

// One run of consecutive glyphs drawn from one face.
struct GlyphRun {
  cairo_font_face_t* face = nullptr;
  std::vector<cairo_glyph_t> glyphs;  // x relative to the text's start, y 0 (the baseline)
};

struct Layout {
  std::vector<GlyphRun> runs;
  double width = 0.0;
  double ascent = 0.0;  // of the primary face at the size
  double descent = 0.0;
};

// Lays out valid UTF-8 text at the size (no kerning), choosing for each code point the first
// face of the family that has it, else the replacement mark U+FFFD from the first face that has
// that, else the primary face's missing-glyph box.
Layout LayoutText(cairo_t* cr, const Family& family, const std::string& utf8, double size);

}  // namespace iplug::igraphics::fonts
