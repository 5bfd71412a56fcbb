// The local desktop against a real X server.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xcursor/Xcursor.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/utf8.h"
#include "desktop/clipboard_cursor.h"
#include "desktop/desktop_x11.h"
#include "desktop/local_desktop.h"
#include "desktop/session_facts.h"
#include "desktop/xvfb.h"
#include "video/quality.h"

// Inputs are written with designated initializers that leave the other keys empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tendra {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A window of one colour over the whole screen that records what it receives.
class testClient {
 public:
  explicit testClient(unsigned long rgb) {
    dpy_ = XOpenDisplay(nullptr);
    int scr = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, scr), 0, 0, static_cast<unsigned>(DisplayWidth(dpy_, scr)),
                         static_cast<unsigned>(DisplayHeight(dpy_, scr)), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    for (XEvent ev; !XCheckTypedWindowEvent(dpy_, win_, Expose, &ev);) std::this_thread::sleep_for(1ms);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~testClient() {
    thread_.request_stop();
    thread_.join();
    XCloseDisplay(dpy_);
  }

  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // The ASCII text the key presses gave, read from the server's map at once
  // (level by Shift), as with the keysyms above.
  std::string Typed() {
    std::lock_guard lock(mu_);
    return typed_;
  }
  // The keysyms of the key presses as the client's own Xlib looked them up,
  // modifiers left out: the characters an application sees.
  std::vector<KeySym> LookedUp() {
    std::lock_guard lock(mu_);
    return lookedUp_;
  }
  // Runs f with the client's display, between its event reads.
  template <typename F>
  void With(F f) {
    std::lock_guard lock(mu_);
    f(dpy_, win_);
    XSync(dpy_, False);
  }

 private:
  KeySym serverKeysym(KeyCode code, bool shifted = false) {
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, code, 1, &perCode);
    KeySym sym = syms && perCode > 0 ? syms[0] : NoSymbol;
    if (shifted) {
      KeySym upper = syms && perCode > 1 ? syms[1] : NoSymbol, lower = 0;
      if (upper == NoSymbol) XConvertCase(sym, &lower, &upper);  // a letter listed alone
      sym = upper;
    }
    if (syms) XFree(syms);
    return sym;
  }

  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 5);
      std::lock_guard lock(mu_);
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == KeyPress || ev.type == KeyRelease) {
          // Asked of the server at once, while the remapped keycode still
          // carries its character: Xlib's cached map may not have caught up
          // with the newest remapping yet. Characters on a spare keycode's
          // second level come with Shift.
          const bool shifted = (ev.xkey.state & ShiftMask) != 0;
          const auto code = static_cast<KeyCode>(ev.xkey.keycode);
          got_.push_back(fmt::format("{} {} {:x}", ev.type == KeyPress ? "press" : "release", ev.xkey.keycode,
                                     serverKeysym(code, shifted && !IsModifierKey(serverKeysym(code)))));
          if (ev.type == KeyPress) {
            KeySym seen = NoSymbol;
            char text[32];
            XLookupString(&ev.xkey, text, sizeof text, &seen, nullptr);
            if (!IsModifierKey(seen)) lookedUp_.push_back(seen);
            KeySym sym = serverKeysym(code, shifted);
            if (ev.xkey.state & LockMask) {  // Caps Lock: letters in the other case than Shift gives
              KeySym lower = 0, upper = 0;
              XConvertCase(sym, &lower, &upper);
              sym = shifted ? lower : upper;
            }
            if (sym >= 0x20 && sym <= 0x7E) typed_ += static_cast<char>(sym);
          }
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          got_.push_back(fmt::format("{} {}", ev.type == ButtonPress ? "down" : "up", ev.xbutton.button));
        }
      }
    }
  }

  Display* dpy_;
  Window win_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::string typed_;
  std::vector<KeySym> lookedUp_;
  std::jthread thread_;
};

// A clipboard manager as desktops run one: asked with SAVE_TARGETS by a
// client that closes, it reads the text and owns the clipboard from then on.
class clipboardManager {
 public:
  clipboardManager() : dpy_(XOpenDisplay(nullptr)) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, atom("CLIPBOARD_MANAGER"), win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~clipboardManager() {
    thread_.request_stop();
    thread_.join();
    XCloseDisplay(dpy_);
  }
  std::string Kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 5);
      XEvent ev;
      while (XCheckTypedEvent(dpy_, SelectionRequest, &ev)) {
        const XSelectionRequestEvent r = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        if (r.selection == atom("CLIPBOARD_MANAGER") && r.target == atom("SAVE_TARGETS") && save()) {
          XSetSelectionOwner(dpy_, atom("CLIPBOARD"), win_, CurrentTime);
          reply.property = r.property;
        }
        XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
      }
    }
  }

  bool save() {
    XConvertSelection(dpy_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("KEPT"), win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    for (int i = 0; i < 400 && !XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev); i++) {
      std::this_thread::sleep_for(5ms);
    }
    if (ev.type != SelectionNotify || ev.xselection.property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, win_, atom("KEPT"), 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after,
                       &data);
    std::lock_guard lock(mu_);
    if (data) kept_.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return true;
  }

  Display* dpy_;
  Window win_;
  std::mutex mu_;
  std::string kept_;
  std::jthread thread_;
};

