#pragma once
// The editor's graphics object: the controls of one editor window and the drawing calls they
// make, painted by Cairo onto an image surface so that a frame can be drawn, shown by a view or
// written to PNG without any display.
//
// Coordinates are window units; the backing surface has window units x screen scale pixels
// (HiDPI). Arc angles are degrees with 0 at 12 o'clock, growing clockwise. Text goes through
// fontconfig and FreeType: a font id names a family (LoadFont) and every code point missing from
// it is drawn from the first fallback family that has it. Invalid UTF-8 is replaced by U+FFFD
// before drawing.
//
// Threads: everything here runs on the UI thread of the window (the host's UI thread while a view
// is open). The object owns its controls, its layers' surfaces and its text entry.

#include <cairo.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/desktop.h"
#include "platform/graphics/icontrol.h"
#include "platform/graphics/igraphics_structs.h"
#include "platform/graphics/text_edit.h"

namespace iplug::igraphics {

// A decoded bitmap, shared by every copy.
class IBitmap {
 public:
  IBitmap() = default;
  bool IsValid() const { return mSurface != nullptr; }
  int W() const;
  int H() const;
  cairo_surface_t* Surface() const { return mSurface.get(); }

 private:
  friend class IGraphics;
  std::shared_ptr<cairo_surface_t> mSurface;
};

// An offscreen picture of a rectangle, drawn once and painted again until it is invalidated.
class ILayer {
 public:
  ~ILayer();
  ILayer(const ILayer&) = delete;
  ILayer& operator=(const ILayer&) = delete;
  const IRECT& Bounds() const { return mRECT; }
  void Invalidate() { mInvalid = true; }

 private:
  friend class IGraphics;
  ILayer() = default;
  cairo_surface_t* mSurface = nullptr;
  IRECT mRECT;
  float mScale = 1.f;
  unsigned mGeneration = 0;
  bool mInvalid = false;
};
using ILayerPtr = std::unique_ptr<ILayer>;

class IGraphics {
 public:
  // width and height in window units; fps is how often the view asks for a frame.
  IGraphics(int width, int height, int fps, float scale = 1.f);
  ~IGraphics();
  IGraphics(const IGraphics&) = delete;
  IGraphics& operator=(const IGraphics&) = delete;

  int Width() const { return mWidth; }
  int Height() const { return mHeight; }
  int FPS() const { return mFPS; }
  float GetScreenScale() const { return mScreenScale; }
  IRECT GetBounds() const { return IRECT(0.f, 0.f, float(mWidth), float(mHeight)); }

  // New window size in window units and screen scale; controls that covered the whole window
  // keep covering it, every layer must be drawn again.
  void Resize(int width, int height, float screenScale);

  // ---- controls ----
  // Takes ownership; returns the control.
  IControl* AttachControl(IControl* control, int tag = -1);
  IControl* GetControlWithTag(int tag) const;
  int NControls() const { return static_cast<int>(mControls.size()); }
  IControl* GetControl(int i) const { return mControls[i].get(); }
  void SetAllControlsDirty();
  bool IsDirty() const;
  void EnableMouseOver(bool enable) { mMouseOverEnabled = enable; }
  // A drag that starts in the bottom-right square of this side (window units) resizes the window
  // (the view asks the host); the whole editor is scaled to the new size.
  void AttachCornerResizer(float size) { mCornerResizer = size > 0.f ? size : 0.f; }
  float CornerResizerSize() const { return mCornerResizer; }

