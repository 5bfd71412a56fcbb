/*
 * Stands in for a real display with a painted scene. Input changes a small state (pointer, typed
 * count, button), and the pacer's capture callback copies that state under mu_, paints it and
 * hands the picture on to be encoded. The remembered scene and its stamp belong to capture alone
 * and are used without the lock. Close sets closed_ before it ends the waits and channels, and
 * from then on input, clipboard writes and frame requests return without an error and without
 * effect.
 */
#include "desktop/synthetic_desktop.h"

#include <algorithm>
#include <cmath>

#include "desktop/codec_fetch.h"
#include "desktop/session_facts.h"
#include "video/encoders.h"
#include "video/jpeg.h"
#include "video/quality.h"

namespace tendra {

// The second monitor starts at x 1280, where the first one ends, so the two lie side by side.
std::vector<Monitor> DefaultSyntheticMonitors() {
  return {
      Monitor{0, "Synthetic-1", 1280, 720, 0, 0, true},
      Monitor{1, "Synthetic-2", 1024, 768, 1280, 0, false},
  };
}

namespace {

// StampMs is left out of the comparison, because capture chooses the stamp from this answer.
bool sameScene(const SyntheticScene& a, const SyntheticScene& b) {
  auto samePointer = [](const std::optional<PointerAt>& p, const std::optional<PointerAt>& q) {
    return p.has_value() == q.has_value() && (!p || (p->X == q->X && p->Y == q->Y));
  };
  return a.Width == b.Width && a.Height == b.Height && a.Elapsed == b.Elapsed && samePointer(a.Pointer, b.Pointer) &&
         a.Typed == b.Typed && a.ButtonOn == b.ButtonOn;
}

// Key presses that type a character on a plain keyboard layout.
bool typesACharacter(const std::string& code) {
  // The lengths keep longer codes out: "KeyA" has 4 characters and "Digit7" has 6, while "Numpad7"
  // matches neither form.
  return (code.size() == 4 && code.starts_with("Key")) || (code.size() == 6 && code.starts_with("Digit")) ||
         code == "Space";
}

size_t codePoints(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 counts, A9
    // masked with C0 gives 80 and does not, so the result is 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Input calls this before it records anything, so a refused event leaves no trace in the state.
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
    // Both ends count as inside, so 0 and 1 pass; NaN and the infinities are refused.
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
    : opts_(std::move(opts)), start_(opts_.Now ? opts_.Now() : Clock::now()) {
  pacer_.Capture = [this](const Context& ctx) { return capture(ctx); };
  pacer_.Enc = std::make_shared<JPEGEncoder>(opts_.Now);
  // A list given in the options replaces the system's encoders even when it is empty.
  pacer_.Video = opts_.Video ? *opts_.Video : VideoEncoders(CodecFetch(), life_.first);
  pacer_.OnEncoder = [this](const std::string& name) { encoderChanged(name); };
  if (opts_.Now) {
    // The test clock stands in for the monotonic one too.
    pacer_.Mono = [now = opts_.Now] { return SteadyTime(now().time_since_epoch()); };
    pacer_.Now = opts_.Now;
  }
  pacer_.Wait = [this](const Context& ctx, Duration d) { return wait(ctx, d); };
  pacer_.SetQuality(DefaultQuality);

  info_.Desktop = kSyntheticDesktopName;
  info_.Session = LoginSessionID();
  info_.User = ProcessUser();
  info_.Monitors = opts_.Monitors.empty() ? DefaultSyntheticMonitors() : opts_.Monitors;
  for (size_t i = 0; i < info_.Monitors.size(); i++) info_.Monitors[i].I = static_cast<int>(i);
  info_.Monitor = 0;
  // With several primary monitors the last one wins; with none, monitor 0 stays selected.
  for (const auto& m : info_.Monitors) {
    if (m.Primary) info_.Monitor = m.I;
  }
  info_.Encoder = pacer_.EncoderName();
  info_.OS = opts_.OS;
  cursor_ = "default";
  // Queued now, so the first reader learns the starting shape without waiting for a pointer move.
  curCh_.TrySend(cursor_);
}

SyntheticDesktop::~SyntheticDesktop() { Close(); }

Time SyntheticDesktop::now() const { return opts_.Now ? opts_.Now() : Clock::now(); }

// True means that the full time passed and the pacer may go on; a closed desktop gives false.
bool SyntheticDesktop::wait(const Context& ctx, Duration d) {
  if (opts_.Sleep) {
    bool closed;
    (void)quit_.TryRecv(&closed);
    return !closed && opts_.Sleep(ctx, d);
  }
  // Nothing is sent on quit_, so it becomes ready only when Close closes it, which cuts the wait
  // short.
  return Select(ctx).Recv<bool>(quit_, nullptr).Timeout(d).Wait() == Select::kTimeout;
}

Result<std::optional<RGBAView>> SyntheticDesktop::capture(const Context&) {
  SyntheticScene scene;
  const Time t = now();
  {
    // The lock covers only the copy of the state. Painting happens after it, so a slow paint does
    // not hold up Input.
    std::lock_guard lock(mu_);
    if (closed_) return std::optional<RGBAView>();
    // The index is in range because the list is not empty after construction and SetMonitor
    // refuses any other index.
    const Monitor& m = info_.Monitors[static_cast<size_t>(info_.Monitor)];
    scene.Width = m.W;
    scene.Height = m.H;
    scene.Elapsed = opts_.Still ? Duration::zero() : t - start_;
    scene.Pointer = pointer_;
    scene.Typed = typed_;
    scene.ButtonOn = buttonOn_;
    frames_++;
  }
  // An unchanged scene keeps its stamp, so the picture stays unchanged too
  // and nothing is re-sent because of the clock.
  if (!lastScene_ || !sameScene(*lastScene_, scene)) {
    // A clock set before the epoch gives a negative count, which would wrap to a huge unsigned
    // value; it becomes 0 instead.
    stampMs_ = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()));
  }
  lastScene_ = scene;
  scene.StampMs = stampMs_;
  return std::optional<RGBAView>(painter_.Paint(scene).View());
}

void SyntheticDesktop::encoderChanged(const std::string& name) {
  DeskInfo info;
  {
    std::lock_guard lock(mu_);
    // Comparing and storing under one lock keeps the same name from being announced twice in a
    // row.
    if (info_.Encoder == name) return;
    info_.Encoder = name;
    info = info_;
  }
  events_.TrySend(std::move(info));  // dropped when the reader is 8 behind
}

// The answer comes at once, so the timeout plays no part. The viewer is noted even when ctx has
// already ended.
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
    // The destructor calls Close as well, so a second call must do nothing.
    if (closed_) return {};
    closed_ = true;
  }
  // mu_ is free again here, since the pacer's callbacks capture and encoderChanged both take it.
  // Closing quit_ before the pacer ends a wait for the next tick.
  quit_.Close();
  life_.second();  // an encoder still being fetched gives up
  pacer_.Close();
  events_.Close();
  clipCh_.Close();
  curCh_.Close();
  discCh_.Close();
  return {};
}