class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XCURSOR_THEME", "Adwaita", 1);
    x_ = std::make_unique<Xvfb>("640x480x24");
  }
  std::shared_ptr<LocalDesktop> open() {
    LocalOptions o;
    o.AttachEvery = 20ms;
    o.CursorEvery = 5ms;
    o.Video = std::vector<VideoEncoderFactory>{};
    auto d = NewUserDesktop(o);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Message());
    return d.ok() ? std::dynamic_pointer_cast<LocalDesktop>(*d) : nullptr;
  }
  std::unique_ptr<Xvfb> x_;
};

TEST_F(X11Desktop, ThreeMonitorsAreListedPrimaryFirstThenByPosition) {
  ASSERT_EQ(x_->Run("xrandr --setmonitor RIGHT 200/50x480/120+440+0 none >/dev/null"), 0);
  ASSERT_EQ(x_->Run("xrandr --setmonitor '*MID' 240/60x480/120+200+0 none >/dev/null"), 0);
  ASSERT_EQ(x_->Run("xrandr --setmonitor LEFT 200/50x480/120+0+0 screen >/dev/null"), 0);  // replaces the output's own
  auto desk = open();
  ASSERT_TRUE(desk);
  std::vector<std::string> got;
  for (const Monitor& m : desk->Info().Monitors) got.push_back(fmt::format("{} {} {}x{}+{}", m.I, m.Name, m.W, m.H, m.X));
  EXPECT_EQ(got, (std::vector<std::string>{"0 MID 240x480+200", "1 LEFT 200x480+0", "2 RIGHT 200x480+440"}));
  EXPECT_TRUE(desk->Info().Monitors[0].Primary);
  // A new layout reaches Info and Events within a check.
  ASSERT_EQ(x_->Run("xrandr --delmonitor RIGHT >/dev/null"), 0);
  ASSERT_TRUE(eventually([&] { return desk->Events().Size() > 0; }));
  EXPECT_EQ(desk->Events().TryRecv()->Monitors.size(), 2u);
}

// A screen whose server names no primary monitor still has one. Without
// any RandR monitor the screen is one, at its present size, and is captured
// at that size.
TEST_F(X11Desktop, AScreenWithoutMonitorsIsOneAtItsPresentSize) {
  auto desk = open();
  ASSERT_TRUE(desk);
  Quality full = DefaultQuality;
  full.Scale = 1;
  desk->SetQuality(full);
  ASSERT_EQ(desk->Info().Monitors.size(), 1u);
  EXPECT_TRUE(desk->Info().Monitors[0].Primary) << "the only monitor, though the server names no primary";
  ASSERT_EQ(x_->Run("xrandr --output screen --off --fb 320x240"), 0);
  ASSERT_TRUE(eventually([&] { return desk->Events().Size() > 0; }));
  auto mons = desk->Events().TryRecv()->Monitors;
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(std::make_tuple(mons[0].W, mons[0].H, mons[0].X, mons[0].Y), std::make_tuple(320, 240, 0, 0));
  std::optional<Frame> frame;
  ASSERT_TRUE(eventually([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    auto f = desk->NextFrame(ctx);
    cancel();
    if (f.ok() && f->has_value()) frame = **f;
    return frame.has_value();
  }));
  EXPECT_EQ(std::make_pair(frame->Width, frame->Height), std::make_pair(320, 240));
}

