// The desktop of the user's X display: one worker thread runs every step
// that touches the display (capture, input, clipboard, cursor), follows the
// display's state every second and follows the cursor: 25 times a second,
// or as soon as the display tells of a change when it can.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "desktop/capture.h"
#include "desktop/input.h"
#include "records/desktop.h"
#include "video/avcodec_encoder.h"
#include "video/encoder.h"
#include "video/pacer.h"

namespace tendra {

// What the worker asks of the display. Every call comes from the worker
// thread, one at a time.
class DesktopPlatform : public InputSink {
 public:
  // The display's state as a desktop name ("default", "screensaver"); an
  // error when the display cannot be reached.
  virtual Result<std::string> InputDesktop() = 0;
  // Whether the monitor layout changed since the last call.
  virtual bool LayoutChanged() { return false; }
  // The monitors in the server's order.
  virtual std::vector<Monitor> Monitors() = 0;
  virtual Result<std::unique_ptr<Capturer>> NewFastCapturer(const Monitor& m) = 0;
  virtual std::unique_ptr<Capturer> NewPlainCapturer() = 0;

  struct ClipboardState {
    uint32_t Seq = 0;   // counts changes of the clipboard's owner
    bool Ours = false;  // the latest owner is this desktop's own window
  };
  virtual ClipboardState Clipboard() = 0;
  // The clipboard's text, at most kMaxClipboardUnits; nothing when there is
  // no text or it cannot be read.
  virtual std::optional<std::string> ReadClipboard() = 0;
  virtual Error WriteClipboard(const std::string& text) = 0;
  // The shown cursor's name (one of the fourteen); nothing when it cannot be
  // told or did not change.
  virtual std::optional<std::string> CursorName() = 0;

  // A descriptor that turns readable when the display has news for the
  // worker, a changed cursor among it; -1 when the display tells nothing.
  virtual int EventFD() { return -1; }
  // Whether the display tells by news on EventFD, right now, every change
  // the worker looks for: of the cursor, and of the screen a fast capturer
  // would find. The worker then sleeps on EventFD instead of polling the
  // cursor on the timer, and a capture after a capture that found nothing is
  // skipped while no news came. False while something else that CursorName
  // does is due later.
  virtual bool ChangesByNews() { return false; }
  // Whether news was already taken off the descriptor and waits.
  virtual bool HasNews() { return false; }
};

inline constexpr size_t kWorkCapacity = 64;
inline constexpr size_t kLocalEventsCapacity = 8;
inline constexpr size_t kLocalClipboardCapacity = 4;
inline constexpr size_t kLocalCursorCapacity = 1;
inline constexpr std::chrono::seconds kAttachEvery{1};
inline constexpr std::chrono::milliseconds kCursorEvery{40};
inline constexpr const char* kNoSAS =
    "not available on X11 (there is no secure attention sequence; Ctrl+Alt+Del cannot be sent)";
// X11 has no way to keep a window out of a screen capture.
inline constexpr const char* kBarInCapture =
    "the connected bar shows in the screen capture: X11 cannot exclude a window from capture";

struct LocalOptions {
  std::string OS;       // the operating-system description to report
  uint32_t Session = 0;
  std::string User;
  Duration AttachEvery{};  // zero: kAttachEvery
  Duration CursorEvery{};  // zero: kCursorEvery
  // The H.264 candidates; none: this platform's VideoEncoders().
  std::optional<std::vector<VideoEncoderFactory>> Video;
  // Lists the system's encoders for diagnostics; none: ListSystemEncoders.
  std::function<EncoderListing()> ListEncoders;
  Logf Log;
};

// "none" for an empty name, the lower-case names of the known desktops, any
// other name unchanged.
std::string ReportedDesktopName(const std::string& raw);

class LocalDesktop : public Desktop, public CursorSource {
 public:
  LocalDesktop(std::unique_ptr<DesktopPlatform> platform, LocalOptions opts);
  ~LocalDesktop() override;
  LocalDesktop(const LocalDesktop&) = delete;
  LocalDesktop& operator=(const LocalDesktop&) = delete;

  // Starts the worker and waits for its first attachment.
  Error Start();

