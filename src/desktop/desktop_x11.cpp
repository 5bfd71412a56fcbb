#include "desktop/desktop_x11.h"

#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib-xcb.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/clipboard_cursor.h"
#include "desktop/session_facts.h"

namespace tendra {

namespace {

// A remapped spare keycode keeps its character this long, so the receiving
// client has read the new map before it is taken back. A client reads the
// map when it handles the key, which on a busy machine can be well after
// the key was sent. The 19 or so spare keycodes of a usual keymap hold two
// characters each, so a text of up to some 38 characters off the keyboard
// waits for nothing, and one of more still types some 75 characters a
// second; characters that the keyboard has keys for need no spare keycode.
constexpr std::chrono::milliseconds kSpareKeyHold{500};
constexpr const char* kScreensaverDesktop = "screensaver";
constexpr const char* kDefaultDesktop = "default";

// Xlib's default handler ends the process on any protocol error; a stale
// window or a vanished monitor must cost one failed call instead.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreXError);
  });
}

std::function<void()>& displayLostHook() {
  static std::function<void()> hook;
  return hook;
}

// Replaces Xlib's handler, which prints and ends the process: the hook is
// told once, and calls on the lost display fail from then on.
int displayLost(Display*) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true) && displayLostHook()) displayLostHook()();
  return 0;
}

// Marks a display as lost instead of ending the process (Xlib's default).
void markLost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// How the screen's pixels are laid out in an image of it.
struct pixelFormat {
  int bitsPerPixel = 0;
  bool msbFirst = false;
  bool trueColour = false;
  unsigned long masks[3] = {};  // red, green, blue
};

pixelFormat screenFormat(Display* dpy) {
  pixelFormat f;
  const int scr = DefaultScreen(dpy);
  Visual* v = DefaultVisual(dpy, scr);
  f.trueColour = v->c_class == TrueColor;
  f.masks[0] = v->red_mask;
  f.masks[1] = v->green_mask;
  f.masks[2] = v->blue_mask;
  f.msbFirst = ImageByteOrder(dpy) == MSBFirst;
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &n);
  for (int i = 0; i < n; i++) {
    if (formats[i].depth == DefaultDepth(dpy, scr)) f.bitsPerPixel = formats[i].bits_per_pixel;
  }
  if (formats) XFree(formats);
  return f;
}

// The layout that both capturers read fastest, and the shared-memory one alone.
bool isBGRX(const pixelFormat& f) {
  return f.trueColour && f.bitsPerPixel == 32 && !f.msbFirst && f.masks[0] == 0xFF0000 && f.masks[1] == 0xFF00 &&
         f.masks[2] == 0xFF;
}

bool bgrxVisual(Display* dpy) { return isBGRX(screenFormat(dpy)); }

// Any true-colour layout of 16, 24 or 32 bits a pixel to RGBA, one pixel at
// a time: the plain capturer's way for screens that are not BGRX.
void pixelsToRGBA(const pixelFormat& f, const uint8_t* src, size_t stride, int w, int h, uint8_t* dst,
                  size_t dstStride) {
  const int bytes = f.bitsPerPixel / 8;
  int shift[3], bits[3];
  for (int c = 0; c < 3; c++) {
    unsigned long m = f.masks[c];
    shift[c] = m ? __builtin_ctzl(m) : 0;
    bits[c] = __builtin_popcountl(m);
  }
  for (int y = 0; y < h; y++) {
    const uint8_t* in = src + static_cast<size_t>(y) * stride;
    uint8_t* out = dst + static_cast<size_t>(y) * dstStride;
    for (int x = 0; x < w; x++, in += bytes, out += 4) {
      uint32_t px = 0;
      for (int b = 0; b < bytes; b++) px |= uint32_t(in[f.msbFirst ? bytes - 1 - b : b]) << (8 * b);
      for (int c = 0; c < 3; c++) {
        uint32_t v = (px & f.masks[c]) >> shift[c];
        uint32_t max = bits[c] ? (1u << bits[c]) - 1 : 1;
        out[c] = static_cast<uint8_t>((v * 255 + max / 2) / max);
      }
      out[3] = 255;
    }
  }
}

// A large band of rows is grabbed in strips of at least this many rows, at
// most this many strips; bands closer than this many rows go as one.
constexpr int kStripRows = 128;
constexpr int kMaxStrips = 8;

// Shared-memory grabs, skipped while damage tracking reports no change.
// damaged tells whether the server reported new damage since it was last
// asked: without, not even the damaged region is fetched.
class shmCapturer : public Capturer {
 public:
  shmCapturer(Display* dpy, Monitor m, std::function<bool()> damaged, const std::atomic<bool>* lost)
      : dpy_(dpy), mon_(std::move(m)), damaged_(std::move(damaged)), lost_(lost) {}
  ~shmCapturer() override { Close(); }

  Error open() {
    if (!XShmQueryExtension(dpy_)) return NewError("no MIT-SHM on this display");
    int evBase = 0, errBase = 0;
    if (!XDamageQueryExtension(dpy_, &evBase, &errBase)) return NewError("no DAMAGE on this display");
    if (!bgrxVisual(dpy_)) return NewError("the screen's pixels are not 32-bit BGRX");
    stride_ = mon_.W * 4;
    size_ = static_cast<size_t>(stride_) * static_cast<size_t>(mon_.H);
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    seg_ = xcb_generate_id(c);
    if (!attachByDescriptor(c)) {
      if (Error err = attachByID(c)) return err;
    }
    damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(dpy_, nullptr, 0);
    return {};
  }

