// The synthetic desktop of test mode: a generated moving picture streamed as
// JPEG, with input, clipboard and banners recorded instead of performed, so
// that a whole session runs without a real screen.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/synthetic_picture.h"
#include "records/desktop.h"
#include "video/jpeg.h"

namespace tendra {

// Waits d, or less when ctx ends first; returns false when ctx ended first.
using SleepFunc = std::function<bool(const Context& ctx, Duration d)>;

struct SyntheticOptions {
  std::vector<Monitor> Monitors;  // empty: DefaultSyntheticMonitors()
  std::string OS;                 // the operating-system description to report
  std::string AskAnswer;          // Ask's answer; empty: kAskAllowed
  NowFunc Now;                    // drives the animation, the frame ticks and the refresh clock
  SleepFunc Sleep;                // waits for a frame tick; empty: a timer that also ends on Close
  bool Still = false;             // the block and clock stand still, like an idle screen
};

// "Synthetic-1" 1280x720 (primary) and "Synthetic-2" 1024x768 to its right.
std::vector<Monitor> DefaultSyntheticMonitors();

inline constexpr const char* kSyntheticDesktopName = "default";
inline constexpr const char* kSyntheticCapture = "synthetic";
inline constexpr int kMaxSyntheticSide = 8192;
inline constexpr int kMaxInputWheel = 2400;
inline constexpr size_t kMaxInputTextBytes = 2000;
inline constexpr size_t kDeskEventsCapacity = 8;
inline constexpr size_t kClipboardCapacity = 4;
inline constexpr size_t kCursorCapacity = 16;
// The record of inputs keeps the newest ones only, so a viewer that sends
// without end cannot grow it without end.
inline constexpr size_t kMaxRecordedInputs = 4096;

class SyntheticDesktop : public Desktop, public CursorSource {
 public:
  explicit SyntheticDesktop(SyntheticOptions opts);
  ~SyntheticDesktop() override;
  SyntheticDesktop(const SyntheticDesktop&) = delete;
  SyntheticDesktop& operator=(const SyntheticDesktop&) = delete;

  std::string Ask(const Context& ctx, const std::string& viewer, Duration timeout) override;
  void Banner(const std::string& text) override;
  Chan<std::string> ClipboardChanges() override { return clipCh_; }
  Error Close() override;
  Diag Diagnostics() override;
  Chan<DeskInfo> Events() override { return events_; }
  DeskInfo Info() override;
  Error Input(const ::tendra::Input& event) override;
  Result<std::optional<Frame>> NextFrame(const Context& ctx) override;
  void RequestKeyframe() override;
  Error SecureAttention() override;
  Error SetClipboard(const std::string& text) override;
  Error SetMonitor(int index) override;
  void SetQuality(const Quality& q) override;
  Chan<bool> UserDisconnect() override { return discCh_; }
  Chan<std::string> CursorChanges() override { return curCh_; }

  // What was recorded, for tests and the console.
  std::vector<::tendra::Input> Inputs();
  std::string Clipboard();                 // the clipboard's text now
  std::vector<std::string> Banners();      // every Banner text, in order
  std::vector<std::string> AskedViewers();
  Quality CurrentQuality();

  // The local user copies text: it becomes the clipboard and is announced on
  // ClipboardChanges. False when the stream is full or closed.
  bool PushLocalClipboard(const std::string& text);

 private:
  Time now() const;
  bool sleep(const Context& ctx, Duration d);

  const SyntheticOptions opts_;
  const Time start_;
  JPEGEncoder enc_;

  Chan<DeskInfo> events_{kDeskEventsCapacity};
  Chan<std::string> clipCh_{kClipboardCapacity};
  Chan<std::string> curCh_{kCursorCapacity};
  Chan<bool> discCh_{1};
  Chan<bool> quit_{1};  // closed by Close; wakes a waiting NextFrame

  std::mutex frameMu_;  // one NextFrame at a time; guards painter_
  SyntheticPainter painter_;

  std::mutex mu_;  // guards every field below
  bool closed_ = false;
  DeskInfo info_;
  Quality q_;
  Time lastTick_{};  // scheduled time of the latest tick; zero before the first
  Time lastKey_{};   // when the latest full refresh went out
  uint32_t lastSum_ = 0;
  bool sentAny_ = false;
  bool forceKF_ = true;
  uint64_t keyRequests_ = 0;  // counts requests, so one made during encoding is kept
  int64_t frames_ = 0;
  std::optional<PointerAt> pointer_;
  std::string cursor_;
  std::string clipboard_;
  std::deque<::tendra::Input> inputs_;  // the newest kMaxRecordedInputs
  std::vector<std::string> banners_;
  std::vector<std::string> asked_;
};

// A synthetic desktop; fails on monitors of no or excessive size.
Result<std::shared_ptr<Desktop>> NewSyntheticDesktop(SyntheticOptions opts);

}  // namespace tendra
