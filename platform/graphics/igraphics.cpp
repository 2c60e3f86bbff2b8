/*
 * Paints a stack of controls into one Cairo image surface and passes mouse and key input to them.
 * A frame starts in Draw or DrawDirty, which fill mDrawn with the areas to repaint; Paint clips to
 * those areas, runs the controls in attach order and puts the open text entry on top. Drawing
 * calls go through mCtx, which is the main context except between StartLayer or UpdateLayer and
 * EndLayer, when it points at the layer's own surface. Coordinates are window units, and the
 * screen scale sits in the context's matrix. Path calls gather a path in mCtx that PathStroke or
 * PathFill then uses up.
 */
#include "platform/graphics/igraphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/graphics/fonts.h"
#include "platform/graphics/png_decode.h"
#include "platform/os/utf8.h"

namespace iplug::igraphics {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Degrees, 0 at 12 o'clock and clockwise, to Cairo's radians from 3 o'clock (clockwise in a
// y-down space).
double ToCairoAngle(float degrees) { return (static_cast<double>(degrees) - 90.0) * kPi / 180.0; }

// The radius is held to half the shorter side, so the corner arcs cannot overlap: a 100 x 20 box
// asked for radius 30 gets 10 and has round ends. A zero or negative radius gives a plain
// rectangle.
void RoundRectPath(cairo_t* cr, const IRECT& r, float cr_) {
  const double w = r.W(), h = r.H();
  double rad = std::max(0.0, std::min<double>(cr_, 0.5 * std::min(w, h)));
  if (rad <= 0.0) {
    cairo_rectangle(cr, r.L, r.T, w, h);
    return;
  }
  // Without a new sub-path Cairo would join the current point to the first arc with a line. The
  // straight sides come from the lines Cairo adds between one arc and the next.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.R - rad, r.T + rad, rad, -kPi / 2, 0);
  cairo_arc(cr, r.R - rad, r.B - rad, rad, 0, kPi / 2);
  cairo_arc(cr, r.L + rad, r.B - rad, rad, kPi / 2, kPi);
  cairo_arc(cr, r.L + rad, r.T + rad, rad, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// Draws a unit circle under a matrix stretched to the box. The matrix is restored before the
// caller strokes, so the line keeps an even thickness; the path survives because Cairo does not
// count it among the saved state. An empty box is left out first, since a scale of zero would put
// the context into an error state.
void EllipsePath(cairo_t* cr, const IRECT& r) {
  if (r.W() <= 0.f || r.H() <= 0.f) return;
  cairo_save(cr);
  cairo_translate(cr, r.MW(), r.MH());
  cairo_scale(cr, 0.5 * r.W(), 0.5 * r.H());
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
  cairo_close_path(cr);
  cairo_restore(cr);
}

cairo_line_cap_t ToCairo(ELineCap c) {
  switch (c) {
    case ELineCap::Butt: return CAIRO_LINE_CAP_BUTT;
    case ELineCap::Round: return CAIRO_LINE_CAP_ROUND;
    case ELineCap::Square: return CAIRO_LINE_CAP_SQUARE;
  }
  return CAIRO_LINE_CAP_BUTT;
}

cairo_line_join_t ToCairo(ELineJoin j) {
  switch (j) {
    case ELineJoin::Miter: return CAIRO_LINE_JOIN_MITER;
    case ELineJoin::Round: return CAIRO_LINE_JOIN_ROUND;
    case ELineJoin::Bevel: return CAIRO_LINE_JOIN_BEVEL;
  }
  return CAIRO_LINE_JOIN_MITER;
}

// Font ids by graphics object, then by id. The map is allocated once and not freed, so it is still
// there for a graphics object destroyed during program exit; the destructor of IGraphics removes
// that object's entry.
std::map<const IGraphics*, std::map<std::string, const fonts::Family*>>& FontIds() {
  static auto* ids = new std::map<const IGraphics*, std::map<std::string, const fonts::Family*>>();
  return *ids;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bitmaps and layers

int IBitmap::W() const { return mSurface ? cairo_image_surface_get_width(mSurface.get()) : 0; }
int IBitmap::H() const { return mSurface ? cairo_image_surface_get_height(mSurface.get()) : 0; }

// The layer owns its surface, so dropping an ILayerPtr frees the pixels.
ILayer::~ILayer() {
  if (mSurface) cairo_surface_destroy(mSurface);
}

// ---------------------------------------------------------------------------------------------
// Construction and frames

IGraphics::IGraphics(int width, int height, int fps, float scale)
    : mWidth(std::max(1, width)), mHeight(std::max(1, height)), mFPS(fps > 0 ? fps : 60),
      mScreenScale(scale > 0.f ? scale : 1.f) {
  MakeSurface();
}

// Controls go first, while the contexts and the surface still exist. mCtx is a context of its own
// only while a layer is open; otherwise it is mMainCtx and must not be destroyed a second time.
IGraphics::~IGraphics() {
  mControls.clear();
  if (mOpenLayer) {
    cairo_destroy(mCtx);
    mOpenLayer.reset();
  }
  if (mMainCtx) cairo_destroy(mMainCtx);
  if (mSurface) cairo_surface_destroy(mSurface);
  FontIds().erase(this);
}

// Replaces the surface and its context, so the old picture is gone and the controls have to be
// drawn again. The size is rounded to whole device pixels, for example 801 units at scale 1.5 make
// 1201.5 and so 1202 pixels. The scale goes into the base matrix, which lets drawing code work in
// window units.
void IGraphics::MakeSurface() {
  if (mMainCtx) cairo_destroy(mMainCtx);
  if (mSurface) cairo_surface_destroy(mSurface);
  const int pw = std::max(1, static_cast<int>(std::lround(mWidth * mScreenScale)));
  const int ph = std::max(1, static_cast<int>(std::lround(mHeight * mScreenScale)));
  mSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  mMainCtx = cairo_create(mSurface);
  cairo_scale(mMainCtx, mScreenScale, mScreenScale);
  mCtx = mMainCtx;
}

// Sizes below 1 become 1, and a scale of zero or less keeps the present one. If nothing changes
// the method returns early, which keeps cached layers valid.
void IGraphics::Resize(int width, int height, float screenScale) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (screenScale <= 0.f) screenScale = mScreenScale;
  if (width == mWidth && height == mHeight && screenScale == mScreenScale) return;
  // Taken before the new size is stored: the loop below uses it to find the controls that filled
  // the whole window and lets them follow the resize. Controls with another rectangle keep it.
  const IRECT old = GetBounds();
  mWidth = width;
  mHeight = height;
  mScreenScale = screenScale;
  // CheckLayer compares this number, so layers made before the resize are refused from here on.
  ++mGeneration;
  // The layer's context has to be destroyed here, because MakeSurface overwrites mCtx.
  if (mOpenLayer) {
    cairo_destroy(mCtx);
    mOpenLayer.reset();
  }
  MakeSurface();
  for (auto& c : mControls) {
    if (c->mRECT == old) c->mRECT = GetBounds();
  }
  SetAllControlsDirty();
}

// Hands the control over to mControls. The order of attaching is the stacking order: Paint draws
// from front to back of the vector and ControlAt searches from its end, so a control attached
// later lies above and gets the mouse first.
IControl* IGraphics::AttachControl(IControl* control, int tag) {
  control->mTag = tag;
  control->mGraphics = this;
  control->SetDirty(false);
  mControls.emplace_back(control);
  return control;
}

// If several controls share a tag, the one attached first is returned; null if there is none.
IControl* IGraphics::GetControlWithTag(int tag) const {
  for (const auto& c : mControls) {
    if (c->mTag == tag) return c.get();
  }
  return nullptr;
}

void IGraphics::SetAllControlsDirty() {
  for (auto& c : mControls) c->SetDirty(false);
}

bool IGraphics::IsDirty() const {
  for (const auto& c : mControls) {
    if (c->IsDirty()) return true;
  }
  return false;
}

// Runs the controls' idle work first, so what they mark dirty here can be drawn in the same tick
// by a DrawDirty that follows.
void IGraphics::OnGUIIdle() {
  for (auto& c : mControls) c->OnGUIIdle();
  // A selecting drag held beyond the field's side scrolls on by a character every few frames.
  if (mEntryDrag && IsInTextEntry() && !mEntry.mRECT.Empty()) {
    const bool beyond = mEntryDragX < mEntry.mRECT.L || mEntryDragX > mEntry.mRECT.R;
    // Turns the steps per second into a number of ticks by integer division. A frame rate below
    // the step rate gives 1, which is one character per tick.
    const int framesPerStep = std::max(1, mFPS / kEntryScrollStepsPerSecond);
    if (beyond && ++mEntryDragFrames >= framesPerStep) {
      mEntryDragFrames = 0;
      StepTextEntryDrag(mEntryDragX < mEntry.mRECT.L ? -1 : 1);
    }
  }
}

// Repaints the whole window whatever the dirty state; Paint clears the dirty marks on the way.
void IGraphics::Draw() {
  mDrawn.assign(1, GetBounds());
  Paint();
}

// Collects the dirty areas, fits them to the device pixels and the window, and paints them.
// Returns false if there was nothing to paint, in which case the surface is unchanged.
bool IGraphics::DrawDirty() {
  mDrawn.clear();
  for (const auto& c : mControls) {
    if (c->IsFullyDirty()) {
      mDrawn.push_back(c->mRECT);
    } else {
      mDrawn.insert(mDrawn.end(), c->DirtyRects().begin(), c->DirtyRects().end());
    }
  }
  // Paint draws an open entry in any frame, so its field is repainted along with whatever else is
  // dirty. The entry does not cause a frame by itself: TextEntryChanged marks its control dirty
  // for that.
  if (IsInTextEntry() && !mDrawn.empty()) mDrawn.push_back(mEntry.mRECT);
  if (mDrawn.empty()) return false;
  // Whole device pixels, so that the clip's edges are not blended with what was there.
  const IRECT bounds = GetBounds();
  const float s = mScreenScale;
  for (IRECT& r : mDrawn) {
    // Rounds outwards. At scale 1.5 a left edge of 10.5 is device 15.75, goes down to 15 and
    // becomes 10.0; a right edge of 20.5 is 30.75, goes up to 31 and becomes about 20.67.
    r = IRECT(std::floor(r.L * s) / s, std::floor(r.T * s) / s, std::ceil(r.R * s) / s,
              std::ceil(r.B * s) / s);
    r = IRECT(std::max(r.L, bounds.L), std::max(r.T, bounds.T), std::min(r.R, bounds.R),
              std::min(r.B, bounds.B));
  }
  std::erase_if(mDrawn, [](const IRECT& r) { return r.W() <= 0.f || r.H() <= 0.f; });
  if (mDrawn.empty()) {
    // The dirty parts were all outside the window or empty. Their marks are cleared all the same,
    // or IsDirty would go on reporting work that no frame can do.
    for (auto& c : mControls) c->ClearDirty();
    return false;
  }
  Paint();
  return true;
}

// Tests against the areas of the current frame. The comparisons are strict, so rectangles that
// share just an edge, such as 0 to 10 and 10 to 20, do not meet.
bool IGraphics::NeedsDrawing(const IRECT& r) const {
  for (const IRECT& d : mDrawn) {
    if (r.L < d.R && d.L < r.R && r.T < d.B && d.T < r.B) return true;
  }
  return false;
}

void IGraphics::Paint() {
  ++mFramesDrawn;
  mCtx = mMainCtx;
  cairo_save(mCtx);
  // The rectangles are added to one path, so the clip is their union. They run in the same
  // direction, which under Cairo's default winding rule keeps overlapping parts inside the clip.
  for (const IRECT& r : mDrawn) cairo_rectangle(mCtx, r.L, r.T, r.W(), r.H());
  cairo_clip(mCtx);
  cairo_save(mCtx);
  // The clipped area starts again from opaque black, so translucent drawing does not build up over
  // the previous frame.
  cairo_set_operator(mCtx, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(mCtx, 0, 0, 0, 1);
  cairo_paint(mCtx);
  cairo_restore(mCtx);
  for (auto& c : mControls) {
    // Goes by the area and not by the control's own dirty flag: the background was just wiped, so
    // a clean control that meets a painted area must be drawn again as well.
    if (!NeedsDrawing(c->mRECT)) {
      c->ClearDirty();
      continue;
    }
    // Saved on the main context by name, as the control may switch mCtx to a layer. The matching
    // restore undoes a clip, matrix or source the control left behind.
    cairo_save(mMainCtx);
    c->Draw(*this);
    if (mOpenLayer) {  // a layer left open by a control ends with it
      cairo_destroy(mCtx);
      mOpenLayer.reset();
    }
    mCtx = mMainCtx;
    cairo_restore(mMainCtx);
    // The path is not part of what cairo_restore brings back, so a path left unfinished is dropped
    // here, before it can leak into the next control's drawing.
    cairo_new_path(mCtx);
    // Cleared after Draw, so a SetDirty that the control makes on itself while drawing does not
    // ask for another frame. Such requests belong in OnGUIIdle.
    c->ClearDirty();
  }
  if (IsInTextEntry()) DrawTextEntry();
  cairo_restore(mCtx);
  // Cairo wants a flush before the surface's pixels are read by other means.
  cairo_surface_flush(mSurface);
}

bool IGraphics::WritePNG(const std::string& path) const {
  return cairo_surface_write_to_png(mSurface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Input

IControl* IGraphics::ControlAt(float x, float y) const {
  // Backwards, so that the topmost of overlapping controls is found.
  for (auto it = mControls.rbegin(); it != mControls.rend(); ++it) {
    if ((*it)->mRECT.Contains(x, y)) return it->get();
  }
  return nullptr;
}

// Returns true if the entry used the click. A click outside ends the entry and returns false, so
// the same click goes on to the control beneath it.
bool IGraphics::TextEntryTakesClick(float x, float y, const IMouseMod& mod, bool doubleClick) {
  if (!IsInTextEntry()) return false;
  if (mEntry.mRECT.Contains(x, y)) {
    if (mod.R && !mod.L) return true;  // the right button does nothing in the text
    if (doubleClick) {
      mEntry.mEdit.selectAll();
    } else {
      mEntry.mEdit.cursor = TextEntryIndexAt(x);
      // Without Shift the anchor follows the cursor, which empties the selection. With Shift the
      // anchor stays and the selection reaches to the clicked place.
      if (!mod.S) mEntry.mEdit.anchor = mEntry.mEdit.cursor;
      mEntryDrag = true;
      mEntryDragX = x;
      mEntryDragFrames = 0;
    }
    TextEntryChanged();
    return true;
  }
  // The control has to be asked before the entry ends, since both ways of ending it reset mEntry.
  if (mEntry.mControl->CancelsTextEntryAt(x, y)) {
    CancelTextEntry();
  } else {
    CommitTextEntry();
  }
  return false;
}

void IGraphics::OnMouseDown(float x, float y, const IMouseMod& mod) {
  mEntryDrag = false;
  if (TextEntryTakesClick(x, y, mod, false)) return;
  // Looked up after the entry has ended and its callback has run. The control found here receives
  // the drags and the release, even when the pointer leaves its rectangle.
  mCaptured = ControlAt(x, y);
  if (mCaptured) mCaptured->OnMouseDown(x, y, mod);
}

void IGraphics::OnMouseUp(float x, float y, const IMouseMod& mod) {
  mEntryDrag = false;
  IControl* c = mCaptured;
  // The capture is given up before the handler runs, so the handler already finds the gesture
  // ended.
  mCaptured = nullptr;
  if (c) c->OnMouseUp(x, y, mod);
}

void IGraphics::OnMouseDrag(float x, float y, float dX, float dY, const IMouseMod& mod) {
  if (mEntryDrag) {
    if (!IsInTextEntry()) return;  // closed by a key meanwhile: the rest of the drag goes nowhere
    const IRECT& r = mEntry.mRECT;
    mEntryDragX = x;
    if (x < r.L || x > r.R) {
      StepTextEntryDrag(0);  // to the character shown at that side; the frame ticks go on
    } else {
      // Moves the cursor alone; the anchor from the mouse-down stays and the selection spans the
      // two.
      mEntry.mEdit.cursor = TextEntryIndexAt(x);
      TextEntryChanged();
    }
    return;
  }
  if (mCaptured) mCaptured->OnMouseDrag(x, y, dX, dY, mod);
}

void IGraphics::OnMouseDblClick(float x, float y, const IMouseMod& mod) {
  mEntryDrag = false;
  if (TextEntryTakesClick(x, y, mod, true)) return;
  // Captures as a plain mouse-down does, so the release after a double click reaches the same
  // control.
  mCaptured = ControlAt(x, y);
  if (mCaptured) mCaptured->OnMouseDblClick(x, y, mod);
}

void IGraphics::OnMouseWheel(float x, float y, const IMouseMod& mod, float d) {
  // The wheel goes to the control under the pointer, not to the captured one, and leaves an open
  // text entry as it is.
  if (IControl* c = ControlAt(x, y)) c->OnMouseWheel(x, y, mod, d);
}

void IGraphics::OnMouseOver(float x, float y, const IMouseMod& mod) {
  if (!mMouseOverEnabled) return;
  IControl* c = ControlAt(x, y);
  // The old control is told that the pointer left before the new one hears that it came, so two
  // controls are not marked as hovered at once.
  if (c != mOver && mOver) mOver->OnMouseOut();
  mOver = c;
  if (c) c->OnMouseOver(x, y, mod);
}

void IGraphics::OnMouseOut() {
  if (mOver) mOver->OnMouseOut();
  mOver = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Text entry

void IGraphics::CreateTextEntry(IControl& control, const IText& text, const IRECT& bounds,
                                const char* str, int valIdx, bool selectAll) {
  // Takes over mEntry as it stands: an entry that is already open gets neither its completion nor
  // its cancel call, so a caller who wants its text commits it first.
  mEntry.mControl = &control;
  mEntry.mStyle = text;
  mEntry.mRECT = bounds;
  mEntry.mEdit = TextEdit::make(str ? str : "", selectAll);
  mEntry.mValIdx = valIdx;
  mEntry.mScroll = 0.f;
  mEntryDrag = false;  // a drag begun in an earlier entry does not select in this one
  control.SetDirty(false);
}

// Does nothing without an open entry. The control is used again after its callback, so
// OnTextEntryCompletion must not destroy it.
void IGraphics::CommitTextEntry() {
  if (!mEntry.mControl) return;
  IControl* c = mEntry.mControl;
  // A copy, because the reset of mEntry below would take the text away before the callback reads
  // it.
  const std::string text = mEntry.mEdit.text;
  const int idx = mEntry.mValIdx;
  // Reset before the callback: the control may open the next entry from inside
  // OnTextEntryCompletion, and a later reset would wipe that one.
  mEntry = TextEntry{};
  c->OnTextEntryCompletion(text.c_str(), idx);
  c->SetDirty(false);
}

void IGraphics::CancelTextEntry() {
  if (!mEntry.mControl) return;
  IControl* c = mEntry.mControl;
  const int idx = mEntry.mValIdx;
  // The same order as in CommitTextEntry, so a cancel callback can open a new entry too.
  mEntry = TextEntry{};
  c->OnTextEntryCancelled(idx);
  c->SetDirty(false);
}

// Marks the owning control dirty, which is what makes DrawDirty produce a frame with the changed
// entry in it.
void IGraphics::TextEntryChanged() {
  if (mEntry.mControl) mEntry.mControl->SetDirty(false);
}

std::string IGraphics::CutTextEntrySelection() {
  if (!IsInTextEntry()) return {};
  std::string s = mEntry.mEdit.cut();
  TextEntryChanged();
  return s;
}

void IGraphics::InsertIntoTextEntry(const std::string& text) {
  if (!IsInTextEntry()) return;
  mEntry.mEdit.insert(text);
  TextEntryChanged();
}

// No value means that there is no entry or the point is outside it, which keeps that apart from
// offset 0, the start of the text.
std::optional<size_t> IGraphics::TextEntryIndexAtPoint(float x, float y) {
  if (!IsInTextEntry() || !mEntry.mRECT.Contains(x, y)) return std::nullopt;
  return TextEntryIndexAt(x);
}

// The place is a byte offset into the text, of the kind TextEntryIndexAtPoint returns.
void IGraphics::InsertIntoTextEntryAt(size_t at, const std::string& text) {
  if (!IsInTextEntry()) return;
  mEntry.mEdit.insertAt(at, text);
  TextEntryChanged();
}

// Returns whether the entry used the key; false leaves it to the caller. Enter and Escape return
// at once, because mEntry has been reset by then, or already holds a new entry opened by the
// callback.
bool IGraphics::OnKey(EKey key, char32_t cp, bool extend) {
  if (!IsInTextEntry()) return false;
  TextEdit& e = mEntry.mEdit;
  switch (key) {
    case EKey::Enter:
      CommitTextEntry();
      return true;
    case EKey::Escape:
      CancelTextEntry();
      return true;
    case EKey::Backspace: e.backspace(); break;
    case EKey::Delete: e.del(); break;
    case EKey::Left: e.move(TextMotion::Left, extend); break;
    case EKey::Right: e.move(TextMotion::Right, extend); break;
    case EKey::Home: e.move(TextMotion::Home, extend); break;
    case EKey::End: e.move(TextMotion::End, extend); break;
    case EKey::SelectAll: e.selectAll(); break;
    case EKey::Char:
      // Control characters, DEL, surrogates and values beyond Unicode's last code point are
      // refused and the text stays as it was.
      if (cp < 0x20 || cp == 0x7F || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      e.insert(cp);
      break;
  }
  TextEntryChanged();
  return true;
}

float IGraphics::TextEntryOrigin(const IText& style, float textWidth) const {
  const IRECT& r = mEntry.mRECT;
  // Leaves 3 units free on either side; ScrollTextEntry subtracts the same 6 from the width, and
  // the two must agree. For a field from 100 to 206 this gives l = 103 and w = 100, so a text 40
  // wide starts at 103, 133 or 163 for near, center and far.
  const float l = r.L + 3.f, w = r.W() - 6.f;
  if (textWidth > w) return l - mEntry.mScroll;  // long text scrolls from the left edge
  switch (style.mAlign) {
    case EAlign::Near: return l;
    case EAlign::Center: return l + 0.5f * (w - textWidth);
    case EAlign::Far: return l + w - textWidth;
  }
  return l;
}

// Finds the caret position nearest to x and returns its byte offset. With edges 0, 10 and 20 a
// point 16 past the origin is 4 from the last and 6 from the middle one, so the last wins. On a
// tie the earlier position stays, as the comparison is strict.
size_t IGraphics::TextEntryIndexAt(float x) {
  std::vector<size_t> offsets;
  const std::vector<float> edges = TextEntryEdges(offsets);
  const float x0 = TextEntryOrigin(mEntry.mStyle, edges.back());
  size_t best = 0;
  for (size_t k = 1; k < edges.size(); ++k) {
    if (std::fabs(x - (x0 + edges[k])) < std::fabs(x - (x0 + edges[best]))) best = k;
  }
  return offsets[best];
}

// Lists the caret positions: edges[k] is the width of the text before byte offsets[k]. Both lists
// start with 0, so they are not empty even for an empty text. Prefixes are measured as a whole, to
// agree with how the text is laid out when drawn; that costs one layout per character.
std::vector<float> IGraphics::TextEntryEdges(std::vector<size_t>& offsets) {
  const std::string& t = mEntry.mEdit.text;
  std::vector<float> edges{0.f};
  offsets.assign(1, 0);
  for (size_t i = 1; i <= t.size(); ++i) {
    // Skips offsets that point at a UTF-8 continuation byte, so a caret cannot land inside a
    // character. A one-byte letter followed by a two-byte one gives the offsets 0, 1 and 3.
    if (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    edges.push_back(MeasureText(mEntry.mStyle, t.substr(0, i).c_str()));
    offsets.push_back(i);
  }
  return edges;
}

EntryView IGraphics::ScrollTextEntry() {
  std::vector<size_t> offsets;
  const std::vector<float> edges = TextEntryEdges(offsets);
  return ScrollTextEntry(edges, offsets);
}

EntryView IGraphics::ScrollTextEntry(const std::vector<float>& edges,
                                     const std::vector<size_t>& offsets) {
  // Turns the cursor's byte offset into an index into edges. With offsets 0, 1 and 3 a cursor at 3
  // is caret position 2.
  const size_t caret = std::lower_bound(offsets.begin(), offsets.end(), mEntry.mEdit.cursor) - offsets.begin();
  const EntryView view = entryView(edges, caret, mEntry.mRECT.W() - 6.f, mEntry.mScroll);
  // Kept for the next call, which starts from this scroll, and for TextEntryOrigin, which shifts
  // long text by it.
  mEntry.mScroll = view.scroll;
  return view;
}

// Moves the cursor for a drag beyond the field: 0 jumps to the edge of the visible text on the
// pointer's side, a negative or positive direction goes one character on. The anchor is not
// touched, so the selection grows or shrinks.
void IGraphics::StepTextEntryDrag(int direction) {
  std::vector<size_t> offsets;
  const std::vector<float> edges = TextEntryEdges(offsets);
  const EntryView view = ScrollTextEntry(edges, offsets);
  // The caret positions at the two ends of the visible text. With edges 0, 10, 20, 30 and 40, a
  // scroll of 10 and a shown end of 30, they are 1 and 3.
  const size_t first = std::lower_bound(edges.begin(), edges.end(), view.scroll) - edges.begin();
  const size_t last = std::lower_bound(edges.begin(), edges.end(), view.shownEnd) - edges.begin();
  size_t at = std::lower_bound(offsets.begin(), offsets.end(), mEntry.mEdit.cursor) - offsets.begin();
  if (direction == 0) {
    // lower_bound gives the size of the list if no edge reaches shownEnd, hence the limit to the
    // last index.
    at = mEntryDragX < mEntry.mRECT.L ? first : std::min(last, offsets.size() - 1);
  } else if (direction < 0) {
    // Stays at 0 at the start of the text; the index is unsigned and would wrap around below it.
    at -= at > 0 ? 1 : 0;
  } else {
    at += at + 1 < offsets.size() ? 1 : 0;
  }
  mEntry.mEdit.cursor = offsets[at];
  ScrollTextEntry(edges, offsets);  // the same text: only the cursor moved
  TextEntryChanged();
}

void IGraphics::DrawTextEntry() {
  mCtx = mMainCtx;
  const IRECT& r = mEntry.mRECT;
  const TextEdit& e = mEntry.mEdit;
  FillRect(mEntry.mStyle.mTextEntryBGColor, r);
  IText t = mEntry.mStyle;
  t.mFGColor = t.mTextEntryFGColor;
  const float width = MeasureText(t, e.text.c_str());
  auto advance = [&](size_t i) { return MeasureText(t, e.text.substr(0, i).c_str()); };
  // Must come before TextEntryOrigin, which reads the scroll that this call updates. Otherwise
  // text and caret would be placed with the scroll of an earlier cursor position.
  const EntryView view = ScrollTextEntry();
  const float caretAt = advance(e.cursor);
  const float x0 = TextEntryOrigin(t, width);
  // Height of caret and selection: 1.1 times the font size, but at least 2 units clear of the
  // field's top and bottom. Size 20 in a field 30 high gives the smaller of 26 and 22, so 22.
  const float h = std::min(r.H() - 4.f, t.mSize * 1.1f);
  cairo_save(mCtx);
  cairo_rectangle(mCtx, r.L, r.T, r.W(), r.H());
  cairo_clip(mCtx);
  // A shifted text shows its whole characters only: none cut at either edge.
  cairo_save(mCtx);
  if (view.scroll > 0.f || view.shownEnd < width) {
    cairo_rectangle(mCtx, x0 + view.scroll, r.T, view.shownEnd - view.scroll, r.H());
    cairo_clip(mCtx);
  }
  if (e.hasSelection()) {
    IColor sel = t.mTextEntryFGColor;
    // Translucent, and filled before the text is drawn, so the selected characters stay readable
    // on top.
    sel.A = 80;
    FillRect(sel, IRECT(x0 + advance(e.selectionStart()), r.MH() - 0.5f * h, x0 + advance(e.selectionEnd()),
                        r.MH() + 0.5f * h));
  }
  IText drawn = t;
  // The style's alignment is already part of x0; applying it again within the slightly wider box
  // would shift the text against caret and selection.
  drawn.mAlign = EAlign::Near;
  DrawText(drawn, e.text.c_str(), IRECT(x0, r.T, x0 + width + 1.f, r.B));
  // Lifts the clip to whole characters before the caret is drawn, so a caret at the end of the
  // visible text is not cut off. The clip to the field remains.
  cairo_restore(mCtx);
  const float x = x0 + caretAt;
  // A line is centered on its coordinates, so the added 0.5 makes the 1 unit wide caret cover x to
  // x + 1.
  DrawLine(t.mTextEntryFGColor, x + 0.5f, r.MH() - 0.5f * h, x + 0.5f, r.MH() + 0.5f * h, nullptr, 1.f);
  cairo_restore(mCtx);
}

// ---------------------------------------------------------------------------------------------
// Desktop

bool IGraphics::PromptForFile(std::function<void(const std::string&)> done) {
  return mDesktop.PromptForFile(std::move(done));
}

bool IGraphics::OpenURL(const std::string& url) { return mDesktop.OpenURL(url); }

void IGraphics::PollDesktop() { mDesktop.Poll(); }

// ---------------------------------------------------------------------------------------------
// Resources

bool IGraphics::LoadFont(const std::string& fontId, const std::string& family) {
  // Resolved before anything is stored, so an unknown family returns false and leaves an earlier
  // font under the same id in place.
  const fonts::Family* f = fonts::Resolve(family);
  if (!f) return false;
  FontIds()[this][fontId] = f;
  return true;
}

IBitmap IGraphics::LoadBitmap(const std::string& path, int /*nStates*/) {
  IBitmap b;
  cairo_surface_t* s = DecodePNGFile(path);
  // A file that cannot be decoded gives a bitmap without a surface, which DrawFittedBitmap skips.
  if (!s) return b;
  // Copies of the bitmap share the surface, and the last one to go destroys it.
  b.mSurface = std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
  return b;
}

// ---------------------------------------------------------------------------------------------
// Sources

void IGraphics::SetSourceColor(const IColor& c, const IBlend* blend) {
  // The blend weight, held to 0 to 1, multiplies the alpha: alpha 128 at weight 0.5 ends up at
  // about 0.25. No blend means full weight.
  const double w = blend ? std::clamp(blend->mWeight, 0.f, 1.f) : 1.0;
  cairo_set_source_rgba(mCtx, c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0 * w);
}

void IGraphics::SetSource(const IPattern& p, const IBlend* blend) {
  // A gradient needs two stops. With one the color is used flat, and a pattern without stops
  // paints black.
  if (p.mType == EPatternType::Solid || p.mStops.size() < 2) {
    SetSourceColor(p.mStops.empty() ? COLOR_BLACK : p.mStops[0].mColor, blend);
    return;
  }
  const double w = blend ? std::clamp(blend->mWeight, 0.f, 1.f) : 1.0;
  cairo_pattern_t* pat = cairo_pattern_create_linear(p.x1, p.y1, p.x2, p.y2);
  for (const IColorStop& s : p.mStops) {
    cairo_pattern_add_color_stop_rgba(pat, s.mOffset, s.mColor.R / 255.0, s.mColor.G / 255.0,
                                      s.mColor.B / 255.0, s.mColor.A / 255.0 * w);
  }
  cairo_set_source(mCtx, pat);
  // The context holds its own reference to the pattern, so ours is released here.
  cairo_pattern_destroy(pat);
}

// ---------------------------------------------------------------------------------------------
// Shapes

void IGraphics::DrawLine(const IColor& c, float x1, float y1, float x2, float y2,
                         const IBlend* blend, float thickness) {
  // The shape methods start with an empty path, so a path the caller had begun is lost and not
  // drawn along with the shape. PathStroke and PathFill leave the path empty again.
  cairo_new_path(mCtx);
  cairo_move_to(mCtx, x1, y1);
  cairo_line_to(mCtx, x2, y2);
  PathStroke(c, thickness, {}, blend);
}

void IGraphics::DrawArc(const IColor& c, float cx, float cy, float r, float a1, float a2,
                        const IBlend* blend, float thickness) {
  cairo_new_path(mCtx);
  PathArc(cx, cy, r, a1, a2);
  PathStroke(c, thickness, {}, blend);
}

void IGraphics::DrawCircle(const IColor& c, float cx, float cy, float r, const IBlend* blend,
                           float thickness) {
  cairo_new_path(mCtx);
  PathCircle(cx, cy, r);
  PathStroke(c, thickness, {}, blend);
}

void IGraphics::FillCircle(const IColor& c, float cx, float cy, float r, const IBlend* blend) {
  cairo_new_path(mCtx);
  PathCircle(cx, cy, r);
  PathFill(c, blend);
}

void IGraphics::DrawEllipse(const IColor& c, const IRECT& b, const IBlend* blend, float thickness) {
  cairo_new_path(mCtx);
  PathEllipse(b);
  PathStroke(c, thickness, {}, blend);
}

void IGraphics::FillEllipse(const IColor& c, const IRECT& b, const IBlend* blend) {
  cairo_new_path(mCtx);
  PathEllipse(b);
  PathFill(c, blend);
}

void IGraphics::DrawRect(const IColor& c, const IRECT& b, const IBlend* blend, float thickness) {
  cairo_new_path(mCtx);
  PathRect(b);
  PathStroke(c, thickness, {}, blend);
}

void IGraphics::FillRect(const IColor& c, const IRECT& b, const IBlend* blend) {
  cairo_new_path(mCtx);
  PathRect(b);
  PathFill(c, blend);
}

void IGraphics::DrawRoundRect(const IColor& c, const IRECT& b, float cr, const IBlend* blend,
                              float thickness) {
  cairo_new_path(mCtx);
  PathRoundRect(b, cr);
  PathStroke(c, thickness, {}, blend);
}

void IGraphics::FillRoundRect(const IColor& c, const IRECT& b, float cr, const IBlend* blend) {
  cairo_new_path(mCtx);
  PathRoundRect(b, cr);
  PathFill(c, blend);
}

void IGraphics::FillTriangle(const IColor& c, float x1, float y1, float x2, float y2, float x3,
                             float y3, const IBlend* blend) {
  cairo_new_path(mCtx);
  cairo_move_to(mCtx, x1, y1);
  cairo_line_to(mCtx, x2, y2);
  cairo_line_to(mCtx, x3, y3);
  cairo_close_path(mCtx);
  PathFill(c, blend);
}

// ---------------------------------------------------------------------------------------------
// Paths

void IGraphics::PathClear() { cairo_new_path(mCtx); }
void IGraphics::PathMoveTo(float x, float y) { cairo_move_to(mCtx, x, y); }

void IGraphics::PathLineTo(float x, float y) {
  // The first point of a path starts it, so a caller can build an outline from PathLineTo calls
  // alone.
  if (!cairo_has_current_point(mCtx)) {
    cairo_move_to(mCtx, x, y);
    return;
  }
  cairo_line_to(mCtx, x, y);
}

void IGraphics::PathCubicBezierTo(float c1x, float c1y, float c2x, float c2y, float x2, float y2) {
  if (!cairo_has_current_point(mCtx)) cairo_move_to(mCtx, c1x, c1y);
  cairo_curve_to(mCtx, c1x, c1y, c2x, c2y, x2, y2);
}

void IGraphics::PathQuadraticBezierTo(float cx, float cy, float x2, float y2) {
  // Without a current point Cairo reports (0, 0) below, and the curve would be bent towards the
  // origin; it starts at the control point instead. As an example of the conversion, a curve from
  // (0, 0) by (30, 60) to (60, 0) gets the cubic control points (20, 40) and (40, 40).
  if (!cairo_has_current_point(mCtx)) cairo_move_to(mCtx, cx, cy);
  double x0 = 0, y0 = 0;
  cairo_get_current_point(mCtx, &x0, &y0);
  // The quadratic curve as the cubic with control points two thirds of the way to (cx, cy).
  cairo_curve_to(mCtx, x0 + 2.0 / 3.0 * (cx - x0), y0 + 2.0 / 3.0 * (cy - y0),
                 x2 + 2.0 / 3.0 * (cx - x2), y2 + 2.0 / 3.0 * (cy - y2), x2, y2);
}

// An end angle below the start runs counterclockwise: 90 to -45 goes back over the top, where
// cairo_arc would add full turns to the end and go the other way round. No sub-path is started, so
// a current point is joined to the arc's start by a line, as a pie shape needs.
void IGraphics::PathArc(float cx, float cy, float r, float a1, float a2) {
  if (r <= 0.f) return;
  if (a2 >= a1) {
    cairo_arc(mCtx, cx, cy, r, ToCairoAngle(a1), ToCairoAngle(a2));
  } else {
    cairo_arc_negative(mCtx, cx, cy, r, ToCairoAngle(a1), ToCairoAngle(a2));
  }
}

void IGraphics::PathCircle(float cx, float cy, float r) {
  if (r <= 0.f) return;
  // Keeps the circle apart from what is already in the path, with no line leading to its start.
  cairo_new_sub_path(mCtx);
  cairo_arc(mCtx, cx, cy, r, 0, 2 * kPi);
  cairo_close_path(mCtx);
}

void IGraphics::PathEllipse(const IRECT& b) { EllipsePath(mCtx, b); }

void IGraphics::PathRect(const IRECT& b) { cairo_rectangle(mCtx, b.L, b.T, b.W(), b.H()); }

void IGraphics::PathRoundRect(const IRECT& b, float cr) { RoundRectPath(mCtx, b, cr); }

void IGraphics::PathClose() { cairo_close_path(mCtx); }

void IGraphics::PathStroke(const IPattern& pattern, float thickness, const IStrokeOptions& options,
                           const IBlend* blend) {
  SetSource(pattern, blend);
  cairo_set_line_width(mCtx, std::max(0.f, thickness));
  cairo_set_line_cap(mCtx, ToCairo(options.mCapOption));
  cairo_set_line_join(mCtx, ToCairo(options.mJoinOption));
  cairo_set_miter_limit(mCtx, options.mMiterLimit);
  // With no thickness nothing is drawn, but the path is still dropped, so the caller finds it
  // empty either way.
  if (thickness > 0.f) {
    cairo_stroke(mCtx);
  } else {
    cairo_new_path(mCtx);
  }
}

void IGraphics::PathFill(const IPattern& pattern, const IBlend* blend) {
  SetSource(pattern, blend);
  // Under the winding rule overlapping parts that run in the same direction fill as one; a hole
  // has to run the opposite way.
  cairo_set_fill_rule(mCtx, CAIRO_FILL_RULE_WINDING);
  cairo_fill(mCtx);
}

// Collects boxes for one FillBoxes call. Empty or inverted boxes are dropped here, so the coverage
// code can count on a positive size.
void IGraphics::AddBox(const IRECT& b) {
  if (b.R > b.L && b.B > b.T) mBoxes.push_back(b);
}

namespace {

// Adds the coverage of the device rectangle [l, r) x [t, b) to an 8-bit mask whose origin is the
// device pixel (ox, oy), w x h pixels (the rectangle lies inside it).
// The rows strictly between the first and the last are covered whole, so they all add the
// column's coverage; only the two edge rows are computed on their own.
void addBoxCoverage(unsigned char* mask, int stride, int ox, int oy, double l, double t, double r,
                    double b) {
  const int c0 = static_cast<int>(std::floor(l)), c1 = static_cast<int>(std::ceil(r));
  const int r0 = static_cast<int>(std::floor(t)), r1 = static_cast<int>(std::ceil(b));
  const auto add = [](unsigned char& m, long v) {
    m = static_cast<unsigned char>(std::min(255L, m + v));
  };
  for (int c = c0; c < c1; ++c) {
    // The share of this pixel column that the box covers. A box from 2.25 to 4.5 covers columns 2,
    // 3 and 4 by 0.75, 1 and 0.5, which for a whole row adds 191, 255 and 128. Sums stop at 255,
    // so boxes that meet inside a pixel, with 0.4 and 0.6 of it, fill it without a seam.
    const double xc = std::min(r, c + 1.0) - std::max(l, double(c));
    if (xc <= 0.0) continue;
    unsigned char* column = mask + (c - ox);
    const auto edge = [&](int y) {
      const double yc = std::min(b, y + 1.0) - std::max(t, double(y));
      if (yc > 0.0) add(column[(y - oy) * stride], std::lround(255.0 * xc * yc));
    };
    edge(r0);
    // A box within a single pixel row has the same first and last row, which must not be added
    // twice.
    if (r1 - 1 > r0) edge(r1 - 1);
    const long whole = std::lround(255.0 * xc);
    for (int y = r0 + 1; y < r1 - 1; ++y) add(column[(y - oy) * stride], whole);
  }
}

}  // namespace

// Fills the collected boxes as one shape: their coverage is summed into an 8-bit mask and the
// pattern is painted through it once. A translucent pattern therefore does not darken where boxes
// overlap. The list is empty afterwards.
void IGraphics::FillBoxes(const IPattern& pattern, const IBlend* blend) {
  std::vector<IRECT> boxes;
  boxes.swap(mBoxes);
  mBoxes.clear();
  cairo_matrix_t m;
  cairo_get_matrix(mCtx, &m);
  cairo_surface_t* target = cairo_get_target(mCtx);
  const bool image = cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE;
  if (boxes.empty()) {
    mBoxes.swap(boxes);
    return;
  }
  // The mask code handles upright boxes on an image surface, whose size it can read. Rotation,
  // skew, mirroring or another kind of target goes through Cairo's path fill.
  if (m.xy != 0.0 || m.yx != 0.0 || m.xx <= 0.0 || m.yy <= 0.0 || !image) {
    // Not a plain scale and offset: the path fill.
    cairo_new_path(mCtx);
    for (const IRECT& b : boxes) cairo_rectangle(mCtx, b.L, b.T, b.W(), b.H());
    PathFill(pattern, blend);
  } else {
    // The boxes' device extent, within the target.
    const int tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);
    double l = 1e30, t = 1e30, r = -1e30, b = -1e30;
    for (const IRECT& x : boxes) {
      l = std::min(l, x.L * m.xx + m.x0);
      t = std::min(t, x.T * m.yy + m.y0);
      r = std::max(r, x.R * m.xx + m.x0);
      b = std::max(b, x.B * m.yy + m.y0);
    }
    // Limited to the target, so the mask is no larger than the visible part of the boxes. If
    // nothing is visible, ex or ey does not exceed the origin and the fill is skipped.
    const int ox = std::max(0, static_cast<int>(std::floor(l)));
    const int oy = std::max(0, static_cast<int>(std::floor(t)));
    const int ex = std::min(tw, static_cast<int>(std::ceil(r)));
    const int ey = std::min(th, static_cast<int>(std::ceil(b)));
    if (ex > ox && ey > oy) {
      const int w = ex - ox, h = ey - oy;
      // Cairo requires its own row stride for a surface made over foreign memory, and this may be
      // wider than w.
      const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, w);
      mBoxMask.assign(static_cast<size_t>(stride) * h, 0);
      for (const IRECT& x : boxes) {
        // Each box is cut to the mask's area, because addBoxCoverage writes without checking
        // bounds.
        const double bl = std::max(double(ox), x.L * m.xx + m.x0), br = std::min(double(ex), x.R * m.xx + m.x0);
        const double bt = std::max(double(oy), x.T * m.yy + m.y0), bb = std::min(double(ey), x.B * m.yy + m.y0);
        if (br > bl && bb > bt) addBoxCoverage(mBoxMask.data(), stride, ox, oy, bl, bt, br, bb);
      }
      // The surface uses mBoxMask's memory without copying it, so it has to be destroyed before
      // the vector is changed again.
      cairo_surface_t* mask = cairo_image_surface_create_for_data(mBoxMask.data(), CAIRO_FORMAT_A8, w, h, stride);
      cairo_save(mCtx);
      SetSource(pattern, blend);  // the pattern keeps the user space it was set in
      // One mask pixel must fall on one device pixel, so the scale is taken out. The source has to
      // be set before this, or a gradient's coordinates would be read as device pixels.
      cairo_identity_matrix(mCtx);
      cairo_mask_surface(mCtx, mask, ox, oy);
      cairo_restore(mCtx);
      cairo_surface_destroy(mask);
    }
  }
  boxes.clear();
  mBoxes.swap(boxes);  // keeps the buffer for the next boxes
}

void IGraphics::PathClipRegion(const IRECT& r) {
  cairo_new_path(mCtx);
  cairo_reset_clip(mCtx);
  if (!r.Empty()) {
    cairo_rectangle(mCtx, r.L, r.T, r.W(), r.H());
    cairo_clip(mCtx);
  }
}

// ---------------------------------------------------------------------------------------------
// Text

std::string IGraphics::SanitizeUTF8(const char* str) {
  // Returns text that is valid UTF-8, with a replacement character for each broken sequence; null
  // becomes an empty string. The loop ends because i moves on by the valid length or by the count
  // of bad bytes.
  std::string out;
  if (!str) return out;
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(str);
  const size_t n = std::strlen(str);
  for (size_t i = 0; i < n;) {
    size_t bad = 1;
    const size_t len = sorvex::os::utf8SequenceLength(p + i, n - i, &bad);
    if (len > 0) {
      out.append(str + i, len);
      i += len;
    } else {
      // One replacement for the lead byte and the continuation bytes that followed it.
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

// Looks for the id among the fonts loaded for this graphics object, then takes it as a family
// name, then falls back to DejaVu Sans. The result is null if that does not resolve either, so
// callers have to check. Using find keeps a lookup from adding entries.
static const fonts::Family* FamilyFor(const IGraphics* g, const std::string& id) {
  auto& ids = FontIds();
  auto it = ids.find(g);
  if (it != ids.end()) {
    auto f = it->second.find(id);
    if (f != it->second.end()) return f->second;
  }
  if (const fonts::Family* f = fonts::Resolve(id)) return f;
  return fonts::Resolve("DejaVu Sans");
}

// Uses the same cleaning and layout as DrawText, so the text entry's caret positions match the
// drawn glyphs. Without a font or with a size of zero or less the width is 0.
float IGraphics::MeasureText(const IText& text, const char* str) {
  const fonts::Family* family = FamilyFor(this, text.mFont);
  if (!family || text.mSize <= 0.f) return 0.f;
  const fonts::Layout l = fonts::LayoutText(mCtx, *family, SanitizeUTF8(str), text.mSize);
  return static_cast<float>(l.width);
}

void IGraphics::DrawText(const IText& text, const char* str, const IRECT& b, const IBlend* blend) {
  const fonts::Family* family = FamilyFor(this, text.mFont);
  if (!family || text.mSize <= 0.f || !str || !*str) return;
  const fonts::Layout l = fonts::LayoutText(mCtx, *family, SanitizeUTF8(str), text.mSize);

  double x = b.L;
  switch (text.mAlign) {
    case EAlign::Near: x = b.L; break;
    case EAlign::Center: x = b.MW() - 0.5 * l.width; break;
    case EAlign::Far: x = b.R - l.width; break;
  }
  // The baseline that centers ascent and descent on the box. For a box from 0 to 40 with ascent 12
  // and descent 4 it is 24, and the text reaches from 12 to 28. Text larger than the box is not
  // clipped to it.
  double y = b.MH() + 0.5 * (l.ascent - l.descent);
  switch (text.mVAlign) {
    case EVAlign::Top: y = b.T + l.ascent; break;
    case EVAlign::Middle: break;
    case EVAlign::Bottom: y = b.B - l.descent; break;
  }

  cairo_save(mCtx);
  if (text.mAngle != 0.f) {
    // Turns about the middle of the box, clockwise for positive degrees. The alignment was worked
    // out for the unturned box and is turned with it.
    cairo_translate(mCtx, b.MW(), b.MH());
    cairo_rotate(mCtx, text.mAngle * kPi / 180.0);
    cairo_translate(mCtx, -b.MW(), -b.MH());
  }
  SetSourceColor(text.mFGColor, blend);
  cairo_set_font_size(mCtx, text.mSize);
  for (const fonts::GlyphRun& run : l.runs) {
    std::vector<cairo_glyph_t> glyphs = run.glyphs;
    for (cairo_glyph_t& g : glyphs) {
      // The layout's x positions count from the start of the text, so they are shifted to the
      // aligned start; y is replaced, which puts all runs on one baseline.
      g.x += x;
      g.y = y;
    }
    cairo_set_font_face(mCtx, run.face);
    cairo_show_glyphs(mCtx, glyphs.data(), static_cast<int>(glyphs.size()));
  }
  cairo_restore(mCtx);
}

// ---------------------------------------------------------------------------------------------
// Bitmaps

void IGraphics::DrawFittedBitmap(const IBitmap& bitmap, const IRECT& b, const IBlend* blend) {
  // The sizes are divided by below, and a box without area would give a scale of zero.
  if (!bitmap.IsValid() || bitmap.W() <= 0 || bitmap.H() <= 0 || b.W() <= 0.f || b.H() <= 0.f) return;
  cairo_save(mCtx);
  cairo_rectangle(mCtx, b.L, b.T, b.W(), b.H());
  cairo_clip(mCtx);
  cairo_translate(mCtx, b.L, b.T);
  // Width and height are scaled separately, so the bitmap fills the box and its proportions may
  // change: 200 x 100 in a box of 100 x 100 is scaled by 0.5 and 1.
  cairo_scale(mCtx, b.W() / bitmap.W(), b.H() / bitmap.H());
  cairo_set_source_surface(mCtx, bitmap.Surface(), 0, 0);
  // The filter belongs to the source pattern, so it can be set only once the surface is the
  // source.
  cairo_pattern_set_filter(cairo_get_source(mCtx), CAIRO_FILTER_GOOD);
  cairo_paint_with_alpha(mCtx, blend ? std::clamp(blend->mWeight, 0.f, 1.f) : 1.0);
  cairo_restore(mCtx);
}

// ---------------------------------------------------------------------------------------------
// Layers

void IGraphics::StartLayer(IControl* /*control*/, const IRECT& r, bool /*cacheable*/) {
  // From here on drawing goes to the layer until EndLayer. Scale and generation are recorded for
  // CheckLayer to compare later.
  mOpenLayer.reset(new ILayer());
  mOpenLayer->mRECT = r;
  mOpenLayer->mScale = mScreenScale;
  mOpenLayer->mGeneration = mGeneration;
  // Rounded up, so a part of a pixel at the right or bottom edge still has room: 10.2 units at
  // scale 1.5 are 15.3 and take 16 pixels.
  const int pw = std::max(1, static_cast<int>(std::ceil(r.W() * mScreenScale)));
  const int ph = std::max(1, static_cast<int>(std::ceil(r.H() * mScreenScale)));
  mOpenLayer->mSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  mCtx = cairo_create(mOpenLayer->mSurface);
  cairo_scale(mCtx, mScreenScale, mScreenScale);
  // Moves the layer's corner to pixel (0, 0), so a control draws into it with the same window
  // coordinates as on screen.
  cairo_translate(mCtx, -r.L, -r.T);
}

// Reopens a finished layer to redraw just what this frame paints. On false the layer is left as it
// was and the caller has to build it with StartLayer. On true it has been moved into mOpenLayer,
// so the caller's pointer is null until it takes the result of EndLayer.
bool IGraphics::UpdateLayer(ILayerPtr& layer) {
  if (mOpenLayer || !CheckLayer(layer)) return false;
  mOpenLayer = std::move(layer);
  const IRECT& r = mOpenLayer->mRECT;
  const double s = mOpenLayer->mScale;
  // One rectangle, the bounds of the painted parts that meet the layer, in the layer's pixels:
  // Cairo rasterises a shape under a clip of several rectangles a little differently at its
  // antialiased edges than under one, and the layer is to be the picture drawn whole.
  IRECT box;
  bool any = false;
  for (const IRECT& d : mDrawn) {
    if (!(d.L < r.R && r.L < d.R && d.T < r.B && r.T < d.B)) continue;
    box = any ? IRECT(std::min(box.L, d.L), std::min(box.T, d.T), std::max(box.R, d.R), std::max(box.B, d.B)) : d;
    any = true;
  }
  mCtx = cairo_create(mOpenLayer->mSurface);
  if (any) {
    // One pixel more on each side leaves room for antialiased edges. At scale 2, a box starting
    // 2.3 units inside the layer is at 4.6, goes down to 4 and starts at 3.
    const double left = std::floor((box.L - r.L) * s) - 1.0, top = std::floor((box.T - r.T) * s) - 1.0;
    const double right = std::ceil((box.R - r.L) * s) + 1.0, bottom = std::ceil((box.B - r.T) * s) + 1.0;
    cairo_rectangle(mCtx, left, top, right - left, bottom - top);
  }
  // If no painted area meets the layer the path is empty, and so is the clip: the drawing that
  // follows changes nothing.
  cairo_clip(mCtx);
  // Empties the clipped part to transparent, since drawing over the old pixels would double
  // translucent parts and soft edges.
  cairo_set_operator(mCtx, CAIRO_OPERATOR_CLEAR);
  cairo_paint(mCtx);
  cairo_set_operator(mCtx, CAIRO_OPERATOR_OVER);
  // Set after the clip, whose rectangle is given in the layer's pixels.
  cairo_scale(mCtx, s, s);
  cairo_translate(mCtx, -r.L, -r.T);
  return true;
}

// Sends drawing back to the main context and hands the layer to the caller, who keeps it for
// DrawLayer. Returns null if no layer is open.
ILayerPtr IGraphics::EndLayer() {
  if (!mOpenLayer) return nullptr;
  cairo_destroy(mCtx);
  mCtx = mMainCtx;
  cairo_surface_flush(mOpenLayer->mSurface);
  return std::move(mOpenLayer);
}

// A layer can be reused if it was not marked invalid and was made at the present size and scale. A
// null pointer counts as not usable, so a first draw needs no special case.
bool IGraphics::CheckLayer(const ILayerPtr& layer) const {
  return layer && !layer->mInvalid && layer->mGeneration == mGeneration &&
         layer->mScale == mScreenScale;
}

void IGraphics::DrawLayer(const ILayerPtr& layer, const IBlend* blend) {
  if (!layer || !layer->mSurface) return;
  cairo_save(mCtx);
  cairo_translate(mCtx, layer->mRECT.L, layer->mRECT.T);
  // Takes out the screen scale that the context applies, so a layer's pixel lands on one device
  // pixel: at scale 2 a layer of 200 pixels covers 100 units.
  cairo_scale(mCtx, 1.0 / layer->mScale, 1.0 / layer->mScale);
  cairo_set_source_surface(mCtx, layer->mSurface, 0, 0);
  cairo_paint_with_alpha(mCtx, blend ? std::clamp(blend->mWeight, 0.f, 1.f) : 1.0);
  cairo_restore(mCtx);
}

}  // namespace iplug::igraphics