  void Close() override {
    // A request on a lost connection would wait for ever.
    const bool lost = lost_->load();
    if (damage_ && !lost) XDamageDestroy(dpy_, damage_);
    if (region_ && !lost) XFixesDestroyRegion(dpy_, region_);
    damage_ = 0;
    region_ = 0;
    if (attached_ && !lost) xcb_shm_detach(XGetXCBConnection(dpy_), seg_);
    attached_ = false;
    if (data_ != nullptr) {
      if (mapped_) {
        ::munmap(data_, size_);
      } else {
        ::shmdt(data_);
      }
    }
    data_ = nullptr;
    grabbed_ = false;
  }

  Result<std::optional<RGBAView>> Grab(const Monitor& m) override {
    if (!SameMonitor(m, mon_)) return NewError("monitor changed");
    if (data_ == nullptr) return NewError("capturer closed");
    if (grabbed_ && damaged_ && !damaged_()) return std::optional<RGBAView>();
    // Which rows changed since the last grab, clipped to this monitor.
    std::vector<std::pair<int, int>> bands;
    XDamageSubtract(dpy_, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy_, region_, &n);
    for (int i = 0; i < n; i++) {
      const XRectangle& r = rects[i];
      if (r.x >= mon_.X + mon_.W || r.x + r.width <= mon_.X) continue;
      int y0 = std::max(0, r.y - mon_.Y), y1 = std::min(mon_.H, r.y + r.height - mon_.Y);
      if (y0 < y1) bands.emplace_back(y0, y1);
    }
    if (rects) XFree(rects);
    const bool whole = !grabbed_;
    if (!whole && bands.empty()) return std::optional<RGBAView>();
    // The rows that changed: every row, or the bands merged.
    std::vector<std::pair<int, int>> rows;
    if (whole) {
      rows.emplace_back(0, mon_.H);
    } else {
      std::sort(bands.begin(), bands.end());
      for (const auto& b : bands) {
        if (!rows.empty() && b.first <= rows.back().second) {
          rows.back().second = std::max(rows.back().second, b.second);
        } else {
          rows.push_back(b);
        }
      }
    }
    if (!grabInStrips(rows)) {
      grabbed_ = false;  // the segment may hold part of a grab: the next one takes everything
      return NewError("shared-memory get image failed");
    }
    if (whole) {
      stamps_.Reset(mon_.H);
    } else {
      for (const auto& [from, to] : rows) stamps_.Mark(from, to);
    }
    grabbed_ = true;
    RGBAView pic{data_, stride_, Rect{0, 0, mon_.W, mon_.H}};
    pic.Stamps = stamps_.Data();
    return std::optional<RGBAView>(pic);
  }

  std::string Name() const override { return kCaptureFast; }

 private:
  // Grabs the rows (sorted bands apart from each other) into the same rows
  // of the segment, where they are turned into RGBA in place: the segment is
  // the picture, and rows outside the bands stay as they are. Bands close
  // together go as one; a large band goes in strips. Every request is sent
  // before the first reply is awaited, so the server copies the next strip
  // while this thread turns the one before.
  bool grabInStrips(const std::vector<std::pair<int, int>>& rows) {
    std::vector<std::pair<int, int>> spans;
    for (const auto& [from, to] : rows) {
      if (!spans.empty() && from - spans.back().second < kStripRows) {
        spans.back().second = to;  // a short gap costs less than another request
        continue;
      }
      spans.emplace_back(from, to);
    }
    std::vector<std::pair<int, int>> strips;
    for (const auto& [from, to] : spans) {
      const int n = std::clamp((to - from) / kStripRows, 1, kMaxStrips);
      for (int i = 0; i < n; i++) strips.emplace_back(from + (to - from) * i / n, from + (to - from) * (i + 1) / n);
    }
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    for (const auto& [y0, y1] : strips) {
      cookies.push_back(xcb_shm_get_image(
          c, static_cast<xcb_drawable_t>(DefaultRootWindow(dpy_)), static_cast<int16_t>(mon_.X),
          static_cast<int16_t>(mon_.Y + y0), static_cast<uint16_t>(mon_.W), static_cast<uint16_t>(y1 - y0), ~0u,
          XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, static_cast<uint32_t>(y0 * stride_)));
    }
    xcb_flush(c);
    bool ok = true;
    for (size_t i = 0; i < strips.size(); i++) {
      xcb_generic_error_t* err = nullptr;
      xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(c, cookies[i], &err);
      std::free(err);
      if (!r) ok = false;  // the other replies are still collected
      std::free(r);
      if (!ok) continue;
      uint8_t* first = data_ + static_cast<ptrdiff_t>(strips[i].first) * stride_;
      BGRXToRGBA(first, stride_, mon_.W, strips[i].second - strips[i].first, first, stride_);
    }
    return ok;
  }

