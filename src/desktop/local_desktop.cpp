#include "desktop/local_desktop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "desktop/clipboard_cursor.h"
#include "desktop/codec_fetch.h"
#include "video/encoders.h"
#include "video/jpeg.h"
#include "video/quality.h"

namespace tendra {

std::string ReportedDesktopName(const std::string& raw) {
  if (raw.empty()) return "none";
  if (raw == "Default") return "default";
  if (raw == "Winlogon") return "winlogon";
  if (raw == "Screen-saver") return "screensaver";
  return raw;
}

LocalDesktop::LocalDesktop(std::unique_ptr<DesktopPlatform> platform, LocalOptions opts)
    : platform_(std::move(platform)), opts_(std::move(opts)) {
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  pacer_.Capture = [this](const Context&) { return capture(); };
  pacer_.Enc = std::make_shared<JPEGEncoder>();
  pacer_.Video = opts_.Video ? *opts_.Video : VideoEncoders(CodecFetch(), life_.first);
  pacer_.OnEncoder = [this](const std::string& name) { encoderChanged(name); };
  pacer_.Wait = [quit = quitCh_](const Context& ctx, Duration d) {
    return Select(ctx).Recv<bool>(quit, nullptr).Timeout(d).Wait() == Select::kTimeout;
  };
  pacer_.SetQuality(DefaultQuality);
}

LocalDesktop::~LocalDesktop() {
  Close();
  if (worker_.joinable()) worker_.join();
  dropCapturer();  // the worker is gone and the caller no longer asks for frames
  if (wake_ >= 0) ::close(wake_);
}

Error LocalDesktop::Start() {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Error> first;
  worker_ = std::jthread([this, &m, &cv, &first](std::stop_token st) {
    pthread_setname_np(pthread_self(), "desktop");
    Error err = attach();
    {
      // Told under the lock: Start's m and cv live on its stack and go as
      // soon as it sees the answer.
      std::lock_guard lock(m);
      first = err;
      cv.notify_one();
    }
    if (err) {
      std::lock_guard lock(workMu_);
      quit_ = true;
      workerDone_ = true;
      return;
    }
    run(st);
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return first.has_value(); });
  return *first;
}

void LocalDesktop::run(std::stop_token) {
  using steady = std::chrono::steady_clock;
  const Duration attachEvery = opts_.AttachEvery.count() > 0 ? opts_.AttachEvery : Duration(kAttachEvery);
  const Duration cursorEvery = opts_.CursorEvery.count() > 0 ? opts_.CursorEvery : Duration(kCursorEvery);
  auto nextAttach = steady::now() + attachEvery;
  auto nextCursor = steady::now() + cursorEvery;
  for (;;) {
    std::shared_ptr<step> s;
    bool doAttach = false, doCursor = false, roomFreed = false;
    // An idle worker that is told of cursor changes sleeps until a step, the
    // attachment check or the display's news: no wake-ups 25 times a second.
    const int fd = wake_ >= 0 ? platform_->EventFD() : -1;
    const bool byEvents = fd >= 0 && platform_->ChangesByNews();
    bool news = byEvents && platform_->HasNews();
    byNews_ = byEvents;
    {
      std::unique_lock lock(workMu_);
      if (!byEvents) {
        workCv_.wait_until(lock, std::min(nextAttach, nextCursor), [&] { return quit_ || !work_.empty(); });
      } else if (!news && !quit_ && work_.empty()) {
        inPoll_ = true;
        lock.unlock();
        news = waitReadable(fd, nextAttach);
        lock.lock();
        inPoll_ = false;
      }
      if (quit_) break;
      auto now = steady::now();
      // A due check goes before the steps: callers that keep the queue
      // full must not keep the worker from following the desktop.
      if (now >= nextAttach) {
        doAttach = true;
        nextAttach = now + attachEvery;
      } else if (!work_.empty()) {
        roomFreed = work_.size() == kWorkCapacity;
        s = work_.front();
        work_.pop_front();
      } else if (byEvents ? news : now >= nextCursor) {
        doCursor = true;
        nextCursor = now + cursorEvery;
      }
    }
    if (roomFreed) callerCv_.notify_all();
    if ((s && !s->capture) || doAttach || doCursor) quiet_ = false;
    if (s) {
      s->fn();
      {
        std::lock_guard lock(workMu_);
        s->done = true;
      }
      callerCv_.notify_all();
    } else if (doAttach) {
      (void)attach();  // the worker stays on what it has and tries again
      pollClipboard();
    } else if (doCursor) {
      pollCursor();
    }
  }
  retireCapturer();  // the pacer may still encode its picture: closed by the destructor
  std::lock_guard lock(workMu_);
  workerDone_ = true;
  for (auto& w : work_) w->done = true;  // dropped; their callers go on
  work_.clear();
  callerCv_.notify_all();
}

bool LocalDesktop::waitReadable(int fd, SteadyTime deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
  if (fds[1].revents != 0) {
    uint64_t n = 0;
    (void)!::read(wake_, &n, sizeof n);
  }
  return fds[0].revents != 0;
}

void LocalDesktop::wakeWorker() {
  if (!inPoll_) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool LocalDesktop::doStep(std::function<void()> fn, bool capture) {
  auto s = std::make_shared<step>();
  s->fn = std::move(fn);
  s->capture = capture;
  std::unique_lock lock(workMu_);
  callerCv_.wait(lock, [&] { return quit_ || work_.size() < kWorkCapacity; });
  if (quit_) return false;
  work_.push_back(s);
  wakeWorker();
  workCv_.notify_one();
  callerCv_.wait(lock, [&] { return s->done; });
  return true;
}

void LocalDesktop::post(std::function<void()> fn) {
  std::lock_guard lock(workMu_);
  if (quit_ || work_.size() >= kWorkCapacity) return;  // capture itself drops a capturer of another monitor
  auto s = std::make_shared<step>();
  s->fn = std::move(fn);
  work_.push_back(std::move(s));
  wakeWorker();
  workCv_.notify_one();
}

Error LocalDesktop::attach() {
  Result<std::string> name = platform_->InputDesktop();
  if (!name.ok()) {
    if (!attached_) return Errorf("open input desktop: {}", name.error().Message());
    return {};
  }
  // A new monitor layout is taken in like a switch of desktop. The layout's
  // news is taken in every check, so that a switch that comes with it is
  // reported once, not again at the next check.
  const bool relaid = platform_->LayoutChanged();
  if (attached_ && *name == deskName_ && !relaid) return {};
  attached_ = true;
  deskName_ = *name;
  retireCapturer();  // it belonged to the old state of the display
  std::vector<Monitor> mons = OrderMonitors(platform_->Monitors());
  std::optional<DeskInfo> changed;
  {
    std::lock_guard lock(mu_);
    bool first = info_.Desktop.empty();
    monitors_ = mons;
    if (monitor_ < 0 || static_cast<size_t>(monitor_) >= monitors_.size()) monitor_ = 0;
    info_.Desktop = ReportedDesktopName(deskName_);
    info_.Session = opts_.Session;
    info_.User = opts_.User;
    info_.Monitors = monitors_;
    info_.Monitor = monitor_;
    info_.Encoder = pacer_.EncoderName();
    info_.OS = opts_.OS;
    if (!first) changed = info_;
  }
  if (changed) events_.TrySend(std::move(*changed));  // dropped when 8 are pending
  pacer_.RequestKeyframe();
  return {};
}

void LocalDesktop::encoderChanged(const std::string& name) {
  DeskInfo info;
  {
    std::lock_guard lock(mu_);
    if (info_.Encoder == name) return;
    info_.Encoder = name;
    info = info_;
  }
  events_.TrySend(std::move(info));
}

std::optional<Monitor> LocalDesktop::currentMonitor() {
  std::lock_guard lock(mu_);
  if (monitor_ < 0 || static_cast<size_t>(monitor_) >= monitors_.size()) return std::nullopt;
  return monitors_[static_cast<size_t>(monitor_)];
}

void LocalDesktop::dropCapturer() {
  if (retired_) retired_->Close();
  retired_.reset();
  if (cap_) cap_->Close();
  cap_.reset();
  last_.reset();
}

void LocalDesktop::retireCapturer() {
  if (!cap_) return;
  if (retired_) retired_->Close();  // its picture was replaced by cap_'s
  retired_ = std::move(cap_);
}

Result<std::optional<RGBAView>> LocalDesktop::capture() {
  if (quiet_) {
    // Nothing happened since the latest capture found no change. Only capture
    // steps change last_, and they run for this thread.
    pacer_.Unchanged();
    return last_;
  }
  Result<std::optional<RGBAView>> out = std::optional<RGBAView>();
  doStep([this, &out] {
    std::optional<Monitor> m = currentMonitor();
    if (!m) {
      out = NewError("no monitor");
      return;
    }
    // The pacer waits for this step: nothing reads the pictures now.
    if (retired_ || (cap_ && !SameMonitor(capMon_, *m))) {
      // A retired capturer, or the monitor changed and the step that
      // retires the capturer has not run yet.
      dropCapturer();
    }
    if (!cap_) {
      capMon_ = *m;
      auto fast = platform_->NewFastCapturer(*m);
      if (fast.ok()) {
        cap_ = std::move(fast).value();
      } else {
        Log(opts_.Log, "desktop: {} capture unavailable: {}", kCaptureFast, fast.error().Message());
        cap_ = platform_->NewPlainCapturer();
      }
    }
    std::vector<std::string> errs;
    Result<std::optional<RGBAView>> got = cap_->Grab(*m);
    if (!got.ok()) {
      errs.push_back(got.error().Message());
      dropCapturer();
      cap_ = platform_->NewPlainCapturer();
      got = cap_->Grab(*m);
      if (!got.ok()) errs.push_back(got.error().Message());
    }
    {
      std::lock_guard lock(mu_);
      capName_ = cap_->Name();
      if (!errs.empty()) capErr_ = errs.back();
      if (got.ok() && got->has_value()) frames_++;
    }
    if (!got.ok()) {
      out = got.error();
      return;
    }
    if (got->has_value()) {
      last_ = **got;
    } else if (last_) {
      pacer_.Unchanged();  // damage tracking saw nothing: no need to read the pixels again
    }
    if (last_) out = last_;
    quiet_ = byNews_ && last_ && !got->has_value();
  }, true);
  return out;
}

Result<std::optional<Frame>> LocalDesktop::NextFrame(const Context& ctx) {
  const std::optional<Frame> nothing;
  if (ctx.Done()) return nothing;
  Result<Frame> frame = pacer_.Next(ctx);
  if (!frame.ok()) {
    std::lock_guard lock(workMu_);
    if (quit_ || ctx.Done()) return nothing;
    return frame.error();
  }
  return std::optional<Frame>(std::move(frame).value());
}

std::string LocalDesktop::Ask(const Context&, const std::string&, Duration) {
  // The session's own consent prompt asks; this desktop has no dialog of its own.
  return kAskNoAnswer;
}

Error LocalDesktop::Close() {
  {
    std::lock_guard lock(workMu_);
    quit_ = true;
    wakeWorker();
  }
  quiet_ = false;
  workCv_.notify_all();
  callerCv_.notify_all();
  quitCh_.Close();
  life_.second();  // an encoder still being fetched gives up
  pacer_.Close();
  return {};
}

DeskInfo LocalDesktop::Info() {
  std::lock_guard lock(mu_);
  return info_;
}

Error LocalDesktop::Input(const ::tendra::Input& event) {
  doStep([this, &event] { InjectInput(event, currentMonitor(), wheel_, *platform_); });
  return {};
}

Error LocalDesktop::SecureAttention() { return NewError("sent by the service"); }

Error LocalDesktop::SetClipboard(const std::string& text) {
  Error err;
  doStep([this, &text, &err] { err = platform_->WriteClipboard(text); });
  return err;
}

void LocalDesktop::pollClipboard() {
  DesktopPlatform::ClipboardState st = platform_->Clipboard();
  if (st.Seq == clipSeq_) return;
  clipSeq_ = st.Seq;
  if (st.Ours) return;  // this desktop's own write
  std::optional<std::string> text = platform_->ReadClipboard();
  if (text && !text->empty()) clipCh_.TrySend(CutToUnits(*text, kMaxClipboardUnits));
}

void LocalDesktop::pollCursor() {
  std::optional<std::string> name = platform_->CursorName();
  if (!name || *name == curLast_) return;
  curLast_ = *name;
  // Only the newest name matters to a reader that fell behind.
  while (!curCh_.TrySend(*name)) {
    bool closed = false;
    (void)curCh_.TryRecv(&closed);
    if (closed) return;
  }
}

Error LocalDesktop::SetMonitor(int index) {
  {
    std::lock_guard lock(mu_);
    if (index < 0 || static_cast<size_t>(index) >= monitors_.size()) return NewError("no such screen");
    monitor_ = index;
    info_.Monitor = index;
  }
  quiet_ = false;
  post([this] { retireCapturer(); });
  pacer_.RequestKeyframe();
  return {};
}

Diag LocalDesktop::Diagnostics() {
  Diag d;
  // Listing opens the encoder devices: once per desktop, and concurrent
  // first calls wait for the one that lists. The desktop's state is copied
  // after it, so a slow listing does not leave the snapshot behind.
  std::call_once(listOnce_, [this] {
    EncoderListing listed = opts_.ListEncoders ? opts_.ListEncoders() : ListSystemEncoders();
    std::lock_guard lock(mu_);
    encoders_ = std::move(listed);
  });
  EncoderListing listed;
  {
    std::lock_guard lock(mu_);
    d.Time = FormatRFC3339(Clock::now());  // the time of the copy, not of the listing before it
    listed = encoders_;
    d.OS = info_.OS;
    d.HelperSession = info_.Session;
    d.Desktop = info_.Desktop;
    d.User = info_.User;
    d.Monitors = monitors_;
    d.Capture = capName_.empty() ? kCaptureNotStarted : capName_;
    d.CaptureError = capErr_;
    d.Frames = frames_;
  }
  d.Encoder = pacer_.EncoderName();
  d.EncoderAttempts = pacer_.Attempts();
  d.SASPolicy = kNoSAS;
  d.Log = {kBarInCapture};
  DescribeEncoders(d, std::move(listed));
  return d;
}

Result<std::shared_ptr<Desktop>> NewLocalDesktop(std::unique_ptr<DesktopPlatform> platform, LocalOptions opts) {
  auto d = std::make_shared<LocalDesktop>(std::move(platform), std::move(opts));
  if (Error err = d->Start()) return err;
  return std::shared_ptr<Desktop>(d);
}

}  // namespace tendra
