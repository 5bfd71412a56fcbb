// The panel window on Xlib: one thread and one display connection per panel,
// a 32-bit ARGB visual, drawing through SceneCanvas and XPutImage.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/canvas.h"
#include "ui/panel.h"

namespace tendra {

namespace {

// Requests from other threads. post() queues them and handle() carries them out on the panel
// thread, in the order in which they were posted.
enum class cmd { show, hide, refresh, topmost, notTopmost, close };

// _NET_WM_STATE client message actions.
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;
constexpr long kSourceApplication = 1;
constexpr int kBytesPerPixel = 4;

// Mwm hints: flags (decorations given), functions, decorations (none), input mode, status.
constexpr long kMotifDecorationsFlag = 2;

// The public calls only queue a command and wake the panel thread; that thread runs loop(), which
// opens the display, makes the Xlib calls and closes everything again. Objects must be owned by a
// shared_ptr, because Close() may need a further owner from weak_from_this().
class x11Panel : public Panel, public std::enable_shared_from_this<x11Panel> {
 public:
  explicit x11Panel(PanelOptions o) : o_(std::move(o)) {}
  ~x11Panel() override { Close(); }

  // Blocks until open() has finished on the new thread and returns its result. After a failed
  // open() the thread has already released its resources, so it is joined here, and closed_ is set
  // so that the destructor's Close() returns at once.
  Error start() {
    // Non-blocking, because loop() also reads it after a poll that merely timed out; a blocking
    // read would then hang the panel.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return NewError("cannot make the panel's wake-up descriptor");
    std::promise<Error> ready;
    auto result = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable { loop(ready); });
    Error err = result.get();
    if (err) {
      thread_.join();
      closed_ = true;
    }
    return err;
  }

  void Show(bool show) override { post(show ? cmd::show : cmd::hide); }
  void Refresh() override { post(cmd::refresh); }
  void SetTopmost(bool on) override { post(on ? cmd::topmost : cmd::notTopmost); }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // The command goes to the end of the queue, so those posted earlier are still handled first.
    post(cmd::close);
    std::unique_lock lock(mu_);
    // done_ is set under mu_ and checked by the predicate, so a thread that ended before this wait
    // began is noticed too.
    const bool ended = doneCv_.wait_for(lock, kPanelCloseWait, [this] { return done_; });
    if (!ended) {
      // A stuck thread keeps the panel alive until it ends by itself.
      keepAlive_ = weak_from_this().lock();
      lock.unlock();
      thread_.detach();
      return;
    }
    lock.unlock();
    // done_ is set in the last steps of loop(), so this join waits only for the thread to return.
    thread_.join();
  }

  unsigned long window() const { return win_; }

 private:
  void post(cmd c) {
    {
      std::lock_guard lock(mu_);
      // Queued before the wake-up is written: loop() reads the descriptor first and takes the
      // queue afterwards. In the reverse order a command could miss its wake-up and lie there
      // until the next timed round.
      queue_.push_back(c);
    }
    // An eventfd takes exactly eight bytes and adds them to a counter. Several posts may thus end
    // in one wake-up, which is enough because loop() takes the whole queue.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void setAtoms(const char* prop, const std::vector<Atom>& values) {
    // Xlib expects format 32 data as an array of C longs, even where a long has 64 bits. Atom is
    // an unsigned long, so the vector can be passed as it is.
    XChangeProperty(dpy_, win_, atom(prop), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
  }

  // A request to the window manager about this window.
  void rootMessage(const char* type, long l0, long l1, long l3) {
    // Zeroed, so that l[2] stays 0: a state message then names no second state.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win_;
    ev.xclient.message_type = atom(type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[3] = l3;
    // Sent to the root window with both substructure masks, which is how the message reaches the
    // window manager that has selected them there.
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  void stateMessage(long action, const char* state) {
    rootMessage("_NET_WM_STATE", action, static_cast<long>(atom(state)), kSourceApplication);
  }

  // A failure returns with the handles made so far left in the members. loop() then calls
  // release(), which skips those that are still null or zero.
  Error open() {
    // A null name makes Xlib use the DISPLAY environment variable.
    dpy_ = XOpenDisplay(o_.Display.empty() ? nullptr : o_.Display.c_str());
    if (dpy_ == nullptr) return NewError("cannot open the X display");
    // Instead of Xlib's end of the process: the application hears of the
    // loss through its handler, and this panel's calls fail from then on.
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void* self) { static_cast<x11Panel*>(self)->lost_ = true; }, this);
    const int screen = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen);
    XVisualInfo vi{};
    if (!XMatchVisualInfo(dpy_, screen, 32, TrueColor, &vi)) return NewError("the X display has no 32-bit visual");
    visual_ = vi.visual;
    // The window's visual may differ from that of the root window. X then demands an own colormap
    // and an explicit border pixel; with the inherited ones creating the window fails with
    // BadMatch.
    cmap_ = XCreateColormap(dpy_, root_, visual_, AllocNone);
    XSetWindowAttributes attrs{};
    attrs.colormap = cmap_;
    attrs.border_pixel = 0;
    attrs.background_pixel = 0;
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                       StructureNotifyMask;
    // The 10 by 10 size is provisional; render() sets position and size with the first picture.
    win_ = XCreateWindow(dpy_, root_, 0, 0, 10, 10, 0, 32, InputOutput, visual_,
                         CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attrs);
    if (win_ == 0) return NewError("cannot create the window");
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);