  // Hands the server a memory file (MIT-SHM 1.2). The server then writes
  // into this very memory, even from another IPC namespace, where a System V
  // id would name nothing or someone else's segment.
  bool attachByDescriptor(xcb_connection_t* c) {
    xcb_shm_query_version_reply_t* v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
    const bool fds = v != nullptr && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
    std::free(v);
    if (!fds) return false;
    int fd = ::memfd_create("tendra-screen", MFD_CLOEXEC);
    if (fd < 0) return false;
    void* p = ::ftruncate(fd, static_cast<off_t>(size_)) == 0
                  ? ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (p == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    // XCB closes the descriptor once the request is sent.
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg_, fd, 0));
    if (err != nullptr) {
      std::free(err);
      ::munmap(p, size_);
      return false;
    }
    data_ = static_cast<uint8_t*>(p);
    mapped_ = attached_ = true;
    return true;
  }

  // Servers before MIT-SHM 1.2 attach a System V segment by its id.
  Error attachByID(xcb_connection_t* c) {
    // Owner-only: other users must not read the screen through the segment.
    const int id = ::shmget(IPC_PRIVATE, size_, IPC_CREAT | 0600);
    if (id < 0) return NewError("shmget failed");
    void* p = ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return NewError("shmat failed");
    }
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_shm_attach_checked(c, seg_, static_cast<uint32_t>(id), 0));
    ::shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    if (err != nullptr) {
      std::free(err);
      ::shmdt(p);
      return NewError("the server could not attach the shared memory");
    }
    data_ = static_cast<uint8_t*>(p);
    attached_ = true;
    return {};
  }

  Display* dpy_;
  Monitor mon_;
  std::function<bool()> damaged_;
  const std::atomic<bool>* lost_;  // the platform's: the connection broke
  // The segment the server writes the screen into: the picture itself.
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int stride_ = 0;
  xcb_shm_seg_t seg_ = 0;
  bool mapped_ = false;  // a memory file (else a System V segment)
  bool attached_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  RowStamps stamps_;
  bool grabbed_ = false;  // the segment holds the whole monitor in RGBA
};

// A plain image request per grab; works wherever the screen is 32-bit BGRX.
class xcbCapturer : public Capturer {
 public:
  explicit xcbCapturer(Display* dpy) : dpy_(dpy) {}
  void Close() override {}
  Result<std::optional<RGBAView>> Grab(const Monitor& m) override {
    if (m.W <= 0 || m.H <= 0) return NewError("bad monitor size");
    const pixelFormat f = screenFormat(dpy_);
    const bool bgrx = isBGRX(f);
    if (!bgrx && (!f.trueColour || (f.bitsPerPixel != 16 && f.bitsPerPixel != 24 && f.bitsPerPixel != 32))) {
      return Errorf("the screen's pixels ({} bits, not true colour) cannot be read", f.bitsPerPixel);
    }
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    xcb_get_image_cookie_t ck =
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(DefaultRootWindow(dpy_)),
                      static_cast<int16_t>(m.X), static_cast<int16_t>(m.Y), static_cast<uint16_t>(m.W),
                      static_cast<uint16_t>(m.H), ~0u);
    xcb_generic_error_t* err = nullptr;
    xcb_get_image_reply_t* r = xcb_get_image_reply(c, ck, &err);
    if (!r) {
      int code = err ? err->error_code : 0;
      std::free(err);
      return Errorf("get image: X error {}", code);
    }
    const uint8_t* data = xcb_get_image_data(r);
    int len = xcb_get_image_data_length(r);
    const int bytesPerPixel = bgrx ? 4 : f.bitsPerPixel / 8;
    if (len < m.W * m.H * bytesPerPixel) {
      std::free(r);
      return Errorf("get image: {} bytes for {}x{}", len, m.W, m.H);
    }
    if (pic_.Width() != m.W || pic_.Height() != m.H) pic_ = RGBAImage(m.W, m.H);
    if (bgrx) {
      BGRXToRGBA(data, len / m.H, m.W, m.H, pic_.Data(), pic_.Stride());
    } else {
      pixelsToRGBA(f, data, size_t(len / m.H), m.W, m.H, pic_.Data(), pic_.Stride());
    }
    stamps_.Reset(m.H);
    std::free(r);
    RGBAView pic = pic_.View();
    pic.Stamps = stamps_.Data();
    return std::optional<RGBAView>(pic);
  }
  std::string Name() const override { return kCapturePlain; }

 private:
  Display* dpy_;
  RGBAImage pic_;
  RowStamps stamps_;
};

uint64_t cursorHash(int w, int h, const unsigned long* px) {
  uLong crc = crc32(0L, Z_NULL, 0);
  uint32_t dims[2] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  crc = crc32(crc, reinterpret_cast<const Bytef*>(dims), sizeof dims);
  for (int i = 0; i < w * h; i++) {
    uint32_t p = static_cast<uint32_t>(px[i]);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(&p), sizeof p);
  }
  return crc;
}

class x11Platform : public DesktopPlatform {
 public:
  explicit x11Platform(std::string display) : name_(std::move(display)) {}
  ~x11Platform() override {
    clip_.reset();
    if (!dpy_ || lost_) return;  // nothing to restore, and a request would wait for ever
    restoreSpareKeys(true);  // the keyboard map goes back to how we found it
    releaseHeld();
    if (xtestRepeated_) {
      XkbChangeEnabledControls(dpy_, xtestKeyboard_, XkbRepeatKeysMask, XkbRepeatKeysMask);
      XSync(dpy_, False);
    }
    XCloseDisplay(dpy_);
  }

