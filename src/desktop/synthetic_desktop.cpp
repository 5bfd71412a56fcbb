#include "desktop/synthetic_desktop.h"

#include <cmath>

#include "desktop/session_facts.h"
#include "video/quality.h"

namespace tendra {

std::vector<Monitor> DefaultSyntheticMonitors() {
  return {
      Monitor{0, "Synthetic-1", 1280, 720, 0, 0, true},
      Monitor{1, "Synthetic-2", 1024, 768, 1280, 0, false},
  };
}

namespace {

Error checkInput(const Input& in) {
  if (in.Kind == "key") {
    if (in.Code.empty()) return NewError("key event without a code");
  } else if (in.Kind == "button") {
    if (in.Button < 0 || in.Button > 2) return Errorf("no mouse button {}", in.Button);
  } else if (in.Kind == "wheel") {
    if (std::abs(in.DX) > kMaxInputWheel || std::abs(in.DY) > kMaxInputWheel) {
      return Errorf("wheel turn {},{} out of range", in.DX, in.DY);
    }
  } else if (in.Kind == "move") {
    auto fraction = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1; };
    if (!fraction(in.X) || !fraction(in.Y)) return Errorf("pointer position {},{} out of range", in.X, in.Y);
  } else if (in.Kind == "text") {
    if (in.Text.size() > kMaxInputTextBytes) return Errorf("text of {} bytes is too long", in.Text.size());
  } else {
    return Errorf("unknown input kind \"{}\"", in.Kind);
  }
  return {};
}

}  // namespace

SyntheticDesktop::SyntheticDesktop(SyntheticOptions opts)
    : opts_(std::move(opts)),
      start_(opts_.Now ? opts_.Now() : Clock::now()),
      enc_(opts_.Now),
      q_(Clamp(DefaultQuality)) {
  info_.Desktop = kSyntheticDesktopName;
  info_.Session = LoginSessionID();
  info_.User = ProcessUser();
  info_.Monitors = opts_.Monitors.empty() ? DefaultSyntheticMonitors() : opts_.Monitors;
  for (size_t i = 0; i < info_.Monitors.size(); i++) info_.Monitors[i].I = static_cast<int>(i);
  info_.Monitor = 0;
  for (const auto& m : info_.Monitors) {
    if (m.Primary) info_.Monitor = m.I;
  }
  info_.Encoder = enc_.Name();
  info_.OS = opts_.OS;
  cursor_ = "default";
  curCh_.TrySend(cursor_);
}

SyntheticDesktop::~SyntheticDesktop() { Close(); }

Time SyntheticDesktop::now() const { return opts_.Now ? opts_.Now() : Clock::now(); }

bool SyntheticDesktop::sleep(const Context& ctx, Duration d) {
  if (opts_.Sleep) return opts_.Sleep(ctx, d);
  return Select(ctx).Recv<bool>(quit_, nullptr).Timeout(d).Wait() == Select::kTimeout;
}

std::string SyntheticDesktop::Ask(const Context& ctx, const std::string& viewer, Duration) {
  {
    std::lock_guard lock(mu_);
    asked_.push_back(viewer);
  }
  if (ctx.Done()) return kAskNoAnswer;
  return opts_.AskAnswer.empty() ? kAskAllowed : opts_.AskAnswer;
}

void SyntheticDesktop::Banner(const std::string& text) {
  std::lock_guard lock(mu_);
  banners_.push_back(text);
}

Error SyntheticDesktop::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  quit_.Close();
  events_.Close();
  clipCh_.Close();
  curCh_.Close();
  discCh_.Close();
  return {};
}

Diag SyntheticDesktop::Diagnostics() {
  Diag d;
  d.Time = FormatRFC3339(now());
  std::lock_guard lock(mu_);
  d.OS = info_.OS;
  d.HelperSession = info_.Session;
  d.Desktop = info_.Desktop;
  d.User = info_.User;
  d.Monitors = info_.Monitors;
  d.Capture = kSyntheticCapture;
  d.Frames = frames_;
  d.Encoder = info_.Encoder;
  return d;
}

DeskInfo SyntheticDesktop::Info() {
  std::lock_guard lock(mu_);
  return info_;
}

Error SyntheticDesktop::Input(const ::tendra::Input& event) {
  if (Error err = checkInput(event)) return err;
  std::string cursor;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    inputs_.push_back(event);
    if (inputs_.size() > kMaxRecordedInputs) inputs_.pop_front();
    if (event.Kind == "move") {
      pointer_ = PointerAt{event.X, event.Y};
      std::string shape = SyntheticCursorAt(event.X, event.Y);
      if (shape != cursor_) cursor = cursor_ = shape;
    }
  }
  if (!cursor.empty()) curCh_.TrySend(cursor);
  return {};
}

