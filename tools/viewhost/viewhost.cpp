// sorvex-viewhost: a small X11 host for the plug-in's editor. It loads the bundle by its path,
// creates one instance, opens the editor view inside a top-level window, and runs a poll-based
// IRunLoop that the view's descriptor and timers live on. It can play a WAV file through the
// instance in real time on an audio thread of its own, plays a script of pointer and keyboard
// input through XTest, writes screenshots as PNG and prints the edits the instance sent.
//
// Usage: sorvex-viewhost BUNDLE [--wav FILE] [--script FILE] [--at X Y]
// Script lines (window coordinates in pixels; '#' starts a comment):
//   wait MS | click X Y | dblclick X Y | middleclick X Y | drag X1 Y1 X2 Y2 | wheel X Y STEPS |
//   type TEXT |
//   key [ctrl+][shift+]KEYSYM (Return, Left, dead_tilde, c, ...) | layout SETXKBMAP-ARGS... |
//   waitfor FILE MS | resize W H | scale FACTOR | screenshot FILE.png | reopen | edits
// TEXT is UTF-8; its characters are typed with the keys the current layout has for them.
// "waitfor" runs the editor until the file exists (another host's screenshot, say) or MS pass.
// --at places the window on the screen. Without a script the window stays open until closed.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <poll.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vst3/hosting.h"

using namespace Steinberg;
using Clock = std::chrono::steady_clock;

extern char** environ;

