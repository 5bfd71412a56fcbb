// The window UI on a real X server: what the user sees and what clicks do.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

#include "records/brand.h"
#include "ui/pixels.h"
#include "ui/samples.h"
#include "ui/scenes.h"
#include "ui/svg.h"
#include "ui/window_ui.h"
#include "ui/xserver.h"

namespace tendra {
namespace {

using testing::Compare;
using testing::Difference;
using testing::RGB;
using testing::XServer;
using steady = std::chrono::steady_clock;

// The X server and the panels work asynchronously, so checks poll every kPoll until the state is
// right and give up after kWait.
constexpr auto kWait = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(20);
// One fixed clock serves both the UI and the expected scenes, so anything drawn from the time is
// the same on both sides.
const Time kNow = Time{} + std::chrono::milliseconds(1'765'000'000'600);

struct rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Runs a real window UI on its own X server and holds a second connection to that server, used to
// look at the screen and to fake input. Tests must check that problem() is empty before anything
// else, since after a failed start the display or the UI may be null.
class harness {
 public:
  explicit harness(bool compositor, double dpi = 96) : x_(compositor) {
    if (!x_.ok()) return;
    d_ = XOpenDisplay(x_.name().c_str());
    // The resource has to be on the root window before the panels open, because their scale comes
    // from it. XSync waits until the server has handled the change. At 96 nothing is written.
    if (dpi != 96) {
      const std::string res = "Xft.dpi:\t" + std::to_string(static_cast<int>(dpi)) + "\n";
      XChangeProperty(d_, DefaultRootWindow(d_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(res.data()), static_cast<int>(res.size()));
      XSync(d_, False);
    }
    brand_ = BuiltinBrand();
    auto logo = DecodePNG(brand_.Logo);
    if (logo.ok()) logo_ = std::make_shared<DecodedImage>(*logo);
    auto made = newWindowUI(
        logo_, brand_,
        [this](PanelOptions o) -> Result<std::shared_ptr<Panel>> {
          o.Display = x_.name();
          auto p = OpenPanel(std::move(o));
          if (p.ok()) panels_.push_back(*p);
          return p;
        },
        [] { return kNow; });
    if (made.ok()) ui_ = *made;
    else problem_ = made.error().Message();
  }
  // The UI closes its panels while the server is still running. x_ is the first member and is
  // therefore destroyed last, after both the panels and this connection are gone.
  ~harness() {
    if (ui_) ui_->Close();
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  std::string problem() const { return x_.ok() ? problem_ : x_.problem(); }
  windowUI& ui() { return *ui_; }
  Window mainWin() const { return PanelWindow(*panels_[0]); }
  Window barWin() const { return PanelWindow(*panels_[1]); }

  // The window's place on the screen once it is viewable at w x h; empty rect on time-out.
  rect waitShown(Window w, int width, int height) {
    const auto deadline = steady::now() + kWait;
    while (steady::now() < deadline) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable && a.width == width && a.height == height)
        return placeOf(w);
      std::this_thread::sleep_for(kPoll);
    }
    return {};
  }

  // The attributes give a position relative to the parent window, so the origin is translated to
  // root coordinates instead.
  rect placeOf(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }

  // Reads the root window, so the picture holds what is really on the screen, with whatever covers
  // or shines through the panel. The rectangle must lie on the screen, or XGetImage fails. The
  // shifts expect red, green and blue in the low three bytes of a pixel, from high to low.
  RGB screenshot(rect r) {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
    RGB out{r.w, r.h, std::vector<uint8_t>(static_cast<size_t>(r.w) * r.h * 3)};
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        uint8_t* o = &out.Px[(static_cast<size_t>(y) * r.w + x) * 3];
        o[0] = static_cast<uint8_t>(p >> 16);
        o[1] = static_cast<uint8_t>(p >> 8);
        o[2] = static_cast<uint8_t>(p);
      }
    XDestroyImage(img);
    return out;
  }

