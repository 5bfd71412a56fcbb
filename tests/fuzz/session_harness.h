// A connected session over fakes that a fuzz target feeds as a viewer would:
// text messages on the data channels it opened. The desktop checks what
// reaches it against the control channel's limits and traps on a breach.
#pragma once

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "session/fakes.h"
#include "session/runner.h"
#include "video/quality.h"
#include "video/ratecontrol.h"

namespace tendra::fuzzing {

// What a viewer's message may make of the desktop's calls.
inline constexpr int kMaxWheel = 2400;
inline constexpr size_t kMaxTyped = 2000;
inline constexpr size_t kMaxClipboard = 1000000;

// Restarted now and then so that what a session gathers stays bounded over
// millions of runs: each "diag" request leaves a thread that is joined only
// at the session's end, and thousands of them slow every run down. A restart
// costs the goodbye's pause, so not too often either.
inline constexpr int kMessagesPerSession = 1000;

// Records nothing, so memory stays flat; every call is checked instead.
class checkingDesktop : public testing::fakeDesktop {
 public:
  Error Input(const ::tendra::Input& in) override {
    if (in.Kind == "button" && (in.Button < 0 || in.Button > 2)) __builtin_trap();
    if (in.Kind == "wheel" && (std::abs(in.DX) > kMaxWheel || std::abs(in.DY) > kMaxWheel)) __builtin_trap();
    if (in.Kind == "text" && in.Text.size() > kMaxTyped) __builtin_trap();
    if (in.Kind == "move" && !(in.X >= 0 && in.X <= 1 && in.Y >= 0 && in.Y <= 1)) __builtin_trap();
    return {};
  }
  Error SetClipboard(const std::string& text) override {
    if (text.size() > kMaxClipboard) __builtin_trap();
    return {};
  }
  Error SetMonitor(int) override { return {}; }
  void SetQuality(const Quality& q) override {
    // A session with a video track always has a rate controller, whose
    // target lies between its floor and the highest ceiling a viewer may set.
    if (q.MaxKbps < 0 || q.MaxKbps > kMaxKbpsLimit) __builtin_trap();
    if (q.Kbps < kRateFloorKbps || q.Kbps > kMaxKbpsLimit) __builtin_trap();
  }
};

// One session of the runner, run on a thread of its own until stopped.
class fuzzSession {
 public:
  fuzzSession() {
    runner_.Transport = &crm_;
    runner_.NewDesktop = [this](const Context&) { return Result<std::shared_ptr<Desktop>>(desk_); };
    runner_.BeatEvery = std::chrono::hours(1);  // no beats: only the viewer's messages drive it
    runner_.ConnectTimeout = std::chrono::seconds(10);
    runner_.GatherTimeout = std::chrono::seconds(1);
    runner_.testStack = [this](const SettingEngine*, std::shared_ptr<videoPacer>) {
      return Result<std::shared_ptr<rtcStack>>(stack_);
    };
    Spec spec{"s1", testing::kFingerprint, "Dana", "Velto Networks", false, 0, 0};
    result_ = std::async(std::launch::async, [this, spec] { return runner_.Run(ctx_.first, spec); });
    while (crm_.answersSeen().empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    peer_->setState(PeerConnectionState::Connected);
    while (crm_.eventsSeen().empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ctl_ = peer_->openChannel("ctl");
    mv_ = peer_->openChannel("mv");
  }
  ~fuzzSession() {
    ctx_.second();
    result_.wait();
  }

  bool ended() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  void deliver(testing::fakeChannel& ch, std::string_view text) {
    ch.deliver(std::string(text));
    // What went back to the viewer must be JSON it can read.
    std::lock_guard lock(ctl_->mu);
    for (const auto& sent : ctl_->texts) {
      if (!Json::accept(sent)) __builtin_trap();
    }
    ctl_->texts.clear();
  }

  testing::fakeChannel& ctl() { return *ctl_; }
  testing::fakeChannel& mv() { return *mv_; }

 private:
  testing::fakeTransport crm_;
  std::shared_ptr<checkingDesktop> desk_ = std::make_shared<checkingDesktop>();
  std::shared_ptr<testing::fakePeer> peer_ = std::make_shared<testing::fakePeer>();
  std::shared_ptr<rtcStack> stack_ = std::make_shared<testing::fakeStack>(peer_);
  Runner runner_;
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context::Background());
  std::future<RunResult> result_;
  std::shared_ptr<testing::fakeChannel> ctl_, mv_;
};

// The session for the next message: a new one when the last has ended (a
// "bye" ends it) or has taken its share of messages.
inline fuzzSession& sessionFor() {
  static std::unique_ptr<fuzzSession> current;
  static int messages = 0;
  if (!current || current->ended() || ++messages >= kMessagesPerSession) {
    current.reset();
    current = std::make_unique<fuzzSession>();
    messages = 0;
  }
  return *current;
}

}  // namespace tendra::fuzzing