TEST_F(X11Desktop, BothCapturersSeeTheExactColourAndTheFastOneKnowsNoChange) {
  testClient blue(0x0000FF);
  auto p = NewX11Platform("");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->InputDesktop().ok());
  Monitor m = (*p)->Monitors()[0];
  auto fast = (*p)->NewFastCapturer(m);
  ASSERT_TRUE(fast.ok()) << fast.error().Message();
  std::unique_ptr<Capturer> plain = (*p)->NewPlainCapturer();
  auto stampsOf = [](const RGBAView& v) { return std::vector<RowStamp>(v.Stamps, v.Stamps + v.Height()); };
  std::vector<RowStamp> before;  // of the fast capturer's first grab
  for (Capturer* c : {fast->get(), plain.get()}) {
    auto got = c->Grab(m);
    ASSERT_TRUE(got.ok() && got->has_value()) << c->Name();
    const RGBAView& pic = **got;
    ASSERT_EQ(pic.Width(), 640);
    ASSERT_NE(pic.Stamps, nullptr) << c->Name();
    for (auto [x, y] : {std::pair{0, 0}, {639, 479}, {320, 200}}) {
      const uint8_t* px = pic.Row(y) + 4 * x;
      EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0, 0, 255, 255})) << c->Name() << " " << x << "," << y;
    }
    if (c == fast->get()) before = stampsOf(pic);
  }
  auto again = (*fast)->Grab(m);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value()) << "an unchanged screen is no new picture";
  // Two changes far apart: the rows of both are grabbed and stamped afresh,
  // the rows between and around them are kept.
  blue.With([](Display* d, Window w) {
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, 0xFF0000);
    XFillRectangle(d, w, gc, 10, 300, 5, 5);
    XSetForeground(d, gc, 0x00FF00);
    XFillRectangle(d, w, gc, 600, 20, 7, 3);
    XFreeGC(d, gc);
  });
  // The damage notice may reach this connection a moment after the drawing
  // client's own round trip returned.
  ASSERT_TRUE(eventually([&] {
    again = (*fast)->Grab(m);
    return !again.ok() || again->has_value();
  }));
  ASSERT_TRUE(again.ok());
  const RGBAView pic = **again;
  const uint8_t* px = pic.Row(302) + 4 * 12;
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{255, 0, 0, 255}));
  px = pic.Row(21) + 4 * 603;
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0, 255, 0, 255}));
  px = pic.Row(100) + 4 * 12;
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0, 0, 255, 255})) << "rows outside the change stay";
  for (int y : {20, 22, 300, 304}) EXPECT_NE(pic.Stamps[y], before[y]) << "changed row " << y;
  for (int y : {0, 19, 23, 100, 299, 305, 479}) EXPECT_EQ(pic.Stamps[y], before[y]) << "unchanged row " << y;
  // What the fast capturer pieced together is the screen as a whole grab
  // sees it, rows in between the changes included.
  auto whole = plain->Grab(m);
  ASSERT_TRUE(whole.ok() && whole->has_value());
  for (int y = 0; y < pic.Height(); y++) {
    ASSERT_TRUE(std::equal(pic.Row(y), pic.Row(y) + 4 * pic.Width(), (*whole)->Row(y))) << "row " << y;
  }
  Monitor moved = m;
  moved.X = 1;
  EXPECT_FALSE((*fast)->Grab(moved).ok()) << "a capturer is for its own monitor only";
  (*fast)->Close();
}

// The server writes into our memory even from another IPC namespace, where
// a System V segment id would name nothing or someone else's segment.
TEST_F(X11Desktop, TheFastCaptureWorksAcrossIPCNamespaces) {
  testClient blue(0x0000FF);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) _exit(77);
    auto p = NewX11Platform("");
    if (!p.ok() || !(*p)->InputDesktop().ok()) _exit(2);
    Monitor m = (*p)->Monitors()[0];
    auto fast = (*p)->NewFastCapturer(m);
    if (!fast.ok()) _exit(3);
    auto got = (*fast)->Grab(m);
    if (!got.ok() || !got->has_value()) _exit(4);
    const uint8_t* px = (**got).Row(240) + 4 * 320;
    _exit(std::vector<int>(px, px + 4) == std::vector<int>{0, 0, 255, 255} ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no IPC namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no display, 3: no fast capturer, 4: no picture, 5: wrong colour";
}

TEST_F(X11Desktop, PlainCaptureReadsAScreenOfSixteenBits) {
  x_.reset();
  x_ = std::make_unique<Xvfb>("640x480x16");
  testClient blue(0x001F);  // 5-6-5 bits of red, green and blue
  blue.With([](Display* d, Window w) {
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, 0xF800);
    XFillRectangle(d, w, gc, 10, 10, 4, 4);
    XSetForeground(d, gc, 0x07E0);
    XFillRectangle(d, w, gc, 20, 10, 4, 4);
    XFreeGC(d, gc);
  });
  auto p = NewX11Platform("");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->InputDesktop().ok());
  Monitor m = (*p)->Monitors()[0];
  EXPECT_FALSE((*p)->NewFastCapturer(m).ok()) << "the shared-memory capturer reads BGRX only";
  std::unique_ptr<Capturer> plain = (*p)->NewPlainCapturer();  // owns the picture
  auto got = plain->Grab(m);
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "" : got.error().Message());
  const RGBAView& pic = **got;
  struct {
    int x, y;
    std::vector<int> rgba;
  } cases[] = {{0, 0, {0, 0, 255, 255}}, {639, 479, {0, 0, 255, 255}}, {11, 11, {255, 0, 0, 255}}, {21, 11, {0, 255, 0, 255}}};
  for (const auto& c : cases) {
    const uint8_t* px = pic.Row(c.y) + 4 * c.x;
    EXPECT_EQ(std::vector<int>(px, px + 4), c.rgba) << c.x << "," << c.y;
  }
}

