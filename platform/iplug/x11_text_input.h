#pragma once
// The keyboard and clipboard of the editor view's X window while a text entry is open: keys
// through the X input method (dead keys and compose sequences give composed characters, and the
// keyboard layout in force is the one used), the editing keys and Ctrl+A/C/X/V, and the X
// CLIPBOARD selection, which the view owns after a copy and asks its owner for on a paste.
//
// Threads: the view's UI thread only, on the view's own X connection.
// Invariants: the input context exists only between attach and detach, and only when the X
// server's input method (or Xlib's built-in one) could be opened; without one, keys are looked
// up from the keyboard map alone. The copied text stays offered until another client takes the
// clipboard or the window goes.

#include <string>

#include "platform/graphics/igraphics.h"

struct _XDisplay;
union _XEvent;
struct _XIM;
struct _XIC;

namespace iplug {

class XTextInput {
 public:
  XTextInput() = default;
  ~XTextInput() { detach(); }
  XTextInput(const XTextInput&) = delete;
  XTextInput& operator=(const XTextInput&) = delete;

  // Opens the input method for the window; returns the events it needs beyond the view's own.
  long attach(_XDisplay* display, unsigned long window);
  void detach();
  bool hasInputMethod() const { return mIC != nullptr; }

  // Gives every event to the input method first: true when it took the event (a dead key that
  // waits for the next one), which the view must then ignore.
  bool filter(_XEvent& e);
  // Handles keys while the entry is open, the keyboard map's changes and the clipboard's
  // requests and answers. True when the event was for this unit and the view needs do nothing.
  bool handle(_XEvent& e, igraphics::IGraphics& g);
  // Ctrl with a letter (a: select all, c: copy, x: cut, v: paste); false for other letters.
  bool command(igraphics::IGraphics& g, char32_t letter, unsigned long time);

 private:
  void onKeyPress(_XEvent& e, igraphics::IGraphics& g);
  void offer(const std::string& text, unsigned long time);
  void onSelectionRequest(_XEvent& e);
  void onSelectionNotify(_XEvent& e, igraphics::IGraphics& g);

  _XDisplay* mDisplay = nullptr;
  unsigned long mWindow = 0;
  _XIM* mIM = nullptr;
  _XIC* mIC = nullptr;
  unsigned long mClipboard = 0, mUtf8 = 0, mTargets = 0, mIncr = 0, mProperty = 0;
  std::string mOffered;  // what this window offers as the clipboard
  bool mOwner = false;
};

}  // namespace iplug
