// The editor view in a real X server (an Xvfb of the test's own) with a small plug-in whose one
// control records what reaches it: double clicks made from two clicks, buttons 4 and 5 as wheel
// steps with Shift, text typed into an entry (Enter commits, Escape cancels), keys from the host,
// the size limits, and OnIdle on the host's UI thread while the view is open.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/igraphics.h"
#include "platform/iplug/iplug_vst3.h"
#include "platform/iplug/view_size.h"
#include "platform/iplug/tests/xvfb_server.h"
#include "platform/vst3/hosting.h"

// After the framework's headers: Xlib defines macros such as Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace Steinberg;
using namespace iplug::igraphics;
using Clock = std::chrono::steady_clock;

// Records the handlers; a double click opens a text entry over the control.
class Recorder final : public IControl {
 public:
  explicit Recorder(const IRECT& r) : IControl(r) {}
  void Draw(IGraphics& g) override { g.FillRect(IColor(255, 30, 60, 90), GetRECT()); }
  void OnMouseDown(float, float, const IMouseMod&) override { events.push_back("down"); }
  void OnMouseUp(float, float, const IMouseMod&) override { events.push_back("up"); }
  void OnMouseDrag(float, float, float, float, const IMouseMod&) override { events.push_back("drag"); }
  void OnMouseDblClick(float, float, const IMouseMod&) override {
    events.push_back("dbl");
    GetUI()->CreateTextEntry(*this, IText(16, COLOR_BLACK), IRECT(10, 10, 200, 40), entryText.c_str(), 4);
  }
  void OnMouseWheel(float, float, const IMouseMod& mod, float d) override {
    events.push_back(std::string("wheel ") + (d > 0 ? "+" : "-") + (mod.S ? " shift" : ""));
  }
  void OnTextEntryCompletion(const char* str, int idx) override {
    events.push_back(std::string("text ") + str + " " + std::to_string(idx));
  }
  std::vector<std::string> events;
  std::string entryText;  // what the entry opens with, all selected
};

class ViewPlugin final : public iplug::IPlugVST3 {
 public:
  static iplug::Config config() {
    iplug::Config c;
    c.nParams = 1;
    c.editorWidth = 400;
    c.editorHeight = 300;
    c.minWidth = 200;
    c.minHeight = 150;
    c.maxWidth = 800;
    c.maxHeight = 600;
    return c;
  }
  ViewPlugin() : IPlugVST3(config()) {
    GetParam(0)->InitDouble("Gain", 0, -12, 12, 0.1);
    mMakeGraphicsFunc = [] { return new IGraphics(400, 300, 60); };
    mLayoutFunc = [this](IGraphics* g) {
      g->LoadFont("Sorvex", "DejaVu Sans");
      recorder = static_cast<Recorder*>(g->AttachControl(new Recorder(g->GetBounds()), 1));
    };
  }
  void ProcessBlock(iplug::sample**, iplug::sample**, int) override {}
  // Like a real plug-in's: it reaches the open editor.
  void OnIdle() override {
    idleThread.store(std::this_thread::get_id());
    ++idles;
    if (GetUI()) SetAllControlsDirty();
  }
  Recorder* recorder = nullptr;
  std::atomic<int> idles{0};
  std::atomic<std::thread::id> idleThread{};
};

// A run loop and the frame that hands it out.
class Loop final : public Hosting::HostObject<Linux::IRunLoop, IPlugFrame> {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (answerInterface<Linux::IRunLoop>(iid, obj, static_cast<Linux::IRunLoop*>(this)) ||
        answerInterface<IPlugFrame>(iid, obj, static_cast<IPlugFrame*>(this))) {
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  tresult registerEventHandler(Linux::IEventHandler* h, Linux::FileDescriptor fd) override {
    fds.push_back({h, fd});
    return kResultOk;
  }
  tresult unregisterEventHandler(Linux::IEventHandler* h) override {
    std::erase_if(fds, [h](const auto& e) { return e.first == h; });
    return kResultOk;
  }
  tresult registerTimer(Linux::ITimerHandler* h, Linux::TimerInterval) override {
    timers.push_back(h);
    return kResultOk;
  }
  tresult unregisterTimer(Linux::ITimerHandler* h) override {
    std::erase(timers, h);
    return kResultOk;
  }
  tresult resizeView(IPlugView* view, ViewRect* r) override {
    ++resizeRequests;
    return view->onSize(r);
  }
  // Every handler, every 5 ms, for the time given.
  void run(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      std::vector<pollfd> p;
      for (const auto& e : fds) p.push_back({e.second, POLLIN, 0});
      poll(p.data(), p.size(), 5);
      for (size_t i = 0; i < p.size() && i < fds.size(); ++i) {
        if (p[i].revents & POLLIN) fds[i].first->onFDIsSet(p[i].fd);
      }
      const auto ts = timers;
      for (auto* t : ts) t->onTimer();
    }
  }
  std::vector<std::pair<Linux::IEventHandler*, int>> fds;
  std::vector<Linux::ITimerHandler*> timers;
  int resizeRequests = 0;
};