TEST_F(X11Desktop, UnchangedScreenSendsNoFramesAndDiagnosticsTellTheCapture) {
  testClient blue(0x0000FF);
  auto desk = open();
  ASSERT_TRUE(desk);
  Diag before = desk->Diagnostics();
  EXPECT_EQ(before.Capture, "not started");
  EXPECT_EQ(before.Frames, 0);
  EXPECT_EQ(before.Desktop, "default");
  // The desktop knows this process's facts without being told them.
  EXPECT_EQ(std::make_tuple(before.OS, before.User, before.HelperSession),
            std::make_tuple(OSName(), ProcessUser(), LoginSessionID()));
  EXPECT_NE(before.OS, "");
  auto first = desk->NextFrame(Context::Background());
  ASSERT_TRUE(first.ok() && first->has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  auto none = desk->NextFrame(ctx);
  cancel();
  EXPECT_TRUE(none.ok() && !none->has_value());
  Diag after = desk->Diagnostics();
  EXPECT_EQ(after.Capture, kCaptureFast);
  EXPECT_EQ(after.Frames, 1);
  EXPECT_EQ(after.CaptureError, "");
  EXPECT_EQ(after.Monitors.size(), 1u);
  desk->Close();
}

TEST_F(X11Desktop, InputReachesAWindow) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  const std::vector<Input> inputs = {
      {.Kind = "move", .X = 0.5, .Y = 0.5},
      {.Kind = "key", .Code = "KeyA", .Down = true},
      {.Kind = "key", .Code = "KeyA", .Down = false},
      {.Kind = "key", .Code = "ArrowLeft", .Down = true},
      {.Kind = "key", .Code = "ArrowLeft", .Down = false},
      {.Kind = "button", .Down = true, .Button = 1},
      {.Kind = "button", .Down = false, .Button = 1},
      {.Kind = "wheel", .DY = -240},
      {.Kind = "text", .Text = "é€漢😀"},
  };
  for (const Input& in : inputs) ASSERT_FALSE(desk->Input(in));
  const std::vector<std::string> want = {
      "press 38 61", "release 38 61", "press 113 ff51", "release 113 ff51", "down 3", "up 3",
      "down 5",      "up 5",          "down 5",         "up 5",
  };
  // The text's characters, from their key presses (Shift left out).
  auto typedOf = [&](const std::vector<std::string>& got) {
    std::vector<std::string> typed;
    for (size_t i = want.size(); i < got.size(); i++) {
      if (got[i].starts_with("press") && !got[i].ends_with(" ffe1")) typed.push_back(got[i].substr(got[i].rfind(' ') + 1));
    }
    return typed;
  };
  ASSERT_TRUE(eventually([&] { return typedOf(client.Got()).size() >= 4; })) << client.Got().size();
  std::vector<std::string> got = client.Got();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(typedOf(got), (std::vector<std::string>{"e9", "10020ac", "1006f22", "101f600"}));
  desk->Close();
}

// Characters that are not on the keyboard, one after another and again in
// the next text: the application reads each through its own cached keyboard
// map, which must carry the character when the key arrives.
TEST_F(X11Desktop, CharactersOffTheKeyboardReachAnApplicationInOrder) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  std::vector<KeySym> want;
  for (int i = 0; i < 6; i++) {
    ASSERT_FALSE(desk->Input({.Kind = "text", .Text = "\u00e9\u00f1\u00fc\u00df\u20ac\u6f22"}));
    for (KeySym k : {0xe9ul, 0xf1ul, 0xfcul, 0xdful, 0x10020acul, 0x1006f22ul}) want.push_back(k);
  }
  EXPECT_TRUE(eventually([&] { return client.LookedUp().size() >= want.size(); })) << client.LookedUp().size();
  EXPECT_EQ(client.LookedUp(), want);
  desk->Close();
}