  Result<std::string> InputDesktop() override {
    if (!dpy_) {
      if (Error err = open()) return err;
    }
    drain();
    XScreenSaverInfo* info = saver_ ? XScreenSaverAllocInfo() : nullptr;
    bool on = false;
    if (info) {
      if (XScreenSaverQueryInfo(dpy_, DefaultRootWindow(dpy_), info)) on = info->state == ScreenSaverOn;
      XFree(info);
    }
    return std::string(on ? kScreensaverDesktop : kDefaultDesktop);
  }

  bool LayoutChanged() override {
    drain();
    bool c = layoutChanged_;
    layoutChanged_ = false;
    return c;
  }

  std::vector<Monitor> Monitors() override {
    std::vector<Monitor> out;
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n);
    for (int i = 0; i < n; i++) {
      Monitor m;
      char* name = mons[i].name ? XGetAtomName(dpy_, mons[i].name) : nullptr;
      if (name) {
        m.Name = name;
        XFree(name);
      }
      m.X = mons[i].x;
      m.Y = mons[i].y;
      m.W = mons[i].width;
      m.H = mons[i].height;
      m.Primary = mons[i].primary != 0;
      out.push_back(std::move(m));
    }
    if (mons) XRRFreeMonitors(mons);
    // One monitor is the primary one; where the server names none, it is
    // the one at the origin of the screen, else the first.
    if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.Primary; })) {
      auto origin = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.X == 0 && m.Y == 0; });
      (origin != out.end() ? *origin : out.front()).Primary = true;
    }
    if (out.empty()) {
      // A server without RandR monitors still has its one screen, at the
      // size it has now: Xlib's DisplayWidth keeps the size it had when we
      // connected.
      Window root = 0;
      int x = 0, y = 0;
      unsigned w = 0, h = 0, border = 0, depth = 0;
      XGetGeometry(dpy_, DefaultRootWindow(dpy_), &root, &x, &y, &w, &h, &border, &depth);
      out.push_back(Monitor{0, "screen", static_cast<int>(w), static_cast<int>(h), 0, 0, true});
    }
    return out;
  }

  Result<std::unique_ptr<Capturer>> NewFastCapturer(const Monitor& m) override {
    // The damage object reports only its first change after each look
    // (XDamageReportNonEmpty), so a notification not yet seen is new damage.
    damaged_ = true;
    auto c = std::make_unique<shmCapturer>(dpy_, m, [this] {
      drain();
      return std::exchange(damaged_, false);
    }, &lost_);
    if (Error err = c->open()) return err;
    return std::unique_ptr<Capturer>(std::move(c));
  }

  std::unique_ptr<Capturer> NewPlainCapturer() override { return std::make_unique<xcbCapturer>(dpy_); }

  ClipboardState Clipboard() override { return clip_ ? clip_->State() : ClipboardState{}; }
  std::optional<std::string> ReadClipboard() override { return clip_ ? clip_->Read() : std::nullopt; }
  Error WriteClipboard(const std::string& text) override {
    if (!clip_) return NewError("clipboard is busy");
    return clip_->Write(text);
  }

  std::optional<std::string> CursorName() override {
    restoreSpareKeys(false);
    drain();
    if (!cursorDirty_) return std::nullopt;
    cursorDirty_ = false;
    XFixesCursorImage* img = XFixesGetCursorImage(dpy_);
    if (!img) return std::nullopt;
    std::string name = cursorName(img);
    XFree(img);
    return name;
  }

  void Key(int keycode, bool down) override {
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
    XFlush(dpy_);
    noteHeld(heldKeys_, keycode, down);
  }
  void Button(int button, bool down) override {
    XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
    XFlush(dpy_);
    noteHeld(heldButtons_, button, down);
  }
  void MoveTo(int x, int y) override {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
    XFlush(dpy_);
  }
  void Char(char32_t ch) override;
  void Prepare(std::u32string_view chars) override;

  // A lost connection is always readable: the worker then polls instead.
  int EventFD() override { return dpy_ && !lost_ ? ConnectionNumber(dpy_) : -1; }
  // Cursor changes come as XFixes notices and screen changes as damage
  // notices; but spare keys held for a client must be taken back on time by
  // the poll.
  bool ChangesByNews() override {
    return cursorEvents_ &&
           std::all_of(spares_.begin(), spares_.end(), [](const spare& s) { return s.since == Clock::time_point{}; });
  }
  // Flushes what waits to be sent: the worker may sleep next.
  bool HasNews() override { return dpy_ && (cursorDirty_ || XPending(dpy_) > 0); }

 private:
  using Clock = std::chrono::steady_clock;
  Error open();
  void drain();
  std::string cursorName(XFixesCursorImage* img);
  void restoreSpareKeys(bool all);
  static void noteHeld(std::set<int>& held, int what, bool down) {
    if (down) {
      held.insert(what);
    } else {
      held.erase(what);
    }
  }
  // Keys and buttons that the technician still holds when the desktop closes
  // (a session that ended mid-drag or with Ctrl down) would stay down for the
  // user: they are let go.
  void releaseHeld() {
    if (lost_) return;
    for (int k : heldKeys_) XTestFakeKeyEvent(dpy_, static_cast<unsigned>(k), False, CurrentTime);
    for (int b : heldButtons_) XTestFakeButtonEvent(dpy_, static_cast<unsigned>(b), False, CurrentTime);
    heldKeys_.clear();
    heldButtons_.clear();
    XSync(dpy_, False);
  }
  void loadKeymap();
  bool typeDirect(KeySym sym, const XkbStateRec& state);
  struct keyPlace;
  std::optional<keyPlace> directKey(KeySym sym, const XkbStateRec& state);
  XkbStateRec typingState(KeySym sym, const XkbStateRec& now) const;
  void stopServerRepeat();
  void typeChar(KeySym sym, const XkbStateRec& state);
  struct spare;
  void findSpares(const KeySym* map, int minK, int maxK, int per);
  void loadBusyFrames(int size);
  struct sparePlace;
  std::optional<sparePlace> carrying(KeySym sym, bool plain);
  sparePlace mapSpare(KeySym sym, bool plain, const std::vector<bool>& keep);
  bool oneLevel(KeySym sym, const XkbStateRec& state) const;
  bool isSpare(KeyCode code) const {
    return std::any_of(spares_.begin(), spares_.end(), [&](const spare& s) { return s.code == code; });
  }

  // Where a character already sits on the keyboard: its keycode and whether
  // it needs Shift (the first group's first two levels).
  struct keyPlace {
    KeyCode code;
    bool shift;
  };

  // A keycode without symbols of its own, which carries typed characters
  // meanwhile: one on each of its two levels, or one on both. A character
  // on one level needs the keyboard as it is without modifiers (and Shift
  // added for the second); one on both comes out whatever is held.
  struct spare {
    KeyCode code;
    std::chrono::steady_clock::time_point since;  // when it was last typed; zero while free
    KeySym plain = NoSymbol, shifted = NoSymbol;  // what it carries meanwhile
  };

  // Where a typed character sits on a spare keycode.
  struct sparePlace {
    size_t index;  // in spares_
    bool shift;    // on the second level: typed with Shift
  };

  const std::string name_;
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};  // the connection broke
  unsigned xtestKeyboard_ = 0;    // the device that XTest's keys come from
  bool xtestRepeated_ = false;    // its keys repeated before we came
  bool saver_ = false;
  int fixesEvent_ = 0;
  int rrEvent_ = 0;
  int damageEvent_ = -1;
  int xkbEvent_ = -1;
  bool cursorEvents_ = false;  // XFixes tells of cursor changes
  bool layoutChanged_ = false;
  bool cursorDirty_ = true;
  bool damaged_ = true;  // a DamageNotify came since the capturer last asked
  std::map<uint64_t, std::string> themeFrames_;  // image hashes of the animated busy cursors
  std::set<int> busySizes_;                      // the sizes whose images are in themeFrames_
  std::set<int> heldKeys_, heldButtons_;  // pressed through us and not yet released
  std::vector<spare> spares_;
  std::map<KeySym, keyPlace> keymap_;
  KeyCode shiftCode_ = 0;
  bool keymapStale_ = true;  // the keyboard map changed since keymap_ was read
  std::unique_ptr<X11Clipboard> clip_;
};