struct ViewTest : ::testing::Test {
  sorvex::test::Xvfb x;
  Display* display = nullptr;
  Window window = 0;
  ViewPlugin* plugin = nullptr;
  Loop loop;
  IPlugView* view = nullptr;

  void SetUp() override {
    if (!x.start()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", x.display().c_str(), 1);
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    plugin = new ViewPlugin();
    plugin->initialize(nullptr);  // no host context: OnIdle starts on the private thread
    view = plugin->createView("editor");
    ASSERT_NE(view, nullptr);
    view->setFrame(&loop);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(window), kPlatformTypeX11EmbedWindowID), kResultOk);
    loop.run(100);
  }
  void TearDown() override {
    if (view) {
      view->removed();
      view->release();
    }
    if (plugin) {
      plugin->terminate();
      plugin->release();
    }
    if (display) XCloseDisplay(display);
    unsetenv("DISPLAY");
  }
  void click(int xx, int yy, unsigned b = 1) {
    XTestFakeMotionEvent(display, -1, xx, yy, CurrentTime);
    XTestFakeButtonEvent(display, b, True, CurrentTime);
    XTestFakeButtonEvent(display, b, False, CurrentTime);
    XSync(display, False);
    loop.run(60);
  }
  // Button b (1: left) pressed at (x1, y1), moved in steps to (x2, y2) and released there.
  void drag(int x1, int y1, int x2, int y2, unsigned b = 1) {
    XTestFakeMotionEvent(display, -1, x1, y1, CurrentTime);
    XTestFakeButtonEvent(display, b, True, CurrentTime);
    XSync(display, False);
    loop.run(30);
    for (int i = 1; i <= 4; ++i) {
      XTestFakeMotionEvent(display, -1, x1 + (x2 - x1) * i / 4, y1 + (y2 - y1) * i / 4, CurrentTime);
      XSync(display, False);
      loop.run(20);
    }
    XTestFakeButtonEvent(display, b, False, CurrentTime);
    XSync(display, False);
    loop.run(60);
  }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
    loop.run(30);
  }
  void shiftKey(KeySym sym) {
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    key(sym);
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
  }
  // Opens the entry with a double click, after the last click is too old to make a third.
  void openEntry() {
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    click(100, 100);
    click(101, 100);
  }
  std::vector<std::string>& events() { return plugin->recorder->events; }

  // The test's connection as another X program asking for a selection: the text it got, or
  // "(refused)", or "(no answer)".
  std::string fetch(Atom selection, Atom target) {
    const Atom prop = XInternAtom(display, "PEER_GOT", False);
    XConvertSelection(display, selection, target, prop, window, CurrentTime);
    XSync(display, False);
    const auto end = Clock::now() + std::chrono::seconds(2);
    XEvent e;
    while (Clock::now() < end) {
      loop.run(5);
      if (!XCheckTypedWindowEvent(display, window, SelectionNotify, &e)) continue;
      if (e.xselection.property == None) return "(refused)";
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display, window, prop, 0, 4096, True, AnyPropertyType, &type, &format, &n, &after, &data);
      std::string got;
      if (type == XA_ATOM) {
        for (unsigned long i = 0; i < n; ++i) {
          char* name = XGetAtomName(display, reinterpret_cast<Atom*>(data)[i]);
          got += std::string(i ? " " : "") + name;
          XFree(name);
        }
      } else if (data) {
        got.assign(reinterpret_cast<char*>(data), n);
      }
      if (data) XFree(data);
      return got;
    }
    return "(no answer)";
  }
  // Runs the view while the test's window owns PRIMARY and answers requests for STRING only,
  // with text in Latin-1 (as an old X program does): UTF8_STRING is refused.
  void runServingPrimary(int ms, const std::string& latin1) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      loop.run(5);
      XEvent e;
      while (XCheckTypedEvent(display, SelectionRequest, &e)) answer(e.xselectionrequest, latin1);
    }
  }
  void answer(const XSelectionRequestEvent& r, const std::string& latin1) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    if (r.target == XA_STRING) {
      XChangeProperty(display, r.requestor, r.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
      reply.property = r.property;
    }
    XSendEvent(display, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XSync(display, False);
  }
};

