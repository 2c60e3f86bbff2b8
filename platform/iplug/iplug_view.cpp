#include "platform/iplug/iplug_view.h"

#include "platform/iplug/host_guard.h"
#include "platform/iplug/iplug_vst3.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace iplug {

using namespace Steinberg;

namespace {
// Both limits are inclusive and the slop applies per axis. It is measured in window units, so at
// scale 2 a second press may land 8 pixels away.
constexpr unsigned long kDoubleClickMs = 400;
constexpr float kDoubleClickSlop = 4.f;

// Requests that may meet a window the host has already destroyed (its parent gone before
// removed()) run with X errors ignored, so that Xlib's default handler does not end the host.
// The handler is process-wide, so the previous one comes back as soon as the requests are done.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
class IgnoreXErrors {
 public:
  explicit IgnoreXErrors(Display* d) : mDisplay(d) {
    // Requests sent earlier are settled first, so their errors still reach the previous handler.
    XSync(mDisplay, False);
    mOld = XSetErrorHandler(&IgnoreXError);
  }
  ~IgnoreXErrors() {
    // X errors arrive asynchronously. Without this round trip, an error from a guarded request
    // could turn up after the old handler is back.
    XSync(mDisplay, False);
    XSetErrorHandler(mOld);
  }
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  Display* mDisplay;
  int (*mOld)(Display*, XErrorEvent*) = nullptr;
};
}  // namespace

// The view's side of the host's run loop: a timer and descriptor handler that forwards to the
// view until detached. The run loop may keep its reference for a while after unregistering.
class IPlugVST3View::Handler final : public Linux::ITimerHandler, public Linux::IEventHandler {
 public:
  // tick runs on the timer; readable, when given, on the descriptor (else tick does).
  explicit Handler(std::function<void()> tick, std::function<void()> readable = nullptr)
      : mTick(std::move(tick)), mReadable(std::move(readable)) {}