// A long text in another script arrives as written, and each of its letters
// is given a place on a spare keycode once: every remapping makes each client
// read the keyboard map again, and a window manager that grabs its keys anew
// each time falls far behind and holds the pointer meanwhile.
TEST_F(X11Desktop, ALongTextInAnotherScriptRemapsFewKeys) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  const std::u32string line = U"\u0441\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 "
                              U"\u043c\u044f\u0433\u043a\u0438\u0445 \u0444\u0440\u0430\u043d\u0446\u0443\u0437\u0441\u043a\u0438\u0445 "
                              U"\u0431\u0443\u043b\u043e\u043a, \u0434\u0430 \u0432\u044b\u043f\u0435\u0439 \u0447\u0430\u044e. ";
  std::u32string text;
  for (int i = 0; i < 4; i++) text += line;
  std::vector<KeySym> want;
  std::set<char32_t> letters;
  for (char32_t ch : text) {
    const bool letter = ch >= 0x400;
    want.push_back(letter ? 0x01000000 | ch : ch == U' ' ? XK_space : ch == U',' ? XK_comma : XK_period);
    if (letter) letters.insert(ch);
  }
  // Changes of the core keyboard's map, as the window manager hears of them.
  Display* watch = XOpenDisplay(nullptr);
  int xkbOp = 0, xkbEvent = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(watch, &xkbOp, &xkbEvent, &xkbError, &major, &minor));
  XkbSelectEvents(watch, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  XSync(watch, False);
  std::string utf8;
  for (char32_t ch : text) utf8 += EncodeRune(ch);
  ASSERT_FALSE(desk->Input({.Kind = "text", .Text = utf8}));
  EXPECT_TRUE(eventually([&] { return client.LookedUp().size() >= want.size(); }, 20s)) << client.LookedUp().size();
  EXPECT_EQ(client.LookedUp(), want);
  int remapped = 0, device = -1;
  XSync(watch, False);
  while (XPending(watch) > 0) {
    XEvent ev;
    XNextEvent(watch, &ev);
    const auto* xkb = reinterpret_cast<const XkbEvent*>(&ev);
    // One notice for each keyboard device; the first to tell stands for all.
    if (ev.type != xkbEvent || xkb->any.xkb_type != XkbMapNotify) continue;
    if (device < 0) device = int(xkb->any.device);
    if (int(xkb->any.device) == device) remapped++;
  }
  // More letters than spare keycodes (19 here), but not more than their two
  // levels hold: each letter is given a place once.
  EXPECT_LE(remapped, int(letters.size()));
  XCloseDisplay(watch);
  desk->Close();
}

// Control characters that are keys of their own arrive as those keys, which
// is where applications read a tab from.
TEST_F(X11Desktop, ControlCharactersInTextGoAsTheirKeys) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  ASSERT_FALSE(desk->Input({.Kind = "text", .Text = "a\tb\x1b\x7f\x08"}));
  const std::vector<KeySym> want = {XK_a, XK_Tab, XK_b, XK_Escape, XK_Delete, XK_BackSpace};
  EXPECT_TRUE(eventually([&] { return client.LookedUp().size() >= want.size(); })) << client.LookedUp().size();
  EXPECT_EQ(client.LookedUp(), want);
  desk->Close();
}

// When the X server goes away, the desktop still closes and lets the
// program end: nothing waits on the dead connection, whether a capturer was
// open or not.
TEST_F(X11Desktop, ALostDisplayLetsTheDesktopClose) {
  for (bool captured : {false, true}) {
    if (!x_) x_ = std::make_unique<Xvfb>("640x480x24");
    OnDisplayLost([] {});
    auto desk = open();
    ASSERT_TRUE(desk);
    if (captured) {
      auto f = desk->NextFrame(Context::Background());
      ASSERT_TRUE(f.ok() && f->has_value());
    }
    x_.reset();
    std::this_thread::sleep_for(300ms);  // the desktop's connections notice
    std::atomic<bool> closed{false};
    std::jthread watchdog([&](std::stop_token st) {
      for (int i = 0; i < 1000 && !st.stop_requested(); i++) std::this_thread::sleep_for(10ms);
      if (!closed) {
        std::fprintf(stderr, "the desktop did not close (captured: %d)\n", captured);
        std::_Exit(1);
      }
    });
    desk->Close();
    desk.reset();
    closed = true;
  }
}

// A session that ends while the technician holds Ctrl or drags leaves
// nothing held down for the user.
TEST_F(X11Desktop, WhatIsHeldIsLetGoWhenTheDesktopCloses) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  ASSERT_FALSE(desk->Input({.Kind = "move", .X = 0.5, .Y = 0.5}));
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "ControlLeft", .Down = true}));
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "KeyA", .Down = true}));
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "KeyA", .Down = false}));
  ASSERT_FALSE(desk->Input({.Kind = "button", .Down = true, .Button = 0}));
  desk->Close();
  desk.reset();
  auto has = [&](const std::string& what) {
    auto got = client.Got();
    return std::find(got.begin(), got.end(), what) != got.end();
  };
  EXPECT_TRUE(eventually([&] { return has("release 37 ffe3") && has("up 1"); })) << fmt::format("{}", fmt::join(client.Got(), ", "));
  auto got = client.Got();
  EXPECT_EQ(std::count(got.begin(), got.end(), "release 38 61"), 1) << "a key already released is not released again";
}