  // Waits until the screen shows the scene as its SVG renders it; the last difference.
  Difference waitLooksLike(rect r, const PanelScene& scene) {
    auto svg = testing::RenderSVG(PanelSVG(scene, PanelImages{{"logo", brand_.Logo}}), r.w, r.h);
    if (!svg.ok()) return {255, 1, 255};
    const RGB want = testing::FromRGBA(*svg);
    Difference d;
    const auto deadline = steady::now() + kWait;
    do {
      d = Compare(screenshot(r), want);
      if (good(d)) break;
      std::this_thread::sleep_for(kPoll);
    } while (steady::now() < deadline);
    return d;
  }
  static bool good(const Difference& d) { return d.Mean < 2.5 && d.Worst < 32; }

  void moveTo(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, 0);
    // Xlib buffers requests, and without the flush the faked input could stay in this client while
    // the test already waits for its effect.
    XFlush(d_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(d_, 1, down ? True : False, 0);
    XFlush(d_);
  }
  void click(int x, int y) {
    moveTo(x, y);
    button(true);
    button(false);
  }

  // The next event word, or "" when none comes in time.
  std::string nextEvent(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto deadline = steady::now() + wait;
    while (steady::now() < deadline) {
      if (auto w = ui_->Events().TryRecv()) return *w;
      std::this_thread::sleep_for(kPoll);
    }
    return "";
  }

