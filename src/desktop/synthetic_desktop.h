// The synthetic desktop of test mode: a generated moving picture streamed
// through a frame pacer like the real screen, with input, clipboard and
// banners recorded instead of performed, so that a whole session runs without
// a real screen.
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
#include "video/encoder.h"
#include "video/pacer.h"

namespace tendra {

// Waits d, or less when ctx ends first; returns false when ctx ended first.
using SleepFunc = WaitFunc;

struct SyntheticOptions {
  std::vector<Monitor> Monitors;  // empty: DefaultSyntheticMonitors()
  std::string OS;                 // the operating-system description to report
  std::string AskAnswer;          // Ask's answer; empty: kAskAllowed
  NowFunc Now;                    // drives the animation, the stamp, the frame ticks and the refresh clock
  SleepFunc Sleep;                // waits for a frame tick; empty: a timer that also ends on Close
  bool Still = false;             // the block and clock stand still, like an idle screen
  // The H.264 candidates; none: this platform's VideoEncoders().
  std::optional<std::vector<VideoEncoderFactory>> Video;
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
// More typed characters than the text field shows are not counted.
inline constexpr int kMaxTypedShown = TypedMarks::Fit;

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

  // The local user copies text: it becomes the clipboard and is announced on
  // ClipboardChanges. False when the stream is full or closed.
  bool PushLocalClipboard(const std::string& text);

 private:
  Time now() const;
  bool wait(const Context& ctx, Duration d);
  Result<std::optional<RGBAView>> capture(const Context& ctx);
  void encoderChanged(const std::string& name);

  const SyntheticOptions opts_;
  const Time start_;

  Chan<DeskInfo> events_{kDeskEventsCapacity};
  Chan<std::string> clipCh_{kClipboardCapacity};
  Chan<std::string> curCh_{kCursorCapacity};
  Chan<bool> discCh_{1};
  Chan<bool> quit_{1};  // closed by Close; wakes a waiting NextFrame

  // Touched only by capture, which the pacer runs for one NextFrame at a time.
  SyntheticPainter painter_;
  std::optional<SyntheticScene> lastScene_;
  uint64_t stampMs_ = 0;  // capture time of the latest scene that changed

  std::mutex mu_;  // guards every field below
  bool closed_ = false;
  DeskInfo info_;
  int64_t frames_ = 0;
  std::optional<PointerAt> pointer_;
  int typed_ = 0;          // characters typed, as the text field shows them
  bool buttonOn_ = false;  // flipped by each left click on the button
  std::string cursor_;
  std::string clipboard_;
  std::deque<::tendra::Input> inputs_;  // the newest kMaxRecordedInputs
  std::vector<std::string> banners_;
  std::vector<std::string> asked_;

  // Ended by Close: the pacer's encoder search gives up a download with it.
  std::pair<Context, CancelFunc> life_ = WithCancel(Context::Background());
  // Last, so it is gone before what its capture and notification use.
  Pacer pacer_;
};

// A synthetic desktop; fails on monitors of no or excessive size.
Result<std::shared_ptr<Desktop>> NewSyntheticDesktop(SyntheticOptions opts);

}  // namespace tendra
