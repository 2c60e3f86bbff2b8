#pragma once
// The control base of the editor framework: a rectangle of the graphics object that draws itself
// and receives the mouse and text-entry handlers. Controls live on the UI thread only; the
// graphics object that they are attached to owns them.

#include <vector>

#include "platform/graphics/igraphics_structs.h"

namespace iplug::igraphics {

class IGraphics;

class IControl {
 public:
  explicit IControl(const IRECT& bounds) : mRECT(bounds) {}
  virtual ~IControl() = default;
  IControl(const IControl&) = delete;
  IControl& operator=(const IControl&) = delete;

  virtual void OnMouseDown(float /*x*/, float /*y*/, const IMouseMod& /*mod*/) {}
  virtual void OnMouseUp(float /*x*/, float /*y*/, const IMouseMod& /*mod*/) {}
  virtual void OnMouseDrag(float /*x*/, float /*y*/, float /*dX*/, float /*dY*/,
                           const IMouseMod& /*mod*/) {}
  virtual void OnMouseDblClick(float x, float y, const IMouseMod& mod) { OnMouseDown(x, y, mod); }
  virtual void OnMouseWheel(float /*x*/, float /*y*/, const IMouseMod& /*mod*/, float /*d*/) {}
  virtual void OnMouseOver(float /*x*/, float /*y*/, const IMouseMod& /*mod*/) { mMouseIsOver = true; }
  virtual void OnMouseOut() { mMouseIsOver = false; }
  // A text entry opened by this control was committed with this text.
  virtual void OnTextEntryCompletion(const char* /*str*/, int /*valIdx*/) {}
  // A text entry opened by this control was ended without its text (Escape, or a click that
  // CancelsTextEntryAt names).
  virtual void OnTextEntryCancelled(int /*valIdx*/) {}
  // Whether a mouse-down at the window point, outside this control's open text entry, cancels
  // the entry instead of committing it.
  virtual bool CancelsTextEntryAt(float /*x*/, float /*y*/) const { return false; }
  // Called once per frame tick before the graphics object decides what to draw: the place to
  // look at what other threads publish and mark what changed with SetDirty or SetDirtyRect.
  virtual void OnGUIIdle() {}
  // Draws the control. During a partial frame the graphics object clips to the dirty
  // rectangles; NeedsDrawing tells which parts of the control can be left out.
  virtual void Draw(IGraphics& g) = 0;

  const IRECT& GetRECT() const { return mRECT; }
  void SetTargetAndDrawRECTs(const IRECT& r) { mRECT = r; }
  int GetTag() const { return mTag; }
  bool IsDirty() const { return mDirty || !mDirtyRects.empty(); }
  // Asks for a redraw of the whole control. The action of a control (the framework's parameter
  // link) is not used by this editor, so triggerAction only exists for the framework's signature.
  void SetDirty(bool triggerAction = true) {
    (void)triggerAction;
    mDirty = true;
    mDirtyRects.clear();
  }
  // Asks for a redraw of a part of the control (window units); nothing more while the whole
  // control is dirty.
  void SetDirtyRect(const IRECT& r) {
    if (!mDirty && r.W() > 0.f && r.H() > 0.f) mDirtyRects.push_back(r);
  }
  // Whether the whole control is to be drawn, else the parts to draw.
  bool IsFullyDirty() const { return mDirty; }
  const std::vector<IRECT>& DirtyRects() const { return mDirtyRects; }
  void ClearDirty() {
    mDirty = false;
    mDirtyRects.clear();
  }
  bool GetMouseIsOver() const { return mMouseIsOver; }
  IGraphics* GetUI() const { return mGraphics; }

 private:
  friend class IGraphics;
  IRECT mRECT;
  int mTag = -1;
  bool mDirty = true;
  std::vector<IRECT> mDirtyRects;
  bool mMouseIsOver = false;
  IGraphics* mGraphics = nullptr;
};

}  // namespace iplug::igraphics