TEST_F(ViewTest, TextSelectedInTheEntryIsOfferedAsPrimary) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  openEntry();
  for (KeySym k : {XK_1, XK_2, XK_3}) key(k);
  EXPECT_EQ(XGetSelectionOwner(display, XA_PRIMARY), None);  // typing selects nothing
  shiftKey(XK_Left);
  shiftKey(XK_Left);
  EXPECT_EQ(fetch(XA_PRIMARY, utf8), "23");
  EXPECT_EQ(fetch(XA_PRIMARY, XA_STRING), "23");
  EXPECT_EQ(fetch(XA_PRIMARY, targets), "TARGETS UTF8_STRING STRING");
  EXPECT_EQ(XGetSelectionOwner(display, clipboard), None);  // selecting is not copying
  // Closed, the entry's last selection is still there for other programs.
  key(XK_Return);
  EXPECT_EQ(events().back(), "text 123 4");
  EXPECT_EQ(fetch(XA_PRIMARY, utf8), "23");

  // Another program takes PRIMARY; an entry opening with its text selected leaves it there,
  // while a selection the user makes takes it back.
  XSetSelectionOwner(display, XA_PRIMARY, window, CurrentTime);
  XSync(display, False);
  loop.run(30);
  plugin->recorder->entryText = "abc";
  openEntry();
  EXPECT_EQ(XGetSelectionOwner(display, XA_PRIMARY), window);
  key(XK_End);
  shiftKey(XK_Home);
  EXPECT_EQ(fetch(XA_PRIMARY, utf8), "abc");
}

TEST_F(ViewTest, AMiddleClickPutsPrimaryInTheEntryWhereItIsClicked) {
  // The test's window owns PRIMARY with "é" in Latin-1 (no UTF-8 offered).
  XSetSelectionOwner(display, XA_PRIMARY, window, CurrentTime);
  XSync(display, False);
  const std::string e_acute = "\xE9";
  // With no entry open, a middle click reaches no control.
  click(100, 100, 2);
  runServingPrimary(100, e_acute);
  EXPECT_TRUE(events().empty());

  // Into "abc" (all selected) at its first character: the selection's text stays. A middle click
  // outside the field leaves the entry open and unchanged.
  plugin->recorder->entryText = "abc";
  openEntry();
  events().clear();
  click(12, 25, 2);
  runServingPrimary(150, e_acute);
  click(100, 100, 2);
  runServingPrimary(150, e_acute);
  EXPECT_TRUE(events().empty());
  key(XK_Return);
  EXPECT_EQ(events(), (std::vector<std::string>{"text éabc 4"}));
  events().clear();

  // A line break and control bytes are cleaned as a paste cleans them, at the end of the text.
  openEntry();
  key(XK_End);
  click(198, 25, 2);
  runServingPrimary(150, "1\n2\x01");
  key(XK_Return);
  EXPECT_EQ(events().back(), "text abc1 2 4");

  // An answer that comes after its entry has closed goes nowhere, not into the next entry.
  openEntry();
  click(12, 25, 2);
  loop.run(50);  // asked, not answered
  key(XK_Escape);
  openEntry();
  runServingPrimary(150, "late");
  key(XK_Return);
  EXPECT_EQ(events().back(), "text abc 4");
}

TEST_F(ViewTest, ADragOverTheEntrySelectsAndMovesNoControl) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  // With no entry open, the control under the pointer has the drag.
  drag(100, 100, 140, 120);
  EXPECT_EQ(events(), (std::vector<std::string>{"down", "drag", "drag", "drag", "drag", "up"}));

  // "abcxyz" is centred in the field (10..200): the boundary after "abc" is the one nearest its
  // middle, x 105. Pressed at the field's left end, dragged there and below the field, over the
  // control, then from there out of the field's right side.
  plugin->recorder->entryText = "abcxyz";
  openEntry();
  events().clear();
  drag(12, 25, 105, 100);
  EXPECT_TRUE(events().empty());  // the control heard nothing
  EXPECT_EQ(fetch(XA_PRIMARY, utf8), "abc");
  drag(105, 25, 390, 25);
  EXPECT_EQ(fetch(XA_PRIMARY, utf8), "xyz");
  // The right button dragged over "abc" selects nothing: "xyz" stays selected, and typing
  // replaces it.
  drag(12, 25, 105, 25, 3);
  EXPECT_EQ(fetch(XA_PRIMARY, utf8), "xyz");
  key(XK_1);
  key(XK_Return);
  EXPECT_EQ(events(), (std::vector<std::string>{"text abc1 4"}));

  // A text longer than the field: pressed at its start and held beyond the field's right side,
  // the drag goes on through the frame ticks to the text's end, which is then PRIMARY. The
  // motions before and after the press reach the view together: the one after is still a drag.
  const std::string longText = "abcdefghijklmnopqrstuvwxyz0123";
  plugin->recorder->entryText = longText;
  openEntry();
  key(XK_Home);
  XTestFakeMotionEvent(display, -1, 12, 25, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeMotionEvent(display, -1, 390, 25, CurrentTime);
  XSync(display, False);
  loop.run(1600);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  loop.run(60);
  EXPECT_EQ(fetch(XA_PRIMARY, utf8), longText);
  key(XK_Escape);
}