    XStoreName(dpy_, win_, o_.Title.c_str());
    // XStoreName sets the older WM_NAME property, while this one carries the title as UTF-8 for
    // window managers that read the newer hints. The length is passed explicitly, in bytes.
    XChangeProperty(dpy_, win_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o_.Title.data()), static_cast<int>(o_.Title.size()));
    XClassHint cls{const_cast<char*>("tendra"), const_cast<char*>("Tendra")};
    XSetClassHint(dpy_, win_, &cls);
    const long motif[5] = {kMotifDecorationsFlag, 0, 0, 0, 0};
    XChangeProperty(dpy_, win_, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
    XWMHints hints{};
    hints.flags = InputHint;
    // The bar tells the window manager that it wants no keyboard input, so that a click on it does
    // not take the focus from the window being worked in.
    hints.input = o_.Bar ? False : True;
    XSetWMHints(dpy_, win_, &hints);
    deleteWindow_ = atom("WM_DELETE_WINDOW");
    XSetWMProtocols(dpy_, win_, &deleteWindow_, 1);
    if (o_.Bar) {
      setAtoms("_NET_WM_WINDOW_TYPE", {atom("_NET_WM_WINDOW_TYPE_UTILITY")});
      // Written as a property because the window is not mapped yet. For a mapped window the state
      // has to be requested from the window manager, as stateMessage() does.
      setAtoms("_NET_WM_STATE", {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom("_NET_WM_STATE_SKIP_PAGER"), atom("_NET_WM_STATE_STICKY")});
      const long zero = 0;  // mapped without taking the focus
      XChangeProperty(dpy_, win_, atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&zero), 1);
    } else {
      setAtoms("_NET_WM_WINDOW_TYPE", {atom("_NET_WM_WINDOW_TYPE_NORMAL")});
    }
    // DPI changes come as a new resource database, display changes from RandR.
    XSelectInput(dpy_, root_, PropertyChangeMask);
    int errBase = 0;
    // Keeps the number of the extension's first event, which the server assigns at run time; -1
    // tells event() that there is no RandR.
    if (XRRQueryExtension(dpy_, &randrEvent_, &errBase)) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
    else randrEvent_ = -1;
    hand_ = XCreateFontCursor(dpy_, XC_hand2);
    canvas_ = std::make_unique<SceneCanvas>(o_.Images);
    XFlush(dpy_);
    return {};
  }

  double dpi() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    double result = kDefaultDPI;
    // Reads the property afresh on each call, since XResourceManagerString would return the copy
    // made when the connection was opened. The length counts 32-bit units, so up to 262144 bytes
    // are fetched. Without the property the default DPI stands.
    if (XGetWindowProperty(dpy_, root_, XA_RESOURCE_MANAGER, 0, 1 << 16, False, XA_STRING, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr) {
      result = xftDPI(std::string_view(reinterpret_cast<const char*>(data), n));
    }
    if (data != nullptr) XFree(data);
    return result;
  }

  panelArea workArea() {
    XWindowAttributes ra{};
    XGetWindowAttributes(dpy_, root_, &ra);
    // The whole root window is the fallback when no monitor is listed.
    panelArea area{0, 0, ra.width, ra.height};
    int n = 0;
    if (XRRMonitorInfo* mons = XRRGetMonitors(dpy_, root_, True, &n); mons != nullptr) {
      // The first monitor is taken provisionally and replaced by the primary one if that comes
      // later in the list.
      for (int i = 0; i < n; ++i)
        if (mons[i].primary || i == 0) {
          area = {mons[i].x, mons[i].y, mons[i].width, mons[i].height};
          if (mons[i].primary) break;
        }
      XRRFreeMonitors(mons);
    }
    // A window manager's work area leaves out panels and docks.
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The property holds x, y, width and height for each desktop; the four values read here are
    // those of the first.
    if (XGetWindowProperty(dpy_, root_, atom("_NET_WORKAREA"), 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && count >= 4 && format == 32) {
      // Format 32 data arrives as C longs, whatever their size on this machine.
      const long* v = reinterpret_cast<const long*>(data);
      const int x0 = std::max(area.X, static_cast<int>(v[0])), y0 = std::max(area.Y, static_cast<int>(v[1]));
      const int x1 = std::min(area.X + area.W, static_cast<int>(v[0] + v[2]));
      const int y1 = std::min(area.Y + area.H, static_cast<int>(v[1] + v[3]));
      // Keeps the overlap of monitor and work area. A monitor of 1920 by 1080 at 0,0 and a work
      // area 0,27,1920,1053 give y0 = 27, y1 = 1080 and a height of 1053. If the two do not
      // overlap, the whole monitor stays in use.
      if (x1 > x0 && y1 > y0) area = {x0, y0, x1 - x0, y1 - y0};
    }
    if (data != nullptr) XFree(data);
    return area;
  }

  // Calls the scene function and draws; false leaves the last picture.
  bool build() {
    // Read for each picture, so a changed DPI takes effect with the next one.
    scale_ = scaleForDPI(dpi());
    scene_ = o_.Scene ? o_.Scene(mouse_.state()) : PanelScene{};
    // Rounded up so that a fraction of a pixel is not cut off: 481 units at scale 1.25 are 601.25,
    // hence 602 pixels. A panel without a scene function has size 0 and stops at the next check.
    const int w = static_cast<int>(std::ceil(scene_.W * scale_)), h = static_cast<int>(std::ceil(scene_.H * scale_));
    if (w <= 0 || h <= 0) return false;
    animating_ = scene_.Animate;
    if (w != pxW_ || h != pxH_) {
      if (image_ != nullptr) {
        image_->data = nullptr;  // the buffer is ours
        XDestroyImage(image_);
        image_ = nullptr;
      }
      // image_ points into this buffer, which may move when it is resized. That is why the old
      // image is destroyed first and a new one made afterwards.
      pixels_.assign(static_cast<size_t>(w) * h, 0);
      image_ = XCreateImage(dpy_, visual_, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels_.data()), w, h, 32,
                            w * kBytesPerPixel);
      if (image_ == nullptr) return false;
      pxW_ = w;
      pxH_ = h;
      // Makes render() send new size hints and resize the window before it puts the picture.
      sized_ = false;
    }
    canvas_->Draw(scene_, scale_, reinterpret_cast<uint8_t*>(pixels_.data()), w, h, w * kBytesPerPixel);
    setInputShape();
    return true;
  }

  // Pointer input passes through where no hit lies (the shadow margin).
  void setInputShape() {
    std::vector<XRectangle> rects;
    for (const PanelHit& hit : scene_.Hits) {
      // Scales from logical units to pixels. At 1.25 an X of 26 is 32.5 and becomes 32, and a
      // width of 45 is 56.25 and becomes 57.
      rects.push_back({static_cast<short>(std::floor(hit.R.X * scale_)), static_cast<short>(std::floor(hit.R.Y * scale_)),
                       static_cast<unsigned short>(std::ceil(hit.R.W * scale_)),
                       static_cast<unsigned short>(std::ceil(hit.R.H * scale_))});
    }
    // ShapeSet replaces the former shape, so the input area follows the hits of the current scene;
    // without hits the window takes no pointer input. Unsorted is needed because the rectangles
    // overlap, as buttons lie on the drag area.
    XShapeCombineRectangles(dpy_, win_, ShapeInput, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            Unsorted);
  }

  void render() {
    // A hidden panel does not even call the scene function.
    if (!shown_ || !build()) return;
    // A position is chosen for the first picture and after a change of DPI or screens; otherwise
    // the panel stays where the user dragged it.
    if (!placed_) {
      std::tie(x_, y_) = placePanel(workArea(), pxW_, pxH_, scale_, o_.Bar);
      placed_ = true;
      sized_ = false;
    }
    if (!sized_) {
      // A taller screen must not reach below the work area.
      std::tie(x_, y_) = keepInside(workArea(), x_, y_, pxW_, pxH_);
      // Equal minimum and maximum sizes tell the window manager that the user cannot resize the
      // window.
      XSizeHints sh{};
      sh.flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
      sh.x = x_;
      sh.y = y_;
      sh.width = sh.min_width = sh.max_width = pxW_;
      sh.height = sh.min_height = sh.max_height = pxH_;
      XSetWMNormalHints(dpy_, win_, &sh);
      XMoveResizeWindow(dpy_, win_, x_, y_, static_cast<unsigned>(pxW_), static_cast<unsigned>(pxH_));
      sized_ = true;
    }
    XPutImage(dpy_, win_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(pxW_), static_cast<unsigned>(pxH_));
    XFlush(dpy_);
  }

  void activate() { rootMessage("_NET_ACTIVE_WINDOW", kSourceApplication, CurrentTime, 0); }

  void handle(cmd c) {
    switch (c) {
      case cmd::show:
        // Must come before render(), which does nothing while shown_ is false.
        shown_ = true;
        render();
        // Mapped after render(), so the window appears with its hints, place and size already set.
        // The Expose event that follows paints it from image_.
        XMapRaised(dpy_, win_);
        if (!o_.Bar) activate();
        break;
      case cmd::hide:
        shown_ = false;
        // Besides unmapping, this notifies the window manager, so that an iconified window goes
        // away as well.
        XWithdrawWindow(dpy_, win_, DefaultScreen(dpy_));
        break;
      case cmd::refresh:
        render();
        break;
      case cmd::topmost:
        XMapRaised(dpy_, win_);  // restores an iconified window
        stateMessage(kStateAdd, "_NET_WM_STATE_ABOVE");
        stateMessage(kStateAdd, "_NET_WM_STATE_DEMANDS_ATTENTION");
        break;
      case cmd::notTopmost:
        stateMessage(kStateRemove, "_NET_WM_STATE_ABOVE");
        break;
      case cmd::close:
        // Ends the loop only after the batch already taken from the queue has been handled.
        running_ = false;
        break;
    }
    XFlush(dpy_);
  }

  // OnClick and OnClose run on threads of their own, so that they may block
  // or call back into the panel.
  void dispatch(const std::string& name) {
    // The two names with an underscore belong to the window itself; other names go to the
    // application's OnClick.
    if (name == "_min") {
      XIconifyWindow(dpy_, win_, DefaultScreen(dpy_));
    } else if (name == "_close") {
      if (o_.OnClose) std::thread(o_.OnClose).detach();
    } else if (o_.OnClick) {
      // std::thread copies the name, so the callback does not depend on the caller's string, which
      // may be gone by then.
      std::thread(o_.OnClick, name).detach();
    }
  }

  void apply(const mouseAction& a) {
    if (a.redraw) render();
    if (!a.click.empty()) dispatch(a.click);
  }

  void updateCursor() {
    if (mouse_.state().Hover.empty()) XUndefineCursor(dpy_, win_);
    else XDefineCursor(dpy_, win_, hand_);
  }

  void event(XEvent& ev) {
    switch (ev.type) {
      case Expose:
        // A count above 0 announces further Expose events. Only the last one is answered, with the
        // whole picture, without building the scene again.
        if (ev.xexpose.count == 0 && shown_ && image_ != nullptr)
          XPutImage(dpy_, win_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(pxW_), static_cast<unsigned>(pxH_));
        break;
      case ConfigureNotify: {
        // Window managers report frame-relative positions; ask for the root one.
        Window child = 0;
        int rx = 0, ry = 0;
        // Skipped during a drag: such an event may report an older position than the one
        // MotionNotify has already stored, and the panel would jump back.
        if (!dragging_ && XTranslateCoordinates(dpy_, win_, root_, 0, 0, &rx, &ry, &child)) {
          x_ = rx;
          y_ = ry;
        }
        break;
      }
      case ButtonPress:
        if (ev.xbutton.button != Button1) break;
        // Pixels are divided by the scale because hits are kept in logical units. scene_ is the
        // scene last built, the one the user sees.
        if (auto a = mouse_.down(scene_, ev.xbutton.x / scale_, ev.xbutton.y / scale_); a.drag) {
          dragging_ = true;
          // Root coordinates, since window-relative ones would change with each move of the window
          // itself.
          dragRoot_ = {ev.xbutton.x_root, ev.xbutton.y_root};
          dragFrom_ = {x_, y_};
        } else {
          apply(a);
        }
        break;
      case ButtonRelease:
        if (ev.xbutton.button != Button1) break;
        if (dragging_) {
          dragging_ = false;
          // The release that ends a drag does not reach mouse_, so it cannot count as a click.
          break;
        }
        apply(mouse_.up(scene_, ev.xbutton.x / scale_, ev.xbutton.y / scale_));
        break;
      case MotionNotify:
        if (dragging_) {
          // Computed from the start of the drag, so errors do not add up: window at 300, pressed
          // at 500, pointer now at 520 gives 300 + 520 - 500 = 320.
          x_ = dragFrom_.first + ev.xmotion.x_root - dragRoot_.first;
          y_ = dragFrom_.second + ev.xmotion.y_root - dragRoot_.second;
          XMoveWindow(dpy_, win_, x_, y_);
          break;
        }
        apply(mouse_.move(scene_, ev.xmotion.x / scale_, ev.xmotion.y / scale_));
        updateCursor();
        break;
      case LeaveNotify:
        // Other modes come from a pointer grab that begins or ends, not from the pointer leaving.
        if (ev.xcrossing.mode != NotifyNormal) break;
        apply(mouse_.leave());
        updateCursor();
        break;
      case ClientMessage:
        // The window is not closed here; OnClose lets the application decide. The bar ignores the
        // request.
        if (static_cast<Atom>(ev.xclient.data.l[0]) == deleteWindow_ && !o_.Bar && o_.OnClose)
          std::thread(o_.OnClose).detach();
        break;
      case PropertyNotify:
        if (ev.xproperty.window == root_ && ev.xproperty.atom == XA_RESOURCE_MANAGER) {
          placed_ = false;
          render();
        }
        break;
      default:
        // The event number is known only at run time, so it cannot be a case label.
        if (randrEvent_ >= 0 && ev.type == randrEvent_ + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&ev);
          placed_ = false;
          render();
        }
    }
  }

  void loop(std::promise<Error>& ready) {
    if (Error err = open()) {
      // Before the promise is fulfilled, so that everything is released when start() learns of the
      // error.
      release();
      ready.set_value(err);
      return;
    }
    // Lets start() return. Members set by open(), such as win_, are visible to the thread that
    // waited for this result.
    ready.set_value(Error());
    auto nextRedraw = Clock::now() + kRedrawIdle;
    auto nextRaise = Clock::now() + kBarRaiseEvery;
    while (running_) {
      while (running_ && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        event(ev);
      }
      std::deque<cmd> cmds;
      {
        std::lock_guard lock(mu_);
        // Taking the whole queue keeps the lock short: a slow drawing in handle() does not block
        // post().
        cmds.swap(queue_);
      }
      for (cmd c : cmds) handle(c);
      if (!running_) break;
      auto now = Clock::now();
      // On a lost display nothing is drawn or raised, but the clocks go on,
      // so that the loop still sleeps between its rounds.
      if (now >= nextRedraw) {
        if (!lost_) render();
        // Counted from now instead of from the missed deadline, so late rounds do not pile up.
        nextRedraw = now + (animating_ ? kRedrawAnimating : kRedrawIdle);
      }
      if (o_.Bar && shown_ && now >= nextRaise) {
        if (!lost_) {
          XRaiseWindow(dpy_, win_);
          XFlush(dpy_);
        }
        nextRaise = now + kBarRaiseEvery;
      }
      // Sleeps until the nearer deadline; the main window has only the redraw one.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(nextRedraw, o_.Bar ? nextRaise : nextRedraw) - Clock::now());
      // A lost connection is always readable: only the wake-up is waited on then.
      pollfd fds[2] = {{lost_ ? -1 : ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
      // XPending sends the buffered requests and finds events Xlib has already read, for which the
      // descriptor would no longer become readable. A deadline already past is raised to 0,
      // because a negative timeout would make poll wait without end.
      if (XPending(dpy_) == 0) poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
      uint64_t drained = 0;
      // Resets the counter; otherwise the next poll would return at once.
      [[maybe_unused]] ssize_t n = read(wake_, &drained, sizeof drained);
    }
    release();
    std::shared_ptr<x11Panel> keep;  // released last, after every use of this
    {
      std::lock_guard lock(mu_);
      done_ = true;
      // Moved out of the member, as the panel would otherwise own itself for ever. If this is the
      // last owner, the destructor runs here after mu_ is unlocked, and its Close() returns at
      // once because closed_ is set.
      keep = std::move(keepAlive_);
      doneCv_.notify_all();
    }
  }

  // Runs on the panel thread, both after a failed open() and at the end of loop(). The connection
  // is closed last because the other handles are freed through it.
  void release() {
    canvas_.reset();
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (dpy_ != nullptr) {
      if (hand_ != 0) XFreeCursor(dpy_, hand_);
      if (gc_ != nullptr) XFreeGC(dpy_, gc_);
      if (win_ != 0) XDestroyWindow(dpy_, win_);
      if (cmap_ != 0) XFreeColormap(dpy_, cmap_);
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
    }
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
  }

  using Clock = std::chrono::steady_clock;

  const PanelOptions o_;
  std::thread thread_;
  int wake_ = -1;
  std::mutex mu_;  // guards queue_, closed_, done_ and keepAlive_
  std::condition_variable doneCv_;
  std::deque<cmd> queue_;
  bool closed_ = false;
  bool done_ = false;
  std::shared_ptr<x11Panel> keepAlive_;  // set when Close gave up waiting

  // The panel thread's own; win_ is set before start() returns.
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};  // the connection broke
  Window root_ = 0;
  Window win_ = 0;
  Visual* visual_ = nullptr;
  Colormap cmap_ = 0;
  GC gc_ = nullptr;
  Cursor hand_ = 0;
  Atom deleteWindow_ = 0;
  int randrEvent_ = -1;
  std::unique_ptr<SceneCanvas> canvas_;
  std::vector<uint32_t> pixels_;
  XImage* image_ = nullptr;
  int pxW_ = 0, pxH_ = 0;
  double scale_ = 1;
  PanelScene scene_;
  panelMouse mouse_;
  int x_ = 0, y_ = 0;
  // False makes render() choose a new position.
  bool placed_ = false;
  bool sized_ = false;
  bool shown_ = false;
  bool animating_ = false;
  bool running_ = true;
  bool dragging_ = false;
  // Pointer and window position at the start of a drag, both in root coordinates.
  std::pair<int, int> dragRoot_, dragFrom_;
};

}  // namespace

// Xlib's default handler ends the process on any protocol error; a window
// that the server already forgot is no reason to end the program.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

Result<std::shared_ptr<Panel>> OpenPanel(PanelOptions opts) {
  static std::once_flag handler;
  // The error handler applies to the whole process, so it is installed once, before the first
  // panel opens its display.
  std::call_once(handler, [] { XSetErrorHandler(ignoreXError); });
  auto p = std::make_shared<x11Panel>(std::move(opts));
  if (Error err = p->start()) return err;
  return std::shared_ptr<Panel>(p);
}

unsigned long PanelWindow(const Panel& p) {
  // Gives 0 for a null result of the cast, that is, for a panel of another class.
  const auto* x = dynamic_cast<const x11Panel*>(&p);
  return x == nullptr ? 0 : x->window();
}

}  // namespace tendra