Diag SyntheticDesktop::Diagnostics() {
  Diag d;
  d.Time = FormatRFC3339(now());
  {
    std::lock_guard lock(mu_);
    d.OS = info_.OS;
    d.HelperSession = info_.Session;
    d.Desktop = info_.Desktop;
    d.User = info_.User;
    d.Monitors = info_.Monitors;
    d.Capture = kSyntheticCapture;
    d.Frames = frames_;
  }
  d.Encoder = pacer_.EncoderName();
  d.EncoderAttempts = pacer_.Attempts();
  // Listed afresh on each call, and outside the lock so that input and capture go on meanwhile.
  DescribeEncoders(d, ListSystemEncoders());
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
    // The oldest event goes first, so Inputs returns the latest kMaxRecordedInputs in order of
    // arrival.
    if (inputs_.size() > kMaxRecordedInputs) inputs_.pop_front();
    if (event.Kind == "move") {
      // The position is kept as fractions of the monitor, so it stays valid when SetMonitor picks
      // one of another size.
      pointer_ = PointerAt{event.X, event.Y};
      std::string shape = SyntheticCursorAt(event.X, event.Y);
      // The local cursor stays empty unless the shape changed, and only a non-empty one is
      // announced after the lock is released.
      if (shape != cursor_) cursor = cursor_ = shape;
    } else if (event.Kind == "button" && event.Button == 0 && event.Down && pointer_ &&
               kSyntheticButton.Contains(pointer_->X, pointer_->Y)) {
      // Only the press toggles, so a click that sends down and up changes the button once. Before
      // the first move there is no pointer and nothing is hit.
      buttonOn_ = !buttonOn_;
    } else if (event.Kind == "text") {
      // Counts characters, not bytes: with 3 typed, "né" makes 5, up to kMaxTypedShown.
      typed_ = static_cast<int>(std::min<size_t>(kMaxTypedShown, typed_ + codePoints(event.Text)));
    } else if (event.Kind == "key" && event.Down) {
      // Stops at 0, so Backspace on an empty field does nothing.
      if (event.Code == "Backspace") typed_ = std::max(0, typed_ - 1);
      if (typesACharacter(event.Code)) typed_ = std::min(kMaxTypedShown, typed_ + 1);
    }
  }
  if (!cursor.empty()) curCh_.TrySend(cursor);
  return {};
}

