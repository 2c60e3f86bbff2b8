// sorvex-bitmaps: draws the editor's four bitmaps (the header's word mark and the pictures inside
// the Duvav Ezeve, De-reverb and De-clip knobs) with Cairo and writes them as PNG files into the
// folder given as the only argument. The results are committed in plugin/resources.

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Accent, text and muted colours of the editor.
void accent(cairo_t* cr, double a = 1.0) { cairo_set_source_rgba(cr, 220 / 255.0, 173 / 255.0, 86 / 255.0, a); }
void text(cairo_t* cr, double a = 1.0) { cairo_set_source_rgba(cr, 233 / 255.0, 231 / 255.0, 225 / 255.0, a); }
void muted(cairo_t* cr, double a = 1.0) { cairo_set_source_rgba(cr, 163 / 255.0, 158 / 255.0, 150 / 255.0, a); }

bool save(cairo_surface_t* s, const std::string& path) {
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  cairo_surface_destroy(s);
  return ok;
}

// 720 x 184: a waveform mark and "SORVEX" with "VOICE" under it.
bool wordmark(const std::string& dir) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 720, 184);
  cairo_t* cr = cairo_create(s);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // Mark: seven bars of a voice envelope inside a ring.
  cairo_set_line_width(cr, 7);
  accent(cr);
  cairo_arc(cr, 92, 92, 70, 0, 2 * kPi);
  cairo_stroke(cr);
  const double heights[7] = {18, 38, 62, 84, 62, 38, 18};
  cairo_set_line_width(cr, 9);
  for (int i = 0; i < 7; ++i) {
    const double x = 92 + (i - 3) * 16;
    if (i == 3) accent(cr); else text(cr, 0.9);
    cairo_move_to(cr, x, 92 - heights[i] / 2);
    cairo_line_to(cr, x, 92 + heights[i] / 2);
    cairo_stroke(cr);
  }
  // Letters.
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 92);
  text(cr);
  cairo_move_to(cr, 196, 112);
  cairo_show_text(cr, "SORVEX");
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 40);
  accent(cr);
  cairo_move_to(cr, 200, 164);
  cairo_show_text(cr, "V O I C E");
  cairo_destroy(cr);
  return save(s, dir + "/wordmark.png");
}

// 256 x 208 pictures, drawn on transparency.
cairo_surface_t* picture(cairo_t** cr) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 208);
  *cr = cairo_create(s);
  cairo_set_line_cap(*cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(*cr, CAIRO_LINE_JOIN_ROUND);
  return s;
}

// A clean voice wave rising out of scattered noise dots.
bool repairClear(const std::string& dir) {
  cairo_t* cr;
  cairo_surface_t* s = picture(&cr);
  unsigned seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return ((seed >> 8) & 0xFFFF) / 65535.0;
  };
  for (int i = 0; i < 70; ++i) {
    const double x = 10 + rnd() * 236, y = 20 + rnd() * 168;
    muted(cr, 0.25 + 0.35 * rnd());
    cairo_arc(cr, x, y, 1.5 + 2.5 * rnd(), 0, 2 * kPi);
    cairo_fill(cr);
  }
  cairo_set_line_width(cr, 8);
  accent(cr);
  for (int i = 0; i <= 200; ++i) {
    const double u = i / 200.0;
    const double x = 18 + 220 * u;
    const double y = 104 - 62 * std::sin(2 * kPi * 2.5 * u) * std::sin(kPi * u);
    if (i == 0) cairo_move_to(cr, x, y); else cairo_line_to(cr, x, y);
  }
  cairo_stroke(cr);
  cairo_destroy(cr);
  return save(s, dir + "/repair-clear.png");
}

// A room's corner with echoes fading out of it.
bool repairReverb(const std::string& dir) {
  cairo_t* cr;
  cairo_surface_t* s = picture(&cr);
  cairo_set_line_width(cr, 6);
  for (int i = 0; i < 4; ++i) {
    accent(cr, 1.0 - 0.22 * i);
    cairo_arc(cr, 60, 104, 36 + 44 * i, -0.42 * kPi, 0.42 * kPi);
    cairo_stroke(cr);
  }
  text(cr);
  cairo_arc(cr, 60, 104, 14, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_destroy(cr);
  return save(s, dir + "/repair-reverb.png");
}

// A clipped sine in muted tones under the restored one.
bool repairClip(const std::string& dir) {
  cairo_t* cr;
  cairo_surface_t* s = picture(&cr);
  for (int pass = 0; pass < 2; ++pass) {
    cairo_set_line_width(cr, pass == 0 ? 6 : 8);
    if (pass == 0) muted(cr, 0.7); else accent(cr);
    for (int i = 0; i <= 200; ++i) {
      const double u = i / 200.0;
      double v = std::sin(2 * kPi * 2 * u);
      if (pass == 0) v = std::fmax(-0.55, std::fmin(0.55, v));
      const double x = 18 + 220 * u, y = 104 - 78 * v;
      if (i == 0) cairo_move_to(cr, x, y); else cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  return save(s, dir + "/repair-clip.png");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sorvex-bitmaps OUTPUT_FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = wordmark(dir) && repairClear(dir) && repairReverb(dir) && repairClip(dir);
  return ok ? 0 : 1;
}
