#include "platform/iplug/x11_text_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>
#include <optional>
#include <vector>

namespace iplug {

using EKey = igraphics::IGraphics::EKey;

namespace {

// Latin-1 bytes as UTF-8, for owners that offer only STRING.
std::string latin1ToUtf8(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
    } else {
      out.push_back(static_cast<char>(0xC0 | (p[i] >> 6)));
      out.push_back(static_cast<char>(0x80 | (p[i] & 0x3F)));
    }
  }
  return out;
}

// UTF-8 as Latin-1, '?' for what Latin-1 lacks, for requestors that ask for STRING.
std::string utf8ToLatin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && c <= 0xC3) {
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
      i += 2;
    } else {
      out.push_back('?');
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// The code point a keysym types, or 0 (keys looked up without an input method).
char32_t keysymCodePoint(KeySym sym) {
  if (sym >= 0x20 && sym <= 0xFF && sym != 0x7F) return static_cast<char32_t>(sym);  // Latin-1
  if ((sym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(sym & 0x00FFFFFF);
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<char32_t>('0' + (sym - XK_KP_0));
  if (sym == XK_KP_Decimal) return U'.';
  if (sym == XK_KP_Separator) return U',';
  return 0;
}

// The entry's editing key for a keysym, if it is one.
bool editingKey(KeySym sym, EKey& key) {
  switch (sym) {
    case XK_Return: case XK_KP_Enter: key = EKey::Enter; return true;
    case XK_Escape: key = EKey::Escape; return true;
    case XK_BackSpace: key = EKey::Backspace; return true;
    case XK_Delete: case XK_KP_Delete: key = EKey::Delete; return true;
    case XK_Left: case XK_KP_Left: key = EKey::Left; return true;
    case XK_Right: case XK_KP_Right: key = EKey::Right; return true;
    case XK_Home: case XK_KP_Home: key = EKey::Home; return true;
    case XK_End: case XK_KP_End: key = EKey::End; return true;
    default: return false;
  }
}

// Pasted text goes where the paste asked: at the cursor (npos, over the selection as typing
// does) or at a character position (a middle click).
void insertPasted(igraphics::IGraphics& g, size_t at, const std::string& text) {
  if (at == std::string::npos) {
    g.InsertIntoTextEntry(text);
  } else {
    g.InsertIntoTextEntryAt(at, text);
  }
}

}  // namespace

long XTextInput::attach(Display* display, unsigned long window) {
  detach();
  mDisplay = display;
  mWindow = window;
  mClipboard.atom = XInternAtom(display, "CLIPBOARD", False);
  mClipboard.property = XInternAtom(display, "SORVEX_CLIPBOARD", False);
  mPrimary.atom = XA_PRIMARY;
  mPrimary.property = XInternAtom(display, "SORVEX_PRIMARY", False);
  mUtf8 = XInternAtom(display, "UTF8_STRING", False);
  mTargets = XInternAtom(display, "TARGETS", False);
  mIncr = XInternAtom(display, "INCR", False);

  // The input method the user's settings name (XMODIFIERS), else Xlib's own, which reads the
  // locale's compose table.
  if (XSupportsLocale()) {
    XSetLocaleModifiers("");
    mIM = XOpenIM(display, nullptr, nullptr, nullptr);
    if (!mIM) {
      XSetLocaleModifiers("@im=none");
      mIM = XOpenIM(display, nullptr, nullptr, nullptr);
    }
  }
  long mask = 0;
  if (mIM) {
    mIC = XCreateIC(mIM, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                    XNFocusWindow, window, nullptr);
    if (mIC) {
      XGetICValues(mIC, XNFilterEvents, &mask, nullptr);
    } else {
      XCloseIM(mIM);
      mIM = nullptr;
    }
  }
  return mask;
}

void XTextInput::detach() {
  if (mIC) XDestroyIC(mIC);
  if (mIM) XCloseIM(mIM);
  mIC = nullptr;
  mIM = nullptr;
  mDisplay = nullptr;
  mWindow = 0;
  mClipboard = Selection{};
  mPrimary = Selection{};
  mSeen = Seen{};
}

bool XTextInput::filter(XEvent& e) { return mIC && XFilterEvent(&e, None); }

bool XTextInput::handle(XEvent& e, igraphics::IGraphics& g) {
  switch (e.type) {
    case MappingNotify:
      // A layout switch: keys are looked up in the new map from now on.
      if (e.xmapping.request == MappingKeyboard || e.xmapping.request == MappingModifier) {
        XRefreshKeyboardMapping(&e.xmapping);
      }
      return true;
    case KeyPress:
      if (e.xkey.window != mWindow) return false;
      if (g.IsInTextEntry()) onKeyPress(e, g);
      return true;
    case FocusIn:
      if (mIC && e.xfocus.window == mWindow) XSetICFocus(mIC);
      return false;
    case FocusOut:
      if (mIC && e.xfocus.window == mWindow) XUnsetICFocus(mIC);
      return false;
    case SelectionRequest:
      if (e.xselectionrequest.owner != mWindow) return false;
      onSelectionRequest(e);
      return true;
    case SelectionNotify:
      if (e.xselection.requestor != mWindow) return false;
      onSelectionNotify(e, g);
      return true;
    case SelectionClear:
      if (e.xselectionclear.window != mWindow) return false;
      if (Selection* s = selection(e.xselectionclear.selection)) {
        s->owner = false;
        s->offered.clear();
      }
      return true;
    default:
      return false;
  }
}

void XTextInput::onKeyPress(XEvent& e, igraphics::IGraphics& g) {
  char buf[256];
  KeySym sym = NoSymbol;
  int n = 0;
  bool chars = false;
  if (mIC) {
    Status status = 0;
    n = Xutf8LookupString(mIC, &e.xkey, buf, sizeof(buf), &sym, &status);
    chars = (status == XLookupChars || status == XLookupBoth) && n > 0;
    if (status != XLookupKeySym && status != XLookupBoth) sym = NoSymbol;
  } else {
    XLookupString(&e.xkey, buf, sizeof(buf), &sym, nullptr);
  }
  const bool shift = (e.xkey.state & ShiftMask) != 0;
  const bool ctrl = (e.xkey.state & ControlMask) != 0;
  if (ctrl && sym != NoSymbol) {
    KeySym lower = sym, upper = sym;
    XConvertCase(sym, &lower, &upper);
    if (lower >= XK_a && lower <= XK_z && command(g, static_cast<char32_t>(lower), e.xkey.time)) return;
  }
  if (shift && sym == XK_Insert) {
    command(g, U'v', e.xkey.time);
    return;
  }
  EKey key = EKey::Char;
  if (sym != NoSymbol && editingKey(sym, key)) {
    g.OnKey(key, 0, shift);
    return;
  }
  if (ctrl) return;  // other Ctrl combinations type nothing
  if (chars) {
    g.InsertIntoTextEntry(std::string(buf, static_cast<size_t>(n)));
  } else if (const char32_t cp = keysymCodePoint(sym)) {
    g.OnKey(EKey::Char, cp);
  }
}

bool XTextInput::command(igraphics::IGraphics& g, char32_t letter, unsigned long time) {
  if (!g.IsInTextEntry()) return false;
  switch (letter) {
    case U'a':
      g.OnKey(EKey::SelectAll);
      // An explicit selection, even of what was selected already; keys from the host come
      // without a server time, with which no selection may be taken.
      if (time != CurrentTime) offer(mPrimary, g.TextEntrySelection(), time);
      return true;
    case U'c':
      offer(mClipboard, g.TextEntrySelection(), time);
      return true;
    case U'x':
      offer(mClipboard, g.TextEntrySelection(), time);
      g.CutTextEntrySelection();
      return true;
    case U'v':
      ask(mClipboard, g, std::string::npos, time);
      return true;
    default:
      return false;
  }
}

bool XTextInput::middleClick(igraphics::IGraphics& g, float x, float y, unsigned long time) {
  const std::optional<size_t> at = g.TextEntryIndexAtPoint(x, y);
  if (!at) return false;
  ask(mPrimary, g, *at, time);
  return true;
}

void XTextInput::followSelection(const XEvent& e, igraphics::IGraphics& g) {
  Seen now;
  if (g.IsInTextEntry()) {
    const igraphics::TextEdit& edit = g.TextEntryEdit();
    now = Seen{true, edit.cursor, edit.anchor, edit.text};
  } else {
    mClipboard.asking = mPrimary.asking = false;  // the entry that asked is gone
  }
  const bool changed = !(now == mSeen);
  const bool wasOpen = mSeen.open;
  mSeen = std::move(now);
  // Only the user's input selects: an entry that opens with its text selected (typing replaces
  // it) leaves what another program offers alone.
  unsigned long time = CurrentTime;
  switch (e.type) {
    case KeyPress: time = e.xkey.time; break;
    case ButtonPress: case ButtonRelease: time = e.xbutton.time; break;
    case MotionNotify: time = e.xmotion.time; break;
    default: break;
  }
  if (time == CurrentTime || !changed || !wasOpen || !mSeen.open || mSeen.cursor == mSeen.anchor) return;
  offer(mPrimary, g.TextEntrySelection(), time);
}

XTextInput::Selection* XTextInput::selection(unsigned long atom) {
  if (atom == mClipboard.atom) return &mClipboard;
  if (atom == mPrimary.atom) return &mPrimary;
  return nullptr;
}

void XTextInput::offer(Selection& s, const std::string& text, unsigned long time) {
  if (text.empty() || !mDisplay) return;  // selecting nothing leaves the selection as it was
  s.offered = text;
  XSetSelectionOwner(mDisplay, s.atom, mWindow, time);
  s.owner = XGetSelectionOwner(mDisplay, s.atom) == mWindow;
  if (!s.owner) s.offered.clear();
}

void XTextInput::ask(Selection& s, igraphics::IGraphics& g, size_t at, unsigned long time) {
  if (!mDisplay) return;
  if (s.owner) {
    insertPasted(g, at, s.offered);
    return;
  }
  s.asking = true;
  s.askedAt = std::chrono::steady_clock::now();
  s.at = at;
  XConvertSelection(mDisplay, s.atom, mUtf8, s.property, mWindow, time);
  XFlush(mDisplay);
}

void XTextInput::onSelectionRequest(XEvent& e) {
  const XSelectionRequestEvent& r = e.xselectionrequest;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = r.display;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = None;
  const Atom property = r.property != None ? r.property : r.target;  // obsolete clients name none
  const Selection* s = selection(r.selection);
  if (s && s->owner) {
    if (r.target == mTargets) {
      const Atom targets[] = {static_cast<Atom>(mTargets), static_cast<Atom>(mUtf8), XA_STRING};
      XChangeProperty(mDisplay, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), 3);
      reply.property = property;
    } else if (r.target == mUtf8 || r.target == XA_STRING) {
      const std::string data = r.target == mUtf8 ? s->offered : utf8ToLatin1(s->offered);
      XChangeProperty(mDisplay, r.requestor, property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      reply.property = property;
    }
  }
  XSendEvent(mDisplay, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(mDisplay);
}

void XTextInput::onSelectionNotify(XEvent& e, igraphics::IGraphics& g) {
  const XSelectionEvent& n = e.xselection;
  Selection* s = selection(n.selection);
  if (!s) return;
  // An answer too late, or for an entry that has closed, is dropped: its text is not wanted
  // any more.
  const auto waited = std::chrono::steady_clock::now() - s->askedAt;
  const bool wanted = s->asking && g.IsInTextEntry() && waited <= std::chrono::milliseconds(kReplyLimitMs);
  if (n.property == None) {
    // No UTF-8 from this owner: ask once more for plain Latin-1.
    if (wanted && n.target == mUtf8) {
      XConvertSelection(mDisplay, s->atom, XA_STRING, s->property, mWindow, n.time);
    } else {
      s->asking = false;
    }
    return;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // At most 64 KiB; the entry keeps far less.
  const bool ours = n.property == s->property;
  if (XGetWindowProperty(mDisplay, mWindow, n.property, 0, 16384, True, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success) {
    return;
  }
  if (data && format == 8 && type != mIncr && wanted && ours) {
    const std::string text = type == XA_STRING ? latin1ToUtf8(data, count)
                                               : std::string(reinterpret_cast<char*>(data), count);
    insertPasted(g, s->at, text);
  }
  s->asking = false;
  if (data) XFree(data);
}

}  // namespace iplug