  // What a window manager sends for the close command (Alt+F4, the task switcher).
  void closeCommand(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

  const Brand& brand() const { return brand_; }

 private:
  XServer x_;
  Display* d_ = nullptr;
  Brand brand_;
  std::shared_ptr<const DecodedImage> logo_;
  std::vector<std::shared_ptr<Panel>> panels_;
  std::shared_ptr<windowUI> ui_;
  std::string problem_;
};

View viewOf(const std::string& key) { return sampleViews(kNow).at(key); }



// The parameter tells whether a compositor runs on the test server.
class WindowX11Test : public ::testing::TestWithParam<bool> {};

// Each screen and the bar look like the SVG of their scene, with and without
// a compositor (both show the window over the black root).
TEST_P(WindowX11Test, ScreensLookLikeTheirSVG) {
  harness h(GetParam());
  ASSERT_EQ(h.problem(), "");
  rect first;  // the main window keeps its first place
  // The connected screen comes last because it hides the main window, which the others need
  // visible to compare their places.
  for (const std::string key : {"1-starting", "2-code", "3-consent", "5-ended", "6-problem", "4-connected"}) {
    const View v = viewOf(key);
    h.ui().Show(v);
    const bool bar = v.Screen == "connected";
    const PanelScene scene = bar ? BarScene(v, h.brand(), kNow, {}) : MainScene(v, h.brand(), kNow, {});
    const rect r = h.waitShown(bar ? h.barWin() : h.mainWin(), scene.W, scene.H);
    ASSERT_GT(r.w, 0) << key;
    const Difference d = h.waitLooksLike(r, scene);
    EXPECT_TRUE(harness::good(d)) << key << ": mean " << d.Mean << ", worst " << d.Worst;
    if (bar) {
      EXPECT_EQ(r.y, 4) << "the bar stands at the top edge";
      EXPECT_EQ(r.x, (1280 - r.w) / 2);
      EXPECT_FALSE(h.viewable(h.mainWin())) << "the bar replaces the main window";
    } else {
      // Only the first screen is centred on the 1280 by 800 display, and later ones keep its top
      // left corner. The expected place is therefore worked out from the first size, even for a
      // screen of another height.
      if (first.w == 0) first = r;
      EXPECT_EQ(r.x, (1280 - first.w) / 2) << key;
      EXPECT_EQ(r.y, (800 - first.h) / 2) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compositor, WindowX11Test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "xcompmgr" : "plain"; });

// 144 / 96 is a scale of 1.5, so the 532 by 418 scene becomes a window of 798 by 627 pixels.
TEST(WindowX11, ScaleFollowsXftDPI) {
  harness h(false, 144);
  ASSERT_EQ(h.problem(), "");
  h.ui().Show(viewOf("2-code"));
  const rect r = h.waitShown(h.mainWin(), 798, 627);
  EXPECT_EQ(r.w, 798);
  const View v = viewOf("2-code");
  const Difference d = h.waitLooksLike(r, MainScene(v, h.brand(), kNow, {}));
  EXPECT_TRUE(harness::good(d)) << "mean " << d.Mean << ", worst " << d.Worst;
}

TEST(WindowX11, ClicksBecomeEvents) {
  harness h(false);
  ASSERT_EQ(h.problem(), "");
  const View consent = viewOf("3-consent");
  h.ui().Show(consent);
  const PanelScene scene = MainScene(consent, h.brand(), kNow, {});
  const rect r = h.waitShown(h.mainWin(), scene.W, scene.H);
  ASSERT_GT(r.w, 0);
  // Turns the middle of a hit area into screen coordinates. Scene units can be added to the
  // window's place directly because this harness runs at 96 dpi, where one unit is one pixel. An
  // unknown name gives (-1, -1).
  auto centre = [&](const std::string& name) {
    for (const PanelHit& hit : scene.Hits)
      if (hit.Name == name)
        return std::make_pair(r.x + static_cast<int>(hit.R.X + hit.R.W / 2), r.y + static_cast<int>(hit.R.Y + hit.R.H / 2));
    return std::make_pair(-1, -1);
  };

  // Hovering changes the look: the screen shows the hovered scene.
  const auto [ax, ay] = centre("allow");
  h.moveTo(ax, ay);
  Difference d = h.waitLooksLike(r, MainScene(consent, h.brand(), kNow, {"allow", ""}));
  EXPECT_TRUE(harness::good(d)) << "hover: mean " << d.Mean << ", worst " << d.Worst;

  // Pressed on Allow, released off it: nothing.
  h.button(true);
  h.moveTo(r.x + 100, r.y + 300);
  h.button(false);
  // The first word expected is "deny", so an "allow" wrongly sent by the press that ended off the
  // button would surface here and fail the test. The "_close" area is reported as the plain word
  // "close".
  for (const char* name : {"deny", "allow", "_close"}) {
    const auto [x, y] = centre(name);
    h.click(x, y);
    EXPECT_EQ(h.nextEvent(), std::string(name) == "_close" ? "close" : name);
  }
  EXPECT_TRUE(h.viewable(h.mainWin())) << "close only asks; the window stays";
  h.closeCommand(h.mainWin());
  EXPECT_EQ(h.nextEvent(), "close");
  h.closeCommand(h.barWin());
  EXPECT_EQ(h.nextEvent(std::chrono::milliseconds(300)), "") << "the bar ignores the close command";

  // Dragging the background moves the window, and it stays where dropped.
  const auto [bx, by] = std::make_pair(r.x + 200, r.y + 40);
  h.moveTo(bx, by);
  h.button(true);
  // Two steps show that the window follows the distance from where it was grabbed: it ends 60
  // right and 40 down, not at the sum of both offsets.
  h.moveTo(bx + 30, by + 20);
  h.moveTo(bx + 60, by + 40);
  h.button(false);
  const auto deadline = steady::now() + kWait;
  rect moved = h.placeOf(h.mainWin());
  while ((moved.x != r.x + 60 || moved.y != r.y + 40) && steady::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    moved = h.placeOf(h.mainWin());
  }
  EXPECT_EQ(moved.x, r.x + 60);
  EXPECT_EQ(moved.y, r.y + 40);
  h.ui().Show(viewOf("5-ended"));
  // The window is already visible, so waitShown could return before the new screen has been
  // applied. The pause gives a wrong jump back to the centre time to happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const rect after = h.waitShown(h.mainWin(), 532, MainScene(viewOf("5-ended"), h.brand(), kNow, {}).H);
  EXPECT_EQ(after.x, moved.x) << "a new screen keeps the user's place";

  // End on the bar.
  const View connected = viewOf("4-connected");
  h.ui().Show(connected);
  const PanelScene bar = BarScene(connected, h.brand(), kNow, {});
  const rect br = h.waitShown(h.barWin(), bar.W, bar.H);
  ASSERT_GT(br.w, 0);
  for (const PanelHit& hit : bar.Hits)
    if (hit.Name == "end") h.click(br.x + static_cast<int>(hit.R.X + hit.R.W / 2), br.y + static_cast<int>(hit.R.Y + hit.R.H / 2));
  EXPECT_EQ(h.nextEvent(), "end");
  EXPECT_EQ(h.nextEvent(std::chrono::milliseconds(200)), "") << "one click, one event";
}

}  // namespace
}  // namespace tendra