  std::string Ask(const Context& ctx, const std::string& viewer, Duration timeout) override;
  void Banner(const std::string&) override {}
  Chan<std::string> ClipboardChanges() override { return clipCh_; }
  Error Close() override;
  Diag Diagnostics() override;
  Chan<DeskInfo> Events() override { return events_; }
  DeskInfo Info() override;
  Error Input(const ::tendra::Input& event) override;
  Result<std::optional<Frame>> NextFrame(const Context& ctx) override;
  void RequestKeyframe() override { pacer_.RequestKeyframe(); }
  Error SecureAttention() override;
  Error SetClipboard(const std::string& text) override;
  Error SetMonitor(int index) override;
  void SetQuality(const Quality& q) override { pacer_.SetQuality(q); }
  Chan<bool> UserDisconnect() override { return discCh_; }
  Chan<std::string> CursorChanges() override { return curCh_; }

 private:
  struct step {
    std::function<void()> fn;
    bool capture = false;  // a capture step sets quiet_; every other activity clears it
    bool done = false;
  };

  void run(std::stop_token st);
  // Sleeps until fd or wake_ is readable or until deadline; whether fd is.
  bool waitReadable(int fd, SteadyTime deadline);
  void wakeWorker();  // under workMu_
  // Hands fn to the worker and waits until it ran; false when the desktop
  // closed first and fn never ran.
  bool doStep(std::function<void()> fn, bool capture = false);
  void post(std::function<void()> fn);  // hands fn over without waiting
  Error attach();
  void pollClipboard();
  void pollCursor();
  std::optional<Monitor> currentMonitor();
  Result<std::optional<RGBAView>> capture();
  // Closes the capturer (and a retired one); the picture goes with it. Only
  // while the pacer cannot read the picture: in a capture step, or once the
  // worker is gone.
  void dropCapturer();
  // Takes the capturer out of use without closing it: the pacer may still
  // encode its picture outside the worker. The next capture step closes it.
  void retireCapturer();
  void encoderChanged(const std::string& name);

  const std::unique_ptr<DesktopPlatform> platform_;
  const LocalOptions opts_;

  Chan<DeskInfo> events_{kLocalEventsCapacity};
  Chan<std::string> clipCh_{kLocalClipboardCapacity};
  Chan<std::string> curCh_{kLocalCursorCapacity};
  Chan<bool> discCh_{1};
  Chan<bool> quitCh_{1};  // closed by Close; ends a wait for the next tick

  std::mutex workMu_;  // guards the queue and quit_
  std::condition_variable workCv_;    // the worker waits for steps
  std::condition_variable callerCv_;  // callers wait for room and for their step
  std::deque<std::shared_ptr<step>> work_;
  bool quit_ = false;
  bool workerDone_ = false;
  bool inPoll_ = false;  // the worker sleeps on the display's descriptor: wake_ wakes it
  int wake_ = -1;        // an eventfd

  std::mutex mu_;  // guards every field below up to the worker's own
  DeskInfo info_;
  int monitor_ = 0;
  std::vector<Monitor> monitors_;
  std::string capName_;
  std::string capErr_;
  int64_t frames_ = 0;
  EncoderListing encoders_;  // listed once, by the first Diagnostics
  std::once_flag listOnce_;

  // The latest capture found no change, and since then the display told of
  // nothing and the worker did nothing else: the next capture would find no
  // change either, so it is not handed to the worker at all.
  std::atomic<bool> quiet_{false};

  // Touched only by the worker.
  bool byNews_ = false;  // the display tells its changes by news (ChangesByNews)
  bool attached_ = false;
  std::string deskName_;
  std::unique_ptr<Capturer> cap_;      // replaced only through dropCapturer and retireCapturer
  std::unique_ptr<Capturer> retired_;  // out of use, may hold the picture last_ shows
  Monitor capMon_;  // what cap_ was made for
  // The latest picture, owned by cap_ or retired_. Written by capture steps
  // only, so the pacer's thread may read it between them.
  std::optional<RGBAView> last_;

  uint32_t clipSeq_ = 0;
  std::string curLast_;
  WheelRest wheel_;

  // Ended by Close: the pacer's encoder search gives up a download with it.
  std::pair<Context, CancelFunc> life_ = WithCancel(Context::Background());
  Pacer pacer_;
  std::jthread worker_;  // last: it ends before what it uses
};

// The local desktop over platform; fails when the first attachment does.
Result<std::shared_ptr<Desktop>> NewLocalDesktop(std::unique_ptr<DesktopPlatform> platform, LocalOptions opts);

// The desktop of $DISPLAY, with this process's operating system, user and
// login session unless opts names them.
Result<std::shared_ptr<Desktop>> NewUserDesktop(LocalOptions opts = {});

}  // namespace tendra