Error x11Platform::open() {
  initXlib();
  dpy_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
  if (!dpy_) return Errorf("cannot open display \"{}\"", name_.empty() ? (getenv("DISPLAY") ? getenv("DISPLAY") : "") : name_);
  XSetIOErrorExitHandler(dpy_, markLost, &lost_);
  int ev = 0, er = 0, major = 0, minor = 0;
  saver_ = XScreenSaverQueryExtension(dpy_, &ev, &er) != 0;
  if (XFixesQueryExtension(dpy_, &fixesEvent_, &er)) {
    XFixesQueryVersion(dpy_, &major, &minor);
    XFixesSelectCursorInput(dpy_, DefaultRootWindow(dpy_), XFixesDisplayCursorNotifyMask);
    cursorEvents_ = true;
  }
  if (XDamageQueryExtension(dpy_, &ev, &er)) damageEvent_ = ev + XDamageNotify;
  if (XRRQueryExtension(dpy_, &rrEvent_, &er)) {
    XRRSelectInput(dpy_, DefaultRootWindow(dpy_), RRScreenChangeNotifyMask);
  }
  XSelectInput(dpy_, DefaultRootWindow(dpy_), StructureNotifyMask);
  // A layout set through XKB (setxkbmap, a desktop's layout switcher) is told
  // only to those who ask XKB, not by the core MappingNotify.
  int xkbOp = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
  if (XkbQueryExtension(dpy_, &xkbOp, &ev, &er, &xkbMajor, &xkbMinor)) {
    const unsigned long changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    if (XkbSelectEvents(dpy_, XkbUseCoreKbd, changes, changes)) xkbEvent_ = ev;
  }

  loadKeymap();
  stopServerRepeat();

  loadBusyFrames(XcursorGetDefaultSize(dpy_));

  auto clip = NewX11Clipboard(name_);
  if (clip.ok()) clip_ = std::move(clip).value();
  return {};
}

