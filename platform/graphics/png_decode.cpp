/*
 * Turns a PNG on disk into a Cairo ARGB32 surface. stb_image, compiled into this unit as static
 * functions, expands the file to four bytes per pixel; each pixel is then premultiplied by its
 * alpha and packed into a 32-bit word, and the stb buffer is freed on every path that got one.
 */
#include "platform/graphics/png_decode.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace iplug::igraphics {

cairo_surface_t* DecodePNGFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  int w = 0, h = 0, channels = 0;
  stbi_uc* rgba = stbi_load_from_file(f, &w, &h, &channels, 4);
  std::fclose(f);
  if (!rgba) return nullptr;
  if (w <= 0 || h <= 0 || w > std::numeric_limits<int>::max() / 4) {
    stbi_image_free(rgba);
    return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // Cairo reports failure through an error surface, not null, so the status decides.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    stbi_image_free(rgba);
    return nullptr;
  }
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    const stbi_uc* in = rgba + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    auto* out = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x, in += 4) {
      const uint32_t a = in[3];
      // Adding 127 rounds to the nearest value: c = 200 with a = 128 gives 25727 / 255 = 100.
      auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      out[x] = (a << 24) | (pre(in[0]) << 16) | (pre(in[1]) << 8) | pre(in[2]);
    }
  }
  cairo_surface_mark_dirty(s);
  stbi_image_free(rgba);
  return s;
}

}  // namespace iplug::igraphics