  // ---- frames ----
  static constexpr int kEntryScrollStepsPerSecond = 15;
  // Gives every control its per-tick look at the world (IControl::OnGUIIdle), and moves a
  // selecting drag held beyond an entry's side on.
  void OnGUIIdle();
  // Paints every control (and an open text entry) into the surface and clears the dirty flags.
  void Draw();
  // Paints only what the controls marked dirty: the union of their dirty rectangles (a fully
  // dirty control counts with its whole rectangle), grown to whole pixels, every control that
  // meets it drawn clipped to it. Returns false, drawing nothing, when nothing is dirty.
  bool DrawDirty();
  // The rectangles the last Draw or DrawDirty painted (window units, whole pixels); what a view
  // has to show again.
  const std::vector<IRECT>& DrawnRects() const { return mDrawn; }
  // During a frame: whether any part of r (window units) is being painted.
  bool NeedsDrawing(const IRECT& r) const;
  // How many frames Draw and DrawDirty have painted.
  int FramesDrawn() const { return mFramesDrawn; }
  // The finished frame: ARGB32, Width() x Height() x screen scale pixels.
  cairo_surface_t* Surface() const { return mSurface; }
  bool WritePNG(const std::string& path) const;

  // ---- input from the window, in window units ----
  // A press inside an open entry's field holds the pointer until release: dragging moves the
  // cursor to the character under it and keeps the anchor where the press put it, and no control
  // hears of that drag or its release. Beyond the field's side the cursor goes to the character
  // shown at that side, and while the pointer stays there each frame tick (OnGUIIdle) moves it
  // on by one character, kEntryScrollStepsPerSecond a second, scrolling a long text into view.
  void OnMouseDown(float x, float y, const IMouseMod& mod);
  void OnMouseUp(float x, float y, const IMouseMod& mod);
  void OnMouseDrag(float x, float y, float dX, float dY, const IMouseMod& mod);
  void OnMouseDblClick(float x, float y, const IMouseMod& mod);
  void OnMouseWheel(float x, float y, const IMouseMod& mod, float d);
  void OnMouseOver(float x, float y, const IMouseMod& mod);
  void OnMouseOut();
  // A key while a text entry is open: a character to insert (code point, 0 for none) or one of
  // the editing keys; extend (Shift) makes the cursor keys extend the selection. Returns whether
  // the key was used.
  enum class EKey { Char, Backspace, Delete, Enter, Escape, Left, Right, Home, End, SelectAll };
  bool OnKey(EKey key, char32_t codePoint = 0, bool extend = false);

  // ---- text entry ----
  // Opens the entry over bounds with str in it, all selected (typing replaces it) or with the
  // cursor after it.
  void CreateTextEntry(IControl& control, const IText& text, const IRECT& bounds, const char* str,
                       int valIdx, bool selectAll = true);
  bool IsInTextEntry() const { return mEntry.mControl != nullptr; }
  const std::string& TextEntryString() const { return mEntry.mEdit.text; }
  const TextEdit& TextEntryEdit() const { return mEntry.mEdit; }
  // The selected text (copy), the selected text removed (cut), and text put in place of the
  // selection (paste, or what an input method composed). Nothing happens without an entry.
  std::string TextEntrySelection() const { return mEntry.mEdit.selected(); }
  std::string CutTextEntrySelection();
  void InsertIntoTextEntry(const std::string& text);
  // Where a click at window (x, y) falls in the open entry's text (a byte offset at a character
  // boundary), or none when no entry is open or the point is outside its field.
  std::optional<size_t> TextEntryIndexAtPoint(float x, float y);
  // Text put at such an offset, whatever is selected (a middle-click paste), cleaned as a paste.
  void InsertIntoTextEntryAt(size_t at, const std::string& text);
  // Ends the entry and hands its text to the control.
  void CommitTextEntry();
  // Ends the entry without its text; the control hears of it through OnTextEntryCancelled.
  void CancelTextEntry();

  // ---- desktop ----
  // Asks the user for a file; the answer (an absolute UTF-8 path, or empty when cancelled) comes
  // later on the UI thread, from a frame tick. False when no dialog program could be started.
  bool PromptForFile(std::function<void(const std::string&)> done);
  // Opens the address in the user's browser. False when nothing could be started.
  bool OpenURL(const std::string& url);
  // Runs the desktop helpers' pending answers; the view calls it every frame tick.
  void PollDesktop();

