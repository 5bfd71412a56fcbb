#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/clipboard_cursor.h"
#include "desktop/desktop_x11.h"
#include "core/utf8.h"

namespace tendra {

namespace {

// How long a read waits for the owner of the clipboard to answer.
constexpr std::chrono::seconds kReadTimeout{2};
// UTF-8 needs at most 3 bytes per UTF-16 unit, so this holds every text
// that is not cut.
constexpr size_t kMaxClipboardBytes = 3 * kMaxClipboardUnits;
// Pieces of a large text served to another client.
constexpr size_t kIncrChunk = 256 * 1024;
// How long closing waits for the clipboard manager to take our text.
constexpr std::chrono::seconds kHandOverTimeout{2};

// The STRING type is ISO 8859-1: characters beyond it are given as '?'.
std::string toLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    DecodedRune r = DecodeRune(utf8, i);
    i += r.Size;
    out += r.Rune <= 0xFF ? static_cast<char>(r.Rune) : '?';
  }
  return out;
}

std::string fromLatin1(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) out += EncodeRune(c);
  return out;
}

using steadyClock = std::chrono::steady_clock;

class x11Clipboard : public X11Clipboard {
 public:
  ~x11Clipboard() override {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (dpy_ && !lost_) XCloseDisplay(dpy_);  // on a lost connection it would wait for ever
    if (pipe_[0] >= 0) close(pipe_[0]);
    if (pipe_[1] >= 0) close(pipe_[1]);
  }