Result<std::optional<Frame>> SyntheticDesktop::NextFrame(const Context& ctx) {
  std::lock_guard frameLock(frameMu_);
  const std::optional<Frame> nothing;

  Duration interval;
  Duration wait{};
  {
    std::lock_guard lock(mu_);
    if (closed_) return nothing;
    interval = Duration(std::chrono::seconds(1)) / q_.FPS;
    if (lastTick_ != Time{}) {
      Duration elapsed = std::max(Duration::zero(), now() - lastTick_);  // a clock set back waits one tick
      wait = interval - elapsed;
    }
  }
  if (ctx.Done()) return nothing;
  if (wait > Duration::zero() && !sleep(ctx, wait)) return nothing;

  SyntheticScene scene;
  Time tick = now();
  {
    std::lock_guard lock(mu_);
    if (closed_) return nothing;
    // Keep the cadence after a small delay; after falling a whole tick
    // behind, start afresh instead of firing a burst of catch-up ticks.
    Time next = lastTick_ + interval;
    bool onSchedule = lastTick_ != Time{} && tick >= lastTick_ && tick - next < interval;
    lastTick_ = onSchedule ? next : tick;
    const Monitor& m = info_.Monitors[static_cast<size_t>(info_.Monitor)];
    scene.Width = m.W;
    scene.Height = m.H;
    scene.Elapsed = opts_.Still ? Duration::zero() : tick - start_;
    scene.Pointer = pointer_;
  }

  const RGBAImage& pic = painter_.Paint(scene);
  uint32_t sum = Fingerprint(pic);
  Quality q;
  uint64_t keyRequests;
  bool key;
  {
    std::lock_guard lock(mu_);
    frames_++;
    // The quality of now, not of before the wait: a change that forced a
    // key frame must be the one this frame is encoded with.
    q = q_;
    Duration refresh = std::chrono::seconds(q.Keyint);
    key = forceKF_ || tick < lastKey_ || tick - lastKey_ >= refresh;
    if (sentAny_ && sum == lastSum_ && !key) return nothing;
    keyRequests = keyRequests_;
  }

  Result<Frame> frame = enc_.Encode(pic, q, true);
  if (!frame.ok()) return frame.error();

  std::lock_guard lock(mu_);
  lastSum_ = sum;
  sentAny_ = true;
  if (key) {
    lastKey_ = tick;
    if (keyRequests == keyRequests_) forceKF_ = false;
  }
  return std::optional<Frame>(std::move(frame).value());
}

void SyntheticDesktop::RequestKeyframe() {
  std::lock_guard lock(mu_);
  forceKF_ = true;
  keyRequests_++;
}

Error SyntheticDesktop::SecureAttention() { return NewError("not available in test mode"); }

Error SyntheticDesktop::SetClipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  clipboard_ = text;  // the local user did not copy it, so nothing is announced
  return {};
}

Error SyntheticDesktop::SetMonitor(int index) {
  DeskInfo info;
  {
    std::lock_guard lock(mu_);
    if (index < 0 || static_cast<size_t>(index) >= info_.Monitors.size()) return NewError("no such screen");
    info_.Monitor = index;
    forceKF_ = true;
    keyRequests_++;
    info = info_;
  }
  events_.TrySend(std::move(info));  // dropped when the reader is 8 behind
  return {};
}

void SyntheticDesktop::SetQuality(const Quality& q) {
  std::lock_guard lock(mu_);
  Quality c = Clamp(q);
  if (c.Scale != q_.Scale || c.JPEG != q_.JPEG || c.Codec != q_.Codec) {
    forceKF_ = true;
    keyRequests_++;
  }
  q_ = c;
}

std::vector<::tendra::Input> SyntheticDesktop::Inputs() {
  std::lock_guard lock(mu_);
  return {inputs_.begin(), inputs_.end()};
}

std::string SyntheticDesktop::Clipboard() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

std::vector<std::string> SyntheticDesktop::Banners() {
  std::lock_guard lock(mu_);
  return banners_;
}

std::vector<std::string> SyntheticDesktop::AskedViewers() {
  std::lock_guard lock(mu_);
  return asked_;
}

Quality SyntheticDesktop::CurrentQuality() {
  std::lock_guard lock(mu_);
  return q_;
}

bool SyntheticDesktop::PushLocalClipboard(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    clipboard_ = text;
  }
  return clipCh_.TrySend(text);
}

Result<std::shared_ptr<Desktop>> NewSyntheticDesktop(SyntheticOptions opts) {
  for (size_t i = 0; i < opts.Monitors.size(); i++) {
    const Monitor& m = opts.Monitors[i];
    if (m.W < 1 || m.H < 1 || m.W > kMaxSyntheticSide || m.H > kMaxSyntheticSide) {
      return Errorf("monitor {} has an unusable size {}x{}", i, m.W, m.H);
    }
  }
  const std::string& a = opts.AskAnswer;
  if (!a.empty() && a != kAskAllowed && a != kAskDenied && a != kAskNoAnswer) {
    return Errorf("unknown consent answer \"{}\"", a);
  }
  return std::shared_ptr<Desktop>(std::make_shared<SyntheticDesktop>(std::move(opts)));
}

}  // namespace tendra
