#pragma once
// PNG files decoded into Cairo image surfaces (premultiplied ARGB32), for the editor's bitmaps.
// Any thread; no shared state.

#include <cairo.h>

#include <string>

namespace iplug::igraphics {

// The decoded picture, or null when the file cannot be read or is not a PNG. The caller owns the
// surface.
cairo_surface_t* DecodePNGFile(const std::string& path);

}  // namespace iplug::igraphics