void x11Platform::drain() {
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (cursorEvents_ && ev.type == fixesEvent_ + XFixesCursorNotify) cursorDirty_ = true;
    if (ev.type == damageEvent_) damaged_ = true;
    // Our own remapping of one spare keycode leaves the rest of the map as it was.
    if (ev.type == MappingNotify && ev.xmapping.request == MappingKeyboard &&
        !(ev.xmapping.count == 1 && isSpare(static_cast<KeyCode>(ev.xmapping.first_keycode)))) {
      keymapStale_ = true;
    }
    if (ev.type == xkbEvent_) {
      const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
      if (xkb.any.xkb_type == XkbNewKeyboardNotify ||
          (xkb.any.xkb_type == XkbMapNotify &&
           !(xkb.map.num_key_syms == 1 && isSpare(static_cast<KeyCode>(xkb.map.first_key_sym))))) {
        keymapStale_ = true;
      }
    }
    if (ev.type == ConfigureNotify || ev.type == rrEvent_ + RRScreenChangeNotify) layoutChanged_ = true;
  }
}

// The busy cursors animate, and only their first frame carries a name: the
// others are known by their images, at each size an application draws them.
void x11Platform::loadBusyFrames(int size) {
  if (size < 8 || size > 512 || !busySizes_.insert(size).second) return;
  const char* theme = XcursorGetTheme(dpy_);
  for (const char* n : {"watch", "wait", "left_ptr_watch", "progress"}) {
    XcursorImages* imgs = XcursorLibraryLoadImages(n, theme, size);
    if (!imgs) continue;
    for (int i = 0; i < imgs->nimage; i++) {
      XcursorImage* im = imgs->images[i];
      std::vector<unsigned long> px(im->pixels, im->pixels + static_cast<size_t>(im->width) * im->height);
      themeFrames_[cursorHash(static_cast<int>(im->width), static_cast<int>(im->height), px.data())] =
          CursorNameOf(n);
    }
    XcursorImagesDestroy(imgs);
  }
}

std::string x11Platform::cursorName(XFixesCursorImage* img) {
  size_t n = static_cast<size_t>(img->width) * img->height;
  bool clear = true;
  for (size_t i = 0; i < n && clear; i++) clear = (img->pixels[i] >> 24) == 0;
  // A named cursor is what its name says, even when its first image is
  // still blank (an animated one as it starts); a blank one without a
  // name we know is a hidden pointer.
  if (img->name && *img->name) {
    std::string named = CursorNameOf(img->name);
    if (!clear || named != kCursorDefault) return named;
  }
  if (clear) return kCursorNone;
  const uint64_t hash = cursorHash(img->width, img->height, img->pixels);
  auto it = themeFrames_.find(hash);
  if (it == themeFrames_.end()) {
    loadBusyFrames(std::max(img->width, img->height));
    it = themeFrames_.find(hash);
  }
  return it != themeFrames_.end() ? it->second : kCursorDefault;
}

// A key held down through XTest repeats by itself on X, while the viewer
// already sends the technician's own repeats (and a key held elsewhere
// repeats only as its sender repeats it): the server's repeat is turned off
// for XTest's keyboard, and on again when the desktop closes.
void x11Platform::stopServerRepeat() {
  int n = 0;
  XDeviceInfo* devs = XListInputDevices(dpy_, &n);
  for (int i = 0; devs && i < n; i++) {
    if (std::string_view(devs[i].name) == "Virtual core XTEST keyboard") xtestKeyboard_ = unsigned(devs[i].id);
  }
  if (devs) XFreeDeviceList(devs);
  if (xtestKeyboard_ == 0) return;
  XkbDescPtr desc = XkbAllocKeyboard();
  if (!desc) return;
  desc->device_spec = xtestKeyboard_;
  xtestRepeated_ = XkbGetControls(dpy_, XkbAllControlsMask, desc) == Success && desc->ctrls &&
                   (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
  XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
  if (xtestRepeated_) XkbChangeEnabledControls(dpy_, xtestKeyboard_, XkbRepeatKeysMask, 0);
}

void x11Platform::loadKeymap() {
  keymapStale_ = false;
  keymap_.clear();
  shiftCode_ = 0;
  int minK = 0, maxK = 0, per = 0;
  XDisplayKeycodes(dpy_, &minK, &maxK);
  KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minK), maxK - minK + 1, &per);
  if (!map) return;
  findSpares(map, minK, maxK, per);
  for (int k = minK; k <= maxK && per >= 1; k++) {
    const KeySym* syms = map + static_cast<size_t>(k - minK) * per;
    KeySym plain = syms[0], shifted = per >= 2 ? syms[1] : NoSymbol;
    // A letter listed alone has its capital on the shifted level.
    if (shifted == NoSymbol) {
      KeySym lower = 0, upper = 0;
      XConvertCase(plain, &lower, &upper);
      if (plain == lower && upper != lower) shifted = upper;
    }
    auto code = static_cast<KeyCode>(k);
    if (isSpare(code)) continue;  // what a spare carries now is ours, and goes
    if (plain != NoSymbol) keymap_.try_emplace(plain, keyPlace{code, false});
    if (shifted != NoSymbol) keymap_.try_emplace(shifted, keyPlace{code, true});
    if (plain == XK_Shift_L && shiftCode_ == 0) shiftCode_ = code;
  }
  XFree(map);
}

