#pragma once
// The editor view of the VST3 plug-in on Linux: an IPlugView for the platform type
// "X11EmbedWindowID". On attached it takes the host's IRunLoop (from the IPlugFrame, else the
// host context), opens its own X connection, makes a child window of the host's window and shows
// the graphics object's frames there. The connection's descriptor and two timers (the frame
// timer and the 20 ms idle tick) are registered on the run loop, so everything the view does runs
// on the host's UI thread. removed() and the last release free the window, the connection, the
// handlers and the editor.
//
// Sizes are physical pixels (as VST3 has them on Linux); the graphics object works in window
// units = pixels / content scale factor.

#include <cairo.h>

#include <atomic>
#include <functional>
#include <vector>

#include "platform/graphics/igraphics.h"
#include "platform/iplug/view_size.h"
#include "platform/iplug/x11_text_input.h"
#include "platform/vst3/view.h"

struct _XDisplay;
union _XEvent;

namespace iplug {

class IPlugVST3;

class IPlugVST3View final : public Steinberg::IPlugView,
                            public Steinberg::IPlugViewContentScaleSupport {
 public:
  using tresult = Steinberg::tresult;

  // Window units of the editor before any resize, and the limits of a resize (per axis).
  IPlugVST3View(IPlugVST3& plugin, int width, int height, int minWidth, int minHeight, int maxWidth,
                int maxHeight);

  // ---- FUnknown ----
  tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 addRef() override;
  Steinberg::uint32 release() override;

  // ---- IPlugView ----
  tresult isPlatformTypeSupported(Steinberg::FIDString type) override;
  tresult attached(void* parent, Steinberg::FIDString type) override;
  tresult removed() override;
  tresult onWheel(float distance) override;
  tresult onKeyDown(Steinberg::char16 key, Steinberg::int16 keyCode, Steinberg::int16 modifiers) override;
  tresult onKeyUp(Steinberg::char16 key, Steinberg::int16 keyCode, Steinberg::int16 modifiers) override;
  tresult getSize(Steinberg::ViewRect* size) override;
  tresult onSize(Steinberg::ViewRect* newSize) override;
  tresult onFocus(Steinberg::TBool state) override;
  tresult setFrame(Steinberg::IPlugFrame* frame) override;
  tresult canResize() override;
  tresult checkSizeConstraint(Steinberg::ViewRect* rect) override;

  // ---- IPlugViewContentScaleSupport ----
  tresult setContentScaleFactor(float factor) override;

  // The window of the view while attached (0 otherwise), for hosts and tests.
  unsigned long Window() const { return mWindow; }

 private:
  class Handler;
  ~IPlugVST3View();

  void Detach();
  void OnFrameTimer();
  void OnConnectionReadable();
  void OnIdleTimer();
  void PumpEvents();
  void HandleEvent(_XEvent& e);
  // Shows the graphics object's frame in the window: all of it, or only the rectangles.
  void Present(const std::vector<igraphics::IRECT>* rects = nullptr);
  void ApplySize(int physW, int physH);
  // The accepted physical size for a proposal, keeping the editor's aspect ratio.
  ViewSize ConstrainPhysical(int w, int h, ViewSizeRule rule) const;
  void UpdateFocus();
  // Gives the window the keyboard; false when it is not viewable yet.
  bool TakeKeyFocus();
  // Whether the window can be seen (the host has not hidden it), asked every
  // kViewableCheckTicks frame ticks and on every exposure. A window seen again is drawn whole.
  bool Viewable();

  IPlugVST3* mPlugin;
  std::atomic<Steinberg::uint32> mRefs{1};
  Steinberg::IPlugFrame* mFrame = nullptr;
  Steinberg::Linux::IRunLoop* mRunLoop = nullptr;
  Handler* mFrameHandler = nullptr;  // frame timer and the connection's descriptor
  Handler* mIdleHandler = nullptr;   // idle tick, only while the view drives OnIdle
  bool mDrivesIdle = false;

  _XDisplay* mDisplay = nullptr;
  unsigned long mWindow = 0;
  unsigned long mParent = 0;
  cairo_surface_t* mXSurface = nullptr;
  void* mVisual = nullptr;  // the window's Visual
  bool mDirectPut = false;           // frames go to the window with XPutImage
  igraphics::IGraphics* mGraphics = nullptr;  // the plug-in's open editor while attached
  XTextInput mTextInput;                      // keys, input method and selections of mWindow
  bool mNeedsPresent = false;
  bool mViewable = true;       // as last asked
  int mViewableTicks = 0;      // frame ticks since it was asked
  bool mHasKeyFocus = false;   // the window has the keyboard (until a FocusOut)
  bool mEntryFocused = false;  // the open text entry has taken the keyboard once

  int mUnitsW, mUnitsH;  // current size in window units
  int mMinW, mMinH, mMaxW, mMaxH;
  double mAspect;  // of the default size
  float mScale = 1.f;

  // Mouse state: the button held, where the pointer was, the last click (double clicks).
  int mHeldButton = 0;
  float mLastX = 0.f, mLastY = 0.f;
  unsigned long mLastClickTime = 0;
  float mLastClickX = -1000.f, mLastClickY = -1000.f;
  bool mResizing = false;
  float mResizeStartX = 0.f, mResizeStartY = 0.f;
  int mResizeStartW = 0, mResizeStartH = 0;
};

}  // namespace iplug