TEST_F(ViewTest, PointerAndKeysReachTheControl) {
  ASSERT_NE(plugin->recorder, nullptr);
  click(100, 100);
  click(101, 100);  // within 400 ms and 4 pixels: a double click
  EXPECT_EQ(events(), (std::vector<std::string>{"down", "up", "dbl", "up"}));
  events().clear();

  // The entry took the keyboard: typed text, a mistake removed, Enter commits.
  for (KeySym k : {XK_1, XK_comma, XK_5, XK_9}) key(k);
  key(XK_BackSpace);
  key(XK_Return);
  EXPECT_EQ(events(), (std::vector<std::string>{"text 1,5 4"}));
  events().clear();

  // Escape cancels.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  click(100, 100);
  click(100, 100);
  key(XK_7);
  key(XK_Escape);
  EXPECT_EQ(events(), (std::vector<std::string>{"down", "up", "dbl", "up"}));
  events().clear();

  // Keys the host passes on: a character and RETURN while an entry is open, nothing otherwise.
  EXPECT_EQ(view->onKeyDown(u'8', 0, 0), kResultFalse);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  click(100, 100);
  click(100, 100);
  EXPECT_EQ(view->onKeyDown(u'8', 0, 0), kResultTrue);
  EXPECT_EQ(view->onKeyDown(0, 4, 0), kResultTrue);
  EXPECT_EQ(events().back(), "text 8 4");
  events().clear();
  // The host's editing keys and Ctrl (VST3 codes: BACK 1, HOME 10, LEFT 11, DELETE 22; Command
  // modifier 1 << 2): "123", Left, Backspace, Home, Delete gives "3"; Ctrl+A then "9" replaces it.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  click(100, 100);
  click(100, 100);
  for (char16_t c : std::u16string(u"123")) view->onKeyDown(c, 0, 0);
  for (int16_t code : {11, 1, 10, 22}) EXPECT_EQ(view->onKeyDown(0, code, 0), kResultTrue) << code;
  EXPECT_EQ(view->onKeyDown(0, 4, 0), kResultTrue);
  click(100, 100);
  click(100, 100);
  for (char16_t c : std::u16string(u"45")) view->onKeyDown(c, 0, 0);
  EXPECT_EQ(view->onKeyDown(u'a', 0, 1 << 2), kResultTrue);
  view->onKeyDown(u'9', 0, 0);
  view->onKeyDown(0, 4, 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"down", "up", "dbl", "up", "text 3 4", "down", "up", "dbl", "up",
                                                "text 9 4"}));
  events().clear();

  // Buttons 4 and 5 are wheel steps, with Shift read from the pointer state.
  click(100, 100, 4);
  click(100, 100, 5);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  XTestFakeKeyEvent(display, shift, True, CurrentTime);
  click(100, 100, 4);
  XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(events(), (std::vector<std::string>{"wheel +", "wheel -", "wheel + shift"}));
}

// Proposals against the shape 1050 x 573 within 350 x 191 .. 3150 x 1719, from 1050 x 573.
TEST(ViewSize, KeepsTheAspectRatioWithinTheLimits) {
  const iplug::ViewSizeLimits l{1050.0 / 573.0, 350, 191, 3150, 1719};
  struct Case {
    int w, h;
    iplug::ViewSizeRule rule;
    int wantW, wantH;
  };
  using R = iplug::ViewSizeRule;
  const Case cases[] = {
      {1700, 400, R::FollowChangedAxis, 1700, 928},   // width moved more: it leads
      {1100, 1000, R::FollowChangedAxis, 1832, 1000}, // height moved more
      {1700, 400, R::FitInside, 733, 400},            // a given size: the shape inside it
      {1050, 573, R::FitInside, 1050, 573},           // an accepted size stays as it is
      {2100, 1146, R::FitInside, 2100, 1146},
      {701, 383, R::FitInside, 701, 383},              // rounding does not shrink it
      {100, 100, R::FollowChangedAxis, 350, 191},     // below the minimum
      {9000, 600, R::FollowChangedAxis, 3150, 1719},  // above the maximum
      {9000, 9000, R::FitInside, 3150, 1719},
  };
  for (const Case& c : cases) {
    const iplug::ViewSize s = iplug::constrainViewSize(c.w, c.h, 1050, 573, l, c.rule);
    EXPECT_EQ(s.w, c.wantW) << c.w << " x " << c.h;
    EXPECT_EQ(s.h, c.wantH) << c.w << " x " << c.h;
  }
  // Every accepted width gives back itself: a drag never jitters between two sizes.
  for (int w = 350; w <= 3150; ++w) {
    const iplug::ViewSize s = iplug::constrainViewSize(w, 1, 1050, 573, l, R::FollowChangedAxis);
    const iplug::ViewSize again = iplug::constrainViewSize(s.w, s.h, 1050, 573, l, R::FitInside);
    ASSERT_EQ(again.w, s.w) << w;
    ASSERT_EQ(again.h, s.h) << w;
  }
}