// Keycodes without any symbol carry the characters typed as text. A new
// layout may use keycodes that were spare and leave others free; a spare
// that still carries our character stays ours.
void x11Platform::findSpares(const KeySym* map, int minK, int maxK, int per) {
  std::vector<spare> found;
  for (int k = minK; k <= maxK; k++) {
    const KeySym* syms = map + static_cast<size_t>(k - minK) * per;
    const auto code = static_cast<KeyCode>(k);
    const spare* was = nullptr;
    for (const spare& s : spares_) {
      if (s.code == code) was = &s;
    }
    if (was != nullptr && was->plain != NoSymbol && per >= 1 && syms[0] == was->plain) {
      found.push_back(*was);
    } else if (std::all_of(syms, syms + per, [](KeySym sym) { return sym == NoSymbol; })) {
      found.push_back(spare{code, {}});
    }
  }
  spares_ = std::move(found);
}

namespace {

// The keysym of a typed character: Latin-1 characters have their own, all
// others the Unicode range. Control characters that are keys of their own go
// as those keys: applications read a tab from XK_Tab, not from the Unicode
// keysym of U+0009, which they drop.
KeySym keysymOf(char32_t ch) {
  switch (ch) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  return (ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF) ? ch : 0x01000000 | ch;
}

bool isLetter(KeySym sym) {
  KeySym lower = 0, upper = 0;
  XConvertCase(sym, &lower, &upper);
  return lower != upper;
}

XkbStateRec keyboardState(Display* dpy) {
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) state.group = 0xFF;  // unknown: a spare key
  return state;
}

}  // namespace

// Types a character that the keyboard map already has with its own key,
// which needs no remapping and so no waiting for clients to read a new map.
// Only when no modifier is in effect that would change what the key gives:
// otherwise the character goes through a spare keycode, whose every level
// carries it. state is the keyboard's state as the key will meet it.
std::optional<x11Platform::keyPlace> x11Platform::directKey(KeySym sym, const XkbStateRec& state) {
  if (keymapStale_) loadKeymap();
  auto it = keymap_.find(sym);
  if (it == keymap_.end()) return std::nullopt;
  if (state.group != 0) return std::nullopt;
  unsigned mods = state.mods & ~unsigned(Mod2Mask);  // Num Lock changes only the keypad
  if (!isLetter(sym)) mods &= ~unsigned(LockMask);    // Caps Lock changes only letters
  if (mods != 0) return std::nullopt;
  if (it->second.shift && shiftCode_ == 0) return std::nullopt;
  return it->second;
}

bool x11Platform::typeDirect(KeySym sym, const XkbStateRec& state) {
  auto found = directKey(sym, state);
  if (!found) return false;
  const keyPlace key = *found;
  if (key.shift) XTestFakeKeyEvent(dpy_, shiftCode_, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, key.code, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, key.code, False, CurrentTime);
  if (key.shift) XTestFakeKeyEvent(dpy_, shiftCode_, False, CurrentTime);
  XFlush(dpy_);
  return true;
}

// Caps Lock would change a letter whichever key carries it, and text is
// typed as written: the lock is let go around a letter and set again.
XkbStateRec x11Platform::typingState(KeySym sym, const XkbStateRec& now) const {
  XkbStateRec state = now;
  if (isLetter(sym)) {
    state.locked_mods &= ~LockMask;
    state.mods &= ~LockMask;
  }
  return state;
}

// Every character of a text that needs a spare keycode gets its place on one
// before the first key goes down, and a spare keeps its characters while it
// may: an application fetches the keyboard map lazily and hears of a
// remapping only after keys that follow it closely, so a key on a freshly
// remapped keycode could read as nothing. A character typed again, in this
// text or the next, reuses its place without any remapping. Spares are
// given back only once typing has paused (the worker's poll): every
// remapping makes each client, the window manager too, read the keyboard map
// again, and a window manager that grabs its keys anew each time falls far
// behind.
void x11Platform::Prepare(std::u32string_view chars) {
  if (spares_.empty()) return;
  drain();
  const XkbStateRec now = keyboardState(dpy_);
  const bool plain = oneLevel(XK_a, now);  // characters may sit two to a keycode
  std::vector<KeySym> need;
  for (char32_t ch : chars) {
    KeySym sym = keysymOf(ch);
    if (std::find(need.begin(), need.end(), sym) != need.end()) continue;
    if (directKey(sym, typingState(sym, now))) continue;
    need.push_back(sym);
    if (need.size() == spares_.size() * (plain ? 2 : 1)) break;
  }
  if (need.empty()) return;
  // Spares that carry a needed character already keep it.
  std::vector<bool> keep(spares_.size(), false);
  auto needed = [&](KeySym sym) { return sym != NoSymbol && std::find(need.begin(), need.end(), sym) != need.end(); };
  for (size_t i = 0; i < spares_.size(); i++) keep[i] = needed(spares_[i].plain) || needed(spares_[i].shifted);
  for (KeySym sym : need) {
    const bool one = oneLevel(sym, now);
    if (!carrying(sym, one)) keep[mapSpare(sym, one, keep).index] = true;
  }
  XSync(dpy_, False);
}

// Where sym can be typed from now; plain: it may sit on one level.
std::optional<x11Platform::sparePlace> x11Platform::carrying(KeySym sym, bool plain) {
  for (size_t i = 0; i < spares_.size(); i++) {
    const spare& s = spares_[i];
    if (s.plain == sym && s.shifted == sym) return sparePlace{i, false};
    if (plain && s.plain == sym) return sparePlace{i, false};
    if (plain && s.shifted == sym) return sparePlace{i, true};
  }
  return std::nullopt;
}