// Whether keys that XTest holds down repeat by themselves.
bool xtestKeysRepeat(Display* d) {
  int n = 0;
  XDeviceInfo* devs = XListInputDevices(d, &n);
  unsigned id = 0;
  for (int i = 0; devs && i < n; i++) {
    if (std::string_view(devs[i].name) == "Virtual core XTEST keyboard") id = unsigned(devs[i].id);
  }
  if (devs) XFreeDeviceList(devs);
  XkbDescPtr desc = XkbAllocKeyboard();
  desc->device_spec = id;
  bool on = XkbGetControls(d, XkbAllControlsMask, desc) == Success && (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask);
  XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
  return on;
}

// A key held through the desktop is pressed once: its repeats are the
// viewer's to send, as the technician's keyboard makes them. The server's
// own repeat of XTest's keys comes back when the desktop closes.
TEST_F(X11Desktop, AHeldKeyDoesNotRepeatByItself) {
  testClient client(0x000000);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(xtestKeysRepeat(d));
  auto desk = open();
  ASSERT_TRUE(desk);
  ASSERT_FALSE(desk->Input({.Kind = "move", .X = 0.5, .Y = 0.5}));
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "KeyA", .Down = true}));
  std::this_thread::sleep_for(1500ms);  // well past the server's repeat delay
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "KeyA", .Down = false}));
  auto count = [&](const char* what) {
    auto got = client.Got();
    return std::count(got.begin(), got.end(), what);
  };
  ASSERT_TRUE(eventually([&] { return count("release 38 61") > 0; }));
  EXPECT_EQ(count("press 38 61"), 1);
  desk->Close();
  desk.reset();
  EXPECT_TRUE(xtestKeysRepeat(d));
  XCloseDisplay(d);
}

TEST_F(X11Desktop, TextComesOutRightWithOrWithoutAHeldModifier) {
  // Characters on the keyboard are typed with their own keys (Shift added
  // where needed); while a held modifier would change those keys, through
  // a spare keycode that gives the character on every level.
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  const std::string plain = "Hello, World! 1+1=2 ~{}|:\"<>? a_b\\c";
  const std::vector<Input> inputs = {
      {.Kind = "text", .Text = plain},
      {.Kind = "key", .Code = "ShiftLeft", .Down = true},
      {.Kind = "text", .Text = "a1;"},
      {.Kind = "key", .Code = "ShiftLeft", .Down = false},
      {.Kind = "text", .Text = "z"},
      // Caps Lock on: text still comes out as written, and the lock stays.
      {.Kind = "key", .Code = "CapsLock", .Down = true},
      {.Kind = "key", .Code = "CapsLock", .Down = false},
      {.Kind = "text", .Text = "aB1"},
      {.Kind = "key", .Code = "KeyQ", .Down = true},
      {.Kind = "key", .Code = "KeyQ", .Down = false},
      {.Kind = "key", .Code = "CapsLock", .Down = true},
      {.Kind = "key", .Code = "CapsLock", .Down = false},
  };
  for (const Input& in : inputs) ASSERT_FALSE(desk->Input(in));
  const std::string want = plain + "a1;z" + "aB1" + "Q";
  EXPECT_TRUE(eventually([&] { return client.Typed().size() >= want.size(); })) << client.Typed();
  EXPECT_EQ(client.Typed(), want);
  desk->Close();
}

// The user may change the keyboard layout in the middle of a session: typed
// text still comes out as written, through the keys of the new layout.
TEST_F(X11Desktop, TextFollowsALayoutChangedDuringTheSession) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  ASSERT_FALSE(desk->Input({.Kind = "text", .Text = "a\\"}));
  ASSERT_EQ(x_->Run("setxkbmap de"), 0);
  ASSERT_FALSE(desk->Input({.Kind = "text", .Text = "yz@\\#"}));
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "KeyZ", .Down = true}));  // y on a German keyboard
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "KeyZ", .Down = false}));
  const std::string want = "a\\yz@\\#y";
  EXPECT_TRUE(eventually([&] { return client.Typed().size() >= want.size(); })) << client.Typed();
  EXPECT_EQ(client.Typed(), want);
  desk->Close();
  x_->Run("setxkbmap us");
}