// Text-drawing programs leak a little inside fontconfig's configuration parser, once.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// The run loop: descriptors watched by poll and timers by their next due time.
class RunLoop final : public Hosting::HostObject<Linux::IRunLoop> {
 public:
  // Answers for the run loop interface and for FUnknown with the same object pointer. Any other id
  // sets *obj to null, so a caller that ignores the result does not read a stale pointer.
  tresult queryInterface(const TUID iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    if (answerInterface<Linux::IRunLoop>(iid, obj, static_cast<Linux::IRunLoop*>(this)) ||
        answerInterface<FUnknown>(iid, obj, static_cast<Linux::IRunLoop*>(this))) {
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  tresult registerEventHandler(Linux::IEventHandler* h, Linux::FileDescriptor fd) override {
    if (!h) return kInvalidArgument;
    // The list owns one reference for each entry. unregisterEventHandler or unregisterTimer gives
    // it back when it clears the slot.
    h->addRef();
    fds_.push_back({h, fd});
    return kResultOk;
  }
  // Clears the slot instead of erasing it, because a handler may unregister from inside its own
  // callback while run is still walking the lists. sweep removes the empty slots between passes. A
  // handler registered for several descriptors loses all of them in one call.
  tresult unregisterEventHandler(Linux::IEventHandler* h) override {
    for (auto& e : fds_) {
      if (e.handler == h) {
        e.handler->release();
        e.handler = nullptr;
      }
    }
    return kResultOk;
  }
  tresult registerTimer(Linux::ITimerHandler* h, Linux::TimerInterval ms) override {
    if (!h) return kInvalidArgument;
    h->addRef();
    // At least 1 ms: a timer with interval 0 would be due on every pass, and poll would never
    // wait.
    timers_.push_back({h, std::chrono::milliseconds(std::max<uint64>(1, ms)),
                       Clock::now() + std::chrono::milliseconds(std::max<uint64>(1, ms))});
    return kResultOk;
  }
  tresult unregisterTimer(Linux::ITimerHandler* h) override {
    for (auto& t : timers_) {
      if (t.handler == h) {
        t.handler->release();
        t.handler = nullptr;
      }
    }
    return kResultOk;
  }

  // Runs handlers for the given time.
  void run(std::chrono::milliseconds forHowLong, int extraFd = -1) {
    const auto end = Clock::now() + forHowLong;
    do {
      // Must come before the arrays are built: a cleared slot would otherwise put a null handler
      // among the owners.
      sweep();
      auto next = end;
      for (const auto& t : timers_) next = std::min(next, t.due);
      std::vector<pollfd> pfds;
      // A snapshot parallel to pfds, since callbacks may register or unregister and so change fds_
      // during the pass. extraFd is appended after all owners, so index i means the same entry in
      // both arrays.
      std::vector<Linux::IEventHandler*> owners;
      for (const auto& e : fds_) {
        pfds.push_back({e.fd, POLLIN, 0});
        owners.push_back(e.handler);
      }
      if (extraFd >= 0) pfds.push_back({extraFd, POLLIN, 0});
      // Rounded up: a wait cut to 0 ms would spin until the timer is due.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      poll(pfds.data(), pfds.size(), static_cast<int>(std::max<long>(0, wait.count())));
      for (size_t i = 0; i < owners.size(); ++i) {
        // An earlier callback in this pass may have unregistered this handler, and the list's
        // reference went with it. The pointer is therefore looked up in fds_ before it is used.
        if ((pfds[i].revents & POLLIN) && stillRegistered(owners[i])) {
          // The extra reference keeps the handler alive until its callback returns, even when the
          // callback unregisters it.
          owners[i]->addRef();
          owners[i]->onFDIsSet(pfds[i].fd);
          owners[i]->release();
        }
      }
      const auto now = Clock::now();
      // Walks by index, because onTimer may register another timer and make the vector reallocate,
      // which would break iterators and references. A timer added this way is visited in the same
      // walk, but its due time lies after now, so it waits for a later pass.
      for (size_t i = 0; i < timers_.size(); ++i) {
        Linux::ITimerHandler* h = timers_[i].handler;
        if (h && timers_[i].due <= now) {
          // Set before the callback, while the index is known to be good, and counted from now and
          // not from the old due time. Missed ticks are thus dropped: with an interval of 16 ms,
          // due at 100 and reached at 130, the handler runs once and is next due at 146.
          timers_[i].due = now + timers_[i].interval;
          h->addRef();
          h->onTimer();
          h->release();
        }
      }
    } while (Clock::now() < end);
    sweep();
  }

  // Cleared slots do not count, so the answer is right even before a sweep. The reopen command
  // uses this to check that a closed view has unregistered everything.
  bool empty() const {
    for (const auto& e : fds_) if (e.handler) return false;
    for (const auto& t : timers_) if (t.handler) return false;
    return true;
  }

 private:
  struct Fd {
    Linux::IEventHandler* handler;
    int fd;
  };
  struct Timer {
    Linux::ITimerHandler* handler;
    std::chrono::milliseconds interval;
    Clock::time_point due;
  };
  bool stillRegistered(Linux::IEventHandler* h) const {
    for (const auto& e : fds_) if (e.handler == h) return true;
    return false;
  }
  void sweep() {
    fds_.erase(std::remove_if(fds_.begin(), fds_.end(), [](const Fd& e) { return !e.handler; }), fds_.end());
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const Timer& t) { return !t.handler; }),
                  timers_.end());
  }
  // There is no lock on these lists: registering, unregistering and run belong on one thread.
  std::vector<Fd> fds_;
  std::vector<Timer> timers_;
};

// The window the view lives in.
struct Host;