Result<std::optional<Frame>> SyntheticDesktop::NextFrame(const Context& ctx) {
  const std::optional<Frame> nothing;
  if (ctx.Done()) return nothing;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nothing;
  }
  Result<Frame> frame = pacer_.Next(ctx);
  if (!frame.ok()) {
    std::lock_guard lock(mu_);
    // Close or the end of ctx may have interrupted the pacer while it worked. Its error is then an
    // ordinary end, reported as no frame; any other error reaches the caller.
    if (closed_ || ctx.Done()) return nothing;
    return frame.error();
  }
  return std::optional<Frame>(std::move(frame).value());
}

void SyntheticDesktop::RequestKeyframe() { pacer_.RequestKeyframe(); }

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
    // The pointer, typed count and button carry over to the new monitor.
    info_.Monitor = index;
    info = info_;
  }
  pacer_.RequestKeyframe();  // the same picture elsewhere still needs a full one
  events_.TrySend(std::move(info));  // dropped when the reader is 8 behind
  return {};
}

void SyntheticDesktop::SetQuality(const Quality& q) { pacer_.SetQuality(q); }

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

// Acts as a copy made by the local user, so unlike SetClipboard it announces the text. False can
// also mean that the channel did not take it, though clipboard_ already holds it.
bool SyntheticDesktop::PushLocalClipboard(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    clipboard_ = text;
  }
  return clipCh_.TrySend(text);
}

Result<std::shared_ptr<Desktop>> NewSyntheticDesktop(SyntheticOptions opts) {
  // The constructor does not check sizes, so they are refused here. An empty list passes and gets
  // the default monitors.
  for (size_t i = 0; i < opts.Monitors.size(); i++) {
    const Monitor& m = opts.Monitors[i];
    if (m.W < 1 || m.H < 1 || m.W > kMaxSyntheticSide || m.H > kMaxSyntheticSide) {
      return Errorf("monitor {} has an unusable size {}x{}", i, m.W, m.H);
    }
  }
  const std::string& a = opts.AskAnswer;
  // An empty answer is accepted because Ask turns it into kAskAllowed.
  if (!a.empty() && a != kAskAllowed && a != kAskDenied && a != kAskNoAnswer) {
    return Errorf("unknown consent answer \"{}\"", a);
  }
  return std::shared_ptr<Desktop>(std::make_shared<SyntheticDesktop>(std::move(opts)));
}

}  // namespace tendra