// A layout loaded during the session gives keys to keycodes that were free
// before (97 is "/" on a Brazilian keyboard): text neither borrows them nor
// empties them afterwards.
TEST_F(X11Desktop, KeysOfANewLayoutAreNeitherBorrowedNorEmptied) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  Display* d = XOpenDisplay(nullptr);
  auto symAt = [&](KeyCode code) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, code, 1, &per);
    KeySym sym = syms != nullptr && per > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return sym;
  };
  ASSERT_EQ(symAt(97), NoSymbol);
  ASSERT_FALSE(desk->Input({.Kind = "text", .Text = "\u00e9"}));
  ASSERT_EQ(x_->Run("setxkbmap br"), 0);
  ASSERT_EQ(symAt(97), XK_slash);
  ASSERT_FALSE(desk->Input({.Kind = "text", .Text = "\u6f22\u5b57\u304b\u00f1"}));
  std::this_thread::sleep_for(1000ms);  // every spare given back
  ASSERT_FALSE(desk->Input({.Kind = "move", .X = 0.5, .Y = 0.5}));
  EXPECT_EQ(symAt(97), XK_slash);
  auto got = client.Got();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.starts_with("press 97 "); }), 0);
  for (const char* sym : {" 1006f22", " 1005b57", " 100304b"}) {
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string& e) { return e.ends_with(sym); }), 2)
        << sym << " was not typed";  // pressed and released
  }
  desk->Close();
  EXPECT_EQ(symAt(97), XK_slash);
  XCloseDisplay(d);
}

TEST_F(X11Desktop, ClipboardBothWays) {
  auto desk = open();
  ASSERT_TRUE(desk);
  std::string file = ::testing::TempDir() + "/clip.txt";
  std::ofstream(file) << "copied in X";
  ASSERT_EQ(x_->Run("xclip -selection clipboard -i " + file), 0);
  ASSERT_TRUE(eventually([&] { return desk->ClipboardChanges().Size() > 0; }));
  EXPECT_EQ(*desk->ClipboardChanges().TryRecv(), "copied in X");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(desk->ClipboardChanges().TryRecv()) << "reported once";

  // Ours is served to others, in pieces when large, and never reported back;
  // always as UTF-8, and up to a NUL.
  const std::string big = std::string(600'000, 'x') + "end";
  const std::pair<std::string, std::string> served[] = {
      {"from the viewer", "from the viewer"},
      {big, big},
      {"caf\xC3", "caf\uFFFD"},  // cut inside a character
      {std::string("one\0two", 7), "one"},
  };
  for (const auto& [text, want] : served) {
    ASSERT_FALSE(desk->SetClipboard(text));
    std::string out = ::testing::TempDir() + "/out.txt";
    ASSERT_EQ(x_->Run("xclip -selection clipboard -o > " + out), 0);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << got.substr(0, 40);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(desk->ClipboardChanges().TryRecv()) << "our own text came back";

  // Clients of ISO 8859-1 get it and are read in it; a text ends at its first NUL.
  ASSERT_FALSE(desk->SetClipboard("caf\u00e9 \u20ac"));
  std::string out = ::testing::TempDir() + "/latin1.txt";
  ASSERT_EQ(x_->Run("xclip -selection clipboard -t STRING -o > " + out), 0);
  std::ifstream latin1(out);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(latin1)), {}), "caf\xe9 ?");
  std::ofstream(file) << "na\xefve";
  ASSERT_EQ(x_->Run("xclip -selection clipboard -t STRING -i " + file), 0);
  ASSERT_TRUE(eventually([&] { return desk->ClipboardChanges().Size() > 0; }));
  EXPECT_EQ(*desk->ClipboardChanges().TryRecv(), "na\u00efve");
  std::ofstream(file) << std::string("abc\0def", 7);
  ASSERT_EQ(x_->Run("xclip -selection clipboard -i " + file), 0);
  ASSERT_TRUE(eventually([&] { return desk->ClipboardChanges().Size() > 0; }));
  EXPECT_EQ(*desk->ClipboardChanges().TryRecv(), "abc");

  std::ofstream(file) << std::string(1'500'000, 'y');
  ASSERT_EQ(x_->Run("xclip -selection clipboard -i " + file), 0);
  ASSERT_TRUE(eventually([&] { return desk->ClipboardChanges().Size() > 0; }));
  EXPECT_EQ(desk->ClipboardChanges().TryRecv()->size(), kMaxClipboardUnits);
  desk->Close();
}

// An owner that never answers costs the reader its wait, but the worker
// goes on: input is not held up, and a later copy is reported.
// The text the technician put on the clipboard can still be pasted after
// the session: the desktop's clipboard manager keeps it.
TEST_F(X11Desktop, OurClipboardTextGoesToTheClipboardManagerOnClose) {
  clipboardManager manager;
  auto desk = open();
  ASSERT_TRUE(desk);
  ASSERT_FALSE(desk->SetClipboard("from the technician \u00e9"));
  desk->Close();
  desk.reset();
  EXPECT_EQ(manager.Kept(), "from the technician \u00e9");
}

