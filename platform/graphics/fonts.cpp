#include "platform/graphics/fonts.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <map>
#include <memory>
#include <mutex>
#include <strings.h>

namespace iplug::igraphics::fonts {

namespace {

constexpr int kMaxFallbacks = 12;

struct Face {
  std::string file;
  int index = 0;
  FT_Face ft = nullptr;
  cairo_font_face_t* cairo = nullptr;
  bool tried = false;
};

std::mutex gMutex;
FT_Library gLibrary = nullptr;

// The caller must hold gMutex. A face is tried once: a failure is remembered, so a broken file is
// not opened again for every character.
bool Load(Face& f) {
  if (f.tried) return f.cairo != nullptr;
  f.tried = true;
  if (!gLibrary && FT_Init_FreeType(&gLibrary) != 0) return false;
  if (FT_New_Face(gLibrary, f.file.c_str(), f.index, &f.ft) != 0) {
    f.ft = nullptr;
    return false;
  }
  f.cairo = cairo_ft_font_face_create_for_ft_face(f.ft, 0);
  if (cairo_font_face_status(f.cairo) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(f.cairo);
    f.cairo = nullptr;
    return false;
  }
  return true;
}

// Next code point of valid UTF-8.
char32_t Next(const std::string& s, size_t& i) {
  // The lead byte gives the length and the top bits, and each following byte adds six. E2 82 AC
  // has length 3: 2, then 0x82, then 0x20AC, and i moves on by 3.
  const auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace

struct Family {
  std::vector<Face> faces;  // primary first, then the fallbacks in fontconfig's order
};

namespace {

// The glyph of cp in the first face that has it (chosen is set to that face); 0 when none has
// it, chosen then being the primary face. Called under gMutex.
FT_UInt FindGlyph(Family& family, char32_t cp, Face*& chosen) {
  for (Face& f : family.faces) {
    if (!Load(f)) continue;
    const FT_UInt g = FT_Get_Char_Index(f.ft, cp);
    if (g != 0) {
      chosen = &f;
      return g;
    }
  }
  chosen = &family.faces[0];
  return 0;
}

}  // namespace

const Family* Resolve(const std::string& familyName) {
  std::lock_guard<std::mutex> lock(gMutex);
  // Entries are never erased, so returned pointers and loaded faces stay valid.
  static auto* table = new std::map<std::string, std::unique_ptr<Family>>();  // lives forever
  auto it = table->find(familyName);
  if (it != table->end()) return it->second.get();

  std::unique_ptr<Family> family;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(familyName.c_str()));
  if (pattern) {
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
    if (set && set->nfont > 0) {
      // The family must really be installed: the first match has to carry its name.
      FcChar8* got = nullptr;
      bool matches = false;
      // Fontconfig offers a substitute for unknown names, so the first match alone proves nothing.
      // A font can list several family names; one equal to the request, ignoring case, is enough.
      for (int n = 0; FcPatternGetString(set->fonts[0], FC_FAMILY, n, &got) == FcResultMatch; ++n) {
        if (strcasecmp(reinterpret_cast<const char*>(got), familyName.c_str()) == 0) matches = true;
      }
      if (matches) {
        family = std::make_unique<Family>();
        // Index 0 is the primary, so at most 13 fonts are taken. Their file names are copied
        // because the strings belong to the set destroyed below.
        for (int i = 0; i < set->nfont && i <= kMaxFallbacks; ++i) {
          FcChar8* file = nullptr;
          int index = 0;
          if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
          FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
          Face f;
          f.file = reinterpret_cast<const char*>(file);
          f.index = index;
          family->faces.push_back(std::move(f));
        }
        // Only the primary is loaded now; LayoutText relies on faces[0] being usable.
        if (family->faces.empty() || !Load(family->faces[0])) family.reset();
      }
    }
    if (set) FcFontSetDestroy(set);
    FcPatternDestroy(pattern);
  }
  Family* out = family.get();
  // Failures are not stored, so an unknown name is searched again on every call.
  if (out) (*table)[familyName] = std::move(family);
  return out;
}

Layout LayoutText(cairo_t* cr, const Family& familyConst, const std::string& utf8, double size) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto& family = const_cast<Family&>(familyConst);  // fallback faces load on first use
  Layout out;
  cairo_save(cr);
  cairo_set_font_size(cr, size);

  cairo_set_font_face(cr, family.faces[0].cairo);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  out.ascent = fe.ascent;
  out.descent = fe.descent;

  double x = 0.0;
  cairo_font_face_t* currentFace = nullptr;
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t cp = Next(utf8, i);
    Face* chosen = &family.faces[0];
    FT_UInt glyph = FindGlyph(family, cp, chosen);
    // A character that no face has (an emoji without an emoji font) shows the replacement mark
    // rather than an empty box.
    if (glyph == 0) glyph = FindGlyph(family, 0xFFFD, chosen);
    if (chosen->cairo != currentFace) {
      currentFace = chosen->cairo;
      cairo_set_font_face(cr, currentFace);
      out.runs.push_back(GlyphRun{currentFace, {}});
    }
    cairo_glyph_t g{glyph, x, 0.0};
    cairo_text_extents_t te;
    cairo_glyph_extents(cr, &g, 1, &te);
    out.runs.back().glyphs.push_back(g);
    x += te.x_advance;
  }
  out.width = x;
  cairo_restore(cr);
  return out;
}

}  // namespace iplug::igraphics::fonts