TEST_F(ViewTest, SizesStayWithinTheLimitsAndKeepTheShape) {
  EXPECT_EQ(view->canResize(), kResultTrue);
  ViewRect r{0, 0, 5000, 10};
  EXPECT_EQ(view->checkSizeConstraint(&r), kResultTrue);
  EXPECT_EQ(r.getWidth(), 800);
  EXPECT_EQ(r.getHeight(), 600);
  ViewRect big{0, 0, 1000, 500};
  EXPECT_EQ(view->onSize(&big), kResultTrue);
  ViewRect now{};
  view->getSize(&now);
  EXPECT_EQ(now.getWidth(), 667);
  EXPECT_EQ(now.getHeight(), 500);
  EXPECT_EQ(plugin->GetUI()->Width(), 667);
  XWindowAttributes a{};
  XSync(display, False);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  XQueryTree(display, window, &root, &parent, &children, &n);
  ASSERT_EQ(n, 1u);  // the view's own window inside the host's
  XGetWindowAttributes(display, children[0], &a);
  XFree(children);
  EXPECT_EQ(a.width, 667);
  EXPECT_EQ(a.height, 500);

  // A content scale of 2: the same window units, twice the pixels, and the host is asked.
  void* p = nullptr;
  ASSERT_EQ(view->queryInterface(IPlugViewContentScaleSupport::iid.data, &p), kResultOk);
  auto* scale = static_cast<IPlugViewContentScaleSupport*>(p);
  EXPECT_EQ(scale->setContentScaleFactor(2.f), kResultTrue);
  scale->release();
  view->getSize(&now);
  EXPECT_EQ(now.getWidth(), 1334);
  EXPECT_EQ(plugin->GetUI()->Width(), 667);
  EXPECT_EQ(plugin->GetUI()->GetScreenScale(), 2.f);
  EXPECT_EQ(loop.resizeRequests, 1);
}

// While the host hides the window (its parent unmapped) the view draws nothing, however often
// its controls are marked; shown again, it is drawn at once.
TEST_F(ViewTest, AHiddenWindowIsNotDrawn) {
  IGraphics* ui = plugin->GetUI();
  ASSERT_NE(ui, nullptr);
  const auto draws = [&](int ms) {
    const int before = ui->FramesDrawn();
    for (int i = 0; i < ms / 20; ++i) {
      ui->SetAllControlsDirty();
      loop.run(20);
    }
    return ui->FramesDrawn() - before;
  };
  EXPECT_GT(draws(200), 3);
  XUnmapWindow(display, window);
  XSync(display, False);
  loop.run(150);  // noticed within a few ticks
  EXPECT_EQ(draws(400), 0);
  XMapWindow(display, window);
  XSync(display, False);
  EXPECT_GT(draws(200), 3);
}

TEST_F(ViewTest, OnIdleRunsOnTheHostThreadWhileTheViewIsOpen) {
  const int before = plugin->idles.load();
  loop.run(120);
  EXPECT_GT(plugin->idles.load(), before);
  EXPECT_EQ(plugin->idleThread.load(), std::this_thread::get_id());
  ASSERT_NE(plugin->GetUI(), nullptr);

  view->removed();
  EXPECT_EQ(plugin->GetUI(), nullptr);
  EXPECT_TRUE(loop.fds.empty());
  EXPECT_TRUE(loop.timers.empty());
  const int after = plugin->idles.load();
  for (int i = 0; i < 200 && plugin->idles.load() == after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(plugin->idles.load(), after);
  EXPECT_NE(plugin->idleThread.load(), std::this_thread::get_id());
  view->release();
  view = nullptr;
}

}  // namespace