  // ---- resources ----
  // Registers fontId as the font family (fontconfig name). False when no font of that family
  // is installed.
  bool LoadFont(const std::string& fontId, const std::string& family);
  // Decodes a PNG file; an invalid bitmap when it cannot be read.
  IBitmap LoadBitmap(const std::string& path, int nStates = 1);

  // ---- drawing ----
  void DrawLine(const IColor& c, float x1, float y1, float x2, float y2, const IBlend* blend = nullptr,
                float thickness = 1.f);
  void DrawArc(const IColor& c, float cx, float cy, float r, float a1, float a2,
               const IBlend* blend = nullptr, float thickness = 1.f);
  void DrawCircle(const IColor& c, float cx, float cy, float r, const IBlend* blend = nullptr,
                  float thickness = 1.f);
  void FillCircle(const IColor& c, float cx, float cy, float r, const IBlend* blend = nullptr);
  void DrawEllipse(const IColor& c, const IRECT& bounds, const IBlend* blend = nullptr,
                   float thickness = 1.f);
  void FillEllipse(const IColor& c, const IRECT& bounds, const IBlend* blend = nullptr);
  void DrawRect(const IColor& c, const IRECT& bounds, const IBlend* blend = nullptr,
                float thickness = 1.f);
  void FillRect(const IColor& c, const IRECT& bounds, const IBlend* blend = nullptr);
  void DrawRoundRect(const IColor& c, const IRECT& bounds, float cr, const IBlend* blend = nullptr,
                     float thickness = 1.f);
  void FillRoundRect(const IColor& c, const IRECT& bounds, float cr, const IBlend* blend = nullptr);
  void FillTriangle(const IColor& c, float x1, float y1, float x2, float y2, float x3, float y3,
                    const IBlend* blend = nullptr);

  // Paths: built by the Path calls, used (and cleared) by PathStroke or PathFill.
  void PathClear();
  void PathMoveTo(float x, float y);
  void PathLineTo(float x, float y);
  void PathCubicBezierTo(float c1x, float c1y, float c2x, float c2y, float x2, float y2);
  void PathQuadraticBezierTo(float cx, float cy, float x2, float y2);
  void PathArc(float cx, float cy, float r, float a1, float a2);
  void PathCircle(float cx, float cy, float r);
  void PathEllipse(const IRECT& bounds);
  void PathRect(const IRECT& bounds);
  void PathRoundRect(const IRECT& bounds, float cr);
  void PathClose();
  void PathStroke(const IPattern& pattern, float thickness, const IStrokeOptions& options = {},
                  const IBlend* blend = nullptr);
  void PathFill(const IPattern& pattern, const IBlend* blend = nullptr);
  // Boxes: many small rectangles, filled as PathRect and PathFill would fill them, antialiased,
  // but rasterised here into one coverage mask and composited once: far cheaper than the path
  // fill for thousands of one-pixel columns. Boxes that meet in a pixel add their coverage there
  // (exact for neighbours sharing an edge; where boxes overlap, only the edge pixels covered
  // partly by both come out a little stronger than the union). AddBox collects them; FillBoxes
  // fills (and forgets) them.
  void AddBox(const IRECT& bounds);
  void FillBoxes(const IPattern& pattern, const IBlend* blend = nullptr);
  // Clips later drawing to the rectangle; an empty rectangle removes the clip.
  void PathClipRegion(const IRECT& r = IRECT());

  // Text in the rectangle, aligned as the description says.
  void DrawText(const IText& text, const char* str, const IRECT& bounds, const IBlend* blend = nullptr);
  // Width of the text in window units.
  float MeasureText(const IText& text, const char* str);

  // The bitmap scaled to fill the rectangle.
  void DrawFittedBitmap(const IBitmap& bitmap, const IRECT& bounds, const IBlend* blend = nullptr);