  tresult queryInterface(const TUID iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    if (answerInterface<Linux::ITimerHandler>(iid, obj, static_cast<Linux::ITimerHandler*>(this)) ||
        answerInterface<Linux::IEventHandler>(iid, obj, static_cast<Linux::IEventHandler*>(this)) ||
        answerInterface<FUnknown>(iid, obj, static_cast<Linux::ITimerHandler*>(this))) {
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return ++mRefs; }
  uint32 release() override {
    const uint32 left = --mRefs;
    if (left == 0) delete this;
    return left;
  }
  void onTimer() override { guarded(mTick); }
  void onFDIsSet(Linux::FileDescriptor) override { guarded(mReadable ? mReadable : mTick); }
  void detach() { mAlive = false; }

 private:
  // A tick that fails is dropped: the next one draws again.
  void guarded(const std::function<void()>& f) noexcept {
    try {
      if (mAlive) f();
    } catch (...) {
    }
  }

  std::function<void()> mTick;
  std::function<void()> mReadable;
  bool mAlive = true;  // UI thread only
  std::atomic<uint32> mRefs{1};
};

IPlugVST3View::IPlugVST3View(IPlugVST3& plugin, int width, int height, int minWidth, int minHeight,
                             int maxWidth, int maxHeight)
    : mPlugin(&plugin), mUnitsW(width), mUnitsH(height), mMinW(std::min(minWidth, width)),
      mMinH(std::min(minHeight, height)), mMaxW(std::max(maxWidth, width)),
      mMaxH(std::max(maxHeight, height)),
      mAspect(static_cast<double>(std::max(1, width)) / std::max(1, height)) {
  mPlugin->addRef();  // the plug-in outlives its view
}

IPlugVST3View::~IPlugVST3View() {
  // This must come before the plug-in is released, because Detach() still calls CloseEditor() and
  // ReturnIdle() on it. After removed() it finds nothing left to free.
  Detach();
  if (mFrame) mFrame->release();
  mPlugin->release();
}

tresult IPlugVST3View::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  // With two interface bases, each answer must carry the matching base pointer. FUnknown goes
  // through IPlugView so that repeated queries compare equal.
  if (answerInterface<IPlugView>(iid, obj, static_cast<IPlugView*>(this)) ||
      answerInterface<IPlugViewContentScaleSupport>(iid, obj,
                                                    static_cast<IPlugViewContentScaleSupport*>(this)) ||
      answerInterface<FUnknown>(iid, obj, static_cast<IPlugView*>(this))) {
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 IPlugVST3View::addRef() { return ++mRefs; }

uint32 IPlugVST3View::release() {
  const uint32 left = --mRefs;
  if (left == 0) delete this;
  return left;
}

tresult IPlugVST3View::isPlatformTypeSupported(FIDString type) {
  return type && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue : kResultFalse;
}

tresult IPlugVST3View::attached(void* parent, FIDString type) try {
  if (isPlatformTypeSupported(type) != kResultTrue) return kResultFalse;
  if (!parent || mWindow) return kInvalidArgument;

  // The run loop: the frame's, else the host context's. Without one nothing could drive the view.
  Linux::IRunLoop* loop = nullptr;
  if (mFrame) {
    void* p = nullptr;
    if (mFrame->queryInterface(Linux::IRunLoop::iid.data, &p) == kResultOk && p) {
      loop = static_cast<Linux::IRunLoop*>(p);
    }
  }
  if (!loop) loop = mPlugin->HostContextRunLoop();
  if (!loop) return kResultFalse;
  mRunLoop = loop;

  mDisplay = XOpenDisplay(nullptr);
  if (!mDisplay) {
    Detach();
    return kResultFalse;
  }
  // OnIdle comes to this thread before the editor exists: it reads the editor.
  mDrivesIdle = mPlugin->TakeOverIdle();
  mGraphics = mPlugin->OpenEditor(mScale);
  if (!mGraphics) {
    Detach();
    return kResultFalse;
  }
  mGraphics->Resize(mUnitsW, mUnitsH, mScale);

  mParent = reinterpret_cast<unsigned long>(parent);
  const int physW = std::max(1, static_cast<int>(std::lround(mUnitsW * mScale)));
  const int physH = std::max(1, static_cast<int>(std::lround(mUnitsH * mScale)));
  const int screen = DefaultScreen(mDisplay);
  mWindow = XCreateSimpleWindow(mDisplay, mParent, 0, 0, physW, physH, 0,
                                BlackPixel(mDisplay, screen), BlackPixel(mDisplay, screen));
  const long events = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                      EnterWindowMask | LeaveWindowMask | KeyPressMask | FocusChangeMask |
                      StructureNotifyMask;
  XSelectInput(mDisplay, mWindow, events | mTextInput.attach(mDisplay, mWindow));
  // XEmbed: protocol version 0, mapped.
  const Atom xembedInfo = XInternAtom(mDisplay, "_XEMBED_INFO", False);
  const long info[2] = {0, 1};
  XChangeProperty(mDisplay, mWindow, xembedInfo, xembedInfo, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);
  XMapWindow(mDisplay, mWindow);
  XWindowAttributes attrs{};
  XGetWindowAttributes(mDisplay, mWindow, &attrs);
  mXSurface = cairo_xlib_surface_create(mDisplay, mWindow, attrs.visual, physW, physH);
  // A 24-bit true-colour visual with 32-bit little-endian pixels is the frame's own layout.
  mVisual = attrs.visual;
  mDirectPut = attrs.depth == 24 && attrs.visual && attrs.visual->red_mask == 0xFF0000 &&
               attrs.visual->green_mask == 0xFF00 && attrs.visual->blue_mask == 0xFF &&
               ImageByteOrder(mDisplay) == LSBFirst;
  {
    // Little-endian hosts only: the frame's ARGB words are then B, G, R, A in memory.
    const uint32_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    if (first != 1) mDirectPut = false;
  }

  mFrameHandler = new Handler([this] { OnFrameTimer(); }, [this] { OnConnectionReadable(); });
  const int fps = std::clamp(mGraphics->FPS(), 1, 120);
  if (mRunLoop->registerEventHandler(mFrameHandler, ConnectionNumber(mDisplay)) != kResultOk ||
      mRunLoop->registerTimer(mFrameHandler, static_cast<Linux::TimerInterval>(1000 / fps)) !=
          kResultOk) {
    Detach();
    return kResultFalse;
  }
  if (mDrivesIdle) {
    mIdleHandler = new Handler([this] { OnIdleTimer(); });
    if (mRunLoop->registerTimer(mIdleHandler, kIdleIntervalMs) != kResultOk) {
      Detach();
      return kResultFalse;
    }
  }
  mGraphics->Draw();
  mNeedsPresent = true;
  XFlush(mDisplay);
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

tresult IPlugVST3View::removed() try {
  if (!mWindow && !mRunLoop) return kResultFalse;
  Detach();
  return kResultOk;
} catch (...) {
  return hostCallFailed();
}

void IPlugVST3View::Detach() {
  if (mRunLoop) {
    if (mIdleHandler) mRunLoop->unregisterTimer(mIdleHandler);
    if (mFrameHandler) {
      mRunLoop->unregisterTimer(mFrameHandler);
      mRunLoop->unregisterEventHandler(mFrameHandler);
    }
  }
  for (Handler** h : {&mIdleHandler, &mFrameHandler}) {
    if (*h) {
      (*h)->detach();
      (*h)->release();
      *h = nullptr;
    }
  }
  // The editor goes before the private idle thread can run again.
  if (mGraphics) {
    mPlugin->CloseEditor();
    mGraphics = nullptr;
  }
  if (mDrivesIdle) {
    mDrivesIdle = false;
    mPlugin->ReturnIdle();
  }
  if (mXSurface) {
    cairo_surface_destroy(mXSurface);
    mXSurface = nullptr;
  }
  mTextInput.detach();
  if (mDisplay) {
    if (mWindow) {
      IgnoreXErrors guard(mDisplay);
      XDestroyWindow(mDisplay, mWindow);
    }
    XCloseDisplay(mDisplay);
    mDisplay = nullptr;
  }
  mWindow = 0;
  mParent = 0;
  mHasKeyFocus = false;
  mEntryFocused = false;
  mHeldButton = 0;
  mResizing = false;
  if (mRunLoop) {
    mRunLoop->release();
    mRunLoop = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Ticks

void IPlugVST3View::OnIdleTimer() {
  if (mDrivesIdle) mPlugin->RunIdleTick();
}

void IPlugVST3View::OnFrameTimer() {
  if (!mDisplay || !mGraphics) return;
  PumpEvents();
  if (!mGraphics) return;
  mGraphics->PollDesktop();
  UpdateFocus();
  // A window the host has hidden shows nothing: nothing is marked or drawn until it is seen.
  if (!Viewable()) return;
  // Only what changed is drawn and sent to the window; an exposed window gets all of it.
  mGraphics->OnGUIIdle();
  if (mGraphics->DrawDirty() && !mNeedsPresent) {
    Present(&mGraphics->DrawnRects());
  } else if (mNeedsPresent) {
    Present();
  }
}

bool IPlugVST3View::Viewable() {
  constexpr int kViewableCheckTicks = 5;
  if (!mNeedsPresent && ++mViewableTicks < kViewableCheckTicks) return mViewable;
  mViewableTicks = 0;
  XWindowAttributes a;
  const bool viewable = XGetWindowAttributes(mDisplay, mWindow, &a) && a.map_state == IsViewable;
  if (viewable && !mViewable) {
    mGraphics->SetAllControlsDirty();
    mNeedsPresent = true;
  }
  mViewable = viewable;
  return mViewable;
}

// Events between frames are handled at once; what they change is drawn on the next frame tick,
// so a stream of events never draws more often than the frame rate.
void IPlugVST3View::OnConnectionReadable() {
  if (!mDisplay || !mGraphics) return;
  PumpEvents();
  if (!mGraphics) return;
  UpdateFocus();
  if (mNeedsPresent) Present();
}

void IPlugVST3View::Present(const std::vector<igraphics::IRECT>* rects) {
  mNeedsPresent = false;
  if (!mXSurface || !mGraphics) return;
  cairo_surface_t* frame = mGraphics->Surface();
  const int fw = cairo_image_surface_get_width(frame), fh = cairo_image_surface_get_height(frame);
  // Physical pixels of the rectangles, grown to whole pixels; all of the frame without any.
  std::vector<XRectangle> boxes;
  auto add = [&](double l, double t, double r, double b) {
    const int x0 = std::max(0, static_cast<int>(std::floor(l))), y0 = std::max(0, static_cast<int>(std::floor(t)));
    const int x1 = std::min(fw, static_cast<int>(std::ceil(r))), y1 = std::min(fh, static_cast<int>(std::ceil(b)));
    if (x1 > x0 && y1 > y0) {
      boxes.push_back(XRectangle{static_cast<short>(x0), static_cast<short>(y0),
                                 static_cast<unsigned short>(x1 - x0), static_cast<unsigned short>(y1 - y0)});
    }
  };
  if (rects) {
    for (const igraphics::IRECT& r : *rects) add(r.L * mScale, r.T * mScale, r.R * mScale, r.B * mScale);
  } else {
    add(0, 0, fw, fh);
  }
  if (mDirectPut) {
    // The frame's pixels go to the window as they are (the window's visual has the frame's
    // layout): only the changed rectangles travel, not the whole frame.
    XImage* image = XCreateImage(mDisplay, static_cast<Visual*>(mVisual), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(cairo_image_surface_get_data(frame)), fw, fh, 32,
                                 cairo_image_surface_get_stride(frame));
    if (image) {
      GC gc = DefaultGC(mDisplay, DefaultScreen(mDisplay));
      for (const XRectangle& b : boxes) XPutImage(mDisplay, mWindow, gc, image, b.x, b.y, b.x, b.y, b.width, b.height);
      image->data = nullptr;  // the frame's, not the image's
      XDestroyImage(image);
      XFlush(mDisplay);
      return;
    }
  }
  cairo_t* cr = cairo_create(mXSurface);
  for (const XRectangle& b : boxes) cairo_rectangle(cr, b.x, b.y, b.width, b.height);
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, frame, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(mXSurface);
  XFlush(mDisplay);
}

void IPlugVST3View::UpdateFocus() {
  // A text entry takes the keyboard from the host once when it opens and gives it back when it
  // closes. Focus lost while it is open (the user went to another window) is not taken back;
  // a click in the window takes it again.
  const bool open = mGraphics->IsInTextEntry();
  if (open && !mEntryFocused) {
    mEntryFocused = TakeKeyFocus();
  } else if (!open && mEntryFocused) {
    mEntryFocused = false;
    if (mHasKeyFocus) {
      IgnoreXErrors guard(mDisplay);
      XWindowAttributes a{};
      if (XGetWindowAttributes(mDisplay, mParent, &a) && a.map_state == IsViewable) {
        XSetInputFocus(mDisplay, mParent, RevertToParent, CurrentTime);
      }
    }
    mHasKeyFocus = false;
  }
}

bool IPlugVST3View::TakeKeyFocus() {
  IgnoreXErrors guard(mDisplay);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(mDisplay, mWindow, &a) || a.map_state != IsViewable) return false;
  XSetInputFocus(mDisplay, mWindow, RevertToParent, CurrentTime);
  mHasKeyFocus = true;
  return true;
}

void IPlugVST3View::PumpEvents() {
  while (mDisplay && XPending(mDisplay) > 0) {
    XEvent e;
    XNextEvent(mDisplay, &e);
    if (mTextInput.filter(e)) continue;  // a dead key, waiting for the next
    HandleEvent(e);
    if (!mGraphics) return;
    mTextInput.followSelection(e, *mGraphics);
  }
}

void IPlugVST3View::HandleEvent(XEvent& e) {
  if (mTextInput.handle(e, *mGraphics)) return;
  if (e.xany.window != mWindow) return;
  auto mods = [](unsigned state) {
    igraphics::IMouseMod m;
    m.S = (state & ShiftMask) != 0;
    m.C = (state & ControlMask) != 0;
    m.A = (state & Mod1Mask) != 0;
    m.L = (state & Button1Mask) != 0;
    m.R = (state & Button3Mask) != 0;
    return m;
  };
  switch (e.type) {
    case Expose:
      if (e.xexpose.count == 0) mNeedsPresent = true;
      break;
    case ButtonPress: {
      const float x = e.xbutton.x / mScale, y = e.xbutton.y / mScale;
      igraphics::IMouseMod m = mods(e.xbutton.state);
      const unsigned b = e.xbutton.button;
      if (b == 4 || b == 5) {
        mGraphics->OnMouseWheel(x, y, m, b == 4 ? 1.f : -1.f);
        break;
      }
      // The middle button pastes X's PRIMARY selection into the open entry where it is clicked;
      // elsewhere it does nothing.
      if (b == 2) {
        if (mTextInput.middleClick(*mGraphics, x, y, e.xbutton.time) && mEntryFocused && !mHasKeyFocus) {
          TakeKeyFocus();
        }
        break;
      }
      if (b != 1 && b != 3) break;
      if (mEntryFocused && !mHasKeyFocus) TakeKeyFocus();
      m.L = b == 1;
      m.R = b == 3;
      mHeldButton = static_cast<int>(b);
      mLastX = x;
      mLastY = y;
      const float corner = mGraphics->CornerResizerSize();
      if (b == 1 && corner > 0.f && x >= mUnitsW - corner && y >= mUnitsH - corner) {
        mResizing = true;
        mResizeStartX = e.xbutton.x_root;
        mResizeStartY = e.xbutton.y_root;
        mResizeStartW = static_cast<int>(std::lround(mUnitsW * mScale));
        mResizeStartH = static_cast<int>(std::lround(mUnitsH * mScale));
        break;
      }
      const bool dbl = mLastClickTime != 0 && e.xbutton.time - mLastClickTime <= kDoubleClickMs &&
                       std::fabs(x - mLastClickX) <= kDoubleClickSlop &&
                       std::fabs(y - mLastClickY) <= kDoubleClickSlop;
      if (dbl) {
        mLastClickTime = 0;
        mGraphics->OnMouseDblClick(x, y, m);
      } else {
        mLastClickTime = e.xbutton.time;
        mLastClickX = x;
        mLastClickY = y;
        mGraphics->OnMouseDown(x, y, m);
      }
      break;
    }
    case ButtonRelease: {
      const unsigned b = e.xbutton.button;
      if (static_cast<int>(b) != mHeldButton) break;
      mHeldButton = 0;
      if (mResizing) {
        mResizing = false;
        break;
      }
      igraphics::IMouseMod m = mods(e.xbutton.state);
      m.L = b == 1;
      m.R = b == 3;
      mGraphics->OnMouseUp(e.xbutton.x / mScale, e.xbutton.y / mScale, m);
      break;
    }
    case MotionNotify: {
      // Only the motions queued right behind this one are merged into it: one after a button
      // press or release belongs after that press or release.
      XEvent next;
      while (XEventsQueued(mDisplay, QueuedAlready) > 0) {
        XPeekEvent(mDisplay, &next);  // does not wait: an event is queued
        if (next.type != MotionNotify || next.xany.window != mWindow) break;
        XNextEvent(mDisplay, &e);
      }
      const float x = e.xmotion.x / mScale, y = e.xmotion.y / mScale;
      if (mResizing) {
        const ViewSize s = ConstrainPhysical(
            mResizeStartW + static_cast<int>(e.xmotion.x_root - mResizeStartX),
            mResizeStartH + static_cast<int>(e.xmotion.y_root - mResizeStartY),
            ViewSizeRule::FollowChangedAxis);
        ViewRect r{0, 0, s.w, s.h};
        if (mFrame) {
          mFrame->resizeView(this, &r);  // the host answers with onSize
        } else {
          ApplySize(s.w, s.h);
        }
        break;
      }
      const igraphics::IMouseMod m = mods(e.xmotion.state);
      if (mHeldButton) {
        mGraphics->OnMouseDrag(x, y, x - mLastX, y - mLastY, m);
      } else {
        mGraphics->OnMouseOver(x, y, m);
      }
      mLastX = x;
      mLastY = y;
      break;
    }
    case LeaveNotify:
      if (!mHeldButton) mGraphics->OnMouseOut();
      break;
    case FocusOut:
      mHasKeyFocus = false;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Keys from the host

tresult IPlugVST3View::onKeyDown(char16 key, int16 keyCode, int16 modifiers) try {
  if (!mGraphics || !mGraphics->IsInTextEntry()) return kResultFalse;
  using K = igraphics::IGraphics::EKey;
  // The host's virtual key codes and modifier bits.
  constexpr int16 kShift = 1 << 0, kCommand = 1 << 2, kControl = 1 << 3;
  const bool shift = (modifiers & kShift) != 0;
  const bool ctrl = (modifiers & (kCommand | kControl)) != 0;
  bool used = true;
  switch (keyCode) {
    case 4: case 19: mGraphics->OnKey(K::Enter); break;  // RETURN, ENTER
    case 6: mGraphics->OnKey(K::Escape); break;
    case 1: mGraphics->OnKey(K::Backspace); break;
    case 22: mGraphics->OnKey(K::Delete); break;
    case 11: mGraphics->OnKey(K::Left, 0, shift); break;
    case 13: mGraphics->OnKey(K::Right, 0, shift); break;
    case 10: mGraphics->OnKey(K::Home, 0, shift); break;
    case 9: mGraphics->OnKey(K::End, 0, shift); break;
    default:
      if (ctrl) {
        // Some hosts send Ctrl+letter as its control character (Ctrl+A is 1).
        char16 lower = key >= 1 && key <= 26 ? static_cast<char16>(key - 1 + u'a') : key;
        if (lower >= u'A' && lower <= u'Z') lower = static_cast<char16>(lower - u'A' + u'a');
        used = mTextInput.command(*mGraphics, static_cast<char32_t>(lower), CurrentTime);
      } else {
        used = key >= 0x20 && (key < 0xD800 || key > 0xDFFF) &&
               mGraphics->OnKey(K::Char, static_cast<char32_t>(key));
      }
      break;
  }
  if (used) {
    UpdateFocus();
    if (mGraphics->IsDirty()) {
      mGraphics->Draw();
      Present();
    }
  }
  return used ? kResultTrue : kResultFalse;
} catch (...) {
  return hostCallFailed();
}

tresult IPlugVST3View::onKeyUp(char16, int16, int16) {
  return mGraphics && mGraphics->IsInTextEntry() ? kResultTrue : kResultFalse;
}

tresult IPlugVST3View::onWheel(float) {
  return kResultFalse;  // the wheel arrives through the window's own buttons 4 and 5
}

tresult IPlugVST3View::onFocus(TBool) { return kResultOk; }

tresult IPlugVST3View::setFrame(IPlugFrame* frame) {
  // The new frame gains its reference before the old one loses its own, so setting the same frame
  // twice cannot free it in between.
  if (frame) frame->addRef();
  if (mFrame) mFrame->release();
  mFrame = frame;
  return kResultTrue;
}

// ---------------------------------------------------------------------------------------------
// Size

ViewSize IPlugVST3View::ConstrainPhysical(int w, int h, ViewSizeRule rule) const {
  ViewSizeLimits l;
  l.aspect = mAspect;
  l.minW = static_cast<int>(std::ceil(mMinW * mScale));
  l.minH = static_cast<int>(std::ceil(mMinH * mScale));
  l.maxW = static_cast<int>(mMaxW * mScale);
  l.maxH = static_cast<int>(mMaxH * mScale);
  const int curW = static_cast<int>(std::lround(mUnitsW * mScale));
  const int curH = static_cast<int>(std::lround(mUnitsH * mScale));
  return constrainViewSize(w, h, curW, curH, l, rule);
}

// A size the host gives (it may not have asked checkSizeConstraint first): the largest size of
// the editor's shape that fits in it.
void IPlugVST3View::ApplySize(int givenW, int givenH) {
  const ViewSize s = ConstrainPhysical(givenW, givenH, ViewSizeRule::FitInside);
  const int physW = s.w, physH = s.h;
  mUnitsW = std::max(1, static_cast<int>(std::lround(physW / mScale)));
  mUnitsH = std::max(1, static_cast<int>(std::lround(physH / mScale)));
  if (!mGraphics) return;
  mGraphics->Resize(mUnitsW, mUnitsH, mScale);
  if (mDisplay && mWindow) {
    XResizeWindow(mDisplay, mWindow, physW, physH);
    cairo_xlib_surface_set_size(mXSurface, physW, physH);
  }
  mGraphics->Draw();
  Present();
}

tresult IPlugVST3View::getSize(ViewRect* size) {
  if (!size) return kInvalidArgument;
  size->left = 0;
  size->top = 0;
  size->right = static_cast<int32>(std::lround(mUnitsW * mScale));
  size->bottom = static_cast<int32>(std::lround(mUnitsH * mScale));
  return kResultTrue;
}

tresult IPlugVST3View::onSize(ViewRect* newSize) try {
  if (!newSize) return kInvalidArgument;
  ApplySize(newSize->getWidth(), newSize->getHeight());
  return kResultTrue;
} catch (...) {
  return hostCallFailed();
}

tresult IPlugVST3View::canResize() { return kResultTrue; }

tresult IPlugVST3View::checkSizeConstraint(ViewRect* rect) {
  if (!rect) return kInvalidArgument;
  const ViewSize s = ConstrainPhysical(rect->getWidth(), rect->getHeight(),
                                       ViewSizeRule::FollowChangedAxis);
  rect->right = rect->left + s.w;
  rect->bottom = rect->top + s.h;
  return kResultTrue;
}

tresult IPlugVST3View::setContentScaleFactor(float factor) try {
  if (!(factor >= 0.5f && factor <= 4.f)) return kResultFalse;
  if (factor == mScale) return kResultTrue;
  mScale = factor;
  if (mGraphics) {
    const int w = static_cast<int>(std::lround(mUnitsW * mScale));
    const int h = static_cast<int>(std::lround(mUnitsH * mScale));
    if (mDisplay && mWindow) {
      XResizeWindow(mDisplay, mWindow, w, h);
      cairo_xlib_surface_set_size(mXSurface, w, h);
    }
    mGraphics->Resize(mUnitsW, mUnitsH, mScale);
    mGraphics->Draw();
    Present();
    if (mFrame) {
      ViewRect r{0, 0, w, h};
      mFrame->resizeView(this, &r);
    }
  }
  return kResultTrue;
} catch (...) {
  return hostCallFailed();
}

}  // namespace iplug