TEST_F(X11Desktop, ASilentClipboardOwnerHoldsNothingUp) {
  auto desk = open();
  ASSERT_TRUE(desk);
  Display* mute = XOpenDisplay(nullptr);
  ASSERT_NE(mute, nullptr);
  Window w = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), w, CurrentTime);
  XSync(mute, False);  // and never reads a request
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(desk->Input({.Kind = "move", .X = 0.5, .Y = 0.5}));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(slowest, 1s) << "the worker waited for the clipboard's owner";
  EXPECT_FALSE(desk->ClipboardChanges().TryRecv());
  std::string file = ::testing::TempDir() + "/after.txt";
  std::ofstream(file) << "after the silent one";
  ASSERT_EQ(x_->Run("xclip -selection clipboard -i " + file), 0);
  ASSERT_TRUE(eventually([&] { return desk->ClipboardChanges().Size() > 0; }));
  EXPECT_EQ(*desk->ClipboardChanges().TryRecv(), "after the silent one");
  XCloseDisplay(mute);
  desk->Close();
}

TEST_F(X11Desktop, CursorNames) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  ASSERT_FALSE(desk->Input(Input{.Kind = "move", .X = 0.5, .Y = 0.5}));
  auto show = [&](const char* name) {
    client.With([name](Display* d, Window w) {
      Cursor c;
      if (name) {
        c = XcursorLibraryLoadCursor(d, name);
      } else {
        // An empty one-pixel cursor hides the pointer.
        Pixmap pm = XCreatePixmap(d, w, 1, 1, 1);
        XColor black{};
        c = XCreatePixmapCursor(d, pm, pm, &black, &black, 0, 0);
        XFreePixmap(d, pm);
      }
      XDefineCursor(d, w, c);
    });
  };
  struct c {
    const char* theme;
    const char* want;
  };
  for (const c& k : {c{"xterm", "text"}, c{"hand2", "pointer"}, c{"left_ptr", "default"}, c{"watch", "wait"},
                     c{nullptr, "none"}}) {
    show(k.theme);
    std::string last;
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually([&] {
      while (auto n = desk->CursorChanges().TryRecv()) seen.push_back(last = *n);
      return last == k.want;
    }, 2000ms)) << (k.theme ? k.theme : "hidden") << " gave " << last;
    // An animated cursor's blank first image is no hidden pointer.
    if (k.theme) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "none"), 0) << k.theme;
    }
  }
  desk->Close();
}

// Applications draw the busy cursors at sizes of their own (a toolkit's
// setting, a high-DPI screen): every frame is known at each size.
TEST_F(X11Desktop, BusyCursorsAtAnySize) {
  testClient client(0x000000);
  auto desk = open();
  ASSERT_TRUE(desk);
  ASSERT_FALSE(desk->Input(Input{.Kind = "move", .X = 0.5, .Y = 0.5}));
  client.With([](Display* d, Window w) { XDefineCursor(d, w, XcursorLibraryLoadCursor(d, "left_ptr")); });
  ASSERT_TRUE(eventually([&] {
    auto n = desk->CursorChanges().TryRecv();
    return n && *n == "default";
  }));
  std::this_thread::sleep_for(100ms);
  while (desk->CursorChanges().TryRecv()) {
  }
  struct c {
    const char* theme;
    int size;
    const char* want;
  };
  for (const c& k : {c{"watch", 24, "wait"}, c{"watch", 32, "wait"}, c{"watch", 48, "wait"},
                     c{"left_ptr_watch", 32, "progress"}, c{"left_ptr_watch", 48, "progress"}}) {
    client.With([&](Display* d, Window w) {
      XcursorImages* imgs = XcursorLibraryLoadImages(k.theme, "Adwaita", k.size);
      ASSERT_NE(imgs, nullptr);
      XDefineCursor(d, w, XcursorImagesLoadCursor(d, imgs));
      XcursorImagesDestroy(imgs);
    });
    std::vector<std::string> seen;
    auto until = std::chrono::steady_clock::now() + 700ms;  // several frames of the animation
    while (std::chrono::steady_clock::now() < until) {
      while (auto n = desk->CursorChanges().TryRecv()) seen.push_back(*n);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(seen.empty()) << k.theme << " " << k.size;
    EXPECT_EQ(seen.back(), k.want) << k.theme << " " << k.size << ": " << fmt::format("{}", fmt::join(seen, ", "));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "default"), 0) << k.theme << " " << k.size;
    client.With([](Display* d, Window w) { XDefineCursor(d, w, XcursorLibraryLoadCursor(d, "left_ptr")); });
    ASSERT_TRUE(eventually([&] {
      auto n = desk->CursorChanges().TryRecv();
      return n && *n == "default";
    }));
  }
  desk->Close();
}

}  // namespace
}  // namespace tendra