class Frame final : public Hosting::HostObject<IPlugFrame> {
 public:
  explicit Frame(Host& host, RunLoop& loop) : host_(host), loop_(loop) {}
  tresult queryInterface(const TUID iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    if (answerInterface<IPlugFrame>(iid, obj, static_cast<IPlugFrame*>(this)) ||
        answerInterface<FUnknown>(iid, obj, static_cast<IPlugFrame*>(this))) {
      return kResultOk;
    }
    // The frame hands out the run loop as one of its own interfaces, which is how a view that only
    // knows its frame can reach the loop. The returned pointer carries a reference for the caller
    // to release.
    if (Linux::IRunLoop::iid.equals(iid)) {
      loop_.addRef();
      *obj = static_cast<Linux::IRunLoop*>(&loop_);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  tresult resizeView(IPlugView* view, ViewRect* r) override;

 private:
  Host& host_;
  RunLoop& loop_;
};

// Members are destroyed in reverse order, so the module goes before the frame and the loop that
// the view was given. The plug-in instance is a plain pointer, created and deleted by main, and
// has to be deleted while the module is still loaded.
struct Host {
  Display* display = nullptr;
  Window window = 0;
  RunLoop loop;
  Frame frame{*this, loop};
  Hosting::Module module;
  Hosting::PluginInstance* plugin = nullptr;
  IPlugView* view = nullptr;
  // The last size asked for or reported. Screenshots read this area, and the interactive loop
  // compares window events with it.
  int width = 0, height = 0;

  // Audio.
  std::thread audio;
  std::atomic<bool> audioStop{false};

  bool openView() {
    view = plugin->controller->createView("editor");
    if (!view) {
      std::fprintf(stderr, "the plug-in has no editor\n");
      return false;
    }
    // The frame is set before attached, so that the view can already query it for the run loop
    // while attaching.
    view->setFrame(&frame);
    ViewRect r{};
    view->getSize(&r);
    resizeWindow(r.getWidth(), r.getHeight());
    if (view->attached(reinterpret_cast<void*>(window), kPlatformTypeX11EmbedWindowID) != kResultOk) {
      std::fprintf(stderr, "the view refused to attach\n");
      view->release();
      view = nullptr;
      return false;
    }
    return true;
  }
  // Undoes openView in reverse: detach from the window, drop the frame, release the view. With no
  // view it does nothing, so main can call it even after openView has failed.
  void closeView() {
    if (!view) return;
    view->removed();
    view->setFrame(nullptr);
    view->release();
    view = nullptr;
  }
  void resizeWindow(int w, int h) {
    // Stored before the request goes out, so that the ConfigureNotify answering it carries the
    // size already known and the interactive loop does not hand it to the view a second time.
    width = w;
    height = h;
    XResizeWindow(display, window, w, h);
    XSync(display, False);
  }
  // Runs the loop for the time given, then empties the Xlib queue. Events other than MappingNotify
  // are dropped, which is why scripted resizes call onSize themselves and why the interactive loop
  // reads its events without pump.
  void pump(int ms) {
    loop.run(std::chrono::milliseconds(ms), ConnectionNumber(display));
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      // A layout switch: the keys for the script's characters are looked up in the new map.
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    }
  }
};

tresult Frame::resizeView(IPlugView* view, ViewRect* r) {
  if (!view || !r) return kInvalidArgument;
  // The constraint is applied to a copy, which leaves the caller's rectangle as it was. The window
  // gets its new size first, so the view lays itself out in a window that already fits.
  ViewRect c = *r;
  view->checkSizeConstraint(&c);
  host_.resizeWindow(c.getWidth(), c.getHeight());
  return view->onSize(&c);
}

bool writeScreenshot(Host& h, const std::string& path) {
  XSync(h.display, False);
  // Reads the window's pixels from the server, with the visible parts of child windows such as the
  // embedded view. The window has to be mapped and lie wholly on the screen, otherwise the server
  // answers BadMatch instead of an image; --at must leave room for it.
  XImage* img = XGetImage(h.display, h.window, 0, 0, h.width, h.height, AllPlanes, ZPixmap);
  if (!img) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, h.width, h.height);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h.height; ++y) {
    // The stride is in bytes and may exceed width * 4, so each row starts from it and not from the
    // pixel count.
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    // The pixel value is copied as it stands, which fits visuals that keep red, green and blue as
    // 0xRRGGBB, the layout of CAIRO_FORMAT_RGB24. The mask clears the unused top byte.
    for (int x = 0; x < h.width; ++x) row[x] = static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF;
  }
  // The pixels were written past cairo's own drawing calls, so cairo has to be told before it
  // reads the surface.
  cairo_surface_mark_dirty(s);
  XDestroyImage(img);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// Pointer input through XTest, at window coordinates.
