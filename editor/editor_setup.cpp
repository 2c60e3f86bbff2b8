/*
 * Hands the plug-in two callbacks, one that creates the graphics object and one that fills it with
 * a font, bitmaps and a single canvas. Nothing is built until they're called.
 */
#include "editor/editor_setup.h"

#include "editor/integrated_canvas.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {

void installEditor(SorvexIntegratedPOC& plugin) {
  plugin.mMakeGraphicsFunc = [] {
    return new iplug::igraphics::IGraphics(kEditorWidth, kEditorHeight, kEditorFps, 1.f);
  };
  // The layout callback keeps this raw pointer, so the plug-in must outlive it.
  SorvexIntegratedPOC* p = &plugin;
  plugin.mLayoutFunc = [p](iplug::igraphics::IGraphics* g) {
    // DejaVu Sans holds every symbol the editor draws; missing glyphs fall back per glyph.
    g->LoadFont("Sorvex", "DejaVu Sans");
    g->EnableMouseOver(true);
    g->AttachCornerResizer(20.f);
    // File names are appended directly, so the path must end with its separator.
    const std::string res = p->GetBundleResourcePath();
    auto* canvas = new IntegratedCanvas(p, g->GetBounds(), g->LoadBitmap(res + "wordmark.png"),
                                        g->LoadBitmap(res + "repair-clear.png"),
                                        g->LoadBitmap(res + "repair-reverb.png"),
                                        g->LoadBitmap(res + "repair-clip.png"));
    g->AttachControl(canvas, kEditorControlTag);
  };
}

}  // namespace sorvex