  Error open(const std::string& display) {
    dpy_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy_) return NewError("cannot open display for the clipboard");
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void* self) { static_cast<x11Clipboard*>(self)->lost_ = true; }, this);
    int er = 0;
    if (!XFixesQueryExtension(dpy_, &fixesEvent_, &er)) return NewError("no XFIXES on this display");
    if (pipe(pipe_) != 0) return NewError("pipe failed");
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "TENDRA_CLIPBOARD", False);
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    // Published before the first ownership, so every change of ours is known as ours.
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &a);
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Text that was there before we came is read like a change.
    readWanted_ = XGetSelectionOwner(dpy_, clipboard_) != None;
    XFlush(dpy_);
    thread_ = std::jthread([this] { loop(); });
    return {};
  }

  // The text was read by the clipboard thread when the change came, so
  // neither call waits for the owner of the clipboard. Both are made by one
  // thread, the desktop worker: Read gives the text of the change that State
  // told of last.
  DesktopPlatform::ClipboardState State() override {
    std::lock_guard lock(mu_);
    if (published_.seq != seen_.seq) seen_ = published_;
    return {seen_.seq, seen_.ours};
  }

  std::optional<std::string> Read() override { return seen_.text; }

  Error Write(const std::string& text) override {
    Error err = NewError("clipboard is busy");
    call([this, &text, &err] {
      // Served as UTF8_STRING, which must be UTF-8 (applications paste
      // nothing otherwise); like a C string, the text ends at a NUL.
      text_ = ValidUTF8(std::string_view(text).substr(0, text.find('\0')));
      XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
      if (XGetSelectionOwner(dpy_, clipboard_) == win_) {
        err = Error();
      } else {
        err = NewError("could not set the clipboard");
      }
    });
    return err;
  }

 private:
  // Runs fn on the clipboard thread and waits for it.
  bool call(std::function<void()> fn) {
    auto done = std::make_shared<bool>(false);
    {
      std::lock_guard lock(mu_);
      if (stop_) return false;
      calls_.push_back([fn = std::move(fn), done, this] {
        fn();
        std::lock_guard l(mu_);
        *done = true;
        cv_.notify_all();
      });
    }
    wake();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return *done || stopped_; });
    return *done;
  }

  void wake() {
    char b = 1;
    if (pipe_[1] >= 0) (void)!write(pipe_[1], &b, 1);
  }

  // Waits for the display or the pipe, up to timeout; false on stop.
  bool waitIO(std::chrono::milliseconds timeout) {
    if (XPending(dpy_) > 0) return true;
    // A lost connection is always readable: only the pipe is waited on then.
    pollfd fds[2] = {{lost_ ? -1 : ConnectionNumber(dpy_), POLLIN, 0}, {pipe_[0], POLLIN, 0}};
    poll(fds, 2, static_cast<int>(timeout.count()));
    if (fds[1].revents & POLLIN) {
      char buf[64];
      (void)!::read(pipe_[0], buf, sizeof buf);
    }
    return !stop_;
  }

  void loop() {
    while (!stop_) {
      runCalls();
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      if (readWanted_) {
        readAhead();
        continue;
      }
      waitIO(std::chrono::milliseconds(1000));
    }
    handOver();
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // A selection lives only as long as its owner: a text of ours that is on
  // the clipboard as we close goes to the desktop's clipboard manager, when
  // there is one, so that the user can still paste it.
  void handOver() {
    if (lost_ || text_.empty() || XGetSelectionOwner(dpy_, clipboard_) != win_) return;
    const Atom manager = XInternAtom(dpy_, "CLIPBOARD_MANAGER", False);
    if (XGetSelectionOwner(dpy_, manager) == None) return;
    // The targets to keep, as the manager's protocol asks.
    const Atom save = XInternAtom(dpy_, "SAVE_TARGETS", False);
    const Atom keep = XInternAtom(dpy_, "TENDRA_SAVE_TARGETS", False);
    Atom list[2] = {utf8_, XA_STRING};
    XChangeProperty(dpy_, win_, keep, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 2);
    XConvertSelection(dpy_, manager, save, keep, win_, CurrentTime);
    XFlush(dpy_);
    const auto deadline = steadyClock::now() + kHandOverTimeout;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == SelectionNotify && ev.xselection.selection == manager) return;
        handle(ev);  // the manager reads the text meanwhile
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
      if (left.count() <= 0 || lost_) return;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

  void runCalls() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (calls_.empty()) return;
        fn = std::move(calls_.front());
        calls_.pop_front();
      }
      fn();
    }
  }

  // Publishes a change of the clipboard: a new sequence number with its text.
  void publish(bool ours, std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    published_ = change{published_.seq + 1, ours, std::move(text)};
  }

  // Reads the text of the latest change of another owner. A change that
  // comes meanwhile makes this read moot: the newer one is published instead.
  void readAhead() {
    readWanted_ = false;
    const uint64_t gen = changes_;
    std::optional<std::string> text = read();
    if (changes_ == gen) publish(false, std::move(text));
  }

  // Events that need an answer whatever else is going on.
  void handle(XEvent& ev) {
    if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
      auto* e = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      changes_++;
      if (e->owner == win_) {
        readWanted_ = false;
        publish(true, text_);
      } else if (e->owner == None) {
        readWanted_ = false;
        publish(false, std::nullopt);  // nobody holds a text now
      } else {
        readWanted_ = true;
      }
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      text_.clear();
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      sendNextPiece(ev.xproperty.window, ev.xproperty.atom);
    }
  }

  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = r.property == None ? r.target : r.property;
    if (r.selection != clipboard_ || XGetSelectionOwner(dpy_, clipboard_) != win_) {
      reply.property = None;
    } else if (r.target == targets_) {
      Atom list[3] = {targets_, utf8_, XA_STRING};
      XChangeProperty(dpy_, r.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 3);
    } else if (r.target == utf8_ || r.target == XA_STRING) {
      std::string body = r.target == XA_STRING ? toLatin1(text_) : text_;
      if (body.size() > kIncrChunk) {
        // Large texts go in pieces, each after the requestor deleted the last.
        long total = static_cast<long>(body.size());
        XSelectInput(dpy_, r.requestor, PropertyChangeMask);
        XChangeProperty(dpy_, r.requestor, reply.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&total), 1);
        outgoing_[{r.requestor, reply.property}] = outgoing{std::move(body), 0, r.target};
      } else {
        XChangeProperty(dpy_, r.requestor, reply.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
      }
    } else {
      reply.property = None;
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  void sendNextPiece(Window w, Atom prop) {
    auto it = outgoing_.find({w, prop});
    if (it == outgoing_.end()) return;
    outgoing& o = it->second;
    size_t n = std::min(kIncrChunk, o.text.size() - o.sent);
    XChangeProperty(dpy_, w, prop, o.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.text.data() + o.sent), static_cast<int>(n));
    o.sent += n;
    if (n == 0) {
      XSelectInput(dpy_, w, NoEventMask);
      outgoing_.erase(it);  // the empty piece ended the transfer
    }
    XFlush(dpy_);
  }

  // Dispatches events until match takes one or the deadline passes.
  bool waitEvent(const std::function<bool(XEvent&)>& match, steadyClock::time_point deadline) {
    while (!stop_) {
      runCalls();  // a write need not wait for a slow owner's answer
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (match(ev)) return true;
        handle(ev);
      }
      auto left = deadline - steadyClock::now();
      if (left <= steadyClock::duration::zero()) return false;
      waitIO(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
    }
    return false;
  }

  // Appends the property's value to out (up to the byte limit) and deletes
  // it; the property's type, or None when there is none.
  Atom take(std::string& out, size_t* got) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Lengths are in 32-bit units; ask for everything at once.
    XGetWindowProperty(dpy_, win_, prop_, 0, 0x7FFFFFFF / 4, True, AnyPropertyType, &type, &format, &n, &after,
                       &data);
    size_t bytes = data && format == 8 ? n : 0;
    if (got) *got = bytes;
    if (type != incr_ && bytes > 0 && out.size() < kMaxClipboardBytes) {
      out.append(reinterpret_cast<char*>(data), std::min(bytes, kMaxClipboardBytes - out.size()));
    }
    if (data) XFree(data);
    return type;
  }

  // The clipboard's text, asked for as UTF-8 and, from an owner that
  // offers none, as ISO 8859-1; up to its first NUL.
  std::optional<std::string> read() {
    if (XGetSelectionOwner(dpy_, clipboard_) == win_) return text_;
    bool refused = false;
    auto text = convert(utf8_, refused);
    if (!text && refused) text = convert(XA_STRING, refused);
    if (!text) return std::nullopt;
    text->resize(std::min(text->find('\0'), text->size()));
    return CutToUnits(*text, kMaxClipboardUnits);
  }

  // The selection as target; refused tells whether the owner answered that
  // it has no such form.
  std::optional<std::string> convert(Atom target, bool& refused) {
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(dpy_);
    auto deadline = steadyClock::now() + kReadTimeout;
    Atom prop = None;
    bool answered = waitEvent(
        [&](XEvent& ev) {
          if (ev.type != SelectionNotify || ev.xselection.requestor != win_) return false;
          prop = ev.xselection.property;
          return true;
        },
        deadline);
    refused = answered && prop == None;
    if (!answered || prop == None) return std::nullopt;
    std::string text;
    Atom type = take(text, nullptr);
    if (type == incr_) {
      type = target;
      // Each new value is the next piece; an empty one ends the text.
      for (;;) {
        bool more = waitEvent(
            [&](XEvent& ev) {
              return ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == prop_ &&
                     ev.xproperty.state == PropertyNewValue;
            },
            steadyClock::now() + kReadTimeout);
        if (!more) return std::nullopt;
        size_t got = 0;
        Atom piece = take(text, &got);
        if (got == 0) break;
        type = piece;
      }
    }
    if (type == XA_STRING) return fromLatin1(text);
    if (type != utf8_) return std::nullopt;
    return text;
  }

  struct outgoing {
    std::string text;
    size_t sent = 0;
    Atom type = None;
  };

  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};  // the connection broke
  int fixesEvent_ = 0;
  int pipe_[2] = {-1, -1};
  Window win_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0, prop_ = 0;
  std::string text_;  // what we serve while we own the clipboard; clipboard thread only
  std::map<std::pair<Window, Atom>, outgoing> outgoing_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  struct change {
    uint32_t seq = 0;
    bool ours = false;
    std::optional<std::string> text;
  };
  change published_;
  bool stopped_ = false;

  change seen_;             // what State gave last; the desktop worker only
  uint64_t changes_ = 0;    // ownership changes seen; clipboard thread only
  bool readWanted_ = false;  // clipboard thread only (set before it starts)

  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<X11Clipboard>> NewX11Clipboard(const std::string& display) {
  auto c = std::make_unique<x11Clipboard>();
  if (Error err = c->open(display)) return err;
  return std::unique_ptr<X11Clipboard>(std::move(c));
}

}  // namespace tendra