void moveTo(Host& h, int x, int y) {
  int rx = 0, ry = 0;
  Window child;
  // XTest moves the pointer in screen coordinates. The translation is done anew for each move, so
  // script coordinates stay right when the window has been moved.
  XTranslateCoordinates(h.display, h.window, DefaultRootWindow(h.display), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(h.display, -1, rx, ry, CurrentTime);
  XSync(h.display, False);
}
// Acts wherever the pointer is, so callers use moveTo first.
void button(Host& h, unsigned b, bool down) {
  XTestFakeButtonEvent(h.display, b, down, CurrentTime);
  XSync(h.display, False);
}
// One key press, with Shift when the layout has the keysym on the shifted level, and with
// Ctrl and Shift held when asked.
void key(Host& h, KeySym sym, bool ctrl = false, bool withShift = false) {
  const KeyCode code = XKeysymToKeycode(h.display, sym);
  // A keysym the layout lacks is reported and skipped; the script goes on and the exit status
  // stays as it was.
  if (!code) {
    std::fprintf(stderr, "no key for keysym 0x%lx in this layout\n", static_cast<unsigned long>(sym));
    return;
  }
  // Looks at the first two levels of the first group. On a US layout 'A' shares its key with 'a':
  // level 0 gives 'a', level 1 gives 'A', so Shift is added. For 'a' itself level 0 already
  // matches and Shift stays up.
  const bool shift = withShift || (XkbKeycodeToKeysym(h.display, code, 0, 0) != sym &&
                                   XkbKeycodeToKeysym(h.display, code, 0, 1) == sym);
  const KeyCode shiftCode = XKeysymToKeycode(h.display, XK_Shift_L);
  const KeyCode ctrlCode = XKeysymToKeycode(h.display, XK_Control_L);
  // Modifiers go down before the key and come up after it, in reverse order, so none stays held
  // for the next key.
  if (ctrl) XTestFakeKeyEvent(h.display, ctrlCode, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(h.display, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(h.display, code, True, CurrentTime);
  XTestFakeKeyEvent(h.display, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(h.display, shiftCode, False, CurrentTime);
  if (ctrl) XTestFakeKeyEvent(h.display, ctrlCode, False, CurrentTime);
  XSync(h.display, False);
}

// The keysym of a code point: Latin-1 ones are the code point, the rest 0x01000000 + it.
KeySym keysymOf(char32_t cp) { return cp < 0x100 ? static_cast<KeySym>(cp) : 0x01000000 | cp; }

// The code points of UTF-8 text (bytes that do not decode are taken one by one).
std::vector<char32_t> codePoints(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte. A stray continuation byte (0x80 to 0xBF)
    // matches none of the patterns and counts as length 1.
    const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text is also taken byte by byte, which keeps the reads
    // below inside the string.
    if (n == 1 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. For E2 82
    // AC, n is 3 and the mask 0x0F: 0x2, then 0x82, then 0x20AC, the euro sign.
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Runs setxkbmap with the arguments on the host's display; its exit status.
int runSetxkbmap(const std::vector<std::string>& args) {
  std::vector<std::string> all{"setxkbmap"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, so all must be complete before this loop; a later
  // insertion could move them.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH for the program and passes on this process's environment, so DISPLAY selects the
  // same server as XOpenDisplay(nullptr) in main. Returns -1 when the program cannot be started
  // and also when a signal ended it.
  if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // Blocks until the program ends; the run loop stands still meanwhile.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void printEdits(Host& h, size_t& printed) {
  const auto edits = h.plugin->handler.edits();
  // The caller keeps printed between calls, so each call prints only the edits added since the
  // last one.
  for (; printed < edits.size(); ++printed) {
    const auto& e = edits[printed];
    switch (e.kind) {
      case 'b': std::printf("edit begin %u\n", e.id); break;
      case 'p': std::printf("edit perform %u %.6f\n", e.id, e.value); break;
      case 'e': std::printf("edit end %u\n", e.id); break;
      default: break;
    }
  }
  // Output to a pipe or file is buffered, so it is flushed for a reader that follows along.
  std::fflush(stdout);
}

// Plays the file through the instance in real time, looping, until stopped.
void startAudio(Host& h, const std::string& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", wav.c_str());
    return;
  }
  // At most the first two channels of the file are fed to the instance.
  const int channels = std::min(info.channels, 2);
  // The whole file is held in memory, interleaved with all its channels, so the audio thread does
  // no file access.
  std::vector<float> all(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  const int block = 512;
  // The instance is set up and started here, before the thread exists. main stops it only after
  // joining the thread, so neither step overlaps with process.
  h.plugin->setChannels(channels);
  h.plugin->setup(info.samplerate, block, Vst::kRealtime);
  h.plugin->start();
  const double rate = info.samplerate;
  const long frames = static_cast<long>(info.frames);
  const int fileChannels = info.channels;
  // The thread takes over the samples but refers to the host, so it must be joined before h goes
  // away. block is not captured: the lambda may use it because it is a constant, and a size chosen
  // at run time would have to be captured.
  h.audio = std::thread([&h, all = std::move(all), channels, rate, frames, fileChannels] {
    std::vector<float> in[2], out[2];
    for (int c = 0; c < 2; ++c) {
      in[c].assign(block, 0.f);
      out[c].assign(block, 0.f);
    }
    float* ins[2] = {in[0].data(), in[1].data()};
    float* outs[2] = {out[0].data(), out[1].data()};
    Hosting::BlockRecord record(rate);
    long pos = 0;
    Vst::TSamples played = 0;
    auto next = Clock::now();
    const auto period = std::chrono::duration<double>(block / rate);
    while (!h.audioStop.load()) {
      for (int k = 0; k < block; ++k) {
        // Steps by the file's channel count, not the two that are used: in a six-channel file,
        // frame 10 and channel 1 is sample 61. An empty file gives silence.
        for (int c = 0; c < channels; ++c) in[c][k] = frames > 0 ? all[(pos * fileChannels) + c] : 0.f;
        // Wraps inside a block, so the loop has no gap: starting 12 frames before the end, a block
        // takes those 12 and then 500 from the beginning.
        if (frames > 0) pos = (pos + 1) % frames;
      }
      Hosting::BlockSettings s;
      s.frames = block;
      // The position keeps growing when the file wraps, so the instance sees one continuous
      // timeline.
      s.position = played;
      Vst::ProcessData& d = record.fill(ins, channels, outs, channels, s);
      h.plugin->processor->process(d);
      played += block;
      // Counts from the previous deadline and not from the current time, so a late wake-up does
      // not shift later blocks. At 48000 Hz a block lasts about 10.67 ms. After a delay the sleeps
      // return at once until the thread has caught up.
      next += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sorvex-viewhost BUNDLE [--wav FILE] [--script FILE] [--at X Y]\n");
    return 2;
  }
  // As hosts do: the user's locale, which the editor's input method follows.
  std::setlocale(LC_ALL, "");
  std::string bundle = argv[1], wav, script;
  int atX = 0, atY = 0;
  // Options are read in pairs, and a last option without its value is ignored. --at takes two
  // values, hence the extra step inside its branch.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--wav")) wav = argv[i + 1];
    else if (!std::strcmp(argv[i], "--script")) script = argv[i + 1];
    else if (!std::strcmp(argv[i], "--at") && i + 2 < argc) {
      atX = std::atoi(argv[i + 1]);
      atY = std::atoi(argv[i + 2]);
      ++i;
    }
  }

  Host h;
  h.display = XOpenDisplay(nullptr);
  if (!h.display) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  int ev, er, maj, min;
  const bool xtest = XTestQueryExtension(h.display, &ev, &er, &maj, &min);
  const int screen = DefaultScreen(h.display);
  // The size is a placeholder; openView resizes the window to what the view reports.
  h.window = XCreateSimpleWindow(h.display, RootWindow(h.display, screen), atX, atY, 100, 100, 0,
                                 BlackPixel(h.display, screen), BlackPixel(h.display, screen));
  XStoreName(h.display, h.window, "Sorvex Voice");
  // Asks for ConfigureNotify, from which the interactive loop learns of size changes.
  XSelectInput(h.display, h.window, StructureNotifyMask);
  Atom wmDelete = XInternAtom(h.display, "WM_DELETE_WINDOW", False);
  // With this protocol set, the window manager sends a ClientMessage on closing instead of cutting
  // the connection, which leaves time for an orderly shutdown.
  XSetWMProtocols(h.display, h.window, &wmDelete, 1);
  XMapWindow(h.display, h.window);
  // Makes sure the server knows the window before its id is handed to the view, which may use a
  // connection of its own.
  XSync(h.display, False);

  if (!h.module.load(bundle)) {
    std::fprintf(stderr, "%s\n", h.module.error().c_str());
    return 1;
  }
  h.plugin = new Hosting::PluginInstance(h.module);
  if (!h.plugin->ok()) {
    std::fprintf(stderr, "the plug-in did not initialise\n");
    return 1;
  }
  if (!wav.empty()) startAudio(h, wav);
  int rc = 0;
  // Sets rc instead of returning, because the audio thread may be running by now: destroying a
  // thread that was not joined would terminate the program. The same holds for failures further
  // down, which all reach the shutdown at the end.
  if (!h.openView()) rc = 1;
  h.pump(100);

  size_t printed = 0;
  if (rc == 0 && !script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", script.c_str());
      rc = 1;
    }
    std::string line;
    while (rc == 0 && std::getline(in, line)) {
      // Cuts at the first '#' wherever it stands, so "type a#b" types only "a". The character
      // itself can be sent with "key numbersign".
      const auto hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string cmd;
      if (!(words >> cmd)) continue;
      const bool needsXTest = cmd == "click" || cmd == "dblclick" || cmd == "middleclick" || cmd == "drag" ||
                              cmd == "wheel" || cmd == "type" || cmd == "key";
      if (needsXTest && !xtest) {
        std::fprintf(stderr, "the X server has no XTest\n");
        rc = 1;
        break;
      }
      if (cmd == "wait") {
        int ms = 0;
        words >> ms;
        h.pump(ms);
      } else if (cmd == "click" || cmd == "dblclick" || cmd == "middleclick") {
        int x = 0, y = 0;
        words >> x >> y;
        moveTo(h, x, y);
        // Lets the view handle the motion, and any hover state, before the button goes down.
        h.pump(30);
        const unsigned b = cmd == "middleclick" ? 2 : 1;
        for (int n = 0; n < (cmd == "dblclick" ? 2 : 1); ++n) {
          button(h, b, true);
          button(h, b, false);
          // Separates the two clicks of a dblclick by about 40 ms, and gives the view time to
          // react to a single one.
          h.pump(40);
        }
      } else if (cmd == "drag") {
        int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        words >> x1 >> y1 >> x2 >> y2;
        moveTo(h, x1, y1);
        h.pump(30);
        button(h, 1, true);
        h.pump(30);
        for (int s = 1; s <= 10; ++s) {
          // Ten steps in a straight line, so the view sees real motion and not one jump.
          // Multiplying before dividing keeps the integer steps even and the last one exact: from
          // 10 to 35 the first step is 12 and the tenth 35.
          moveTo(h, x1 + (x2 - x1) * s / 10, y1 + (y2 - y1) * s / 10);
          h.pump(20);
        }
        button(h, 1, false);
        h.pump(40);
      } else if (cmd == "wheel") {
        int x = 0, y = 0, steps = 0;
        words >> x >> y >> steps;
        moveTo(h, x, y);
        for (int s = 0; s < std::abs(steps); ++s) {
          // X reports the wheel as buttons: 4 is up, for positive steps, and 5 is down. The steps
          // are sent without a pause between them.
          button(h, steps > 0 ? 4 : 5, true);
          button(h, steps > 0 ? 4 : 5, false);
        }
        h.pump(40);
      } else if (cmd == "type") {
        std::string rest;
        std::getline(words, rest);
        // Removes only the blank that separates the command from its text. Further blanks are
        // typed, including those left in front of a comment.
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        for (char32_t c : codePoints(rest)) {
          key(h, keysymOf(c));
          h.pump(10);
        }
        h.pump(40);
      } else if (cmd == "key") {
        std::string name;
        words >> name;
        bool ctrl = false, shift = false;
        for (;;) {
          // Strips prefixes until none is left, so their order does not matter: "ctrl+shift+Left"
          // and "shift+ctrl+Left" both end as Left with both flags set.
          if (name.rfind("ctrl+", 0) == 0) ctrl = true, name.erase(0, 5);
          else if (name.rfind("shift+", 0) == 0) shift = true, name.erase(0, 6);
          else break;
        }
        key(h, XStringToKeysym(name.c_str()), ctrl, shift);
        h.pump(40);
      } else if (cmd == "layout") {
        std::vector<std::string> args;
        for (std::string a; words >> a;) args.push_back(a);
        if (runSetxkbmap(args) != 0) {
          std::fprintf(stderr, "setxkbmap failed\n");
          rc = 1;
        }
        // Time for the MappingNotify to arrive; pump then refreshes the key map that later type
        // and key commands use.
        h.pump(100);
      } else if (cmd == "waitfor") {
        std::string path;
        int ms = 0;
        words >> path >> ms;
        // Running out of time is not an error: the script simply goes on with the next line.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (access(path.c_str(), F_OK) != 0 && Clock::now() < end) h.pump(20);
      } else if (cmd == "resize") {
        int w = 0, hh = 0;
        words >> w >> hh;
        ViewRect r{0, 0, w, hh};
        // Follows the same order as Frame::resizeView: constrain, resize the window, then tell the
        // view.
        h.view->checkSizeConstraint(&r);
        h.resizeWindow(r.getWidth(), r.getHeight());
        h.view->onSize(&r);
        h.pump(60);
      } else if (cmd == "scale") {
        // Without a number the factor stays 1. It is written with a point in every locale, as
        // setlocale does not change the locale of C++ streams.
        float f = 1.f;
        words >> f;
        void* p = nullptr;
        // The interface is optional; for a view without it the command does nothing. The release
        // pairs with the reference that a successful query hands out.
        if (h.view->queryInterface(IPlugViewContentScaleSupport::iid.data, &p) == kResultOk) {
          auto* scale = static_cast<IPlugViewContentScaleSupport*>(p);
          scale->setContentScaleFactor(f);
          scale->release();
        }
        h.pump(60);
      } else if (cmd == "screenshot") {
        std::string path;
        words >> path;
        // Lets timers and pending redraws run, so that the picture shows the effect of the
        // commands before it.
        h.pump(40);
        if (!writeScreenshot(h, path)) {
          std::fprintf(stderr, "cannot write %s\n", path.c_str());
          rc = 1;
        } else {
          std::printf("screenshot %s %d %d\n", path.c_str(), h.width, h.height);
        }
      } else if (cmd == "reopen") {
        h.closeView();
        if (!h.loop.empty()) {
          std::fprintf(stderr, "the view left handlers on the run loop\n");
          rc = 1;
        }
        // A failure leaves h.view null, and rc then ends the script before a resize or scale could
        // use it.
        if (!h.openView()) rc = 1;
        h.pump(30);
      } else if (cmd == "edits") {
        printEdits(h, printed);
      } else {
        std::fprintf(stderr, "unknown script command: %s\n", cmd.c_str());
        rc = 1;
      }
    }
  } else if (rc == 0) {
    // Interactive: until the window is closed.
    bool open = true;
    while (open) {
      // Short slices, so that closing and resizing are noticed within about 50 ms even when the
      // handlers are idle.
      h.loop.run(std::chrono::milliseconds(50), ConnectionNumber(h.display));
      while (XPending(h.display)) {
        XEvent e;
        XNextEvent(h.display, &e);
        if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == wmDelete) open = false;
        // Moves also send ConfigureNotify, so only a changed size is passed on.
        if (e.type == ConfigureNotify && h.view &&
            (e.xconfigure.width != h.width || e.xconfigure.height != h.height)) {
          ViewRect r{0, 0, e.xconfigure.width, e.xconfigure.height};
          h.view->checkSizeConstraint(&r);
          // Keeps the window's real size, even where the view was constrained to another one. The
          // window is not resized back, so the host does not contend with the window manager over
          // its size.
          h.width = e.xconfigure.width;
          h.height = e.xconfigure.height;
          h.view->onSize(&r);
        }
      }
    }
  }
  // Prints whatever no edits command has printed yet, in script and interactive mode alike.
  printEdits(h, printed);

  // The order matters: the view goes while its window, run loop and plug-in still exist, the audio
  // thread ends before the instance is stopped, and the instance is deleted before the window and
  // display are closed.
  h.closeView();
  if (h.audio.joinable()) {
    h.audioStop.store(true);
    h.audio.join();
    h.plugin->stop();
  }
  delete h.plugin;
  XDestroyWindow(h.display, h.window);
  XCloseDisplay(h.display);
  return rc;
}