// Whether sym may sit on one level of a spare keycode: the levels come out
// as written when no modifier is in effect but Num Lock, and Caps Lock, which
// typing lets go around letters (the one key type it changes carries a
// letter and its capital). Keys that are not characters (Tab, Escape) go on
// both levels: with Shift they would mean something else.
bool x11Platform::oneLevel(KeySym sym, const XkbStateRec& state) const {
  return shiftCode_ != 0 && (state.mods & ~unsigned(Mod2Mask | LockMask)) == 0 &&
         !(sym >= 0xFF00 && sym <= 0xFFFF);
}

// Gives sym a place on a spare keycode. Typed plainly, it takes the free
// second level of a keycode in use (whose first character stays as it is,
// so nothing waits), else a keycode of its own; otherwise it takes both
// levels of one. A keycode given anew is the one typed longest ago (a free
// one first) that is not to be kept: its characters are the least likely to
// be needed again or to be still unread.
x11Platform::sparePlace x11Platform::mapSpare(KeySym sym, bool plain, const std::vector<bool>& keep) {
  auto kept = [&](size_t i) { return i < keep.size() && keep[i]; };
  if (plain) {
    for (size_t i = 0; i < spares_.size(); i++) {
      spare& s = spares_[i];
      if (s.plain == NoSymbol || s.shifted != NoSymbol) continue;
      KeySym syms[2] = {s.plain, sym};
      XChangeKeyboardMapping(dpy_, s.code, 2, syms, 1);
      s.shifted = sym;
      return sparePlace{i, true};
    }
  }
  size_t i = spares_.size();
  for (size_t j = 0; j < spares_.size(); j++) {
    if (kept(j)) continue;
    if (i == spares_.size() || spares_[j].since < spares_[i].since) i = j;
  }
  if (i == spares_.size()) i = 0;  // every one kept: cannot happen, as a text asks for no more than there are
  spare& s = spares_[i];
  // A client reads the new map only when it handles the key, so a keycode
  // is not given a new character while its last one may still be unread.
  if (s.since != Clock::time_point{}) std::this_thread::sleep_until(s.since + kSpareKeyHold);
  KeySym syms[2] = {sym, plain ? NoSymbol : sym};
  XChangeKeyboardMapping(dpy_, s.code, 2, syms, 1);
  s.plain = sym;
  s.shifted = plain ? NoSymbol : sym;
  s.since = Clock::now();
  return sparePlace{i, false};
}

void x11Platform::Char(char32_t ch) {
  const KeySym sym = keysymOf(ch);
  drain();
  const XkbStateRec now = keyboardState(dpy_);
  const bool unlock = isLetter(sym) && (now.locked_mods & LockMask) != 0;
  if (unlock) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, 0);
  typeChar(sym, typingState(sym, now));
  if (unlock) {
    XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, LockMask);
    XFlush(dpy_);
  }
}

void x11Platform::typeChar(KeySym sym, const XkbStateRec& state) {
  if (typeDirect(sym, state)) return;
  if (spares_.empty()) return;
  const bool plain = oneLevel(sym, state);
  std::optional<sparePlace> at = carrying(sym, plain);
  if (!at) {  // a text of more characters than there are places
    at = mapSpare(sym, plain, {});
    XSync(dpy_, False);
  }
  spare& s = spares_[at->index];
  if (at->shift) XTestFakeKeyEvent(dpy_, shiftCode_, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, s.code, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, s.code, False, CurrentTime);
  if (at->shift) XTestFakeKeyEvent(dpy_, shiftCode_, False, CurrentTime);
  XFlush(dpy_);
  s.since = Clock::now();
}

void x11Platform::restoreSpareKeys(bool all) {
  auto now = std::chrono::steady_clock::now();
  for (spare& s : spares_) {
    if (s.since == std::chrono::steady_clock::time_point{}) continue;
    if (!all && now - s.since < kSpareKeyHold) continue;
    // Only a keycode that still carries our character is emptied: a layout
    // loaded meanwhile may have given it a key of its own.
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, s.code, 1, &per);
    const bool ours = syms != nullptr && per >= 1 && syms[0] == s.plain;
    if (syms) XFree(syms);
    KeySym none[2] = {NoSymbol, NoSymbol};
    if (ours) XChangeKeyboardMapping(dpy_, s.code, 2, none, 1);
    s.since = {};
    s.plain = s.shifted = NoSymbol;
  }
  XFlush(dpy_);
}

}  // namespace

Result<std::unique_ptr<DesktopPlatform>> NewX11Platform(const std::string& display) {
  return std::unique_ptr<DesktopPlatform>(std::make_unique<x11Platform>(display));
}

void OnDisplayLost(std::function<void()> fn) {
  initXlib();
  displayLostHook() = std::move(fn);
  XSetIOErrorHandler(displayLost);
}

Result<std::shared_ptr<Desktop>> NewUserDesktop(LocalOptions opts) {
  if (opts.OS.empty()) opts.OS = OSName();
  if (opts.User.empty()) opts.User = ProcessUser();
  if (opts.Session == 0) opts.Session = LoginSessionID();
  auto p = NewX11Platform("");
  if (!p.ok()) return p.error();
  return NewLocalDesktop(std::move(p).value(), std::move(opts));
}

}  // namespace tendra