  // ---- layers ----
  // Draws what follows into a layer of the rectangle until EndLayer.
  void StartLayer(IControl* control, const IRECT& r, bool cacheable = true);
  // Draws what follows into a layer that is already made, but only where the frame paints: in
  // the one rectangle that bounds the frame's painted rectangles meeting the layer, grown by a
  // device pixel for the resampling of a layer painted at a fractional offset. There the layer
  // is cleared first; the rest keeps its picture. EndLayer gives the layer back. False, and the
  // layer untouched, when it cannot be painted as it is (CheckLayer) or another layer is open.
  bool UpdateLayer(ILayerPtr& layer);
  ILayerPtr EndLayer();
  // Whether the layer can be painted as it is (not invalidated, made at the current size).
  bool CheckLayer(const ILayerPtr& layer) const;
  void DrawLayer(const ILayerPtr& layer, const IBlend* blend = nullptr);

  // Replaces every byte that is not part of a well-formed UTF-8 sequence by U+FFFD.
  static std::string SanitizeUTF8(const char* str);

 private:
  struct TextEntry {
    IControl* mControl = nullptr;
    IText mStyle;
    IRECT mRECT;
    TextEdit mEdit;
    int mValIdx = -1;
    float mScroll = 0.f;  // how far the text is shifted left (a boundary's advance, see entryView)
  };

  void MakeSurface();
  void SetSource(const IPattern& pattern, const IBlend* blend);
  void SetSourceColor(const IColor& c, const IBlend* blend);
  void DrawTextEntry();
  // Where the entry's text begins, in window units, as DrawTextEntry places it.
  float TextEntryOrigin(const IText& style, float textWidth) const;
  // A mouse-down or double click while a text entry is open. Inside the field it places the
  // cursor (Shift extends) or selects everything, and is used up (true); outside, the entry ends,
  // cancelled or committed as its control says, and the click goes on to the controls. A single
  // press inside starts the entry's drag. The right button inside is used up and changes nothing
  // (only the left one selects).
  bool TextEntryTakesClick(float x, float y, const IMouseMod& mod, bool doubleClick);
  // The character boundary of the entry's text nearest to window x.
  size_t TextEntryIndexAt(float x);
  // The advances of the entry's text at its character boundaries, and their byte offsets.
  std::vector<float> TextEntryEdges(std::vector<size_t>& offsets);
  // What the field shows of the text with the cursor where it is now (entryView); keeps the
  // shift for the next frame. The second form takes the text's edges already measured.
  EntryView ScrollTextEntry();
  EntryView ScrollTextEntry(const std::vector<float>& edges, const std::vector<size_t>& offsets);
  // The entry's drag beyond its field's side: the cursor to the character shown at that side
  // (direction 0) or one character on from where it is (-1 or 1), and the text scrolled to show
  // it.
  void StepTextEntryDrag(int direction);
  void TextEntryChanged();
  IControl* ControlAt(float x, float y) const;
  // Paints the controls that meet mDrawn, clipped to it.
  void Paint();

  int mWidth;
  int mHeight;
  int mFPS;
  float mScreenScale;
  unsigned mGeneration = 1;  // raised by every resize; layers of older generations are stale
  cairo_surface_t* mSurface = nullptr;
  cairo_t* mCtx = nullptr;  // the current target: the surface or the open layer
  cairo_t* mMainCtx = nullptr;
  ILayerPtr mOpenLayer;
  std::vector<std::unique_ptr<IControl>> mControls;
  IControl* mCaptured = nullptr;  // control under the last mouse-down, until mouse-up
  bool mEntryDrag = false;         // the last mouse-down was in the open entry, until mouse-up
  float mEntryDragX = 0.f;         // where that drag's pointer was last
  int mEntryDragFrames = 0;        // frame ticks since its last step beyond the field
  IControl* mOver = nullptr;
  bool mMouseOverEnabled = false;
  float mCornerResizer = 0.f;
  TextEntry mEntry;
  DesktopHelpers mDesktop;
  std::vector<IRECT> mDrawn;
  std::vector<IRECT> mBoxes;             // collected by AddBox
  std::vector<unsigned char> mBoxMask;   // FillBoxes' coverage, kept between calls
  int mFramesDrawn = 0;
};

}  // namespace iplug::igraphics
