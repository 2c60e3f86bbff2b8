#pragma once
// The keyboard and selections of the editor view's X window while a text entry is open: keys
// through the X input method (dead keys and compose sequences give composed characters, and the
// keyboard layout in force is the one used), the editing keys and Ctrl+A/C/X/V, and the X
// selections: CLIPBOARD, which the view owns after a copy and asks its owner for on a paste, and
// PRIMARY, which the view owns when the user selects text in the entry and asks its owner for on a
// middle click in the entry (the text goes in at the clicked character).
//
// Threads: the view's UI thread only, on the view's own X connection.
// Invariants: the input context exists only between attach and detach, and only when the X
// server's input method (or Xlib's built-in one) could be opened; without one, keys are looked
// up from the keyboard map alone. Both selections follow one rule: what was offered stays
// offered until another client takes the selection or the window goes, even after the entry
// closes (as the user's other X programs keep theirs). An answer is taken only while the entry
// that asked is open and within kReplyLimitMs of the asking; nothing ever waits for one.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/graphics/igraphics.h"

struct _XDisplay;
union _XEvent;
struct _XIM;
struct _XIC;

namespace iplug {

class XTextInput {
 public:
  static constexpr int kReplyLimitMs = 2000;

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
  // Handles keys while the entry is open, the keyboard map's changes and the selections'
  // requests and answers. True when the event was for this unit and the view needs do nothing.
  bool handle(_XEvent& e, igraphics::IGraphics& g);
  // Ctrl with a letter (a: select all, c: copy, x: cut, v: paste); false for other letters.
  bool command(igraphics::IGraphics& g, char32_t letter, unsigned long time);
  // A middle click at window (x, y): inside the open entry's field it asks for PRIMARY, to go in
  // at the clicked character, and is used (true); elsewhere, or with no entry, false.
  bool middleClick(igraphics::IGraphics& g, float x, float y, unsigned long time);
  // After the view has handled any event: when the user's input changed the open entry's
  // selection to something non-empty, the window takes PRIMARY with the event's time.
  void followSelection(const _XEvent& e, igraphics::IGraphics& g);

 private:
  // One X selection as this window takes part in it.
  struct Selection {
    unsigned long atom = 0;
    unsigned long property = 0;  // where its owner's answers come
    std::string offered;         // what this window offers while it owns it
    bool owner = false;
    // The open question to its owner: since when, and where the answer goes (npos: in place of
    // the entry's selection, as a paste).
    bool asking = false;
    std::chrono::steady_clock::time_point askedAt;
    size_t at = std::string::npos;
  };
  // What the open entry's selection was after the last event.
  struct Seen {
    bool open = false;
    size_t cursor = 0, anchor = 0;
    std::string text;
    bool operator==(const Seen&) const = default;
  };

  void onKeyPress(_XEvent& e, igraphics::IGraphics& g);
  Selection* selection(unsigned long atom);
  void offer(Selection& s, const std::string& text, unsigned long time);
  void ask(Selection& s, igraphics::IGraphics& g, size_t at, unsigned long time);
  void onSelectionRequest(_XEvent& e);
  void onSelectionNotify(_XEvent& e, igraphics::IGraphics& g);

  _XDisplay* mDisplay = nullptr;
  unsigned long mWindow = 0;
  _XIM* mIM = nullptr;
  _XIC* mIC = nullptr;
  unsigned long mUtf8 = 0, mTargets = 0, mIncr = 0;
  Selection mClipboard, mPrimary;
  Seen mSeen;
};

}  // namespace iplug
